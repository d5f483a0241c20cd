"""What Python users expect beside the fixed API: closing and `with`, Python
iteration over an Iterator, a reader's references, repr, pickling and
copying, open failures as OSErrors, and htslib's own log level."""
import concurrent.futures
import copy
import errno
import itertools
import math
import multiprocessing
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import ROOT, documented_output, matches_documented, native_output, open_descriptors, sam_line, walked_names

SAMPLE = str(ROOT / "examples" / "sample.bam")
SAMPLE_REGION = ("chr1", 9850, 10150)
ALIGNED = "ACGTTGCAAGCTTAGCCGATCGGATCCTAG"
CLIP = "TTGACCGTAGGCATCAAGTC"
NAMES = {name: getattr(cppext, name) for name in dir(cppext) if not name.startswith("_")}


@pytest.fixture
def split_bam(make_bam):
    """A node read, three reads with its clip, and reads elsewhere."""
    records = [sam_line(name, 0, "chr1", 100, 60, "30M20S", ALIGNED + CLIP) for name in ("node", "c1", "c2", "c3")]
    records += [sam_line(f"o{i}", 0, "chr1", 500 + 40 * i, 60, "50M", ALIGNED + CLIP) for i in range(30)]
    return make_bam(records, refs=(("chr1", 100_000), ("chr2", 5_000)))


def options_for(path):
    return cppext.Options().file(path).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)


NODE = (cppext.Region("chr1", 1, 1000), cppext.BreakPoint(99, 129, 1, False, False), ["node"], [0, 30])


# ---- closing ----


def test_a_closed_reader_behaves_as_one_without_a_file(split_bam, capfd):
    with cppext.BamReader(split_bam) as reader:
        assert open_descriptors(split_bam) == 1
        assert reader.count("chr1", 1, 100_000) == 34
        it = reader.query("chr1", 1, 100_000)
        it.next()
    assert open_descriptors(split_bam) == 0  # released at the end of the block
    assert reader.count("chr1", 1, 100_000) == 0
    assert reader.query("chr1", 1, 100_000).is_end()
    assert (reader.references, reader.lengths) == ((), ())
    native_output(capfd)
    reader.print_chroms()
    assert native_output(capfd).out == ""
    # The Iterator still stands on its read, then ends cleanly without reading.
    assert it.read_name() == "c1" and not it.is_end()
    it.next()
    assert it.is_end() and list(it) == []
    reader.close()  # again: nothing happens
    assert repr(reader) == f"<BamReader {split_bam!r} (closed)>"


def test_closing_in_the_middle_of_a_for_loop(split_bam):
    reader = cppext.BamReader(split_bam)
    seen = []
    for it in reader.query("chr1", 1, 100_000):
        seen.append(it.read_name())
        if len(seen) == 3:
            reader.close()
    assert seen == ["node", "c1", "c2"]


def test_a_closed_rescuer_finds_no_reads(split_bam):
    with cppext.Rescuer(options_for(split_bam)) as rescuer:
        assert rescuer.calculate_sr(*NODE) == 3
        rescuer.reset_names_list([])
    assert open_descriptors(split_bam) == 0
    assert rescuer.count_reads("chr1", 1, 100_000) == 0
    assert rescuer.calculate_sr(*NODE) == 0
    rescuer.close()
    assert rescuer.calculate_identity("ACGT", "ACGT") == 1.0  # alignment needs no file
    assert repr(rescuer).startswith("<Rescuer(Options().file(") and repr(rescuer).endswith(" (closed)>")


def test_with_gives_the_object_and_closes_on_errors(split_bam):
    reader = cppext.BamReader(split_bam)
    with pytest.raises(ZeroDivisionError):
        with reader as entered:
            assert entered is reader
            1 / 0
    assert reader.count("chr1", 1, 100_000) == 0


# ---- iteration ----


def test_for_gives_the_reads_of_the_while_loop():
    reader = cppext.BamReader(SAMPLE)
    expected = walked_names(reader.query(*SAMPLE_REGION))
    assert len(expected) == reader.count(*SAMPLE_REGION) == 215
    assert [it.read_name() for it in reader.query(*SAMPLE_REGION)] == expected
    it = reader.query(*SAMPLE_REGION)
    assert iter(it) is it
    # Each step hands out the Iterator itself, standing on the read.
    assert all(step is it for step in it)
    with pytest.raises(StopIteration):
        next(it)


def test_mixing_next_and_for():
    reader = cppext.BamReader(SAMPLE)
    expected = walked_names(reader.query(*SAMPLE_REGION))
    it = reader.query(*SAMPLE_REGION)
    it.next()  # a for loop starts on the read next() reached
    first = [step.read_name() for step in itertools.islice(it, 3)]
    assert first == expected[1:4]
    # The next loop goes on after the last read handed out...
    assert next(it).read_name() == expected[4]
    # ...unless next() moved on: then it starts on that read.
    it.next()
    assert next(it).read_name() == expected[5]
    assert [step.read_name() for step in it] == expected[6:]
    assert list(it) == [] and it.is_end()


def test_iteration_of_an_empty_region_and_of_a_default_iterator():
    reader = cppext.BamReader(SAMPLE)
    assert list(reader.query("chrUnknown", 1, 100)) == []
    # A default Iterator stands on no read: a for loop counts none.
    default = cppext.BamReader.Iterator()
    assert [step.read_name() for step in default] == []
    assert list(cppext.BamReader.Iterator()) == []
    assert default.is_end()


# ---- references ----


def test_references_and_lengths_are_the_headers(split_bam):
    reader = cppext.BamReader(split_bam)
    with pysam.AlignmentFile(split_bam) as peer:
        assert reader.references == peer.references == ("chr1", "chr2")
        assert reader.lengths == peer.lengths == (100_000, 5_000)
    assert cppext.BamReader().references == cppext.BamReader().lengths == ()
    with pytest.raises(AttributeError):
        reader.references = ("x",)


# ---- repr ----


@pytest.mark.parametrize("value, text", [
    (cppext.Region("chr1", 9850, 10150), "Region('chr1', 9850, 10150)"),
    (cppext.Region("it's \"é\"", -5, 2**62), "Region('it\\'s \"é\"', -5, 4611686018427387904)"),
    (cppext.Region(b"chr\xff", 1, 2), "Region('chr\\udcff', 1, 2)"),
    (cppext.BreakPoint(9896, 10000, 1, False, False),
     "BreakPoint(read_start_=9896, read_end_=10000, mode_=1, is_reverse_=False, is_middle_=False)"),
    (cppext.BreakPoint(-1, 2, -7, True, True),
     "BreakPoint(read_start_=-1, read_end_=2, mode_=-7, is_reverse_=True, is_middle_=True)"),
    (cppext.Seqs("ACGT"), "Seqs('ACGT')"),
    (cppext.Seqs("ACGT", "TT"), "Seqs('ACGT', 'TT')"),
    (cppext.Seqs("", ""), "Seqs('', '')"),
    (cppext.parseCigar("5S90M5S"), "parseCigar('5S90M5S')"),
    (cppext.parseCigar("10=1X5=4S"), "parseCigar('10=1X5=4S')"),
    (cppext.CigarResult(), "parseCigar('*')"),
    (cppext.Options(), "Options()"),
    (cppext.Options().file("x.bam").mapq(20).identity(0.9).average_read_depth(-1),
     "Options().file('x.bam').mapq(20).identity(0.9).average_read_depth(-1)"),
    (cppext.Options().soft_len(3).mismatch(-2).min_seq_align_len(20).identity(math.nan),
     "Options().soft_len(3).mismatch(-2).identity(float('nan')).min_seq_align_len(20)"),
    (cppext.Options().identity(-math.inf), "Options().identity(float('-inf'))"),
])
def test_value_records_show_the_expression_that_rebuilds_them(value, text):
    assert repr(value) == text
    rebuilt = eval(text, dict(NAMES))
    assert type(rebuilt) is type(value)
    assert repr(fields(rebuilt)) == repr(fields(value))  # repr: nan equals itself there


def test_a_hand_changed_cigar_result_shows_its_counters():
    changed = cppext.parseCigar("5S90M")
    changed.query_len = 7
    assert repr(changed) == ("<CigarResult lt_soft_len=5 rt_soft_len=0 read_match=90 ref_match=90 indel_len=0 "
                             "query_len=7 cigartuples_without_soft=[0, 90] cigartuples=[4, 5, 0, 90]>")


def test_readers_iterators_and_rescuers_show_what_they_hold(split_bam):
    reader = cppext.BamReader(split_bam)
    assert repr(reader) == f"BamReader({split_bam!r})"
    assert repr(cppext.BamReader()) == "BamReader()"
    it = reader.query("chr1", 1, 1000)
    assert repr(it) == "Iterator(chr1:99 node)"
    list(it)
    assert repr(it) == "Iterator(at end)"
    assert repr(cppext.BamReader.Iterator()) == "Iterator(no read)"
    rescuer = cppext.Rescuer(options_for(split_bam))
    assert repr(rescuer) == f"Rescuer(Options().file({split_bam!r}).mapq(20).mismatch(1).identity(0.9)" \
                            ".min_seq_align_len(10))"


# ---- pickling and copying ----


def fields(value):
    names = [n for n, member in vars(type(value)).items() if isinstance(member, property)]
    return {n: getattr(value, n) for n in names}


RECORDS = [
    cppext.Region("chr\xe9", -3, 2**63 - 1),
    cppext.BreakPoint(-(2**63), 2**63 - 1, -(2**31), True, False),
    cppext.Seqs("ACGT"),
    cppext.Seqs("AC", ""),
    cppext.Options().file("a b.bam").mapq(-1).soft_len(2).mismatch(3).identity(math.inf).min_seq_align_len(4),
    cppext.Options().average_read_depth(7),
    cppext.parseCigar("3S10M2I1D500N5M4S"),
]


def hand_changed_cigar():
    changed = cppext.parseCigar("3S10M")
    changed.indel_len, changed.cigartuples = -9, [1, 2, 3]
    return changed


@pytest.mark.parametrize("make", [lambda record=record: record for record in RECORDS] + [hand_changed_cigar])
def test_records_pickle_and_copy_with_every_field(make):
    record = make()
    copies = [pickle.loads(pickle.dumps(record, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.copy(record), copy.deepcopy(record)]
    for other in copies:
        assert type(other) is type(record) and other is not record
        assert repr(fields(other)) == repr(fields(record))  # repr: nan equals itself there


def test_copies_are_independent():
    record = cppext.parseCigar("5S90M")
    duplicate = copy.deepcopy(record)
    record.cigartuples = []
    record.lt_soft_len = 1
    assert (duplicate.cigartuples, duplicate.lt_soft_len) == ([4, 5, 0, 90], 5)


def test_a_reader_pickles_by_its_file_name(split_bam):
    reader = cppext.BamReader(split_bam)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        other = pickle.loads(pickle.dumps(reader, protocol))
        assert repr(other) == repr(reader)
        assert walked_names(other.query("chr1", 1, 1000)) == walked_names(reader.query("chr1", 1, 1000))
    assert repr(copy.deepcopy(cppext.BamReader())) == "BamReader()"


def test_an_unpickled_rescuer_counts_as_the_original_would(split_bam):
    rescuer = cppext.Rescuer(options_for(split_bam).average_read_depth(2))
    rescuer.reset_names_list(["c1", "elsewhere", "c1"])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        other = pickle.loads(pickle.dumps(rescuer, protocol))
        assert repr(other) == repr(rescuer)
        assert other.__reduce_ex__(protocol)[2] == ["c1", "elsewhere", "c1"]
    twin = pickle.loads(pickle.dumps(rescuer))
    # c1 is listed already: both rescue c2 and c3, stop early at 2, then find nothing new.
    assert [twin.calculate_sr(*NODE) for _ in range(2)] == [rescuer.calculate_sr(*NODE) for _ in range(2)] == [2, 0]
    assert twin.__reduce__()[2] == rescuer.__reduce__()[2] == ["c1", "elsewhere", "c1", "c2", "c3"]


def split_reads_in_worker(rescuer):
    return rescuer.calculate_sr(*NODE), rescuer.count_reads("chr1", 1, 100_000), rescuer.__reduce__()[2]


def test_a_rescuer_handed_to_a_worker_process(split_bam):
    rescuer = cppext.Rescuer(options_for(split_bam))
    rescuer.reset_names_list(["c2"])
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        assert pool.submit(split_reads_in_worker, rescuer).result(timeout=120) == (2, 34, ["c2", "c1", "c3"])
    assert split_reads_in_worker(rescuer) == (2, 34, ["c2", "c1", "c3"])


# ---- open failures ----


def test_a_missing_file_is_file_not_found_and_a_runtime_error(tmp_path):
    missing = str(tmp_path / "missing.bam")
    for make in (lambda: cppext.BamReader(missing), lambda: cppext.Rescuer(cppext.Options().file(missing))):
        for caught in (FileNotFoundError, OSError, RuntimeError):
            with pytest.raises(caught) as raised:
                make()
        error = raised.value
        assert isinstance(error, cppext.AlignmentFileNotFoundError)
        assert (error.errno, error.strerror, error.filename) == (errno.ENOENT, os.strerror(errno.ENOENT), missing)
        assert str(error) == f"cannot open alignment file '{missing}': the file could not be opened: " \
                             "No such file or directory"
        # A worker's exception crosses back to its parent pickled.
        again = pickle.loads(pickle.dumps(error))
        assert (type(again), again.errno, again.filename, str(again)) == (
            type(error), error.errno, error.filename, str(error))


def test_a_directory_is_is_a_directory(tmp_path):
    with pytest.raises(IsADirectoryError) as raised:
        cppext.BamReader(str(tmp_path))
    assert isinstance(raised.value, RuntimeError) and raised.value.filename == str(tmp_path)


UNREADABLE = """
import sys
from _cppext import cppext
try:
    cppext.BamReader(sys.argv[1])
except PermissionError as error:
    print(type(error).__name__, isinstance(error, RuntimeError), error.errno, error.filename)
"""


def test_an_unreadable_file_is_a_permission_error(make_bam):
    path = make_bam([sam_line("r", 0, "chr1", 10, 60, "10M", "ACGTACGTAC")])
    os.chmod(path, 0)
    # Root reads every file: the child runs without the capabilities that allow it.
    command = [sys.executable, "-c", UNREADABLE, path]
    if os.geteuid() == 0:
        command = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", *command]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["AlignmentFilePermissionError", "True", str(errno.EACCES), path], done.stderr


def test_a_file_without_an_index_stays_a_plain_runtime_error(make_bam):
    path = make_bam([sam_line("r", 0, "chr1", 10, 60, "10M", "ACGTACGTAC")], index=False)
    with pytest.raises(RuntimeError) as raised:
        cppext.BamReader(path)
    assert not isinstance(raised.value, OSError)
    assert str(raised.value) == f"cannot open alignment file '{path}': no index was found for it"


# ---- htslib's own messages ----


@pytest.fixture
def htslib_log_level():
    yield cppext.set_log_level
    cppext.set_log_level("warning")  # as when the module is imported


def test_htslib_can_be_silenced(tmp_path, capfd, htslib_log_level):
    cut = tmp_path / "cut.bam"
    cut.write_bytes(Path(SAMPLE).read_bytes()[:100])  # the header's block, cut short
    native_output(capfd)
    with pytest.raises(RuntimeError, match="its header could not be read"):
        cppext.BamReader(str(cut))
    assert "[E::" in native_output(capfd).err
    htslib_log_level("off")
    with pytest.raises(RuntimeError, match="its header could not be read"):
        cppext.BamReader(str(cut))
    cppext.parseCigar("5Q")
    # The module's own message stays.
    assert native_output(capfd).err == "Error: Cannot parse Cigar  5Q\n"
    for level in ("error", "warning", "info", "debug", "off"):
        htslib_log_level(level)
    for wrong in ("", "OFF", "verbose", "warn"):
        with pytest.raises(ValueError, match="unknown log level"):
            htslib_log_level(wrong)
    with pytest.raises(TypeError):
        htslib_log_level(3)


# ---- the README's example ----


def readme_example():
    text = (ROOT / "README.md").read_text()
    start = text.index("```python\n", text.index("## Use from Python")) + len("```python\n")
    return text[start:text.index("```", start)]


@pytest.mark.parametrize("script", ["README.md", "docs/walkthrough.py"])
def test_the_documentation_prints_what_its_comments_say(script):
    code = readme_example() if script == "README.md" else (ROOT / script).read_text()
    promised = documented_output(code)
    command = [sys.executable, "-c", code] if script == "README.md" else [sys.executable, str(ROOT / script)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    printed = done.stdout.splitlines()
    assert len(printed) == len(promised) > 5, (printed, promised)
    for line, comment in zip(printed, promised):
        assert matches_documented(line, comment), (line, comment)
