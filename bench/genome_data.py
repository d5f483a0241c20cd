"""A 30x-like chunk of a whole genome, made on the first run and cached under
bench/data/ (not in the repository).

One reference of 6 Mb at 30x: unclipped reads of 150 bases at uniform
coverage with 0.75% substitutions, binned qualities, names and tags as an
aligner writes them (about 190 records a BGZF block); and deletions at known
breakpoints, each with 15 split reads (a heterozygous call at 30x). Sparse
breakpoints lie 20 kb apart over the first 5.4 Mb, as a genome's nodes do;
dense ones 2 kb apart over the rest. One node per breakpoint, chosen as a
caller would. samtools writes and indexes the BAM (BAI).
"""
from __future__ import annotations

import math
import random
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from _bench_common import CORES, data_dir, require_command
from split_reads_data import (
    ERROR_RATE,
    READ_LENGTH,
    Case,
    NodePlan,
    deletion_reads,
    node_plan,
    node_side,
    read_plans,
    write_plans,
)

VERSION = 2
CHROM = "chr1"
LENGTH = 6_000_000
COVERAGE = 30
SPLIT_READS = 15
SPARSE_SPACING, SPARSE_END = 20_000, 5_400_000
DENSE_SPACING = 2_000
BASE_OF_BYTE = bytes(b"ACGT"[i % 4] for i in range(256))
# Binned qualities as current instruments write them: mostly one value.
QUALITY_BINS = "F:,#"


@dataclass
class Genome:
    bam: str
    sparse: Case
    dense: Case
    length: int
    coverage: int


def quality_pool(rng: random.Random, count: int = 4096) -> list[str]:
    """Qualities in four bins, mostly the highest; the pool is larger than what a
    BGZF window holds, so that they compress as real ones do, not as repeats."""
    pool = []
    for _ in range(count):
        bases = rng.choices(QUALITY_BINS, weights=(75, 15, 7, 3), k=READ_LENGTH)
        if rng.random() < 0.1:  # a run of low quality at the 3' end
            start = rng.randint(READ_LENGTH - 30, READ_LENGTH - 1)
            bases[start:] = "#" * (READ_LENGTH - start)
        pool.append("".join(bases))
    return pool


def substitutions(rng: random.Random, keep: float) -> list[int]:
    # the gaps between errors are geometric: a draw per error rather than one per base
    positions, i = [], int(math.log(1 - rng.random()) / keep)
    while i < READ_LENGTH:
        positions.append(i)
        i += 1 + int(math.log(1 - rng.random()) / keep)
    return positions


def sam_line(name: str, flag: int, pos: int, mapq: int, cigar: str, sequence: str, quality: str,
             mismatches: int) -> str:
    score = READ_LENGTH - 6 * mismatches
    return (f"{name}\t{flag}\t{CHROM}\t{pos + 1}\t{mapq}\t{cigar}\t=\t{pos + 301}\t451\t{sequence}\t{quality}\t"
            f"NM:i:{mismatches}\tMD:Z:{READ_LENGTH}\tMC:Z:{READ_LENGTH}M\tAS:i:{score}\tXS:i:{score // 3}\t"
            "RG:Z:sample1\n")


def background(rng: random.Random, reference: str, qualities: list[str]):
    """(position, SAM line) of the uniform reads."""
    keep = math.log(1 - ERROR_RATE)
    count = round(COVERAGE * LENGTH / READ_LENGTH)
    starts = sorted(rng.randrange(LENGTH - READ_LENGTH + 1) for _ in range(count))
    lines = []
    for number, pos in enumerate(starts):
        bases = bytearray(reference[pos : pos + READ_LENGTH], "ascii")
        errors = substitutions(rng, keep)
        for i in errors:
            bases[i] = b"ACGT"[(b"ACGT".index(bases[i]) + rng.randint(1, 3)) % 4]
        tile, y = divmod(number, 100_000)
        name = f"A00817:245:HKW3JDSXY:2:{1101 + tile}:{y // 40 * 9 + 1000}:{y % 40 * 31 + 1000}"
        flag = 0x1 | 0x2 | (0x10 if rng.random() < 0.5 else 0x20) | (0x40 if rng.random() < 0.5 else 0x80)
        mapq = 60 if rng.random() < 0.9 else rng.randint(0, 59)
        lines.append((pos, sam_line(name, flag, pos, mapq, f"{READ_LENGTH}M", bases.decode(),
                                    rng.choice(qualities), len(errors))))
    return lines


def split_lines(rng, reference: dict[str, str], qualities: list[str]):
    """(position, SAM line) of the split reads, and the nodes of the sparse and dense breakpoints."""
    counter, lines, plans = [0], [], {"sparse": [], "dense": []}
    breakpoints = [("sparse", b) for b in range(SPARSE_SPACING, SPARSE_END, SPARSE_SPACING)]
    breakpoints += [("dense", b) for b in range(SPARSE_END + DENSE_SPACING, LENGTH - 5_000, DENSE_SPACING)]
    for i, (kind, breakpoint_) in enumerate(breakpoints):
        batch, far = deletion_reads(rng, reference, CHROM, breakpoint_, f"alt{i}", SPLIT_READS, counter)
        for read in batch:
            cigar = "".join(f"{n}{'MIDNSHP=XB'[op]}" for op, n in read.cigar)
            lines.append((read.pos, sam_line(read.name, 0x10 if read.is_reverse else 0, read.pos, read.mapq, cigar,
                                             read.sequence, rng.choice(qualities), 1)))
        plan = node_plan(batch, CHROM, *node_side(i, breakpoint_, far))
        if plan is not None:
            plans[kind].append(plan)
    return lines, plans


def make(bam: Path) -> dict[str, list[NodePlan]]:
    samtools = require_command("samtools", "samtools")
    rng = random.Random(30_000 + VERSION)
    reference = rng.randbytes(LENGTH).translate(BASE_OF_BYTE).decode()
    qualities = quality_pool(rng)
    split, plans = split_lines(rng, {CHROM: reference}, qualities)
    reads = background(rng, reference, qualities) + split
    reads.sort(key=lambda item: item[0])
    header = f"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:{CHROM}\tLN:{LENGTH}\n@RG\tID:sample1\tSM:sample1\n"
    partial = bam.with_name(bam.name + ".partial")
    writer = subprocess.Popen([samtools, "view", "--no-PG", "-@", str(min(CORES, 8)), "-b", "-o", str(partial), "-"],
                              stdin=subprocess.PIPE, text=True)
    writer.stdin.write(header)
    writer.stdin.writelines(line for _, line in reads)
    writer.stdin.close()
    if writer.wait() != 0:
        raise RuntimeError("samtools view failed")
    subprocess.run([samtools, "index", str(partial), str(bam) + ".bai"], check=True)
    partial.rename(bam)
    return plans


def genome_chunk() -> Genome:
    bam = data_dir() / f"genome_v{VERSION}_{LENGTH // 1_000_000}mb_{COVERAGE}x.bam"
    nodes = {kind: bam.with_suffix(f".{kind}.nodes.tsv") for kind in ("sparse", "dense")}
    if not (bam.exists() and Path(str(bam) + ".bai").exists() and all(p.exists() for p in nodes.values())):
        began = time.perf_counter()
        print(f"  making {bam.name} (once) ...", flush=True)
        plans = make(bam)
        for kind, path in nodes.items():
            write_plans(path, plans[kind])
        print(f"  made {bam.name} in {time.perf_counter() - began:.0f} s", flush=True)
    sparse, dense = (Case(f"genome {kind}", SPLIT_READS, str(bam), read_plans(path)) for kind, path in nodes.items())
    return Genome(str(bam), sparse, dense, LENGTH, COVERAGE)
