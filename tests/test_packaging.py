"""The distribution as a user gets it: the wheel installed into a fresh
virtual environment, its shared-library needs, its type stubs and the one
version number."""
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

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


def one_file(directory, pattern):
    found = sorted(directory.glob(pattern))
    if not found:
        pytest.skip(f"no {pattern} in {directory}: `make dist` builds it (`make test` does so first)")
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="session")
def sdist():
    return one_file(DIST_DIR, f"cppext-{project_version()}.tar.gz")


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


@pytest.mark.skipif(bool(os.environ.get("CPPEXT_SANITIZED")),
                    reason="the source build's dependency check is the same in both runs")
@pytest.mark.parametrize("hidden, missing", [
    ((), ()),
    (("htslib",), ("htslib 1.12 or later",)),
    (("ssw",), ("SSW",)),
    (("htslib", "ssw"), ("htslib 1.12 or later", "SSW")),
    (("pkg-config",), ("pkg-config",)),
], ids=["nothing-hidden", "htslib", "ssw", "both", "pkg-config"])
def test_source_build_without_htslib_or_ssw_stops_with_one_message(sdist, hidden, missing, tmp_path):
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is installed with the package's build tools (`make build`)")
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path)
    source = tmp_path / sdist.name[:-len(".tar.gz")]
    environment = clean_environment()
    arguments = [cmake, "-S", str(source), "-B", str(tmp_path / "build"), "-DCPPEXT_BUILD_MODULE=OFF"]
    if "htslib" in hidden:  # pkg-config is the one way the build looks for htslib
        environment.update(PKG_CONFIG_LIBDIR=str(tmp_path / "nowhere"), PKG_CONFIG_PATH="")
    if "ssw" in hidden:
        arguments.append("-DCMAKE_IGNORE_PREFIX_PATH=/usr;/usr/local;/")
    if "pkg-config" in hidden:
        arguments.append(f"-DPKG_CONFIG_EXECUTABLE={tmp_path / 'nowhere' / 'pkg-config'}")
    configured = subprocess.run(arguments, cwd=tmp_path, env=environment, capture_output=True, text=True,
                                timeout=120)
    if not missing:
        assert configured.returncode == 0, configured.stdout + configured.stderr
        return
    assert configured.returncode != 0
    errors = " ".join(configured.stderr.split())
    assert errors.count("CMake Error") == 1, configured.stderr
    found = re.search(r"these were not found: (.*?)\. Debian/Ubuntu: sudo apt-get install pkg-config libhts-dev "
                      r"libssw-dev conda: conda install -c bioconda -c conda-forge htslib", errors)
    assert found, configured.stderr
    named = [item for item in ("pkg-config", "htslib 1.12 or later", "SSW") if item in found.group(1)]
    assert named == list(missing), found.group(1)
    assert "Could NOT find" not in errors and "find_path" not in errors and "pkg_check_modules" not in errors
