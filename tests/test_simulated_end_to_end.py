"""Split-read counts on simulated reads, against the counts the simulation implies.

Two nodes in one BAM file: the left side of a deletion (clip after the aligned
part, forward strand) and the chr1 side of a spliced fusion transcript (clip
before the aligned part, reverse strand, one skipped region). Each has two
node reads, a set of reads made to carry the same split (some with
substitutions inside the clip) and decoys that each miss exactly one
condition. The expected count is the number of supporting reads made.
"""
import random

import pytest

from _cppext import cppext

from readsim import (
    FLAG_SECONDARY,
    Molecule,
    Segment,
    cut_read,
    random_reference,
    tile_reads,
    write_bam,
)

LENGTHS = {"chr1": 12_000, "chr2": 8_000}
READ_LENGTH = 150
ERROR_RATE = 0.01


def make_reads(rng, reference, molecule, plans, prefix):
    """plans: (label, molecule offset, reverse strand, mapq, substituted clip
    bases as read indices, read length, function from the read length to the
    read indices of the aligned part, which get random substitutions)."""
    reads = {}
    for label, offset, reverse, mapq, clip_errors, length, aligned in plans:
        errors = [i for i in aligned(length) if rng.random() < ERROR_RATE] + list(clip_errors)
        reads[label] = cut_read(
            reference, molecule, offset, length, name=f"{prefix}.{label}", from_reverse_strand=reverse,
            mapq=mapq, substitutions=sorted(errors), rng=rng,
        )
    return reads


def deletion_node(rng, reference):
    """chr1:4001-6000 deleted. Offset 3900 gives 100M50S at 0-based 3900; an
    offset d further gives a start d further and a clip d longer."""
    alt = Molecule("del", (Segment("chr1", 0, 4000), Segment("chr1", 6000, 12_000)))
    chimera = Molecule("other", (Segment("chr1", 0, 4000), Segment("chr2", 1000, 3000)))
    skipping = Molecule(
        "skip", (Segment("chr1", 3890, 3930), Segment("chr1", 3950, 4000), Segment("chr1", 6000, 12_000)),
        spliced=(True, False),
    )

    def plan(label, d, reverse=False, mapq=60, clip_errors=(), length=READ_LENGTH):
        offset = 3900 + d
        aligned = 4000 - offset
        return (label, offset, reverse, mapq, [aligned + e for e in clip_errors], length,
                lambda _: range(0, aligned))

    node = ["node_seed", "node_long"]
    supporters = ["d-10", "d-6", "d-3_one_error", "d+2_mapq20", "d+5_two_errors", "d+7"]
    reads = make_reads(rng, reference, alt, [
        plan("node_seed", 0),
        plan("node_long", 10),
        plan("d-10", -10),
        plan("d-6", -6, mapq=37),
        plan("d-3_one_error", -3, clip_errors=(30,)),
        plan("d+2_mapq20", 2, mapq=20),
        plan("d+5_two_errors", 5, clip_errors=(25, 40)),
        plan("d+7", 7),
        # decoys
        plan("reverse_strand", 3, reverse=True),
        plan("mapq19", 1, mapq=19),
        plan("start_11_after", 11),
        plan("start_11_before", -11),
        plan("clip_too_short", -5, length=115),
        plan("five_clip_errors", -2, clip_errors=(10, 20, 30, 38, 45)),
        plan("secondary_without_bases", 1),
    ], "del")
    reads.update(make_reads(rng, reference, chimera, [plan("unrelated_clip", 4)], "del"))
    # 20 bases skipped in the aligned part, start and clip as a supporter's
    reads.update(make_reads(rng, reference, skipping, [
        ("skipped_region", 0, False, 60, [], READ_LENGTH, lambda _: range(0, 90)),
    ], "del"))
    reads["secondary_without_bases"].flag_extra = FLAG_SECONDARY
    reads["secondary_without_bases"].store_sequence = False

    seed = reads["node_seed"]
    assert (seed.pos, seed.cigar_string) == (3900, "100M50S")
    assert reads["skipped_region"].cigar_string == "40M20N50M60S"
    region = cppext.Region("chr1", 3850, 4150)
    return reads, region, seed, 1, False, node, supporters


def fusion_node(rng, reference):
    """chr2:5001-5060 fused to a chr1 transcript whose exons are chr1:8001-8050
    and chr1:9001-9300. Offset 20 gives 40S50M950N60M ending at 9060; an offset
    d further gives an end d further and a clip d shorter."""
    exons = (Segment("chr1", 8000, 8050), Segment("chr1", 9000, 9300))
    fusion = Molecule("fusion", (Segment("chr2", 5000, 5060),) + exons, spliced=(False, True))
    unrelated = Molecule("fusion2", (Segment("chr2", 2000, 2060),) + exons, spliced=(False, True))
    other_isoform = Molecule(
        "isoform", (Segment("chr2", 5000, 5060), Segment("chr1", 8000, 8050), Segment("chr1", 8980, 9300)),
        spliced=(False, True),
    )
    unspliced = Molecule("dna", (Segment("chr2", 5000, 5060), Segment("chr1", 8950, 9300)))

    def plan(label, offset, reverse=True, mapq=60, clip_errors=()):
        clip = 60 - offset
        return (label, offset, reverse, mapq, [clip - 1 - e for e in clip_errors], READ_LENGTH,
                lambda length: range(clip, length))

    node = ["node_seed", "node_long"]
    supporters = ["o12", "o15_one_error", "o18", "o22", "o25_mapq20", "o28", "o30"]
    reads = make_reads(rng, reference, fusion, [
        plan("node_seed", 20),
        plan("node_long", 10),
        plan("o12", 12),
        plan("o15_one_error", 15, clip_errors=(22,)),
        plan("o18", 18, mapq=42),
        plan("o22", 22),
        plan("o25_mapq20", 25, mapq=20),
        plan("o28", 28),
        plan("o30", 30),
        # decoys
        plan("forward_strand", 16, reverse=False),
        plan("mapq0", 24, mapq=0),
        plan("end_11_after", 31),
        plan("end_11_before", 9),
    ], "fus")
    reads.update(make_reads(rng, reference, unrelated, [plan("unrelated_clip", 20)], "fus"))
    reads.update(make_reads(rng, reference, other_isoform, [plan("other_isoform", 40)], "fus"))
    reads.update(make_reads(rng, reference, unspliced, [plan("no_skipped_region", 20)], "fus"))

    seed = reads["node_seed"]
    assert (seed.end_pos, seed.cigar_string) == (9060, "40S50M950N60M")
    assert reads["other_isoform"].cigar_string == "20S50M930N80M"
    assert reads["no_skipped_region"].cigar_string == "40S110M"
    region = cppext.Region("chr1", 7900, 9100)
    return reads, region, seed, 2, True, node, supporters


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    rng = random.Random(7031)
    reference = random_reference(rng, LENGTHS)
    nodes = {"deletion": deletion_node(rng, reference), "fusion": fusion_node(rng, reference)}
    # unclipped reads around both nodes, on both strands
    background = tile_reads(reference, Molecule("chr1", (Segment("chr1", 0, 12_000),)), rng, depth=6,
                            prefix="bg.", counter=[0], window=(3700, 4300))
    background += tile_reads(reference, Molecule("tx", (Segment("chr1", 7950, 8050), Segment("chr1", 9000, 9300)),
                                                 spliced=(True,)), rng, depth=6, prefix="bg.", counter=[100])
    reads = [r for node in nodes.values() for r in node[0].values()] + background
    assert all(not r.clip_len for r in background)
    bam = write_bam(tmp_path_factory.mktemp("sim") / "sim.bam", reads, LENGTHS)
    return bam, nodes


def node_arguments(node):
    reads, region, seed, mode, is_reverse, node_labels, _ = node
    break_point = cppext.BreakPoint(seed.pos, seed.end_pos, mode, is_reverse, False)
    names = [reads[label].name for label in node_labels]
    cigartuples = cppext.parseCigar(seed.cigar_string).cigartuples_without_soft
    return region, break_point, names, cigartuples


def rescuer_for(bam, mapq=20, mismatch=3):
    options = cppext.Options().file(bam).mapq(mapq).identity(0.9).mismatch(mismatch).min_seq_align_len(20)
    return cppext.Rescuer(options)


@pytest.mark.parametrize("node_name", ["deletion", "fusion"])
def test_counts_the_reads_made_to_support_the_node(simulated, node_name):
    bam, nodes = simulated
    node = nodes[node_name]
    rescuer = rescuer_for(bam)
    expected = len(node[6])

    assert rescuer.calculate_sr(*node_arguments(node)) == expected
    # rescued reads are remembered, until the list is reset
    assert rescuer.calculate_sr(*node_arguments(node)) == 0
    rescuer.reset_names_list([])
    assert rescuer.calculate_sr(*node_arguments(node)) == expected


@pytest.mark.parametrize(
    "mapq, mismatch, admitted",
    [
        (19, 3, {"deletion": ["mapq19"], "fusion": []}),
        (0, 3, {"deletion": ["mapq19"], "fusion": ["mapq0"]}),
        (20, 5, {"deletion": ["five_clip_errors"], "fusion": []}),
    ],
)
def test_relaxing_a_threshold_admits_the_decoy_that_missed_it(simulated, mapq, mismatch, admitted):
    bam, nodes = simulated
    for name, node in nodes.items():
        rescuer = rescuer_for(bam, mapq=mapq, mismatch=mismatch)
        assert rescuer.calculate_sr(*node_arguments(node)) == len(node[6]) + len(admitted[name]), name


def test_nodes_of_one_file_are_counted_independently(simulated):
    bam, nodes = simulated
    rescuer = rescuer_for(bam)
    counts = {name: rescuer.calculate_sr(*node_arguments(node)) for name, node in nodes.items()}
    assert counts == {name: len(node[6]) for name, node in nodes.items()}


@pytest.mark.parametrize("node_name", ["deletion", "fusion"])
def test_each_supporter_is_rescued_by_the_node_reads(simulated, node_name):
    """The count is made of the supporters: with all but one supporter already
    named as rescued, exactly that one is counted."""
    bam, nodes = simulated
    reads, *_, supporters = nodes[node_name]
    region, break_point, names, cigartuples = node_arguments(nodes[node_name])
    rescuer = rescuer_for(bam)
    for label in supporters:
        others = [reads[s].name for s in supporters if s != label]
        decoys = [r.name for key, r in reads.items() if key not in supporters and r.name not in names]
        # decoys named too: none of them may take the supporter's place
        rescuer.reset_names_list(others)
        assert rescuer.calculate_sr(region, break_point, names, cigartuples) == 1, label
        rescuer.reset_names_list(others + decoys)
        assert rescuer.calculate_sr(region, break_point, names, cigartuples) == 1, label
