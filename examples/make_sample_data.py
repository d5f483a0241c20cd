"""Writes the demo's data: examples/sample.bam (+ .bai) and examples/sample_nodes.json.

A random three-chromosome reference and a sample that carries a heterozygous
deletion and inversion on chr1 and a reciprocal translocation between chr2 and
chr3. The translocation breaks a spliced gene of chr2 (two isoforms, one
skipping exon 2) and fuses it to an exon of chr3, so RNA reads of the fusion
transcripts are split reads with N operations. DNA reads cover every
chromosome thinly, with a deeper (captured) layer around each junction.

Seeded: running it again writes the same files.
    .venv/bin/python examples/make_sample_data.py
"""
from __future__ import annotations

import json
import random
from pathlib import Path

from readsim import (
    Molecule,
    Segment,
    junction_offsets,
    pick_node,
    random_reference,
    tile_reads,
    write_bam,
)

HERE = Path(__file__).resolve().parent

SEED = 20240611
LENGTHS = {"chr1": 40_000, "chr2": 30_000, "chr3": 20_000}
MIN_MAPQ = 20
MIN_CLIP = 20
MIN_IDENTITY = 0.9

DELETION = ("chr1", 10_000, 12_000)
INVERSION = ("chr1", 25_000, 28_000)
TRANSLOCATION = (("chr2", 14_700), ("chr3", 10_000))
# gene on chr2, exons as [start, end); the translocation falls inside exon 3
GENE_EXONS = [(13_000, 13_150), (13_600, 13_630), (14_660, 14_800), (15_500, 15_700)]
# the fusion partner's exons on chr3, the first one broken by the translocation
PARTNER_EXONS = [(9_800, 10_300), (11_000, 11_400)]

BACKGROUND_DEPTH = 3
CAPTURE_DEPTH = 100
CAPTURE_FLANK = 300
TRANSCRIPT_DEPTH = {"fusion": 120, "normal": 30}


def dna_molecules() -> list[Molecule]:
    chrom, del_start, del_end = DELETION
    _, inv_start, inv_end = INVERSION
    (chr_a, break_a), (chr_b, break_b) = TRANSLOCATION
    ref = [Molecule(f"{c}.ref", (Segment(c, 0, n),)) for c, n in LENGTHS.items()]
    alt_chr1 = Molecule(
        "chr1.alt",
        (
            Segment(chrom, 0, del_start),
            Segment(chrom, del_end, inv_start),
            Segment(chrom, inv_start, inv_end, reverse=True),
            Segment(chrom, inv_end, LENGTHS[chrom]),
        ),
    )
    der_a = Molecule("der2", (Segment(chr_a, 0, break_a), Segment(chr_b, break_b, LENGTHS[chr_b])))
    der_b = Molecule("der3", (Segment(chr_b, 0, break_b), Segment(chr_a, break_a, LENGTHS[chr_a])))
    return ref + [alt_chr1, der_a, der_b]


def spliced(name: str, segments: list[Segment], breaks: set[int] = frozenset()) -> Molecule:
    """Segments joined by splices, except after the indices in `breaks`."""
    return Molecule(name, tuple(segments), tuple(i not in breaks for i in range(len(segments) - 1)))


def transcripts() -> list[tuple[Molecule, str]]:
    (chr_a, break_a), (chr_b, break_b) = TRANSLOCATION
    e1, e2, e3, e4 = (Segment(chr_a, s, e) for s, e in GENE_EXONS)
    e3_head = Segment(chr_a, e3.start, break_a)
    p1_tail = Segment(chr_b, break_b, PARTNER_EXONS[0][1])
    p2 = Segment(chr_b, *PARTNER_EXONS[1])
    return [
        (spliced("gene.long", [e1, e2, e3, e4]), "normal"),
        (spliced("gene.short", [e1, e3, e4]), "normal"),
        (spliced("fusion.long", [e1, e2, e3_head, p1_tail, p2], breaks={2}), "fusion"),
        (spliced("fusion.short", [e1, e3_head, p1_tail, p2], breaks={1}), "fusion"),
    ]


def simulate(rng: random.Random):
    reference = random_reference(rng, LENGTHS)
    counter = [0]
    reads = []
    for molecule in dna_molecules():
        reads += tile_reads(reference, molecule, rng, depth=BACKGROUND_DEPTH, prefix="dna.", counter=counter)
        for junction in junction_offsets(molecule):
            window = (junction - CAPTURE_FLANK, junction + CAPTURE_FLANK)
            reads += tile_reads(
                reference, molecule, rng, depth=CAPTURE_DEPTH, prefix="dna.", counter=counter, window=window
            )
    for molecule, kind in transcripts():
        reads += tile_reads(reference, molecule, rng, depth=TRANSCRIPT_DEPTH[kind], prefix="rna.", counter=counter)
    return reference, reads


EVENT_OF_CHROM_POS = [
    ("deletion", DELETION[0], DELETION[1], DELETION[2]),
    ("inversion", INVERSION[0], INVERSION[1], INVERSION[2]),
]


def describe_event(key: tuple) -> str:
    chrom, boundary, _, (partner_chrom, partner_pos, _) = key
    for name, c, start, end in EVENT_OF_CHROM_POS:
        if chrom == c and start - 1 <= boundary <= end + 1 and partner_chrom == c:
            return name
    return "translocation"


def choose_nodes(reads):
    """One node per split (breakpoint side), on the strand with more support."""
    keys = sorted({r.junction_key() for r in reads if r.junction_key() is not None}, key=str)
    nodes = []
    for key in keys:
        for structure in sorted({r.skips for r in reads if r.junction_key() == key}):
            shaped = [r for r in reads if r.junction_key() == key and r.skips == structure]
            candidates = [
                pick_node(shaped, key, is_reverse, min_mapq=MIN_MAPQ, min_clip=MIN_CLIP, min_cover=MIN_IDENTITY)
                for is_reverse in (False, True)
            ]
            candidates = [n for n in candidates if n is not None]
            if not candidates:
                continue
            best = max(candidates, key=lambda n: (len(n.supporters), not n.is_reverse))
            if len(best.supporters) >= 2:
                nodes.append(best)
    return nodes


def node_record(node, index: int) -> dict:
    chrom, boundary, mode, (partner_chrom, partner_pos, partner_reverse) = node.key
    spliced_node = bool(node.seed.skips)
    event = "fusion" if spliced_node else describe_event(node.key)
    return {
        "name": f"N{index:02d}",
        "event": event,
        "chrom": chrom,
        "boundary": boundary,
        "mode": mode,
        "is_reverse": node.is_reverse,
        "partner": f"{partner_chrom}:{partner_pos + 1}{'(-)' if partner_reverse else ''}",
        "region": [chrom, max(1, boundary - 150), boundary + 150],
        "node_reads": [r.name for r in node.node_reads],
        "simulated_support": len(node.supporters),
    }


def main(out_dir: Path = HERE) -> None:
    rng = random.Random(SEED)
    _, reads = simulate(rng)
    bam = write_bam(out_dir / "sample.bam", reads, LENGTHS)
    nodes = choose_nodes(reads)
    (chr_a, break_a), (chr_b, break_b) = TRANSLOCATION
    description = {
        "bam": "sample.bam",
        "seed": SEED,
        "reads": len(reads),
        "events": {
            "deletion": f"{DELETION[0]}:{DELETION[1] + 1}-{DELETION[2]}",
            "inversion": f"{INVERSION[0]}:{INVERSION[1] + 1}-{INVERSION[2]}",
            "translocation": f"{chr_a}:1-{break_a} + {chr_b}:{break_b + 1}-, "
            f"{chr_b}:1-{break_b} + {chr_a}:{break_a + 1}-",
            "fusion": "chr2 gene exons 1-3 (with or without exon 2) joined to chr3 exon",
        },
        "min_mapq": MIN_MAPQ,
        "min_clip": MIN_CLIP,
        "min_identity": MIN_IDENTITY,
        "nodes": [node_record(n, i + 1) for i, n in enumerate(nodes)],
    }
    (out_dir / "sample_nodes.json").write_text(json.dumps(description, indent=1) + "\n")
    size = Path(bam).stat().st_size
    print(f"wrote {bam} ({len(reads)} reads, {size // 1024} KiB) and {len(nodes)} nodes")


if __name__ == "__main__":
    main()
