"""docs/concurrency.md, the list of the module's process-wide state and runtime
registrations: each entry names files and symbols that exist, and the state
and registrations in the sources are all listed."""
import re
from pathlib import PurePosixPath

import pytest

from helpers import ROOT

DOC = ROOT / "docs" / "concurrency.md"
PLACE = re.compile(r"`([^`]+)`, `([^`]+)`")
# Calls that register something with the process, the C library or Python at run time.
REGISTRATIONS = re.compile(r"pthread_atfork\(|\batexit\b|Py_AtExit\(|register_exception_translator\(|\bsignal\(|\bsigaction\(")


def entries():
    """(heading, its "Where:" line without the prefix) for each entry (### heading) of the page."""
    found = []
    for section in re.split(r"^### ", DOC.read_text(), flags=re.MULTILINE)[1:]:
        heading, _, body = section.partition("\n")
        where = [line.removeprefix("Where: ") for line in body.splitlines() if line.startswith("Where: ")]
        found.append((heading, where[0] if len(where) == 1 else None))
    return found


ENTRIES = entries()
NAMED_FILES = {file for _, where in ENTRIES if where for file, _ in PLACE.findall(where)}


@pytest.mark.parametrize(("heading", "where"), ENTRIES, ids=[heading for heading, _ in ENTRIES])
def test_each_entry_names_files_and_symbols_that_exist(heading, where):
    assert where is not None, f"{heading}: no single 'Where:' line"
    places = PLACE.findall(where)
    assert "; ".join(f"`{file}`, `{symbol}`" for file, symbol in places) == where, f"{heading}: {where!r}"
    for file, symbol in places:
        path = ROOT / file
        assert path.is_file(), f"{heading}: {file} does not exist"
        assert re.search(rf"(?<![\w:]){re.escape(symbol)}(?!\w)", path.read_text()), f"{heading}: {file} has no {symbol}"


def test_every_file_of_the_process_wide_state_and_every_registration_is_listed():
    process = ROOT / "src" / "cppext" / "process"
    stems = {path.stem for path in process.iterdir()}
    assert stems, "src/cppext/process/ holds the process-wide state"
    assert {PurePosixPath(file).stem for file in NAMED_FILES if file.startswith("src/cppext/process/")} == stems
    # Comments aside: they may speak of a registration made elsewhere.
    registering = {
        str(path.relative_to(ROOT))
        for path in (ROOT / "src").rglob("*.[ch]pp")
        if any(REGISTRATIONS.search(line) for line in path.read_text().splitlines() if not line.lstrip().startswith("//"))
    }
    assert registering and registering <= NAMED_FILES, sorted(registering - NAMED_FILES)
