"""The distribution as a user gets it: the wheels installed into fresh
virtual environments, their shared-library needs (the repaired wheel run where
the system's htslib and SSW cannot be loaded), the licences they carry, their
type stubs, the one version number, and a source build that lacks htslib or
SSW."""
import importlib.metadata
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import _cppext
from conftest import ROOT, documented_output, matches_documented
from terminal import Terminal

DIST_DIR = ROOT / "dist"
UNBUNDLED_DIR = DIST_DIR / "unbundled"
STUBS_DIR = ROOT / "stubs" / "_cppext"
WALKTHROUGH = ROOT / "docs" / "walkthrough.py"
EXTENSION = "_cppext.cpython-310-x86_64-linux-gnu.so"
TOOLS_DIR = ROOT / "python" / "cppext_tools"
PACKAGE_FILES = {EXTENSION, "_cppext-stubs/__init__.pyi", "_cppext-stubs/cppext.pyi",
                 *(f"cppext_tools/{path.name}" for path in TOOLS_DIR.glob("*.py"))}
# Where auditwheel puts the libraries it bundles, and what the module looks for.
BUNDLED_DIR = "cppext.libs/"
LICENSE_FILES = ["LICENSE", *sorted(f"third_party_licenses/{path.name}"
                                    for path in (ROOT / "third_party_licenses").glob("*.copyright"))]
# The system's libraries that the repaired wheel must do without.
SYSTEM_SONAMES = ("libhts.so.3", "libssw.so.0")
HTSLIB_PLUGIN_DIR = "/usr/lib/x86_64-linux-gnu/htslib"
REMOTE_NAME = "http://127.0.0.1:9/x.bam"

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
def wheels():
    """The wheel as built (it links the system's htslib and SSW) and the one
    auditwheel repaired (it bundles them)."""
    name = f"cppext-{project_version()}-cp310-cp310"
    return {"unbundled": one_file(UNBUNDLED_DIR, f"{name}-linux_x86_64.whl"),
            "repaired": one_file(DIST_DIR, f"{name}-manylinux_*.whl")}


@pytest.fixture(scope="session")
def wheel(wheels):
    """The wheel users install."""
    return wheels["repaired"]


@pytest.fixture(scope="session")
def sdist():
    return one_file(DIST_DIR, f"cppext-{project_version()}.tar.gz")


@pytest.fixture(scope="session")
def installed_python(tmp_path_factory):
    """installed_python(wheel): the interpreter of a new virtual environment
    that holds only that wheel (made once per wheel)."""
    made = {}

    def install(wheel):
        if wheel not in made:
            venv = tmp_path_factory.mktemp("wheel-venv")
            subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                           env=clean_environment())
            python = venv / "bin" / "python"
            installed = run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-deps",
                             str(wheel)], cwd=venv)
            assert installed.returncode == 0, installed.stderr
            made[wheel] = python
        return made[wheel]

    return install


@pytest.fixture(scope="session")
def wheel_python(installed_python, wheel):
    return installed_python(wheel)


def system_library_files():
    """The files the loader would open for the system's htslib and SSW."""
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    return sorted({os.path.realpath(path) for soname in SYSTEM_SONAMES
                   for path in re.findall(rf"^\s*{re.escape(soname)} \(.*x86-64.*\) => (\S+)$", cache, re.M)})


@pytest.fixture(scope="session")
def without_system_libraries(tmp_path_factory):
    """without_system_libraries(command): the command run in a private mount
    namespace where an empty file lies over each of the system's htslib and
    SSW library files, so the loader cannot use them. Checked first: inside,
    loading either library must fail. htslib's plugin folder stays in view."""
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare (util-linux) to hide the system's libraries")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("unshare --mount is not permitted here (it needs root or CAP_SYS_ADMIN): "
                    + probe.stderr.strip())
    empty = tmp_path_factory.mktemp("hidden") / "empty"
    empty.write_bytes(b"")
    mounts = "".join(f"mount --bind {shlex.quote(str(empty))} {shlex.quote(path)} && "
                     for path in system_library_files())

    def wrap(command):
        return ["unshare", "--mount", "--propagation", "private", "--",
                "sh", "-c", mounts + 'exec "$@"', "sh", *map(str, command)]

    loads = run(wrap([sys.executable, "-I", "-c",
                      "import ctypes, sys\n"
                      "for soname in sys.argv[1:]:\n"
                      "    try:\n"
                      "        ctypes.CDLL(soname)\n"
                      "        print(soname, 'loaded')\n"
                      "    except OSError as error:\n"
                      "        print(soname, 'refused:', error)\n",
                      *SYSTEM_SONAMES]), cwd=empty.parent)
    assert loads.returncode == 0, loads.stderr
    assert [line.split()[:2] for line in loads.stdout.splitlines()] == [
        [soname, "refused:"] for soname in SYSTEM_SONAMES], loads.stdout
    return wrap


def auditwheel_show(wheel):
    pytest.importorskip("auditwheel", reason="auditwheel is installed by `make dist`")
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True,
                           text=True, env=clean_environment())
    assert shown.returncode == 0, shown.stderr
    return " ".join(shown.stdout.split())


@pytest.fixture(scope="session")
def walkthrough_bam(tmp_path_factory):
    """The sample file the walk-through's comments describe, away from the repository."""
    directory = tmp_path_factory.mktemp("walkthrough")
    for name in ("sample.bam", "sample.bam.bai"):
        shutil.copy(ROOT / "examples" / name, directory / name)
    return str(directory / "sample.bam")


def test_version_is_the_one_in_pyproject(wheels, sdist):
    version = project_version()
    assert importlib.metadata.version("cppext") == version
    for distribution in [*wheels.values(), sdist]:
        assert distribution.name.startswith(f"cppext-{version}")
    assert not hasattr(_cppext, "__version__")


@pytest.mark.parametrize("kind", ["unbundled", "repaired"])
def test_wheel_holds_the_extension_the_committed_stubs_and_the_licences(wheels, kind):
    wheel = wheels[kind]
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        package_files = {name for name in names if ".dist-info/" not in name and not name.endswith("/")}
        bundled = {name for name in package_files if name.startswith(BUNDLED_DIR)}
        assert package_files - bundled == PACKAGE_FILES
        assert bool(bundled) == (kind == "repaired")
        for stub in STUBS_DIR.glob("*.pyi"):
            assert archive.read(f"_cppext-stubs/{stub.name}").decode() == stub.read_text(), (
                f"{wheel.name} holds an older {stub.name}: rebuild it with `make dist`")
        dist_info = f"cppext-{project_version()}.dist-info"
        for license_file in LICENSE_FILES:
            assert archive.read(f"{dist_info}/licenses/{license_file}") == (ROOT / license_file).read_bytes()
        metadata = archive.read(f"{dist_info}/METADATA").decode()
    assert re.findall(r"^License-File: (.+)$", metadata, re.M) == LICENSE_FILES
    assert re.findall(r"^License-Expression: (.+)$", metadata, re.M) == ["MIT"]


def test_extension_needs_htslib_and_ssw_only(wheels, tmp_path):
    with zipfile.ZipFile(wheels["unbundled"]) as archive:
        extension = archive.extract(EXTENSION, tmp_path)
    dynamic = subprocess.run(["readelf", "-d", extension], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert {name.split(".so")[0] for name in needed - RUNTIME_LIBRARIES} == {"libhts", "libssw"}
    # The libraries come from the system's search path, never from the build machine's directories.
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic


def test_repaired_wheel_is_manylinux_and_bundles_htslib_and_ssw(wheels, tmp_path):
    wheel = wheels["repaired"]
    platform = wheel.name[:-len(".whl")].split("-")[-1]
    assert platform.startswith("manylinux_")
    # auditwheel grants a manylinux tag only when every library outside the
    # policy is bundled and no symbol version is newer than the policy's.
    shown = auditwheel_show(wheel)
    assert f'is consistent with the following platform tag: "{platform}"' in shown, shown
    with zipfile.ZipFile(wheel) as archive:
        tags = re.findall(r"^Tag: (.+)$", archive.read(f"cppext-{project_version()}.dist-info/WHEEL").decode(), re.M)
        archive.extractall(tmp_path)
    assert tags == [f"cp310-cp310-{platform}"]

    bundled = {path.name.split("-")[0] for path in (tmp_path / BUNDLED_DIR).iterdir()}
    assert {"libhts", "libssw"} <= bundled, bundled


def test_repaired_wheel_carries_the_licence_of_every_library_it_bundles(wheels):
    """Each bundled library's Debian copyright file (the package it was copied
    from) is among the wheel's licence files, word for word."""
    if shutil.which("dpkg-query") is None:
        pytest.skip("the bundled libraries' packages are looked up with dpkg-query (Debian, Ubuntu)")
    with zipfile.ZipFile(wheels["repaired"]) as archive:
        licences = {archive.read(name) for name in archive.namelist() if ".dist-info/licenses/" in name}
        bundled = [name[len(BUNDLED_DIR):] for name in archive.namelist()
                   if name.startswith(BUNDLED_DIR) and not name.endswith("/")]
    assert bundled
    for name in bundled:
        original = re.sub(r"-[0-9a-f]{8}(?=\.so)", "", name)
        owners = subprocess.run(["dpkg-query", "-S", f"*/{original}"], capture_output=True, text=True)
        packages = {line.split(":")[0] for line in owners.stdout.splitlines()}
        assert len(packages) == 1, f"{original}: {owners.stdout}{owners.stderr}"
        package = packages.pop()
        copyright_file = f"/usr/share/doc/{package}/copyright"
        with open(copyright_file, "rb") as copyright_text:
            assert copyright_text.read() in licences, (
                f"the wheel bundles {original} from {package} without its licence: "
                f"copy {copyright_file} into third_party_licenses/ (see its README.md)")


@in_sanitizer_run
@pytest.mark.parametrize("kind", ["unbundled", "repaired"])
def test_installed_wheel_runs_the_walkthrough(kind, wheels, installed_python, request, walkthrough_bam, tmp_path):
    """The wheel as built beside the system's libraries; the repaired one
    where they cannot be loaded."""
    wheel_python = installed_python(wheels[kind])
    wrap = request.getfixturevalue("without_system_libraries") if kind == "repaired" else list
    script = shutil.copy(WALKTHROUGH, tmp_path / "walkthrough.py")
    where = run(wrap([wheel_python, "-I", "-c", "import _cppext; print(_cppext.__file__)"]), cwd=tmp_path)
    assert where.stdout.startswith(str(wheel_python.parent.parent)), where.stdout + where.stderr

    result = run(wrap([wheel_python, "-I", script, walkthrough_bam]), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    printed, promised = result.stdout.splitlines(), documented_output(WALKTHROUGH.read_text())
    assert len(printed) == len(promised), (printed, promised)
    assert all(matches_documented(line, comment) for line, comment in zip(printed, promised)), printed


REMOTE_OPEN = f"""
import ctypes
from _cppext import cppext

try:
    cppext.BamReader({REMOTE_NAME!r})
except RuntimeError as error:
    print("error:", error)
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
print("HTS_PATH:", getenv(b"HTS_PATH"))
"""


@in_sanitizer_run
@pytest.mark.parametrize("kind, hidden", [("repaired", False), ("repaired", True), ("unbundled", False)],
                         ids=["repaired", "repaired-without-system-libraries", "unbundled"])
@pytest.mark.parametrize("hts_path", [None, HTSLIB_PLUGIN_DIR], ids=["HTS_PATH-unset", "HTS_PATH-plugins"])
def test_remote_name_fails_with_one_error_and_leaves_HTS_PATH_alone(kind, hidden, hts_path, wheels,
                                                                   installed_python, request, tmp_path):
    """The bundled htslib never loads the system's plugins (which link the
    system's libhts), even when HTS_PATH names their folder; the module puts
    HTS_PATH back as it found it."""
    wheel_python = installed_python(wheels[kind])
    wrap = request.getfixturevalue("without_system_libraries") if hidden else list
    environment = clean_environment()
    environment.pop("HTS_PATH", None)
    if hts_path is not None:
        environment["HTS_PATH"] = hts_path
    result = subprocess.run(wrap([wheel_python, "-I", "-c", REMOTE_OPEN]), cwd=tmp_path, env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # The bundled htslib has no handler for the scheme; the system's plugin
    # tries the address and finds nothing listening.
    reason = "Protocol not supported" if kind == "repaired" else "Connection refused"
    assert result.stdout.splitlines() == [
        f"error: cannot open alignment file '{REMOTE_NAME}': the file could not be opened: {reason}",
        f"HTS_PATH: {None if hts_path is None else hts_path.encode()}",
    ]
    # htslib's own line about the failed open, naming the file, and nothing else.
    assert "Couldn't register scheme handler" not in result.stderr
    assert [line for line in result.stderr.splitlines() if REMOTE_NAME not in line] == [], result.stderr
    assert len(result.stderr.splitlines()) <= 1, result.stderr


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


TYPED_EXAMPLE = """\
import copy
import pickle

from _cppext import cppext


def clipped_reads(path: str) -> list[str]:
    with cppext.BamReader(path) as reader:
        known: tuple[str, ...] = reader.references
        lengths: tuple[int, ...] = reader.lengths
        assert "chr1" in known and lengths
        return [it.read_name() for it in reader.query("chr1", 1, 1000) if it.cigar_string().endswith("S")]


def handed_on(options: cppext.Options) -> int:
    with cppext.Rescuer(options) as rescuer:
        copied: cppext.Rescuer = pickle.loads(pickle.dumps(rescuer))
        region: cppext.Region = copy.deepcopy(cppext.Region("chr1", 1, 1000))
        shown: str = repr(copied) + repr(region)
        print(shown)
        return copied.calculate_sr(region, cppext.BreakPoint(99, 129, 1, False, False), ["node"], [0, 30])


try:
    handed_on(cppext.Options().file("reads.bam"))
except FileNotFoundError as missing:
    print(missing.filename)
cppext.set_log_level("off")
"""


@in_sanitizer_run
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_accept_with_for_repr_and_pickle(checker, wheel_python, tmp_path):
    (tmp_path / "typed_use.py").write_text(TYPED_EXAMPLE)
    if checker == "mypy":
        pytest.importorskip("mypy", reason="mypy is installed by `make check-stubs`")
        command = [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(wheel_python),
                   "--no-incremental", "--cache-dir", str(tmp_path / "cache"), "typed_use.py"]
    else:
        pytest.importorskip("pyright", reason="pyright is installed with the stub tools (`make check-stubs`)")
        command = [sys.executable, "-m", "pyright", "--pythonpath", str(wheel_python), "typed_use.py"]
    checked = run(command, cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr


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


@in_sanitizer_run
def test_the_wheel_with_its_dependencies_installs_the_counting_command(wheels, tmp_path_factory, walkthrough_bam):
    """Installed by pip with what it depends on, in a fresh environment: the
    command counts the sample data, with a progress bar only on a terminal."""
    venv = tmp_path_factory.mktemp("command-venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, env=clean_environment())
    installed = run([sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "-q",
                     str(wheels["repaired"])], cwd=venv)
    assert installed.returncode == 0, installed.stderr
    nodes = shutil.copy(ROOT / "examples" / "sample_nodes.json", venv / "nodes.json")
    command = [str(venv / "bin" / "cppext-count-split-reads"), "--bam", walkthrough_bam, "--nodes", nodes]

    counted = run([*command, "--out", "plain.tsv"], cwd=venv)
    assert counted.returncode == 0, counted.stderr
    assert re.fullmatch(r"cppext-count-split-reads: sample sample: 12 nodes, \d+ reads rescued, .* 1 threads\n",
                        counted.stderr), counted.stderr
    shown = Terminal([*command, "--out", "terminal.tsv"], cwd=venv, env=clean_environment())
    try:
        assert shown.read_until(r"12/12 \[", timeout=60) is not None, shown.screen
        assert shown.process.wait(timeout=60) == 0
    finally:
        shown.close()
    assert (venv / "plain.tsv").read_text() == (venv / "terminal.tsv").read_text()
    assert len((venv / "plain.tsv").read_text().splitlines()) == 13
