"""The distribution as a user gets it: the wheels installed into fresh
virtual environments, their shared-library needs (the manylinux wheel run where
the system's htslib and SSW cannot be loaded), its tag against the symbol
versions it needs, what pip and the README make of it, the licences the wheels
carry, their type stubs, the one version number, and a source build that lacks
htslib or SSW."""
import ctypes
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
from helpers import ROOT, documented_output, matches_documented
from terminal import Terminal

DIST_DIR = ROOT / "dist"
UNBUNDLED_DIR = DIST_DIR / "unbundled"
STUBS_DIR = ROOT / "stubs" / "_cppext"
WALKTHROUGH = ROOT / "docs" / "walkthrough.py"
EXTENSION = "_cppext.cpython-310-x86_64-linux-gnu.so"
TOOLS_DIR = ROOT / "python" / "cppext_tools"
PACKAGE_FILES = {EXTENSION, "_cppext-stubs/__init__.pyi", "_cppext-stubs/cppext.pyi",
                 *(f"cppext_tools/{path.name}" for path in TOOLS_DIR.glob("*.py"))}
# Where auditwheel would put libraries it bundles: the manylinux module has
# its libraries linked in, so there is none.
BUNDLED_DIR = "cppext.libs/"
# The pinned sources of the libraries linked into the manylinux module.
SOURCES_LOCK = ROOT / "packaging" / "sources.lock"
README = ROOT / "README.md"
# The licences each wheel carries, sorted as its metadata lists them: the
# project's, the bundled libraries', pybind11's (the module is compiled with its
# headers) and the note on them, which also gives the C++ runtime's.
PYBIND11_LICENSE = "third_party_licenses/pybind11.LICENSE"
LICENSES_NOTE = "third_party_licenses/README.md"
LIBRARY_LICENSES = sorted(f"third_party_licenses/{path.name}"
                          for path in (ROOT / "third_party_licenses").glob("*.copyright"))
LICENSE_FILES = sorted(["LICENSE", *LIBRARY_LICENSES, PYBIND11_LICENSE, LICENSES_NOTE])
# The system's libraries that the repaired wheel must do without.
SYSTEM_SONAMES = ("libhts.so.3", "libssw.so.0")
HTSLIB_PLUGIN_DIR = "/usr/lib/x86_64-linux-gnu/htslib"
# A scheme the system's libcurl plugin reads and the wheel's built-in libcurl does not.
REMOTE_NAME = "ftp://127.0.0.1:9/x.bam"

# Libraries every C++ extension links; anything else must be named for users.
RUNTIME_LIBRARIES = {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}

# PEP 599: what a manylinux2014 binary may link, and the newest symbol version
# of each of the system's libraries that it may need.
MANYLINUX2014_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6", "libnsl.so.1",
    "libutil.so.1", "libpthread.so.0", "libresolv.so.2", "libX11.so.6", "libXext.so.6", "libXrender.so.1",
    "libICE.so.6", "libSM.so.6", "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
    "libz.so.1", "ld-linux-x86-64.so.2",
}
MANYLINUX2014_SYMBOLS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
# The legacy manylinux tags and the glibc each stands for.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
# glibc of the systems the README may name as covered (their first release).
SYSTEM_GLIBC = {
    "CentOS 7": (2, 17), "RHEL 7": (2, 17), "RHEL 8": (2, 28), "RHEL 9": (2, 34), "AlmaLinux 8": (2, 28),
    "Rocky Linux 8": (2, 28), "Fedora 19": (2, 17), "Debian 8": (2, 19), "Debian 9": (2, 24),
    "Debian 10": (2, 28), "Debian 11": (2, 31), "Debian 12": (2, 36), "Ubuntu 14.04": (2, 19),
    "Ubuntu 16.04": (2, 23), "Ubuntu 18.04": (2, 27), "Ubuntu 20.04": (2, 31), "Ubuntu 22.04": (2, 35),
    "SLES 12": (2, 22), "SLES 15": (2, 26), "openSUSE Leap 15": (2, 26), "Amazon Linux 2": (2, 26),
    "Amazon Linux 2023": (2, 34),
}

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
# The source build's wheel links the system's htslib and SSW, which the
# wheel run hides from the loader.
UNBUNDLED = pytest.param("unbundled", id="unbundled", marks=pytest.mark.skipif(
    bool(os.environ.get("CPPEXT_WHEEL")),
    reason="the source build's wheel needs the system's htslib and SSW, hidden in the wheel run; "
           "the release run installs and runs it"))


def project_version():
    text = (ROOT / "pyproject.toml").read_text()
    return re.search(r'(?m)^version = "([^"]+)"$', text).group(1)


def pinned_sources(build="wheel"):
    """The rows of packaging/sources.lock that `build` uses, by package:
    version, suite, fetch, sha256, licence."""
    rows = [line.split() for line in SOURCES_LOCK.read_text().splitlines() if line.strip() and not line.startswith("#")]
    assert rows and all(len(row) == 7 for row in rows), rows
    used = [row for row in rows if build in row[6].split(",")]
    assert len({row[0] for row in used}) == len(used), used
    return {row[0]: dict(zip(("version", "suite", "fetch", "sha256", "licence"), row[1:6])) for row in used}


def pinned_htslib_version():
    """htslib's own version in the Debian version of its source (1.24-3 -> 1.24, 1.16+ds-3 -> 1.16)."""
    return re.match(r"(?:\d+:)?([0-9.]+)", pinned_sources()["htslib"]["version"]).group(1)


def platform_tags(wheel):
    return wheel.name[:-len(".whl")].split("-")[-1].split(".")


def glibc_of_tag(tag):
    if tag.split("_")[0] in LEGACY_TAGS:
        return LEGACY_TAGS[tag.split("_")[0]]
    found = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", tag)
    assert found, tag
    return int(found.group(1)), int(found.group(2))


def version_text(version):
    return ".".join(map(str, version))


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
            "repaired": one_file(DIST_DIR, f"{name}-manylinux*.whl")}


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
        # Both hold the module alone: the manylinux one has its libraries linked in.
        assert package_files == PACKAGE_FILES
        assert not any(name.startswith(BUNDLED_DIR) for name in names)
        for stub in STUBS_DIR.glob("*.pyi"):
            assert archive.read(f"_cppext-stubs/{stub.name}").decode() == stub.read_text(), (
                f"{wheel.name} holds an older {stub.name}: rebuild it with `make dist`")
        dist_info = f"cppext-{project_version()}.dist-info"
        for license_file in LICENSE_FILES:
            assert archive.read(f"{dist_info}/licenses/{license_file}") == (ROOT / license_file).read_bytes()
        metadata = archive.read(f"{dist_info}/METADATA").decode()
    assert re.findall(r"^License-File: (.+)$", metadata, re.M) == LICENSE_FILES
    assert re.findall(r"^License-Expression: (.+)$", metadata, re.M) == ["MIT"]


def test_the_licences_beyond_the_libraries_are_pybind11s_and_the_note_on_the_cpp_runtime():
    """pybind11.LICENSE is the licence file of the pybind11 that the build pins (where it is installed:
    not in the wheel run's environment); the note the wheels carry names each file and the C++ runtime's
    licence."""
    pin = re.search(r'"pybind11==([^"]+)"', (ROOT / "pyproject.toml").read_text()).group(1)
    note = (ROOT / LICENSES_NOTE).read_text()
    flowing = " ".join(note.split())
    assert "zig's libc++ (from PyPI's `ziglang`, under the LLVM project's Apache-2.0 licence with LLVM exceptions" in flowing
    for path in [*LIBRARY_LICENSES, PYBIND11_LICENSE]:
        assert f"`{Path(path).name}`" in note, path
    try:
        pybind11 = importlib.metadata.distribution("pybind11")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("pybind11 is not installed here; the release run compares its licence")
    assert pybind11.version == pin
    shipped = [path for path in pybind11.files if path.name == "LICENSE" and "licenses" in path.parts]
    assert len(shipped) == 1, pybind11.files
    assert shipped[0].locate().read_bytes() == (ROOT / PYBIND11_LICENSE).read_bytes()


def test_extension_needs_htslib_and_ssw_only(wheels, tmp_path):
    with zipfile.ZipFile(wheels["unbundled"]) as archive:
        extension = archive.extract(EXTENSION, tmp_path)
    dynamic = subprocess.run(["readelf", "-d", extension], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert {name.split(".so")[0] for name in needed - RUNTIME_LIBRARIES} == {"libhts", "libssw"}
    # The libraries come from the system's search path, never from the build machine's directories.
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic


def elf_needs(path):
    """The libraries an ELF file links and the symbol versions it needs, as
    {"GLIBC": [(2, 14), ...], ...}."""
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    symbols = subprocess.run(["objdump", "-T", path], capture_output=True, text=True, check=True).stdout
    versions = {}
    for library, version in set(re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_(\d+(?:\.\d+)*)\b", symbols)):
        versions.setdefault(library, []).append(tuple(map(int, version.split("."))))
    return needed, versions


def test_repaired_wheel_is_manylinux2014_by_the_symbols_it_needs(wheels, tmp_path):
    """The tag is read from the wheel and checked against its binaries: no tag
    above manylinux2014, no library outside that policy, and no symbol
    version newer than the tag allows (so no libstdc++ newer than the one of
    glibc 2.17's systems)."""
    wheel = wheels["repaired"]
    tags = platform_tags(wheel)
    # Old pips know the legacy name only, new ones the glibc one.
    assert sorted(tags) == ["manylinux2014_x86_64", "manylinux_2_17_x86_64"], tags
    newest_allowed = min(glibc_of_tag(tag) for tag in tags)
    assert newest_allowed <= LEGACY_TAGS["manylinux2014"]
    with zipfile.ZipFile(wheel) as archive:
        wheel_tags = re.findall(r"^Tag: (.+)$", archive.read(f"cppext-{project_version()}.dist-info/WHEEL").decode(),
                                re.M)
        archive.extractall(tmp_path)
    assert sorted(wheel_tags) == [f"cp310-cp310-{tag}" for tag in sorted(tags)]

    binaries = [path for path in tmp_path.rglob("*") if path.is_file() and path.read_bytes()[:4] == b"\x7fELF"]
    assert [path.name for path in binaries] == [EXTENSION]
    limits = {**MANYLINUX2014_SYMBOLS, "GLIBC": newest_allowed}
    for binary in binaries:
        needed, versions = elf_needs(binary)
        assert needed <= MANYLINUX2014_LIBRARIES, needed - MANYLINUX2014_LIBRARIES
        assert not {"libhts.so.3", "libssw.so.0", "libstdc++.so.6"} & needed, needed
        newest = {library: max(found) for library, found in versions.items()}
        assert "GLIBC" in newest, versions
        too_new = {library: version_text(version) for library, version in newest.items()
                   if version > limits[library]}
        assert not too_new, f"{binary.name} needs {too_new}, newer than {tags} allows"


def test_auditwheel_still_gives_the_wheel_its_tag(wheels):
    """auditwheel, which gave the tag, sees the same one in the wheel as shipped."""
    shown = auditwheel_show(wheels["repaired"])
    assert 'is consistent with the following platform tag: "manylinux_2_17_x86_64"' in shown, shown


@pytest.mark.parametrize("command", ["download", "install"])
@pytest.mark.parametrize("platform, accepted", [
    ("manylinux2014_x86_64", True),
    ("manylinux_2_17_x86_64", True),
    ("manylinux2010_x86_64", False),
])
def test_pip_for_a_platform_takes_the_wheel_from_manylinux2014_on(wheels, command, platform, accepted, tmp_path):
    """pip choosing for another machine (--platform, binaries only) takes the
    wheel for a glibc 2.17 system and not for an older one."""
    where = ["--dest", str(tmp_path / "got")] if command == "download" else ["--target", str(tmp_path / "got")]
    chosen = run([sys.executable, "-m", "pip", command, "--no-index", "--find-links", str(DIST_DIR),
                  "--only-binary=:all:", "--platform", platform, "--python-version", "3.10", "--implementation", "cp",
                  "--abi", "cp310", "--no-deps", *where, f"cppext=={project_version()}"], cwd=tmp_path)
    if not accepted:
        assert chosen.returncode != 0
        assert "No matching distribution found for cppext" in chosen.stderr, chosen.stderr
        return
    assert chosen.returncode == 0, chosen.stderr
    got = sorted(path.name for path in (tmp_path / "got").iterdir())
    if command == "download":
        assert got == [wheels["repaired"].name]
    else:
        assert EXTENSION in got and "_cppext-stubs" in got, got


def test_readme_install_line_and_covered_systems_follow_from_the_tag(wheels):
    wheel = wheels["repaired"]
    glibc = min(glibc_of_tag(tag) for tag in platform_tags(wheel))
    text = README.read_text()
    section = text[text.index("## Installation"):]
    section = section[:section.index("\n## ", 1)]
    assert f"    pip install dist/{wheel.name}\n" in section
    assert "    pip install --find-links dist cppext\n" in section
    for tag in platform_tags(wheel):
        assert f"`{tag}`" in section, tag
    flowing = " ".join(section.split())
    covered = re.search(rf"It covers x86-64 Linux with glibc {re.escape(version_text(glibc))} or newer, for "
                        r"example: (.*?), and later releases of each", flowing)
    assert covered, flowing
    systems = covered.group(1).replace(" and ", ", ").split(", ")
    unknown = [name for name in systems if name not in SYSTEM_GLIBC]
    assert not unknown, f"add the glibc of {unknown} to SYSTEM_GLIBC"
    assert all(SYSTEM_GLIBC[name] >= glibc for name in systems), systems
    # The list starts at the oldest systems the tag covers.
    assert min(SYSTEM_GLIBC[name] for name in systems) == glibc, systems
    assert "manylinux_2_34" not in section and "manylinux_2_35" not in section


def test_readme_names_the_checked_htslib_releases_and_the_wheels_htslib():
    """The releases the module's own region step was compared with, as the
    code lists them, and the htslib the wheel is built from, as pinned."""
    text = README.read_text()
    section = text[text.index("## Installation"):]
    flowing = " ".join(section[:section.index("\n## ", 1)].split())
    code = (ROOT / "src" / "cppext" / "HtslibInternals.hpp").read_text()
    numbers = re.search(r"kCheckedReleases\[\] = \{([^}]*)\}", code).group(1).split(",")
    releases = [f"{int(number) // 100000}.{int(number) // 100 % 1000}" for number in numbers]  # HTS_VERSION: 102400 is 1.24
    assert f"The module is checked on htslib {', '.join(releases[:-1])} and {releases[-1]} " in flowing, flowing
    assert f"has libc++, htslib {pinned_htslib_version()} and SSW linked in" in flowing, flowing
    assert "`cppext.uses_own_region_step()` says which runs" in flowing


def test_every_library_linked_into_the_wheel_is_pinned_with_its_licence(wheels):
    """Each source in packaging/sources.lock names its Debian copyright file
    in third_party_licenses/ (the build checks it against the package's own),
    and the wheel carries each of them word for word; no licence file is
    there for a library the wheel does not hold."""
    sources = pinned_sources()
    licences = sorted(row["licence"] for row in sources.values())
    assert licences == sorted(path.name for path in (ROOT / "third_party_licenses").glob("*.copyright"))
    dist_info = f"cppext-{project_version()}.dist-info"
    with zipfile.ZipFile(wheels["repaired"]) as archive:
        for licence in licences:
            assert (archive.read(f"{dist_info}/licenses/third_party_licenses/{licence}")
                    == (ROOT / "third_party_licenses" / licence).read_bytes())
    assert {"htslib", "htscodecs", "libdeflate", "curl", "openssl", "bzip2", "xz-utils", "zlib", "libssw"} == set(sources)


@in_sanitizer_run
def test_repaired_wheel_runs_the_pinned_htslib(wheel_python, without_system_libraries, tmp_path):
    shown = run(without_system_libraries([wheel_python, "-I", "-c",
                                          "from _cppext import cppext; print(cppext.htslib_version())"]), cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == f"{pinned_htslib_version()}\n"


def test_htslib_version_is_the_one_the_module_links():
    """The wheel's own htslib in the wheel run; the system's libhts otherwise."""
    if os.environ.get("CPPEXT_WHEEL"):
        expected = pinned_htslib_version()
    else:
        system = ctypes.CDLL("libhts.so.3")
        system.hts_version.restype = ctypes.c_char_p
        expected = system.hts_version().decode()
    assert _cppext.cppext.htslib_version() == expected


@in_sanitizer_run
@pytest.mark.parametrize("kind", [UNBUNDLED, "repaired"])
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
@pytest.mark.parametrize("kind, hidden", [
    pytest.param("repaired", False, id="repaired"),
    pytest.param("repaired", True, id="repaired-without-system-libraries"),
    pytest.param("unbundled", False, id="unbundled", marks=UNBUNDLED.marks),
])
@pytest.mark.parametrize("hts_path", [None, HTSLIB_PLUGIN_DIR], ids=["HTS_PATH-unset", "HTS_PATH-plugins"])
def test_remote_name_fails_with_one_error_and_leaves_HTS_PATH_alone(kind, hidden, hts_path, wheels,
                                                                   installed_python, request, tmp_path):
    """The bundled htslib never loads the system's plugins (which link the
    system's libhts), even when HTS_PATH names their folder: ftp://, which
    only the system's plugin reads, stays unknown to it. The module puts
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
    assert re.fullmatch(r"cppext-count-split-reads: sample sample: 12 nodes, \d+ reads rescued, .* 1 thread\n",
                        counted.stderr), counted.stderr
    shown = Terminal([*command, "--out", "terminal.tsv"], cwd=venv, env=clean_environment())
    try:
        assert shown.read_until(r"12/12 \[", timeout=60) is not None, shown.screen
        assert shown.process.wait(timeout=60) == 0
    finally:
        shown.close()
    assert (venv / "plain.tsv").read_text() == (venv / "terminal.tsv").read_text()
    assert len((venv / "plain.tsv").read_text().splitlines()) == 13
