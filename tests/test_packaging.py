"""The distribution as a user gets it: the wheel installed into a fresh
virtual environment, its shared-library needs, its type stubs and the one
version number."""
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

import _cppext
from conftest import ROOT, sam_line, write_bam

DIST_DIR = ROOT / "dist"
STUBS_DIR = ROOT / "stubs" / "_cppext"
WALKTHROUGH = ROOT / "docs" / "walkthrough.py"
EXTENSION = "_cppext.cpython-310-x86_64-linux-gnu.so"

# Libraries every C++ extension links; anything else must be named for users.
RUNTIME_LIBRARIES = {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}

# Variables of the test run that must not reach the fresh environment: the
# sanitizer runtime and the path to the sanitized build among them.
PRIVATE_VARIABLES = {
    "PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
    "CPPEXT_SANITIZED", "VIRTUAL_ENV", "MYPYPATH",
}

in_sanitizer_run = pytest.mark.skipif(
    bool(os.environ.get("CPPEXT_SANITIZED")),
    reason="the wheel holds the release build, which the release run already tests",
)


def project_version():
    text = (ROOT / "pyproject.toml").read_text()
    return re.search(r'(?m)^version = "([^"]+)"$', text).group(1)


def clean_environment():
    return {name: value for name, value in os.environ.items() if name not in PRIVATE_VARIABLES}


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, env=clean_environment(), capture_output=True, text=True,
                          timeout=120)


@pytest.fixture(scope="session")
def wheel():
    wheels = sorted(DIST_DIR.glob(f"cppext-{project_version()}-cp310-cp310-*.whl"))
    if not wheels:
        pytest.skip("no wheel in dist/: `make dist` builds it (`make test` does so first)")
    return wheels[-1]


@pytest.fixture(scope="session")
def wheel_python(wheel, tmp_path_factory):
    """The interpreter of a new virtual environment that holds only the wheel."""
    venv = tmp_path_factory.mktemp("wheel-venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                   env=clean_environment())
    python = venv / "bin" / "python"
    installed = run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-deps",
                     str(wheel)], cwd=venv)
    assert installed.returncode == 0, installed.stderr
    return python


@pytest.fixture(scope="session")
def walkthrough_bam(tmp_path_factory):
    """The file the walk-through's comments describe: one node read, a read
    with the same clipped bases, one with other clipped bases, and one on the
    reverse strand."""
    aligned = "ACGTAGGCTTACCGATGCATTGCAGTCCAG"
    clip = "TTGACCGTAGCATGCAAGTC"
    other_clip = "GACTTGCATGCTACGGTCAA"
    records = [
        sam_line("node_read", 0, "chr1", 100, 60, "30M20S", aligned + clip),
        sam_line("rescued_read", 0, "chr1", 100, 60, "30M20S", aligned + clip),
        sam_line("other_read", 0, "chr1", 100, 60, "30M20S", aligned + other_clip),
        sam_line("reverse_read", 16, "chr1", 100, 60, "30M20S", aligned + clip),
    ]
    return write_bam(tmp_path_factory.mktemp("walkthrough") / "reads.bam", records)


def test_version_is_the_one_in_pyproject(wheel):
    version = project_version()
    assert importlib.metadata.version("cppext") == version
    assert wheel.name.startswith(f"cppext-{version}-")
    assert not hasattr(_cppext, "__version__")


def test_wheel_holds_the_extension_and_the_committed_stubs(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        package_files = {name for name in names if ".dist-info/" not in name}
        assert package_files == {EXTENSION, "_cppext-stubs/__init__.pyi", "_cppext-stubs/cppext.pyi"}
        for stub in STUBS_DIR.glob("*.pyi"):
            assert archive.read(f"_cppext-stubs/{stub.name}").decode() == stub.read_text(), (
                f"{wheel.name} holds an older {stub.name}: rebuild it with `make dist`")


def test_extension_needs_htslib_and_ssw_only(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        extension = archive.extract(EXTENSION, tmp_path)
    dynamic = subprocess.run(["readelf", "-d", extension], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert {name.split(".so")[0] for name in needed - RUNTIME_LIBRARIES} == {"libhts", "libssw"}
    # The libraries come from the system's search path, never from the build machine's directories.
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic


@in_sanitizer_run
def test_installed_wheel_runs_the_walkthrough(wheel_python, walkthrough_bam, tmp_path):
    script = shutil.copy(WALKTHROUGH, tmp_path / "walkthrough.py")
    where = run([str(wheel_python), "-I", "-c", "import _cppext; print(_cppext.__file__)"], cwd=tmp_path)
    assert where.stdout.startswith(str(wheel_python.parent.parent)), where.stdout + where.stderr

    result = run([str(wheel_python), "-I", str(script), walkthrough_bam], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "reads in chr1:1-1000: 4",
        "reads in the Region: 4",
        "node_read + 99 129 60 30M20S",
        "rescued_read + 99 129 60 30M20S",
        "other_read + 99 129 60 30M20S",
        "reverse_read - 99 129 60 30M20S",
        "clips: 0 20",
        "without soft clips: [0, 30]",
        "identity: 1.0",
        "empty query: None",
        "split reads: 1",
        "again: 0",
        "after reset: 1",
    ]


@in_sanitizer_run
def test_installed_stubs_type_a_script_outside_the_repository(wheel_python, tmp_path):
    pytest.importorskip("mypy", reason="mypy is installed by `make check-stubs`")
    script = tmp_path / "uses_cppext.py"
    script.write_text(
        "from _cppext import cppext\n"
        "import _cppext\n"
        "cigar: cppext.CigarResult = cppext.parseCigar('5S10M')\n"
        "clip: int = cigar.lt_soft_len\n"
        "options = cppext.Options().file('reads.bam').mapq(20)\n"
        "rescuer = _cppext.cppext.Rescuer(options)\n"
        "depth: int = options.average_read_depth_\n"
        "identity: float = rescuer.calculate_identity('ACGT', 'ACGT')\n"
        "seq2: str = cppext.Seqs('ACGT').seq2\n"
        "it: cppext.BamReader.Iterator = cppext.BamReader('reads.bam').query('chr1', 1, 10)\n"
        "first: int = it.cigar_buffer()\n"
        "length: int = cppext.Rescuer.get_align_seq_len(5, 3)\n"
        "seqs: cppext.Seqs = rescuer.get_align_sequences(it, cppext.BreakPoint(), cigar)\n"
    )
    shutil.copy(WALKTHROUGH, tmp_path / "walkthrough.py")
    checked = run([sys.executable, "-m", "mypy", "--python-executable", str(wheel_python), "--no-incremental",
                   "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "--show-column-numbers",
                   "walkthrough.py", script.name], cwd=tmp_path)
    # Exactly the values that may be None are refused where a plain value is required.
    refused = re.findall(r'^uses_cppext\.py:(\d+):\d+: error: .*"(\w+) \| None"', checked.stdout, re.M)
    assert sorted((int(line), kind) for line, kind in refused) == [
        (7, "int"), (8, "float"), (9, "str"), (11, "int"), (12, "int"), (13, "Seqs")], checked.stdout
    assert checked.stdout.count("error:") == 6, checked.stdout
