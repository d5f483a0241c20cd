"""Rescue sequence selection, the read filters and split-read counting."""
import random

import pytest

from _cppext import cppext
from helpers import native_output, sam_line

rng = random.Random(7)


def random_bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


ANCHOR = random_bases(60)
CLIP = random_bases(40)
UNRELATED = random_bases(40)
NODE_POS = 1000  # 1-based; the node reads' 0-based start is 999
NODE_END = 999 + 60


def with_errors(seq, positions):
    swap = {"A": "C", "C": "G", "G": "T", "T": "A"}
    return "".join(swap[b] if i in positions else b for i, b in enumerate(seq))


def trailing(name, pos=NODE_POS, clip=CLIP, flag=0, mapq=60, cigar="60M40S", seq=None):
    """A read split at the end of its aligned part (mode 1)."""
    return sam_line(name, flag, "chr1", pos, mapq, cigar, seq or (ANCHOR + clip))


def leading(name, pos=NODE_POS, clip=CLIP, flag=0, mapq=60):
    """A read split at the start of its aligned part (mode 2); the clip's last base touches the boundary."""
    return sam_line(name, flag, "chr1", pos, mapq, "40S60M", clip + ANCHOR)


def options(**settings):
    built = cppext.Options().mapq(20).identity(0.9).mismatch(2).min_seq_align_len(20)
    for name, value in settings.items():
        getattr(built, name)(value)
    return built


def count(path, node_names, mode=1, is_reverse=False, is_middle=False, read_start=999, read_end=NODE_END,
          tuples=(0, 60), engine=None, **settings):
    engine = engine or cppext.Rescuer(options(**settings).file(path))
    region = cppext.Region("chr1", 900, 1200)
    point = cppext.BreakPoint(read_start, read_end, mode, is_reverse, is_middle)
    return engine.calculate_sr(region, point, list(node_names), list(tuples))


# ---- selection operations ----

@pytest.mark.parametrize("seq_size, min_len, expected", [
    (150, 20, 100), (100, 20, 100), (99, 20, 99), (20, 20, 20), (19, 20, None), (120, 150, 100),
    (0, 0, 0), (0, 1, None), (2**32 - 1, 0, 100),
])
def test_get_align_seq_len(seq_size, min_len, expected):
    assert cppext.Rescuer.get_align_seq_len(seq_size, min_len) == expected


@pytest.fixture
def selection_bam(make_bam):
    long_clip = random_bases(150)
    path = make_bam([
        sam_line("short", 0, "chr1", 100, 60, "3S10M3S", "CGTAAAAAAAAAAGCA"),
        sam_line("long", 0, "chr1", 300, 60, "150S20M", long_clip + "A" * 20),
        sam_line("unclipped", 0, "chr1", 500, 60, "20M", "C" * 20),
        sam_line("noseq", 0, "chr1", 700, 60, "20M10S", "*"),
        sam_line("noseq_lead", 0, "chr1", 900, 60, "150S20M", "*"),
    ])
    return path, long_clip


def read_named(reader, pos, name=None):
    """An Iterator standing on the read at 1-based `pos` (the one called `name`)."""
    it = reader.query("chr1", pos, pos)
    while name is not None and it.read_name() != name:
        it.next()
    return it


@pytest.mark.parametrize("min_len, mode, expected", [
    (3, 1, "GCA"), (3, 2, "TGC"), (4, 1, None), (4, 2, None), (3, 0, None), (3, 3, None),
    (-1, 1, None),  # a negative minimum is a huge unsigned one
])
def test_get_align_sequences_cuts_from_the_clip_boundary(selection_bam, min_len, mode, expected):
    path, _ = selection_bam
    engine = cppext.Rescuer(cppext.Options().file(path).min_seq_align_len(min_len))
    it = read_named(cppext.BamReader(path), 100)
    result = engine.get_align_sequences(it, cppext.BreakPoint(0, 0, mode, False, True),
                                        cppext.parseCigar("3S10M3S"))
    assert (result.seq1 if result else None) == expected
    if result:
        assert result.seq2 is None


def test_long_leading_clip_keeps_the_100_bases_at_the_boundary(selection_bam):
    path, long_clip = selection_bam
    engine = cppext.Rescuer(cppext.Options().file(path).min_seq_align_len(20))
    it = read_named(cppext.BamReader(path), 300)
    result = engine.get_align_sequences(it, cppext.BreakPoint(0, 0, 2, False, False), cppext.parseCigar("150S20M"))
    assert result.seq1 == long_clip[50:150][::-1]


def test_no_trailing_clip(selection_bam):
    path, _ = selection_bam
    it = read_named(cppext.BamReader(path), 500)
    point, cigar = cppext.BreakPoint(0, 0, 1, False, False), cppext.parseCigar("20M")
    assert cppext.Rescuer(cppext.Options().file(path).min_seq_align_len(1)).get_align_sequences(
        it, point, cigar) is None
    assert cppext.Rescuer(cppext.Options().file(path)).get_align_sequences(it, point, cigar).seq1 == ""


@pytest.mark.parametrize("pos, cigar, mode", [(700, "20M10S", 1), (900, "150S20M", 2)])
def test_get_align_sequences_on_a_record_without_bases_raises(selection_bam, pos, cigar, mode):
    path, _ = selection_bam
    engine = cppext.Rescuer(cppext.Options().file(path).min_seq_align_len(5))
    it = read_named(cppext.BamReader(path), pos)
    with pytest.raises(IndexError):
        engine.get_align_sequences(it, cppext.BreakPoint(0, 0, mode, False, False), cppext.parseCigar(cigar))


@pytest.fixture
def position_bam(make_bam):
    # 1-based starts 990..1012 are 0-based 989..1011; each read covers 50 bases
    return make_bam([sam_line(f"at{p - 1}", 0, "chr1", p, 60, "50M", "A" * 50) for p in (990, 991, 1011, 1012)])


@pytest.mark.parametrize("start, mode, is_middle, read_end, expected", [
    (989, 1, False, 0, False), (990, 1, False, 0, True), (1010, 1, False, 0, True), (1011, 1, False, 0, False),
    (990, 2, False, 1040, True), (990, 2, False, 1051, False), (1011, 2, False, 1051, True),
    (990, 1, True, 1040, True), (990, 1, True, 1051, False), (1011, 2, True, 1061, False),
    (990, 0, False, 1040, False), (990, 0, True, 1040, True),
])
def test_check_read_pos(position_bam, start, mode, is_middle, read_end, expected):
    reader = cppext.BamReader(position_bam)
    it = read_named(reader, start + 1, f"at{start}")
    assert it.pos() == start
    point = cppext.BreakPoint(1000, read_end, mode, False, is_middle)
    assert cppext.Rescuer.check_read_pos(it, cppext.CigarResult(), point) is expected


@pytest.mark.parametrize("left, right, expected", [
    ([0, 50, 3, 200, 0, 50], [0, 30, 3, 200, 0, 70], True),
    ([0, 50, 3, 200, 0, 50], [0, 50, 3, 201, 0, 50], False),
    ([0, 100], [0, 100, 3, 5, 0, 10], False),
    ([3, 100, 3, 200], [3, 200, 3, 100], False),
    ([], [], True),
    ([], [0, 100], True),
    ([0, 3, 1, 3], [0, 3], True),          # 3 as a length is not an N
    ([0, 10, 3], [0, 10], True),           # a trailing unpaired entry is ignored
])
def test_check_if_same_isform(left, right, expected):
    assert cppext.Rescuer.check_if_same_isform(left, right) is expected
    assert cppext.Rescuer.check_if_same_isform(right, left) is expected


# ---- calculate_sr ----

@pytest.mark.parametrize("candidate, expected", [
    (trailing("cand"), 1),
    (trailing("cand", clip=with_errors(CLIP, {25})), 1),
    (trailing("cand", clip=with_errors(CLIP, {5, 15, 25})), 0),      # three mismatches
    (trailing("cand", clip=UNRELATED), 0),
    (trailing("cand", flag=16), 0),                                  # other strand
    (trailing("cand", mapq=19), 0),
    (trailing("cand", mapq=20), 1),
    (trailing("cand", pos=NODE_POS + 10), 1),
    (trailing("cand", pos=NODE_POS - 10), 1),
    (trailing("cand", pos=NODE_POS + 11), 0),
    (trailing("cand", pos=NODE_POS - 11), 0),
    (trailing("cand", cigar="60M40S", seq=ANCHOR + CLIP[:19] + UNRELATED[19:]), 0),
    (trailing("cand", cigar="55M45S", seq=ANCHOR[:55] + ANCHOR[55:] + CLIP), 0),  # clip starts 5 early
    (trailing("cand", cigar="60M20S", seq=ANCHOR + CLIP[:20]), 1),  # a shorter clip still matches
    (trailing("cand", cigar="60M19S", seq=ANCHOR + CLIP[:19]), 0),  # below min_seq_align_len
    (trailing("cand", cigar="60M40S", seq="*"), 0),                  # no stored bases
])
def test_one_candidate_against_one_node_read(make_bam, candidate, expected):
    path = make_bam([trailing("node"), candidate])
    assert count(path, ["node"]) == expected


def test_repeated_pairs_count_as_each_aligned_on_its_own(make_bam):
    # Clips of min_seq_align_len bases: the screen and the full alignment then
    # align the same two sequences, the screen without its mismatches.
    short = CLIP[:20]
    clips = {"same": short, "three_errors": with_errors(short, {9, 11, 13}), "one_error": with_errors(short, {10}),
             "unrelated": UNRELATED[:20]}
    node_clips = [short, with_errors(short, {10})]
    reads = [trailing(f"node{k}", cigar="60M20S", seq=ANCHOR + c) for k, c in enumerate(node_clips)]
    reads += [trailing(f"{kind}{copy}", cigar="60M20S", seq=ANCHOR + clip)
              for kind, clip in clips.items() for copy in range(3)]
    path = make_bam(reads)
    engine = cppext.Rescuer(options().file(path))
    rescued = {kind: any(engine.check_rescue(cppext.Seqs(clip), cppext.Seqs(n)) for n in node_clips)
               for kind, clip in clips.items()}
    assert rescued == {"same": True, "three_errors": False, "one_error": True, "unrelated": False}
    assert count(path, ["node0", "node1"]) == 3 * sum(rescued.values())
    threaded = cppext.Rescuer(options().file(path))
    node = (cppext.Region("chr1", 900, 1200), cppext.BreakPoint(999, NODE_END, 1, False, False), ["node0", "node1"],
            [0, 60])
    assert threaded.calculate_sr_many([node, node], threads=2) == [3 * sum(rescued.values()), 0]


def test_leading_clip_side(make_bam):
    path = make_bam([leading("node"), leading("cand"), leading("far", pos=NODE_POS + 11),
                     leading("wrong", clip=UNRELATED), leading("near", pos=NODE_POS - 10)])
    assert count(path, ["node"], mode=2) == 2


def test_reverse_strand_node(make_bam):
    path = make_bam([trailing("node", flag=16), trailing("cand", flag=16), trailing("fwd")])
    assert count(path, ["node"], is_reverse=True) == 1


def test_middle_node_needs_both_ends(make_bam):
    path = make_bam([
        trailing("node"), trailing("same_ends"),
        trailing("end_far", cigar="71M29S", seq=ANCHOR + random_bases(11) + CLIP[:29]),
    ])
    assert count(path, ["node"], is_middle=True) == 1
    assert count(path, ["node"], is_middle=False) == 2  # mode 1 alone compares the start only


@pytest.mark.parametrize("node_tuples, expected", [
    ([0, 30, 3, 500, 0, 30], 1),
    ([0, 30, 3, 501, 0, 30], 0),
    ([0, 60], 0),
])
def test_skipped_region_structure(make_bam, node_tuples, expected):
    spliced = "30M500N30M40S"
    path = make_bam([trailing("node", cigar=spliced), trailing("cand", cigar=spliced)])
    assert count(path, ["node"], tuples=node_tuples) == expected


# The same reads, their CIGARs written with = and X (as several long-read
# aligners write them) instead of M.
EXTENDED_CIGARS = {"60M40S": "20=1X39=40S", "40S60M": "40S59=1X", "30M500N30M40S": "30=500N29=1X40S"}


@pytest.mark.parametrize("cigar, mode", [("60M40S", 1), ("40S60M", 2), ("30M500N30M40S", 1)])
def test_sequence_match_operations_count_as_matches(make_bam, cigar, mode):
    def reads(written):
        made = []
        for name, clip, pos in [("node", CLIP, NODE_POS), ("cand1", CLIP, NODE_POS), ("cand2", with_errors(CLIP, {30}), NODE_POS + 4),
                                ("wrong", UNRELATED, NODE_POS), ("far", CLIP, NODE_POS + 20)]:
            seq = clip + ANCHOR if mode == 2 else ANCHOR + clip
            made.append(sam_line(name, 0, "chr1", pos, 60, written, seq))
        return made

    plain, extended = make_bam(reads(cigar)), make_bam(reads(EXTENDED_CIGARS[cigar]))
    tuples = cppext.parseCigar(cigar).cigartuples_without_soft
    # The node's end, for mode 2, is where its aligned part ends on the reference.
    read_end = 999 + cppext.parseCigar(cigar).ref_match
    counts = [count(path, ["node"], mode=mode, read_end=read_end, tuples=tuples) for path in (plain, extended)]
    assert counts == [2, 2]


def test_unmatched_mode_counts_nothing(make_bam):
    path = make_bam([trailing("node"), trailing("cand")])
    assert count(path, ["node"], mode=0) == 0
    assert count(path, ["node"], mode=3) == 0


def test_without_node_reads_nothing_is_counted(make_bam):
    path = make_bam([trailing("node"), trailing("cand")])
    engine = cppext.Rescuer(options().file(path))
    assert count(path, [], engine=engine) == 0
    assert count(path, ["absent"], engine=engine) == 0
    assert count(path, ["node"], engine=engine) == 1  # the names list was left empty


def test_a_node_read_failing_a_test_is_no_target(make_bam):
    path = make_bam([trailing("node", mapq=5), trailing("cand")])
    assert count(path, ["node"]) == 0


def test_names_are_remembered_until_reset(make_bam):
    path = make_bam([trailing("node"), trailing("cand1"), trailing("cand2")])
    engine = cppext.Rescuer(options().file(path))
    assert count(path, ["node"], engine=engine) == 2
    assert count(path, ["node"], engine=engine) == 0
    engine.reset_names_list(["cand2", "cand2"])
    assert count(path, ["node"], engine=engine) == 1
    engine.reset_names_list(t_names_list=[])
    assert count(path, ["node"], engine=engine) == 2


def test_long_name_lists_are_searched_whole(make_bam):
    # Past a few names the lists are looked up through hash sets.
    path = make_bam([trailing("node"), trailing("cand1"), trailing("cand2"), trailing("cand3")])
    engine = cppext.Rescuer(options().file(path))
    node_names = [f"other{i}" for i in range(40)] + ["node"] + [f"more{i}" for i in range(40)]
    assert count(path, node_names, engine=engine) == 3
    assert count(path, node_names, engine=engine) == 0
    engine.reset_names_list([f"x{i}" for i in range(100_000)] + ["cand2"] + ["cand2"])
    assert count(path, node_names, engine=engine) == 2
    assert count(path, node_names + ["cand1"], engine=engine) == 0  # cand1 is a node read now, cand3 listed


@pytest.mark.parametrize("cache_size", [0, 1, 65_536, 2**31 - 1])
def test_the_block_cache_changes_no_count(make_bam, cache_size):
    rnd = random.Random(cache_size)
    fillers = [sam_line(f"f{i}", 0, "chr1", 200 + 3 * i, 60, "50M", random_bases(50)) for i in range(3000)]
    path = make_bam([trailing("node"), trailing("cand1"), trailing("cand2", pos=NODE_POS + 5)] + fillers)
    cached = cppext.Rescuer(options().file(path))
    cached.set_cache_size(cache_size)
    reader = cppext.BamReader(path)
    reader.set_cache_size(cache_size)
    for _ in range(3):
        cached.reset_names_list([])
        assert count(path, ["node"], engine=cached) == 2
        start = rnd.randrange(1, 9000)
        assert reader.count("chr1", start, start + 500) == cppext.BamReader(path).count("chr1", start, start + 500)
    assert cached.count_reads("chr1", 1, 100_000) == 3003


def test_cache_sizes_beyond_htslibs_limit_are_refused(make_bam):
    path = make_bam([trailing("node")])
    for holder in (cppext.BamReader(path), cppext.Rescuer(options().file(path)), cppext.BamReader()):
        with pytest.raises(ValueError, match="beyond htslib's limit"):
            holder.set_cache_size(2**31)
        with pytest.raises(TypeError):
            holder.set_cache_size(-1)


def test_a_name_in_both_lists_is_a_node_read(make_bam):
    path = make_bam([trailing("node"), trailing("cand")])
    engine = cppext.Rescuer(options().file(path))
    engine.reset_names_list(["node"])
    assert count(path, ["node"], engine=engine) == 1


def test_records_sharing_a_name_count_each(make_bam):
    path = make_bam([trailing("node"), trailing("mate"), trailing("mate", flag=0x800, pos=NODE_POS + 3)])
    engine = cppext.Rescuer(options().file(path))
    assert count(path, ["node"], engine=engine) == 2
    engine.reset_names_list(["mate"])
    assert count(path, ["node"], engine=engine) == 0


def test_several_node_reads_any_may_rescue(make_bam):
    path = make_bam([trailing("node_a", clip=UNRELATED), trailing("node_b"), trailing("cand")])
    assert count(path, ["node_a", "node_b"]) == 1


def test_the_callers_lists_are_untouched(make_bam):
    path = make_bam([trailing("node"), trailing("cand")])
    engine = cppext.Rescuer(options().file(path))
    names, tuples = ["node"], [0, 60]
    point, region = cppext.BreakPoint(999, NODE_END, 1, False, False), cppext.Region("chr1", 900, 1200)
    assert engine.calculate_sr(region=region, break_point=point, current_query_name=names,
                               cigartuples_without_soft=tuples) == 1
    assert names == ["node"] and tuples == [0, 60]


@pytest.mark.parametrize("depth, rescuable, expected, message", [
    (2, 4, 2, "early stopping \n"),
    (0, 4, 1, "early stopping \n"),
    (-3, 4, 1, "early stopping \n"),
    (0, 0, 0, ""),
    (5, 4, 4, ""),
    (None, 4, 4, ""),
])
def test_early_stopping(make_bam, capfd, depth, rescuable, expected, message):
    reads = [trailing("node")] + [trailing(f"cand{i}") for i in range(rescuable)] + [trailing("x", clip=UNRELATED)]
    path = make_bam(reads)
    settings = {} if depth is None else {"average_read_depth": depth}
    engine = cppext.Rescuer(options(**settings).file(path))
    native_output(capfd)
    assert count(path, ["node"], engine=engine) == expected
    assert native_output(capfd).out == message
    engine.reset_names_list([])
    assert count(path, ["node"], engine=engine) == expected  # the rescued names were recorded


@pytest.mark.parametrize("cigar, mode", [("60M40S", 1), ("150S60M", 2)])
def test_records_without_bases_are_left_out(make_bam, cigar, mode):
    # As node read or as candidate, a record with SEQ * has nothing to align.
    if mode == 1:
        reads = [trailing("node"), trailing("cand"), trailing("bare", cigar=cigar, seq="*"),
                 trailing("bare_node", cigar=cigar, seq="*")]
    else:
        long_clip = random_bases(110) + CLIP
        reads = [sam_line(n, 0, "chr1", NODE_POS, 60, cigar, long_clip + ANCHOR) for n in ("node", "cand")] + [
            sam_line(n, 0, "chr1", NODE_POS, 60, cigar, "*") for n in ("bare", "bare_node")]
    path = make_bam(reads)
    assert count(path, ["node", "bare_node"], mode=mode, identity=0.0) == 1
    assert count(path, ["bare_node"], mode=mode, identity=0.0) == 0


def test_region_without_reads(make_bam):
    path = make_bam([trailing("node"), trailing("cand")])
    engine = cppext.Rescuer(options().file(path))
    point = cppext.BreakPoint(999, NODE_END, 1, False, False)
    assert engine.calculate_sr(cppext.Region("chrX", 1, 10**6), point, ["node"], [0, 60]) == 0
    assert engine.calculate_sr(cppext.Region("chr1", 5000, 6000), point, ["node"], [0, 60]) == 0
