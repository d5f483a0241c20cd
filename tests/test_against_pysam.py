"""The reader and its Iterator against pysam, an independent reader of the
same files, on a few thousand varied records."""
import random

import pysam
import pytest

from _cppext import cppext
from helpers import write_bam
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


def describe_pysam_read(read):
    end = read.reference_end if read.reference_end is not None else read.reference_start + 1
    return (read.query_name, read.reference_name, read.reference_start, end, read.is_reverse, read.mapping_quality,
            read.query_sequence or "", read.cigarstring or "", len(read.cigartuples or ()))


def test_walks_match_pysam(varied_bam):
    reader = cppext.BamReader(varied_bam)
    walked = 0
    with pysam.AlignmentFile(varied_bam) as oracle:
        for chrom, start, end in random_regions(2, 120):
            it = reader.query(chrom, start, end)
            mine = []
            while not it.is_end():
                mine.append(describe_module_read(it))
                it.next()
            theirs = [describe_pysam_read(r) for r in oracle.fetch(chrom, start - 1, end)]
            assert mine == theirs, (chrom, start, end)
            walked += len(mine)
    assert walked > 1000  # the regions do reach the records


def test_whole_file_walk_covers_every_record(varied_bam):
    reader = cppext.BamReader(varied_bam)
    total = sum(reader.count(name, 1, length) for name, length in REFERENCES)
    assert total == 3000
