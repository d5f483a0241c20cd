"""BamReader.fetch_columns as a caller uses it: the columns' types and layout,
the Region form, what it refuses, the texts wrapped by pyarrow without a copy,
and one reader shared by threads that walk it and read its regions in batch.
Its values against the Iterator and pysam on many files and regions are in
test_against_pysam.py, test_third_party_files.py and test_corrupt_files.py."""

import numpy
import pyarrow
import pytest

from _cppext import cppext
from helpers import ALL_FIELDS, COLUMN_TYPES, TEXT_FIELDS, USED_SINCE, iterator_columns, run_threads, sam_line

REGION = ("chr1", 1, 10_000)


@pytest.fixture
def bam(make_bam):
    records = [sam_line(f"r{i}", 16 * (i % 2), "chr1", 100 + 7 * i, i % 61, "5S40M2I3M" if i % 3 else "50M",
                        "ACGTN" * 10) for i in range(300)]
    records += [sam_line("no_sequence", 0, "chr1", 120, 60, "50M", "*"), sam_line("no_cigar", 0, "chr1", 130, 60, "*", "ACGT")]
    return make_bam(records)


def test_columns_have_their_types_and_the_order_asked(bam):
    reader = cppext.BamReader(bam)
    asked = ["sequence", "pos", "flag", "pos", "is_reverse", "read_name", "query_length", "end_pos", "mapq",
             "cigar_string"]
    columns = reader.fetch_columns(*REGION, asked)
    assert list(columns) == list(dict.fromkeys(asked))
    reads = reader.count(*REGION)
    for field, dtype in COLUMN_TYPES.items():
        assert isinstance(columns[field], numpy.ndarray) and columns[field].dtype == dtype and columns[field].shape == (reads,)
    for field in TEXT_FIELDS:
        assert type(columns[field]) is list and len(columns[field]) == reads
        assert all(type(value) is str for value in columns[field])
    # The arrays own their memory: they outlive the reader and the dict.
    pos = columns.pop("pos")
    del columns, reader
    assert pos.tolist() == sorted(pos.tolist()) and pos[0] == 99


@pytest.mark.parametrize("strings_as", ["str", "bytes"])
def test_the_region_form_reads_the_same(bam, strings_as):
    reader = cppext.BamReader(bam)
    by_name = reader.fetch_columns("chr1", 150, 400, list(ALL_FIELDS), strings_as)
    by_region = reader.fetch_columns(cppext.Region("chr1", 150, 400), list(ALL_FIELDS), strings_as=strings_as)
    assert list(by_name) == list(by_region)
    for key in by_name:
        same = (by_name[key] == by_region[key])
        assert same if isinstance(same, bool) else same.all(), key
    assert len(by_name["pos"]) == reader.count("chr1", 150, 400) > 0


@pytest.mark.parametrize("region", [("chr1", 60_000, 70_000), ("chr9", 1, 100), ("chr1", 500, 100)])
def test_a_region_without_reads_gives_empty_columns(bam, region):
    columns = cppext.BamReader(bam).fetch_columns(*region, list(ALL_FIELDS), strings_as="bytes")
    for field, dtype in COLUMN_TYPES.items():
        assert columns[field].dtype == dtype and len(columns[field]) == 0
    for field in TEXT_FIELDS:
        assert columns[field] == b"" and columns[field + "_offsets"].tolist() == [0]


def test_a_reader_without_a_file_or_closed_gives_empty_columns(bam):
    closed = cppext.BamReader(bam)
    closed.close()
    for reader in (cppext.BamReader(), closed):
        columns = reader.fetch_columns(*REGION, ["pos", "read_name"])
        assert columns["pos"].dtype == "int64" and len(columns["pos"]) == 0 and columns["read_name"] == []


@pytest.mark.parametrize("fields, strings_as, error, message", [
    (["pos", "position"], "str", ValueError, "unknown field 'position': the fields are pos, end_pos, mapq, is_reverse, "
                                             "flag, query_length, read_name, cigar_string, sequence"),
    (["POS"], "str", ValueError, "unknown field 'POS'"),
    (["pos_offsets"], "bytes", ValueError, "unknown field 'pos_offsets'"),
    (["pos"], "string", ValueError, "strings_as must be 'str' or 'bytes', not 'string'"),
    ("pos", "str", TypeError, "incompatible function arguments"),
    ([1], "str", TypeError, "incompatible function arguments"),
])
def test_what_it_refuses(bam, fields, strings_as, error, message):
    reader = cppext.BamReader(bam)
    with pytest.raises(error, match=message):
        reader.fetch_columns(*REGION, fields, strings_as)
    assert reader.fetch_columns(*REGION, []) == {}


@pytest.mark.parametrize("field", TEXT_FIELDS)
def test_pyarrow_wraps_the_texts_without_a_copy(bam, field):
    reader = cppext.BamReader(bam)
    columns = reader.fetch_columns(*REGION, [field], strings_as="bytes")
    values, offsets = pyarrow.py_buffer(columns[field]), pyarrow.py_buffer(columns[field + "_offsets"])
    strings = pyarrow.LargeStringArray.from_buffers(len(columns[field + "_offsets"]) - 1, offsets, values)
    strings.validate(full=True)
    assert strings.to_pylist() == reader.fetch_columns(*REGION, [field])[field] == iterator_columns(reader, *REGION)[field]
    # The array reads the offsets and the bytes where the module put them.
    assert strings.buffers()[1].address == columns[field + "_offsets"].ctypes.data
    assert strings.buffers()[2].address == numpy.frombuffer(columns[field], numpy.uint8).ctypes.data


def test_batch_reads_and_counts_run_whole_beside_a_walk_of_the_same_reader(bam, fast_switching):
    """A batch read or count releases the GIL; another thread's walk of the same reader meanwhile
    steps and reads accessors with the GIL held. The calls without the GIL run whole, the walk's
    accessors never read a record being changed (the sanitizer runs check that), and the walk, which
    shares the record and file position, gives reads of the file until a call has used the reader
    since it began; its next step then says so."""
    reader = cppext.BamReader(bam)
    expected = iterator_columns(reader, *REGION)
    names = set(expected["read_name"]) | {""}

    def work(index):
        for _ in range(15):
            if index == 0:
                walk = reader.query(*REGION)
                try:
                    for it in walk:
                        assert it.read_name() in names
                        it.pos(), it.end_pos(), it.sequence(), it.cigar_string(), it.quality(), it.to_string()
                except RuntimeError as error:
                    assert str(error) == USED_SINCE
                    assert walk.is_end() and walk.read_name() in names
            elif index == 1:
                assert reader.count(*REGION) == len(expected["pos"])
            else:
                columns = reader.fetch_columns(*REGION, ["pos", "read_name", "sequence"], "bytes" if index % 2 else "str")
                assert columns["pos"].tolist() == expected["pos"]

    run_threads(work, count=4)
