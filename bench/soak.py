"""Soak run: many split-read counts and iterator steps on one process, to show
that resident memory stops growing once the work has warmed up.

    .venv/bin/python bench/soak.py [--sr-calls N] [--steps N]

Generates bench/data/soak.bam (seeded, so always the same file) on first use:
breakpoints whose reads carry soft clips from a shared foreign sequence, so
that every calculate_sr call rescues reads by real alignments. Resident memory
(VmRSS) is read at the start, after a warm-up, at the middle and at the end;
the run fails when the end is more than 5 percent above the middle.
"""
import argparse
import random
import sys
import time
from pathlib import Path

import pysam

from _cppext import cppext

DATA = Path(__file__).resolve().parent / "data"
BAM = DATA / "soak.bam"
SEED = 20240611
FORMAT_VERSION = "1"  # bump when the generated data changes

CHROM = "chr1"
BREAKPOINTS = 50
SPACING = 400
READ_LENGTH = 100
NODE_READS = 3
CANDIDATE_READS = 12
BACKGROUND_READS = 20
CLIP_ERROR_RATE = 0.01
MAPQ = 60

WARM_UP_FRACTION = 0.1
ALLOWED_GROWTH = 0.05


def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("VmRSS not found in /proc/self/status")


def random_bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def mutate(rng, bases):
    return "".join(rng.choice("ACGT".replace(b, "")) if rng.random() < CLIP_ERROR_RATE else b for b in bases)


class Node:
    """One breakpoint: its region, its BreakPoint and the names of its node reads."""

    def __init__(self, index, mode, is_reverse, boundary):
        self.index = index
        self.mode = mode
        self.is_reverse = is_reverse
        self.boundary = boundary  # 0-based position where every clip begins
        self.node_read = None  # (pos, end) of the first node read
        self.node_names = []

    def region(self):
        return cppext.Region(CHROM, self.boundary - 150, self.boundary + 150)

    def break_point(self):
        pos, end = self.node_read
        return cppext.BreakPoint(pos, end, self.mode, self.is_reverse, False)


def make_reads(rng, reference, node):
    """Node and candidate reads clipped at the node's boundary, plus unclipped
    background reads around it. Yields (name, pos, cigar, sequence, flag)."""
    foreign = random_bases(rng, READ_LENGTH)
    flag = 16 if node.is_reverse else 0
    for i in range(NODE_READS + CANDIDATE_READS):
        aligned = 70 + rng.randint(-5, 5)
        clip = READ_LENGTH - aligned
        if node.mode == 1:
            # Trailing clip: the aligned part ends at the boundary.
            pos = node.boundary - aligned
            bases = reference[pos:node.boundary] + mutate(rng, foreign[:clip])
            cigar = f"{aligned}M{clip}S"
        else:
            # Leading clip: the aligned part starts at the boundary.
            pos = node.boundary
            bases = mutate(rng, foreign[-clip:]) + reference[pos:pos + aligned]
            cigar = f"{clip}S{aligned}M"
        kind = "node" if i < NODE_READS else "cand"
        name = f"bp{node.index}_{kind}{i}"
        if kind == "node":
            node.node_names.append(name)
            if node.node_read is None:
                node.node_read = (pos, pos + aligned)
        yield name, pos, cigar, bases, flag
    for i in range(BACKGROUND_READS):
        pos = node.boundary - 150 + rng.randint(0, 200)
        yield f"bp{node.index}_bg{i}", pos, f"{READ_LENGTH}M", reference[pos:pos + READ_LENGTH], rng.choice((0, 16))


def make_nodes():
    return [Node(k, 1 if k % 2 == 0 else 2, k % 2 == 1, SPACING * (k + 1)) for k in range(BREAKPOINTS)]


def generate(nodes):
    """Writes the soak BAM and its index; fills each node's read names and positions."""
    rng = random.Random(SEED)
    reference_length = SPACING * (BREAKPOINTS + 2)
    reference = random_bases(rng, reference_length)
    reads = [read for node in nodes for read in make_reads(rng, reference, node)]
    reads.sort(key=lambda read: (read[1], read[0]))
    DATA.mkdir(parents=True, exist_ok=True)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": CHROM, "LN": reference_length}],
              "CO": [f"soak data v{FORMAT_VERSION} seed {SEED}"]}
    unsorted_check = -1
    with pysam.AlignmentFile(str(BAM), "wb", header=header) as out:
        for name, pos, cigar, bases, flag in reads:
            assert pos >= unsorted_check
            unsorted_check = pos
            segment = pysam.AlignedSegment(out.header)
            segment.query_name = name
            segment.flag = flag
            segment.reference_id = 0
            segment.reference_start = pos
            segment.mapping_quality = MAPQ
            segment.cigarstring = cigar
            segment.query_sequence = bases
            out.write(segment)
    pysam.index(str(BAM))
    return len(reads)


def data_is_current():
    if not BAM.exists() or not Path(str(BAM) + ".bai").exists():
        return False
    with pysam.AlignmentFile(str(BAM), "rb") as existing:
        return existing.header.to_dict().get("CO") == [f"soak data v{FORMAT_VERSION} seed {SEED}"]


def prepare():
    nodes = make_nodes()
    if data_is_current():
        # Regenerating is cheap, but names and positions come from the generator:
        # replay it without writing.
        rng = random.Random(SEED)
        reference = random_bases(rng, SPACING * (BREAKPOINTS + 2))
        total = sum(1 for node in nodes for _ in make_reads(rng, reference, node))
    else:
        total = generate(nodes)
    return nodes, total


class Work:
    """The two workloads, run in slices so that memory can be read in between."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.rescuer = cppext.Rescuer(
            cppext.Options().file(str(BAM)).mapq(0).identity(0.8).mismatch(5).min_seq_align_len(10))
        self.calls = 0
        self.rescued = 0
        self.steps = 0
        self.reader = None
        self.iterator = None
        self.reopened = 0

    def split_read_calls(self, n):
        rescuer = self.rescuer
        for _ in range(n):
            node = self.nodes[self.calls % len(self.nodes)]
            rescuer.reset_names_list([])
            self.rescued += rescuer.calculate_sr(node.region(), node.break_point(), node.node_names,
                                                 [0, node.node_read[1] - node.node_read[0]])
            self.calls += 1

    def iterator_steps(self, n):
        done = 0
        while done < n:
            if self.iterator is None or self.iterator.is_end():
                # A fresh reader for every pass, so that opening and closing soak too.
                self.iterator = None
                self.reader = cppext.BamReader(str(BAM))
                self.iterator = self.reader.query(CHROM, 1, SPACING * (BREAKPOINTS + 2))
                self.reopened += 1
                if self.iterator.is_end():
                    raise RuntimeError("the soak file holds no reads")
            it = self.iterator
            while done < n and not it.is_end():
                it.read_name()
                it.next()
                done += 1
        self.steps += done


def run_slice(work, fraction, total_calls, total_steps):
    work.split_read_calls(round(total_calls * fraction))
    work.iterator_steps(round(total_steps * fraction))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sr-calls", type=int, default=100_000)
    parser.add_argument("--steps", type=int, default=1_000_000)
    args = parser.parse_args()

    nodes, reads = prepare()
    work = Work(nodes)
    started = time.perf_counter()
    rss_start = vm_rss_kib()
    print(f"data: {BAM} ({reads} reads, {len(nodes)} breakpoints)")
    print(f"work: {args.sr_calls} calculate_sr calls, {args.steps} iterator steps")
    print(f"VmRSS start:   {rss_start} kB")

    run_slice(work, WARM_UP_FRACTION, args.sr_calls, args.steps)
    print(f"VmRSS warm-up: {vm_rss_kib()} kB (after {work.calls} calls, {work.steps} steps)")
    run_slice(work, 0.5 - WARM_UP_FRACTION, args.sr_calls, args.steps)
    rss_middle = vm_rss_kib()
    print(f"VmRSS middle:  {rss_middle} kB (after {work.calls} calls, {work.steps} steps)")
    work.split_read_calls(args.sr_calls - work.calls)
    work.iterator_steps(args.steps - work.steps)
    rss_end = vm_rss_kib()
    print(f"VmRSS end:     {rss_end} kB (after {work.calls} calls, {work.steps} steps)")

    elapsed = time.perf_counter() - started
    per_call = work.rescued / work.calls if work.calls else 0.0
    print(f"rescued reads per call: {per_call:.2f}; readers opened: {work.reopened}; {elapsed:.1f} s")
    growth = (rss_end - rss_middle) / rss_middle
    within = growth <= ALLOWED_GROWTH
    print(f"end within 5% of middle: {'yes' if within else 'no'} ({growth:+.2%})")
    if work.calls and work.rescued == 0:
        print("no read was rescued: calculate_sr did no alignment work")
        return 1
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
