"""Simulated split-read data sets of the benchmarks, made on the first run and
cached under bench/data/ (not in the repository).

Dense sets: breakpoints 3 kb apart, each with D split reads (both sides of the
junction, both strands, 0.75% substitutions) and unclipped reads at D/2
coverage around the side of the junction that the node describes. One node
per breakpoint, chosen as a caller would (readsim.pick_node). The large set of
the parallel benchmark joins ten dense chunks with names of their own.
"""
from __future__ import annotations

import random
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from _bench_common import CORES, data_dir
from readsim import (
    LEADING_CLIP,
    TRAILING_CLIP,
    Molecule,
    Segment,
    cut_read,
    error_positions,
    pick_node,
    random_reference,
    realistic_mapq,
    tile_reads,
    write_bam,
)

from _cppext import cppext

DATA_VERSION = 2
READ_LENGTH = 150
ERROR_RATE = 0.0075
SPACING = 3_000
FLANK = 400
MIN_MAPQ, MIN_IDENTITY, MAX_MISMATCH, MIN_SEQ_ALIGN_LEN = 20, 0.9, 3, 20
# The large set: chunks of the dense simulator with seeds 2, 3, ... (seed 1 makes the 300-node sets).
LARGE_VERSION = 1
LARGE_CHUNKS, CHUNK_NODES, LARGE_DEPTH = 10, 300, 50
LARGE_NODES = LARGE_CHUNKS * CHUNK_NODES

@dataclass
class NodePlan:
    chrom: str
    start: int  # 1-based region
    end: int
    read_start: int
    read_end: int
    mode: int
    is_reverse: bool
    names: list[str]
    cigar: str
    simulated: int  # reads made to carry the node's split, node reads excluded


@dataclass
class Case:
    label: str
    depth: int  # split reads per breakpoint
    bam: str
    plans: list[NodePlan]

    @property
    def tag(self) -> str:
        return self.label.replace(" ", "_")


def deletion_reads(rng, reference, chrom: str, breakpoint_: int, name: str, count: int, counter: list[int]):
    """`count` reads across a deletion that starts at `breakpoint_`, and the deletion's far end."""
    deleted = rng.randint(300, 1500)
    far = breakpoint_ + deleted
    alt = Molecule(name, (Segment(chrom, breakpoint_ - FLANK, breakpoint_), Segment(chrom, far, far + FLANK)))
    reads = []
    for _ in range(count):
        offset = rng.randint(FLANK - READ_LENGTH + 20, FLANK - 20)
        counter[0] += 1
        reads.append(
            cut_read(
                reference, alt, offset, READ_LENGTH, name=f"sr{counter[0]:07d}",
                from_reverse_strand=rng.random() < 0.5, mapq=realistic_mapq(rng),
                substitutions=error_positions(rng, READ_LENGTH, ERROR_RATE), rng=rng,
            )
        )
    return reads, far


def node_side(i: int, breakpoint_: int, far: int) -> tuple[int, int]:
    """Mode and boundary of the i-th node: nodes alternate between the two sides of their deletion."""
    return (TRAILING_CLIP, breakpoint_) if i % 2 == 0 else (LEADING_CLIP, far)


def node_plan(reads, chrom: str, mode: int, boundary: int) -> NodePlan | None:
    """The node a caller would choose among the reads of one breakpoint."""
    keys = {r.junction_key() for r in reads if r.clip_side == mode and r.boundary == boundary}
    choices = [
        pick_node(reads, key, is_reverse, min_mapq=MIN_MAPQ, min_clip=MIN_SEQ_ALIGN_LEN, min_cover=MIN_IDENTITY)
        for key in keys
        for is_reverse in (False, True)
    ]
    choices = [n for n in choices if n is not None]
    if not choices:
        return None
    node = max(choices, key=lambda n: (len(n.supporters), n.is_reverse))
    seed_read = node.seed
    return NodePlan(chrom, boundary - 150, boundary + 150, seed_read.pos, seed_read.end_pos, mode, node.is_reverse,
                    [r.name for r in node.node_reads], seed_read.cigar_string, len(node.supporters))


def simulate(nodes: int, depth: int, seed: int = 1):
    rng = random.Random(seed * 1000 + depth)
    per_chrom = 100
    chroms = {f"chr{i + 1}": SPACING * (per_chrom + 1) for i in range((nodes + per_chrom - 1) // per_chrom)}
    reference = random_reference(rng, chroms)
    reads, plans, counter = [], [], [0]
    for i in range(nodes):
        chrom = f"chr{i // per_chrom + 1}"
        breakpoint_ = SPACING * (i % per_chrom + 1)
        batch, far = deletion_reads(rng, reference, chrom, breakpoint_, f"alt{i}", depth, counter)
        mode, boundary = node_side(i, breakpoint_, far)
        local = Molecule(f"ref{i}", (Segment(chrom, boundary - 250, boundary + 250),))
        batch += tile_reads(reference, local, rng, depth=depth / 2, prefix="bg", counter=counter,
                            error_rate=ERROR_RATE, trimmed_fraction=0.0)
        reads += batch
        plan = node_plan(batch, chrom, mode, boundary)
        if plan is not None:
            plans.append(plan)
    return reads, plans, chroms


def write_plans(path: Path, plans: list[NodePlan]) -> None:
    lines = [
        "\t".join(map(str, (s.chrom, s.start, s.end, s.read_start, s.read_end, s.mode, int(s.is_reverse),
                            ",".join(s.names), s.cigar, s.simulated)))
        for s in plans
    ]
    path.write_text("\n".join(lines) + "\n")


def read_plans(path: Path) -> list[NodePlan]:
    plans = []
    for line in path.read_text().splitlines():
        chrom, start, end, read_start, read_end, mode, is_reverse, names, cigar, simulated = line.split("\t")
        plans.append(NodePlan(chrom, int(start), int(end), int(read_start), int(read_end), int(mode),
                              is_reverse == "1", names.split(","), cigar, int(simulated)))
    return plans


def data_set(stem: str, make) -> tuple[str, list[NodePlan]]:
    """The BAM file and nodes of a simulated data set, made by `make` on the first run."""
    bam = data_dir() / f"{stem}.bam"
    nodes_file = bam.with_suffix(".nodes.tsv")
    if not (bam.exists() and Path(str(bam) + ".bai").exists() and nodes_file.exists()):
        began = time.perf_counter()
        reads, plans, chroms = make()
        write_bam(bam, reads, chroms)
        write_plans(nodes_file, plans)
        print(f"  made {bam.name}: {len(reads)} reads, {len(plans)} nodes in {time.perf_counter() - began:.1f} s")
    return str(bam), read_plans(nodes_file)


def dense_case(nodes: int, depth: int) -> Case:
    return Case(f"depth {depth}", depth,
                *data_set(f"split_reads_v{DATA_VERSION}_n{nodes}_d{depth}", lambda: simulate(nodes, depth)))


def simulated_chunk(k: int):
    """Chunk k of the large set: its own reference, chromosomes chr{3k+1}... and read names with k in them."""
    reads, plans, chroms = simulate(CHUNK_NODES, LARGE_DEPTH, seed=k + 2)
    chrom_of = {c: f"chr{k * len(chroms) + i + 1}" for i, c in enumerate(chroms)}

    def name(n: str) -> str:
        return f"{n[:2]}{k:02d}{n[2:]}"

    for read in reads:
        read.name, read.chrom = name(read.name), chrom_of[read.chrom]
    for plan in plans:
        plan.chrom, plan.names = chrom_of[plan.chrom], [name(n) for n in plan.names]
    return reads, plans, {chrom_of[c]: n for c, n in chroms.items()}


def simulate_large():
    # The simulator runs some 10 s a chunk; worker processes keep the set to well under a minute.
    with ProcessPoolExecutor(min(LARGE_CHUNKS, CORES)) as pool:
        chunks = list(pool.map(simulated_chunk, range(LARGE_CHUNKS)))
    reads = [r for chunk_reads, _, _ in chunks for r in chunk_reads]
    plans = [p for _, chunk_plans, _ in chunks for p in chunk_plans]
    return reads, plans, {c: n for _, _, chroms in chunks for c, n in chroms.items()}


def large_case() -> Case:
    stem = f"parallel_v{LARGE_VERSION}_split_reads_v{DATA_VERSION}_n{LARGE_NODES}_d{LARGE_DEPTH}"
    return Case(f"{LARGE_NODES:,} at depth {LARGE_DEPTH}", LARGE_DEPTH, *data_set(stem, simulate_large))


# ---------------------------------------------------------------- the module's view of a node set


def module_arguments(plans: list[NodePlan]) -> list[tuple]:
    """calculate_sr's arguments for each node."""
    return [
        (
            cppext.Region(s.chrom, s.start, s.end),
            cppext.BreakPoint(s.read_start, s.read_end, s.mode, s.is_reverse, False),
            s.names,
            cppext.parseCigar(s.cigar).cigartuples_without_soft,
        )
        for s in plans
    ]


def rescuer_options(bam: str):
    return (cppext.Options().file(bam).mapq(MIN_MAPQ).identity(MIN_IDENTITY).mismatch(MAX_MISMATCH)
            .min_seq_align_len(MIN_SEQ_ALIGN_LEN))
