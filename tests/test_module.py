"""The module tree, its docstrings, the interpreter check and the conventions
that every bound class follows."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _cppext
from _cppext import cppext

CLASSES = ["CigarResult", "Region", "BamReader", "Rescuer", "Options", "BreakPoint", "Seqs"]
# Beside the fixed API, after it: htslib's log level and the open errors.
# After the reading types, before the rescue types: the version of the htslib
# in use, the rule that hides a URL's secrets where names are shown, and
# whether the module's own region step runs on it.
READING_ADDED = ["htslib_version", "redact_url", "remote_checks", "uses_own_region_step"]
ADDED = ["set_log_level", "AlignmentFileError", "AlignmentFileNotFoundError", "AlignmentFilePermissionError",
         "AlignmentFileIsADirectoryError"]


def test_module_tree():
    assert _cppext.__doc__ == "_cppext module"
    assert cppext.__doc__ == "Bindings for ::cppext namespace"
    assert cppext.__name__ == "_cppext.cppext"
    assert cppext.__file__ == _cppext.__file__
    own = {n for n in dir(_cppext) if not n.startswith("__")}
    assert own == {"cppext"}
    assert not hasattr(_cppext, "CigarResult")
    names = {n for n in dir(cppext) if not n.startswith("__")}
    assert names == set(CLASSES) | {"parseCigar"} | set(READING_ADDED) | set(ADDED)
    assert not hasattr(cppext, "Iterator")


def test_registration_order():
    registered = [n for n in vars(cppext) if not n.startswith("__")]
    assert registered == ["CigarResult", "parseCigar", "Region", "BamReader", *READING_ADDED, "Rescuer", "Options",
                          "BreakPoint", "Seqs", *ADDED]


@pytest.mark.parametrize("cls", [getattr(cppext, n) for n in CLASSES] + [cppext.BamReader.Iterator])
def test_class_conventions(cls):
    assert cls.__doc__ == ""
    assert cls.__module__ == "_cppext.cppext"
    assert hasattr(cls, "_pybind11_conduit_v1_")


def test_iterator_is_nested_in_reader():
    assert cppext.BamReader.Iterator.__qualname__ == "BamReader.Iterator"


def test_signature_names_later_classes_by_native_name():
    # Options is registered after Rescuer, so the constructor shows its C++ name.
    assert "t_options: cppext::Options" in cppext.Rescuer.__init__.__doc__


@pytest.mark.parametrize("make", [
    lambda: cppext.CigarResult(), lambda: cppext.Region("chr1", 1, 2), lambda: cppext.Options(),
    lambda: cppext.BreakPoint(1, 2, 1, False, False), lambda: cppext.Seqs("A", "C"),
])
def test_assign_returns_self_and_is_positional_only(make):
    a, b = make(), make()
    assert a.assign(b) is a
    with pytest.raises(TypeError):
        a.assign(other=b)
    assert "operator=" in type(a).assign.__doc__


@pytest.mark.parametrize("obj, has_str", [
    (cppext.CigarResult(), True), (cppext.Seqs("A"), True), (cppext.Region(), False),
    (cppext.BreakPoint(), False), (cppext.Options(), False),
])
def test_str_only_where_a_stream_operator_exists(obj, has_str):
    if has_str:
        assert str(obj) == obj.to_string()
    else:
        assert str(obj) == repr(obj)  # Python's default


def test_attributes_cannot_be_deleted():
    r = cppext.Region("chr1", 1, 2)
    with pytest.raises(AttributeError):
        del r.chrom


def _other_interpreters():
    found = []
    for name in ("python3.11", "python3.12", "python3.9"):
        path = shutil.which(name)
        if path and subprocess.run([path, "-c", ""], capture_output=True).returncode == 0:
            found.append(path)
    return found


@pytest.mark.parametrize("python", _other_interpreters() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no other CPython on this machine"))])
def test_other_interpreter_is_refused(python):
    script = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader("_cppext", {_cppext.__file__!r})
        located = importlib.util.spec_from_file_location("_cppext", {_cppext.__file__!r}, loader=loader)
        try:
            importlib.util.module_from_spec(located)
        except ImportError as error:
            print(error)
            print(sys.version)
    """)
    env = dict(os.environ, PYTHONPATH="")
    done = subprocess.run([python, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    message, version = done.stdout.splitlines()[:2]
    assert message == ("Python version mismatch: module was compiled for Python 3.10, but the interpreter "
                       f"version is incompatible: {version}.")
    assert done.returncode == 0, done.stderr


def test_this_interpreter_is_310():
    assert sys.version.startswith("3.10.")


SUBINTERPRETER_IMPORT = """
import _xxsubinterpreters as interpreters
if {main_first}:
    import _cppext
interpreter = interpreters.create()
try:
    interpreters.run_string(interpreter, "import _cppext")
except interpreters.RunFailedError as error:
    print(error)
import _cppext
print(_cppext.cppext.parseCigar("5M").query_len)
"""


@pytest.mark.parametrize("main_first", [False, True])
def test_subinterpreter_import_is_refused(main_first):
    # It used to wait forever in pybind11's start-up.
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT.format(main_first=main_first)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "<class 'ImportError'>: _cppext cannot be imported in a subinterpreter: it runs only in the main interpreter",
        "5",
    ]
