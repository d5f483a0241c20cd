"""The reader, its Iterator and its batch read (fetch_columns) against pysam,
an independent reader of the same files, on a few thousand varied records."""
import gzip
import os
import random
import struct
import zlib
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import ALL_FIELDS, columns_difference, expected_columns, run_threads, write_bam
from varied_reads import REFERENCES, varied_records


@pytest.fixture(scope="module")
def varied_bam(tmp_path_factory):
    path = tmp_path_factory.mktemp("varied") / "varied.bam"
    return write_bam(path, varied_records(), refs=REFERENCES)


def random_regions(seed, n):
    rng = random.Random(seed)
    regions = []
    for _ in range(n):
        chrom, length = rng.choice(REFERENCES)
        start = rng.randint(1, length)
        end = min(length, start + rng.choice([0, 1, 50, 500, 5000, 30000]))
        regions.append((chrom, start, end))
    return regions


def test_counts_match_pysam(varied_bam):
    reader = cppext.BamReader(varied_bam)
    with pysam.AlignmentFile(varied_bam) as oracle:
        for chrom, start, end in random_regions(1, 300):
            expected = oracle.count(chrom, start - 1, end)
            assert reader.count(chrom, start, end) == expected, (chrom, start, end)
            assert reader.count(cppext.Region(chrom, start, end)) == expected


def describe_module_read(it):
    return (it.read_name(), it.chrom(), it.pos(), it.end_pos(), it.is_reverse(), it.quality(), it.sequence(),
            it.cigar_string(), it.cigar_length())


def module_walk(reader, chrom, start, end):
    it = reader.query(chrom, start, end)
    mine = []
    while not it.is_end():
        mine.append(describe_module_read(it))
        it.next()
    return mine


def describe_pysam_read(read):
    end = read.reference_end if read.reference_end is not None else read.reference_start + 1
    return (read.query_name, read.reference_name, read.reference_start, end, read.is_reverse, read.mapping_quality,
            read.query_sequence or "", read.cigarstring or "", len(read.cigartuples or ()))


def test_walks_match_pysam(varied_bam):
    reader = cppext.BamReader(varied_bam)
    walked = 0
    with pysam.AlignmentFile(varied_bam) as oracle:
        for chrom, start, end in random_regions(2, 120):
            mine = module_walk(reader, chrom, start, end)
            theirs = [describe_pysam_read(r) for r in oracle.fetch(chrom, start - 1, end)]
            assert mine == theirs, (chrom, start, end)
            assert columns_difference(reader, (chrom, start, end),
                                      expected_columns(reader, oracle, chrom, start, end)) is None, (chrom, start, end)
            walked += len(mine)
    assert walked > 1000  # the regions do reach the records


# The batch read over random regions, each column equal to the Iterator's
# accessor or to pysam's field, with the block store full, small and off, on
# regions in random order and on regions near one another in turn.
@pytest.mark.parametrize("cache_size", [8 << 20, 200_000, 0])
@pytest.mark.parametrize("seed", [4, 5])
def test_columns_of_random_regions_match_pysam(varied_bam, cache_size, seed):
    reader = cppext.BamReader(varied_bam)
    reader.set_cache_size(cache_size)
    rng = random.Random(seed)
    regions = random_regions(seed, 60)
    for chrom, start, _ in list(regions[:20]):
        for near in (max(1, start + rng.randint(-2000, 2000)) for _ in range(3)):
            regions.append((chrom, near, near + rng.randint(0, 4000)))
    with pysam.AlignmentFile(varied_bam) as oracle:
        for region in regions:
            # The field lists differ from region to region: any subset, in any order.
            fields = rng.sample(ALL_FIELDS, rng.randint(1, len(ALL_FIELDS)))
            expected = expected_columns(reader, oracle, *region)
            assert columns_difference(reader, region, expected, fields) is None, (region, fields)
            if rng.random() < 0.2:
                assert columns_difference(reader, cppext.Region(*region), expected, fields) is None, (region, fields)


# Regions close to one another share the index's start offsets, so the reader
# steps over the same records before each of them: once it has found which end
# before a region, a later region may step over them unread, but only those
# that end before it too.
@pytest.mark.parametrize("order", ["ascending", "descending", "to and fro"])
def test_nearby_regions_one_after_another_match_pysam(varied_bam, order):
    starts = list(range(1, 40_000, 700))
    if order == "descending":
        starts.reverse()
    elif order == "to and fro":
        starts = [s for pair in zip(starts, reversed(starts)) for s in pair]
    reader = cppext.BamReader(varied_bam)
    with pysam.AlignmentFile(varied_bam) as oracle:
        for chrom in ("chr1", "chr2"):
            for start in starts:
                for end in (start, start + 300):
                    mine = module_walk(reader, chrom, start, end)
                    theirs = [describe_pysam_read(r) for r in oracle.fetch(chrom, start - 1, end)]
                    assert mine == theirs, (chrom, start, end)


def test_readers_made_and_dropped_on_threads_match_pysam(varied_bam):
    # A reader gone leaves its block buffers to the readers made after it,
    # here on other threads while the first ones are still walking.
    regions = [("chr1", start, start + 300) for start in range(1, 40_000, 2_000)]
    with pysam.AlignmentFile(varied_bam) as oracle:
        expected = [[describe_pysam_read(r) for r in oracle.fetch(c, s - 1, e)] for c, s, e in regions]

    def work(index):
        for round_ in range(8):
            reader = cppext.BamReader(varied_bam)
            order = regions if (index + round_) % 2 == 0 else regions[::-1]
            wanted = expected if order is regions else expected[::-1]
            assert [module_walk(reader, *region) for region in order] == wanted
            reader.close()

    run_threads(work, count=4)


def test_whole_file_walk_covers_every_record(varied_bam):
    reader = cppext.BamReader(varied_bam)
    total = sum(reader.count(name, 1, length) for name, length in REFERENCES)
    assert total == 3000


# ---- records that run on from one BGZF block into the next ----

BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_block(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    deflated = compressor.compress(data) + compressor.flush()
    header = struct.pack("<4BI2BH2BHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6, ord("B"), ord("C"), 2, len(deflated) + 25)
    return header + deflated + struct.pack("<II", zlib.crc32(data), len(data))


def record_ends(stream):
    """Where each alignment record of an uncompressed BAM stream ends."""
    position = 8 + struct.unpack_from("<i", stream, 4)[0]
    for _ in range(struct.unpack_from("<i", stream, position)[0]):
        position += 8 + struct.unpack_from("<i", stream, position + 4)[0]
    position += 4
    ends = []
    while position < len(stream):
        position += 4 + struct.unpack_from("<i", stream, position)[0]
        ends.append(position)
    return ends


@pytest.fixture(scope="module")
def cut_blocks_bam(varied_bam, tmp_path_factory):
    """The varied records in BGZF blocks cut wherever a size says, not where
    a record ends (as writers other than htslib may): many records begin in
    one block and end in the next, some span three."""
    with gzip.open(varied_bam, "rb") as whole:
        stream = whole.read()
    sizes = [65_280, 3_001, 40_000, 777, 65_000, 12_345, 150, 65_280]
    blocks, start, k = [], 0, 0
    while start < len(stream):
        blocks.append(stream[start:start + sizes[k % len(sizes)]])
        start += len(blocks[-1])
        k += 1
    cuts, total = set(), 0
    for block in blocks:
        total += len(block)
        cuts.add(total)
    running_on = sum(1 for end in record_ends(stream) if end not in cuts)
    assert running_on > len(blocks) // 2
    path = tmp_path_factory.mktemp("cut_blocks") / "cut.bam"
    path.write_bytes(b"".join(bgzf_block(block) for block in blocks) + BGZF_EOF)
    pysam.index(str(path))
    return str(path)


@pytest.mark.parametrize("cache_size", [8 << 20, 200_000, 0])
def test_records_running_on_into_the_next_block_read_as_pysam_reads_them(cut_blocks_bam, cache_size):
    reader = cppext.BamReader(cut_blocks_bam)
    reader.set_cache_size(cache_size)
    regions = random_regions(3, 150)
    with pysam.AlignmentFile(cut_blocks_bam) as oracle:
        expected = [[describe_pysam_read(r) for r in oracle.fetch(c, s - 1, e)] for c, s, e in regions]
    # Twice: the second time the blocks come from those the reader kept.
    for _ in range(2):
        for region, theirs in zip(regions, expected):
            assert module_walk(reader, *region) == theirs, region
    with pysam.AlignmentFile(cut_blocks_bam) as oracle:
        for region in regions:
            assert columns_difference(reader, region, expected_columns(reader, oracle, *region)) is None, region
    assert sum(reader.count(name, 1, length) for name, length in REFERENCES) == 3000



# ---- every accessor of the Iterator against pysam, read by read ----

# What an accessor gives for a read where its value is left open.
UNSPECIFIED = object()


def first_cigar_element(read):
    """cigar_buffer(): the element the pointer points to, length * 16 + operation; for a read
    without CIGAR elements it points at data that is not one."""
    if not read.cigartuples:
        return UNSPECIFIED
    operation, length = read.cigartuples[0]
    return length << 4 | operation


def end_position(read):
    """htslib's end: one past the last reference base covered, or the position + 1 for a read that covers none."""
    return read.reference_end if read.reference_end is not None else read.reference_start + 1


def text_form(read):
    return (f"chrom {read.reference_name} read name: {read.query_name} is reverse :{int(read.is_reverse)} "
            f"cigar:{read.cigarstring or ''} pos:{read.reference_start} end pos:{end_position(read)}\n")


# Each accessor of the Iterator, and pysam's value for the same read.
ACCESSORS = {
    "read_name": lambda read: read.query_name,
    "chrom": lambda read: read.reference_name,
    "pos": lambda read: read.reference_start,
    "end_pos": end_position,
    "is_reverse": lambda read: read.is_reverse,
    "quality": lambda read: read.mapping_quality,
    "sequence": lambda read: read.query_sequence or "",
    "cigar_string": lambda read: read.cigarstring or "",
    "cigar_length": lambda read: len(read.cigartuples or ()),
    "cigar_buffer": first_cigar_element,
    "to_string": text_form,
}
# The accessors that take an argument: the arguments for a read, and pysam's value for each.
ACCESSORS_WITH_AN_ARGUMENT = {
    "same_strand_with": (lambda read: (True, False), lambda read, is_reversed: read.is_reverse == is_reversed),
    "quality_eq_than": (lambda read: (read.mapping_quality, read.mapping_quality + 1, -1, 0, 255, 256),
                        lambda read, quality: read.mapping_quality >= quality),
}
# Members that describe no read.
NOT_ACCESSORS = {
    "next": "moves the Iterator",
    "is_end": "where the walk is",
    "is_end_": "where the walk is (read-write)",
    "print": "writes to_string() to the native standard output",
}


def test_every_member_of_the_iterator_is_compared_with_pysam_or_describes_no_read():
    members = {name for name in vars(cppext.BamReader.Iterator) if not name.startswith("_")}
    compared = set(ACCESSORS) | set(ACCESSORS_WITH_AN_ARGUMENT)
    assert sorted(members - compared - set(NOT_ACCESSORS)) == [], (
        "members of BamReader.Iterator compared with nothing: add each to ACCESSORS (or, if it describes no "
        "read, to NOT_ACCESSORS)")
    assert sorted((compared | set(NOT_ACCESSORS)) - members) == [], "listed, but not a member of the Iterator"


THIRD_PARTY_BAMS = ("/usr/share/doc/python-pysam/tests/pysam_data/ex1.bam.gz",
                    "/usr/share/doc/python-pysam/tests/pysam_data/ex_spliced.bam.gz")


@pytest.fixture(scope="module", params=["varied", *(Path(path).name.removesuffix(".gz") for path in THIRD_PARTY_BAMS)])
def accessor_bam(request, varied_bam, tmp_path_factory):
    """The varied records, and BAM files other tools wrote (python-pysam-tests ships them gzipped)."""
    if request.param == "varied":
        return varied_bam
    shipped = next(path for path in THIRD_PARTY_BAMS if Path(path).name.startswith(request.param))
    if not os.path.exists(shipped):
        pytest.skip(f"{shipped} is not installed (Debian's python-pysam-tests; `make deps` installs it)")
    path = tmp_path_factory.mktemp("third_party") / request.param
    with gzip.open(shipped, "rb") as source:
        path.write_bytes(source.read())
    pysam.index(str(path))
    return str(path)


def test_each_accessor_of_the_iterator_gives_pysams_value_for_every_read(accessor_bam):
    reader = cppext.BamReader(accessor_bam)
    walked = 0
    with pysam.AlignmentFile(accessor_bam) as oracle:
        for chrom, length in zip(oracle.references, oracle.lengths):
            it = reader.query(chrom, 1, length)
            for read in oracle.fetch(chrom, 0, length):
                assert not it.is_end(), (chrom, read.query_name)
                for name, expected in ACCESSORS.items():
                    value, wanted = getattr(it, name)(), expected(read)
                    assert wanted is UNSPECIFIED or value == wanted, (read.query_name, name, value, wanted)
                for name, (arguments, expected) in ACCESSORS_WITH_AN_ARGUMENT.items():
                    for argument in arguments(read):
                        assert getattr(it, name)(argument) == expected(read, argument), (read.query_name, name, argument)
                it.next()
                walked += 1
            assert it.is_end(), chrom
    assert walked >= 1000 if accessor_bam.endswith("varied.bam") else walked > 0
