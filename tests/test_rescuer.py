"""Rescuer construction, text form, read counts, and sequence identity by
local alignment with the rescue tests built on it."""
import math
import random

import pytest

from _cppext import cppext
from helpers import sam_line


@pytest.fixture
def small_bam(make_bam):
    return make_bam([
        sam_line("a", 0, "chr1", 100, 60, "50M", "A" * 50),
        sam_line("b", 16, "chr1", 120, 10, "50M", "C" * 50),
        sam_line("c", 0, "chr1", 400, 60, "5S45M", "G" * 50),
    ], refs=(("chr1", 1000), ("chr2", 1000)))


def rescuer(path, **settings):
    options = cppext.Options().file(path)
    for name, value in settings.items():
        getattr(options, name)(value)
    return cppext.Rescuer(options)


@pytest.mark.parametrize("settings, lines", [
    ({}, ["0", "0", "0", "0", "0", "-1"]),
    (dict(mapq=20, soft_len=5, mismatch=-2, identity=0.9, min_seq_align_len=30, average_read_depth=25),
     ["20", "5", "-2", "0.9", "30", "25"]),
    (dict(identity=1.0), ["0", "0", "0", "1", "0", "-1"]),
    (dict(identity=1e-07, average_read_depth=-1), ["0", "0", "0", "1e-07", "0", "-1"]),
])
def test_text_form(small_bam, settings, lines):
    labels = ["min_mapq", "min_soft_len", "min_mismatch", "min_identity", "min_seq_align_len", "average_read_depth"]
    expected = "Rescuer(\n" + "".join(f"  {label}: {value}\n" for label, value in zip(labels, lines)) + ")\n"
    assert rescuer(small_bam, **settings).to_string() == expected


def test_settings_are_copied(small_bam):
    options = cppext.Options().file(small_bam).mapq(7)
    built = cppext.Rescuer(t_options=options)
    options.mapq(50).file("elsewhere.bam")
    del options
    assert "  min_mapq: 7\n" in built.to_string()
    assert built.count_reads("chr1", 1, 1000) == 3


@pytest.mark.parametrize("region", [("chr1", 1, 1000), ("chr1", 110, 130), ("chr1", 150, 399), ("chr2", 1, 1000),
                                    ("nowhere", 1, 1000), ("chr1", 500, 1)])
def test_count_reads_equals_reader_count(small_bam, region):
    expected = cppext.BamReader(small_bam).count(*region)
    assert rescuer(small_bam).count_reads(*region) == expected
    assert rescuer(small_bam).count_reads(t_chrom=region[0], t_start=region[1], t_end=region[2]) == expected


def test_open_failures(tmp_path, make_bam):
    with pytest.raises(RuntimeError, match="could not be opened"):
        cppext.Rescuer(cppext.Options().file(str(tmp_path / "missing.bam")))
    unindexed = make_bam([sam_line("r", 0, "chr1", 10, 60, "10M", "A" * 10)], index=False)
    with pytest.raises(RuntimeError, match="no index was found"):
        cppext.Rescuer(cppext.Options().file(unindexed))
    with pytest.raises(RuntimeError):
        cppext.Rescuer(cppext.Options())


# ---- identity ----

@pytest.mark.parametrize("query, target, identity", [
    ("ACGTACGTAC", "ACGTACGTACGG", 1.0),
    ("ACGTACGTAC", "ACGTTCGTAC", 1.0),      # one mismatch inside: still covered
    ("ACGTACGTAC", "ACGTACGTTC", 0.8),      # the first eight bases score best
    ("TTTACGTACGTACG", "ACGTACGTACG", 11 / 14),
    ("acgtacgtac", "ACGTACGTAC", 1.0),
    ("UUUUUUUU", "AAAAAAAA", 1.0),
    ("AAAA", "CCCC", 0.0),                  # no base aligns: nothing is covered
    ("A", "C", 0.0),
    ("NNNN", "NNNN", 0.0),                  # N scores as a mismatch, even against N
    ("ACGT", "", 0.0),                      # empty target: no alignment
    ("ACGTN", "ACGTN", 0.8),
    ("AC\0GT", "ACGT", 0.4),                # the query ends at its NUL, the denominator does not
    ("ééé", "ééé", 0.0),                    # UTF-8 bytes above 127 are N
    ("éACGTé", "ACGT", 4 / 8),
    ("", "ACGT", None),
    ("\0ACGT", "ACGT", None),
])
def test_calculate_identity(small_bam, query, target, identity):
    result = rescuer(small_bam).calculate_identity(query, target)
    assert result == (pytest.approx(identity) if identity is not None else None)


@pytest.mark.parametrize("query, target, threshold, expected", [
    ("ACGTACGTAC", "ACGTACGTTC", 0.8, True),
    ("ACGTACGTAC", "ACGTACGTTC", 0.81, False),
    ("ACGTACGTAC", "ACGTACGTAC", math.nan, False),
    ("", "ACGT", -1.0, False),
    ("ACGT", "ACGT", -math.inf, True),
])
def test_check_identity(small_bam, query, target, threshold, expected):
    assert rescuer(small_bam).check_identity(query, target, threshold) is expected


@pytest.mark.parametrize("query, target, identity, mismatch, expected", [
    ("ACGTACGTAC", "ACGTACGTACGG", 1.0, 0, True),
    ("ACGTACGTAC", "ACGTTCGTAC", 1.0, 0, False),       # one mismatch
    ("ACGTACGTAC", "ACGTTCGTAC", 1.0, 1, True),
    ("ACGTACGTAC", "ACGTACGTTC", 0.9, 5, False),       # identity 0.8
    ("ACGTACGTAC", "ACGTACGTTC", 0.8, 0, True),
    ("TTTACGTACGTACG", "ACGTACGTACG", 0.5, 5, False),  # begins at query position 3
    ("TTACGTACGTACG", "ACGTACGTACG", 0.5, 5, True),    # two leading extra bases still anchor
    ("GGACGTACGTACG", "TACGTACGTACG", 0.5, 5, False),  # 2 on the query + 1 on the target
    ("ACGTNACGTA", "ACGTNACGTA", 1.0, 0, True),        # N against N is equal by code
    ("ACGTCACGTA", "ACGTNACGTA", 1.0, 0, False),       # C against N is not
    ("AGCTAGCTAA", "AGCTAGCTAA".replace("A", "U"), 1.0, 0, True),
    ("ACGTACGTAC", "ACGTAACGTAC", 1.0, 0, False),      # an insertion in the target counts
    ("", "ACGT", -1.0, 100, False),
    ("A", "C", 0.9, 0, False),                         # nothing aligns: identity 0
    ("NNNN", "NNNN", 0.5, 0, False),
])
def test_check_rescue_condition(small_bam, query, target, identity, mismatch, expected):
    assert rescuer(small_bam, identity=identity, mismatch=mismatch).check_rescue_condition(query, target) is expected


CLIP = "ACGTTGCAAGGCTTACCGATCGGATTACAGTCCATG"
OTHER = "TTGACCAGTAGGCATCATGCAGTTACGGATCCAAGT"


@pytest.mark.parametrize("min_len, query, target, expected", [
    (20, cppext.Seqs(CLIP), cppext.Seqs(CLIP), True),
    (20, cppext.Seqs(CLIP), cppext.Seqs(OTHER), False),
    (0, cppext.Seqs(CLIP), cppext.Seqs(CLIP), False),                # empty prefixes fail the screen
    (-1, cppext.Seqs(CLIP), cppext.Seqs(CLIP), True),                # negative: the whole sequence
    (20, cppext.Seqs(CLIP, OTHER), cppext.Seqs(CLIP), True),         # only one seq2: ignored
    (20, cppext.Seqs(CLIP), cppext.Seqs(CLIP, OTHER), True),
    (20, cppext.Seqs(CLIP, OTHER), cppext.Seqs(CLIP, OTHER), True),  # both pairs match
    (20, cppext.Seqs(CLIP, OTHER), cppext.Seqs(CLIP, CLIP), False),  # second screen fails
    (20, cppext.Seqs(OTHER, CLIP), cppext.Seqs(CLIP, CLIP), False),  # first screen fails
    # prefixes match, the full second pair does not (a tail of mismatches)
    (20, cppext.Seqs(CLIP, CLIP), cppext.Seqs(CLIP, CLIP[:20] + OTHER[20:]), False),
    (20, cppext.Seqs(CLIP[:20] + OTHER[20:]), cppext.Seqs(CLIP), False),
    (20, cppext.Seqs("A"), cppext.Seqs("C"), False),                 # nothing aligns
    (20, cppext.Seqs("ACGT"), cppext.Seqs(""), False),               # empty target
])
def test_check_rescue(small_bam, min_len, query, target, expected):
    engine = rescuer(small_bam, identity=0.9, mismatch=2, min_seq_align_len=min_len)
    assert engine.check_rescue(query=query, target=target) is expected


# SSW's 16-bit score tops out at 32767: 16,383 matching bases (score 32766)
# are exact, from 16,384 on (32768 and more) the score is cut there.
LONGEST_EXACT = 16_383


def random_sequence(length, seed):
    rng = random.Random(seed)
    return "".join(rng.choice("ACGT") for _ in range(length))


@pytest.mark.parametrize("length", [LONGEST_EXACT + 1, 20_000])
def test_alignment_beyond_the_score_range_is_refused(small_bam, length):
    # A negative screening length screens the whole sequences.
    engine = rescuer(small_bam, identity=0.9, mismatch=0, min_seq_align_len=-1)
    sequence = random_sequence(length, 4)
    for call in (engine.calculate_identity, engine.check_rescue_condition,
                 lambda q, t: engine.check_identity(q, t, 0.5),
                 lambda q, t: engine.check_rescue(cppext.Seqs(q), cppext.Seqs(t))):
        with pytest.raises(ValueError, match="alignment score exceeds the aligner's 16-bit range"):
            call(sequence, sequence)


def test_long_sequences_that_cannot_reach_the_top_of_the_range(small_bam):
    engine = rescuer(small_bam, identity=0.9, mismatch=0)
    sequence = random_sequence(LONGEST_EXACT, 4)
    assert engine.calculate_identity(sequence, sequence) == 1.0
    assert engine.check_rescue_condition(sequence, sequence)
    # Long, but sharing only short stretches: a low score, no refusal.
    unrelated = random_sequence(40_000, 5)
    assert engine.calculate_identity(unrelated, random_sequence(40_000, 6)) < 0.01
    assert engine.calculate_identity(unrelated, unrelated[1000:1100]) == pytest.approx(100 / 40_000)


def test_long_sequences_align(small_bam):
    rng = random.Random(3)
    sequence = "".join(rng.choice("ACGT") for _ in range(5000))
    mutated = sequence[:2500] + ("A" if sequence[2500] != "A" else "C") + sequence[2501:]
    engine = rescuer(small_bam, identity=0.99, mismatch=1)
    assert engine.calculate_identity(mutated, sequence) == 1.0
    assert engine.check_rescue_condition(mutated, sequence)
    assert not rescuer(small_bam, identity=0.99, mismatch=0).check_rescue_condition(mutated, sequence)
