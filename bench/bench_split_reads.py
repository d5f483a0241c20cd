"""Split-read counting: Rescuer.calculate_sr against a plain Python version.

Simulated data (bench/data/, made on the first run): 300 breakpoints, each
with D split reads (both sides of the junction, both strands, 0.75%
substitutions) and unclipped reads at D/2 coverage around the side of the
junction that the node describes, for D = 10, 50 and 200. One node per
breakpoint, as a caller would choose it. A sparse case spreads the breakpoints
over 30 Mb of reference at a uniform 3x coverage, each with 20 split reads, so
that, as on a whole genome, no two nodes share a BGZF block.

Peers, measured in the same run:
  python   the same counting in Python: pysam for the reads, SSW through
           ctypes on the system's libssw with the module's settings; it must
           give the same count for every node.
  walk     BamReader.count over the same regions: reading the records alone.
  align    the alignments the Python version made, run again from C (encode,
           profile, align, mismatch walk, free, as the module does each time).
  limit    the physical limit of the node set, as a sweep over the nodes would
           meet it: every distinct BGZF block that the regions' records lie in
           inflated once, every distinct record decoded once (both timed through
           htslib on the same file), and the screens and full alignments that
           the rescue rules need (timed as align).
The module's time is compared with the Python version, with walk + align and
with the limit.

    .venv/bin/python bench/bench_split_reads.py [--nodes 300] [--depths 10 50 200] [--repeats 3] [--no-sparse]
"""
from __future__ import annotations

import argparse
import bisect
import ctypes
import ctypes.util
import math
import random
import struct
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pysam

from _bench_common import check_targets

from _cppext import cppext

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data"
from readsim import (
    CIGAR_M,
    LEADING_CLIP,
    TRAILING_CLIP,
    Molecule,
    Segment,
    SimulatedRead,
    add_substitutions,
    cut_read,
    error_positions,
    pick_node,
    random_reference,
    realistic_mapq,
    tile_reads,
    write_bam,
)

DATA_VERSION = 2
READ_LENGTH = 150
ERROR_RATE = 0.0075
SPACING = 3_000
FLANK = 400
MIN_MAPQ, MIN_IDENTITY, MAX_MISMATCH, MIN_SEQ_ALIGN_LEN = 20, 0.9, 3, 20
POSITION_TOLERANCE = 10
LONGEST_ALIGNED_CLIP = 100
# The sparse case: nodes spread over a long reference at uniform coverage, as on a whole genome.
# 30 Mb at 3x is 600,000 reads (made in under a minute) in about 2,500 BGZF blocks of some 12 kb
# of reference each: the nodes, 100 kb apart, share no block, and their blocks, over 300 or some
# 20 MB inflated, are more than a cache of a few MB holds. More coverage would only make the file
# slower to make.
SPARSE_VERSION = 1
SPARSE_CHROM_LENGTH = 10_000_000  # 100 nodes a chromosome
SPARSE_COVERAGE = 3
SPARSE_SPLIT_READS = 20  # per breakpoint, on top of the coverage: a well-supported call
BASE_OF_BYTE = bytes(b"ACGT"[i % 4] for i in range(256))
# Names of the simulated reads' shape (sr and seven digits) that no read has: each comparison of a
# listed name runs into the digits, as names with a shared instrument prefix would.
LISTED_NAMES = [f"sr{9_000_000 + i:07d}" for i in range(100_000)]
NAME_LISTS = {"empty": [], "100,000 names": LISTED_NAMES}
# The module's block cache can be switched off once it has one. "No slower than with the cache
# off" allows 3%: identical runs, taking turns, differ by up to 2% on the machine this was set on.
CACHE_SWITCH = hasattr(cppext.Rescuer, "set_cache_size")
CACHE_TOLERANCE = 1.03


# ---------------------------------------------------------------- data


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
    depth: int | None  # split reads per breakpoint of a dense case; None for the sparse one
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


def uniform_reads(rng, reference: dict[str, str], coverage: float, counter: list[int]) -> list[SimulatedRead]:
    """Unclipped reads at uniform coverage over the whole reference, made directly: cut_read, which
    aligns each read, is several times slower."""
    keep = math.log(1 - ERROR_RATE)

    def substitutions():
        # the gaps between errors are geometric: a draw per error rather than one per base
        positions, i = [], int(math.log(1 - rng.random()) / keep)
        while i < READ_LENGTH:
            positions.append(i)
            i += 1 + int(math.log(1 - rng.random()) / keep)
        return positions

    reads = []
    for chrom, bases in reference.items():
        for _ in range(round(coverage * len(bases) / READ_LENGTH)):
            pos = rng.randrange(len(bases) - READ_LENGTH + 1)
            counter[0] += 1
            sequence = add_substitutions(rng, bases[pos : pos + READ_LENGTH], substitutions())
            reads.append(SimulatedRead(f"bg{counter[0]:07d}", chrom, pos, [(CIGAR_M, READ_LENGTH)], sequence,
                                       rng.random() < 0.5, realistic_mapq(rng)))
    return reads


def simulate_sparse(nodes: int, seed: int = 1):
    rng = random.Random(seed * 1000 + 999)
    per_chrom = 100
    chroms = {f"chr{i + 1}": SPARSE_CHROM_LENGTH for i in range((nodes + per_chrom - 1) // per_chrom)}
    # random_reference draws a base at a time, too slow for tens of Mb
    reference = {c: rng.randbytes(n).translate(BASE_OF_BYTE).decode() for c, n in chroms.items()}
    counter = [0]
    reads, plans = uniform_reads(rng, reference, SPARSE_COVERAGE, counter), []
    spacing = SPARSE_CHROM_LENGTH // (per_chrom + 1)
    for i in range(nodes):
        chrom = f"chr{i // per_chrom + 1}"
        breakpoint_ = spacing * (i % per_chrom + 1)
        batch, far = deletion_reads(rng, reference, chrom, breakpoint_, f"alt{i}", SPARSE_SPLIT_READS, counter)
        reads += batch
        plan = node_plan(batch, chrom, *node_side(i, breakpoint_, far))
        if plan is not None:
            plans.append(plan)
    return reads, plans, chroms


def data_set(stem: str, make) -> tuple[str, list[NodePlan]]:
    """The BAM file and nodes of a simulated data set, made by `make` on the first run."""
    bam = DATA / f"{stem}.bam"
    nodes_file = bam.with_suffix(".nodes.tsv")
    if not (bam.exists() and Path(str(bam) + ".bai").exists() and nodes_file.exists()):
        began = time.perf_counter()
        reads, plans, chroms = make()
        write_bam(bam, reads, chroms)
        lines = [
            "\t".join(map(str, (s.chrom, s.start, s.end, s.read_start, s.read_end, s.mode, int(s.is_reverse),
                                ",".join(s.names), s.cigar, s.simulated)))
            for s in plans
        ]
        nodes_file.write_text("\n".join(lines) + "\n")
        print(f"  made {bam.name}: {len(reads)} reads, {len(plans)} nodes in {time.perf_counter() - began:.1f} s")
    plans = []
    for line in nodes_file.read_text().splitlines():
        chrom, start, end, read_start, read_end, mode, is_reverse, names, cigar, simulated = line.split("\t")
        plans.append(NodePlan(chrom, int(start), int(end), int(read_start), int(read_end), int(mode),
                              is_reverse == "1", names.split(","), cigar, int(simulated)))
    return str(bam), plans


def dense_case(nodes: int, depth: int) -> Case:
    return Case(f"depth {depth}", depth,
                *data_set(f"split_reads_v{DATA_VERSION}_n{nodes}_d{depth}", lambda: simulate(nodes, depth)))


def sparse_case(nodes: int) -> Case:
    return Case("sparse", None, *data_set(f"split_reads_sparse_v{SPARSE_VERSION}_n{nodes}",
                                          lambda: simulate_sparse(nodes)))


# ---------------------------------------------------------------- SSW through ctypes


class SswAlignment(ctypes.Structure):
    _fields_ = [
        ("score1", ctypes.c_uint16),
        ("score2", ctypes.c_uint16),
        ("ref_begin1", ctypes.c_int32),
        ("ref_end1", ctypes.c_int32),
        ("read_begin1", ctypes.c_int32),
        ("read_end1", ctypes.c_int32),
        ("ref_end2", ctypes.c_int32),
        ("cigar", ctypes.POINTER(ctypes.c_uint32)),
        ("cigarLen", ctypes.c_int32),
    ]


def load_ssw():
    path = ctypes.util.find_library("ssw") or "libssw.so"
    try:
        lib = ctypes.CDLL(path)
    except OSError:
        raise SystemExit("libssw not found: apt-get install libssw-dev")
    lib.ssw_init.restype = ctypes.c_void_p
    lib.ssw_init.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int8]
    lib.ssw_align.restype = ctypes.POINTER(SswAlignment)
    lib.ssw_align.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint8, ctypes.c_uint8,
                              ctypes.c_uint8, ctypes.c_uint16, ctypes.c_int32, ctypes.c_int32]
    lib.align_destroy.argtypes = [ctypes.POINTER(SswAlignment)]
    lib.init_destroy.argtypes = [ctypes.c_void_p]
    return lib


CODES = bytes(0 if c in b"AaUu" else 1 if c in b"Cc" else 2 if c in b"Gg" else 3 if c in b"Tt" else 4
              for c in range(256))
MATRIX = bytes((2 if i == j and i < 4 else -5) & 0xFF for i in range(5) for j in range(5))


class PythonRescue:
    """The split-read count of one node, step by step, in Python."""

    def __init__(self, bam: str, lib):
        self.bam = pysam.AlignmentFile(bam)
        self.lib = lib
        self.reset_names_list([])
        # the pairs aligned, by kind ("screen", "full"), while not None
        self.recorded: dict[str, list[tuple[str, str]]] | None = None

    # identity of the query's best local alignment, and its mismatches and begins
    def align(self, query: str, target: str, kind: str):
        if not query:
            return None
        if self.recorded is not None:
            self.recorded[kind].append((query, target))
        q = query.encode().translate(CODES)
        t = target.encode().translate(CODES)
        mask = max(15, len(t) // 2)
        profile = self.lib.ssw_init(q, len(q), MATRIX, 5, 2)
        result = self.lib.ssw_align(profile, t, len(t), 8, 6, 15, 0, 32767, mask)
        r = result.contents
        mismatches, qi, ti = 0, r.read_begin1, r.ref_begin1
        for k in range(r.cigarLen):
            op, n = r.cigar[k] & 0xF, r.cigar[k] >> 4
            if op == 0:
                mismatches += sum(1 for a, b in zip(q[qi : qi + n], t[ti : ti + n]) if a != b)
                qi, ti = qi + n, ti + n
            elif op == 1:
                mismatches, qi = mismatches + n, qi + n
            elif op == 2:
                mismatches, ti = mismatches + n, ti + n
        outcome = ((r.read_end1 - r.read_begin1 + 1) / len(query), mismatches, r.ref_begin1, r.read_begin1)
        self.lib.align_destroy(result)
        self.lib.init_destroy(profile)
        return outcome

    def reset_names_list(self, names: list[str], as_set: bool = False) -> None:
        """Lists `names`; `as_set` searches the list through a set, with the same answers but without
        the minutes that a Python list search of 100,000 names takes (the timed runs search the list,
        as the module does)."""
        self.names_list = list(names)
        self.listed = set(names) if as_set else self.names_list

    def list_name(self, name: str) -> None:
        self.names_list.append(name)
        if self.listed is not self.names_list:
            self.listed.add(name)

    def rescued(self, query: str, target: str) -> bool:
        screen = self.align(query[:MIN_SEQ_ALIGN_LEN], target[:MIN_SEQ_ALIGN_LEN], "screen")
        if screen is None or screen[0] < MIN_IDENTITY:
            return False
        full = self.align(query, target, "full")
        return (full is not None and full[0] >= MIN_IDENTITY and full[1] <= MAX_MISMATCH
                and full[2] + full[3] <= 2)

    @staticmethod
    def clip_to_align(record, mode: int) -> str | None:
        cigar = record.cigartuples or []
        sequence = record.query_sequence
        query_len = sum(n for op, n in cigar if op in (0, 1, 4))
        if sequence is None or len(sequence) < query_len:
            return None
        if mode == TRAILING_CLIP:
            clip = cigar[-1][1] if cigar and cigar[-1][0] == 4 else 0
        else:
            clip = cigar[0][1] if cigar and cigar[0][0] == 4 else 0
        if clip >= LONGEST_ALIGNED_CLIP:
            length = LONGEST_ALIGNED_CLIP
        elif clip < MIN_SEQ_ALIGN_LEN:
            return None
        else:
            length = clip
        if mode == TRAILING_CLIP:
            start = query_len - clip
            return sequence[start : start + length]
        return sequence[clip - length : clip][::-1]

    def count(self, node: NodePlan) -> int:
        node_skips = [n for op, n in cigar_ops(node.cigar) if op == 3]
        node_names = set(node.names)
        targets, candidates = [], []
        for record in self.bam.fetch(node.chrom, node.start - 1, node.end):
            if record.is_reverse != node.is_reverse or record.mapping_quality < MIN_MAPQ:
                continue
            if node.mode == TRAILING_CLIP:
                if abs(record.reference_start - node.read_start) > POSITION_TOLERANCE:
                    continue
            else:
                # bam_endpos of a record that covers no reference base is its position + 1
                end = record.reference_end if record.reference_end is not None else record.reference_start + 1
                if abs(end - node.read_end) > POSITION_TOLERANCE:
                    continue
            if [n for op, n in record.cigartuples or () if op == 3] != node_skips:
                continue
            clip = self.clip_to_align(record, node.mode)
            if clip is None:
                continue
            if record.query_name in node_names:
                targets.append(clip)
            elif record.query_name not in self.listed:
                candidates.append((record.query_name, clip))
        count = 0
        for name, clip in candidates if targets else ():
            if any(self.rescued(clip, target) for target in targets):
                count += 1
                self.list_name(name)
        return count


def cigar_ops(text: str):
    number = ""
    for c in text:
        if c.isdigit():
            number += c
        else:
            yield "MIDNSHP=XB".index(c), int(number)
            number = ""


# ---------------------------------------------------------------- SSW cost from C

DRIVER_SOURCE = r"""
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ssw.h>

/* Aligns every query/target pair of a file as the module does: encode both,
   build the profile, align, count mismatches along the CIGAR, free. */
static int8_t codes[128];

static int32_t align_pair(const char *query, const char *target, const int8_t *matrix) {
    int32_t lq = (int32_t)strlen(query), lt = (int32_t)strlen(target);
    int8_t *q = malloc(lq), *t = malloc(lt);
    for (int32_t i = 0; i < lq; ++i) q[i] = codes[(unsigned char)query[i] & 127];
    for (int32_t i = 0; i < lt; ++i) t[i] = codes[(unsigned char)target[i] & 127];
    s_profile *profile = ssw_init(q, lq, matrix, 5, 2);
    s_align *result = ssw_align(profile, t, lt, 8, 6, 15, 0, 32767, lt / 2 > 15 ? lt / 2 : 15);
    int32_t mismatches = 0, qi = result->read_begin1, ti = result->ref_begin1;
    for (int32_t k = 0; k < result->cigarLen; ++k) {
        uint32_t op = result->cigar[k] & 0xF, n = result->cigar[k] >> 4;
        if (op == 0) { for (uint32_t i = 0; i < n; ++i) mismatches += q[qi + i] != t[ti + i]; qi += n; ti += n; }
        else if (op == 1) { mismatches += n; qi += n; }
        else if (op == 2) { mismatches += n; ti += n; }
    }
    int32_t covered = result->read_end1 - result->read_begin1 + 1 + mismatches;
    align_destroy(result);
    init_destroy(profile);
    free(q);
    free(t);
    return covered;
}

int main(int argc, char **argv) {
    int repeats = argc > 2 ? atoi(argv[2]) : 5;
    for (int i = 0; i < 128; ++i) codes[i] = 4;
    codes['A'] = codes['a'] = codes['U'] = codes['u'] = 0;
    codes['C'] = codes['c'] = 1; codes['G'] = codes['g'] = 2; codes['T'] = codes['t'] = 3;
    int8_t matrix[25];
    for (int i = 0; i < 5; ++i) for (int j = 0; j < 5; ++j) matrix[i * 5 + j] = (i == j && i < 4) ? 2 : -5;

    FILE *in = fopen(argv[1], "r");
    size_t n = 0, cap = 1024;
    char **queries = malloc(cap * sizeof *queries), **targets = malloc(cap * sizeof *targets);
    char line[4096];
    while (fgets(line, sizeof line, in)) {
        char *tab = strchr(line, '\t');
        if (!tab) continue;
        *tab = 0;
        tab[strcspn(tab + 1, "\n") + 1] = 0;
        if (n == cap) {
            cap *= 2;
            queries = realloc(queries, cap * sizeof *queries);
            targets = realloc(targets, cap * sizeof *targets);
        }
        queries[n] = strdup(line);
        targets[n] = strdup(tab + 1);
        ++n;
    }
    fclose(in);
    double best = 1e300;
    long checksum = 0;
    for (int r = 0; r < repeats; ++r) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        for (size_t i = 0; i < n; ++i) checksum += align_pair(queries[i], targets[i], matrix);
        clock_gettime(CLOCK_MONOTONIC, &b);
        double seconds = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
        if (seconds < best) best = seconds;
    }
    printf("%zu %.9f %ld\n", n, best, checksum);
    return 0;
}
"""


def build_driver(name: str, source_text: str, *libraries: str) -> Path:
    # bench_identity.py builds its own ssw_driver in the same directory: these names are ours alone.
    source = DATA / f"split_reads_{name}.c"
    binary = DATA / f"split_reads_{name}"
    if not (binary.exists() and source.exists() and source.read_text() == source_text):
        source.write_text(source_text)
        subprocess.run(["gcc", "-O2", "-o", str(binary), str(source), *libraries], check=True)
    return binary


def c_alignment_seconds(driver: Path, pairs: list[tuple[str, str]], tag: str) -> float:
    """Seconds the C driver needs for all the pairs (best of at least five passes; more for few pairs)."""
    if not pairs:
        return 0.0
    pairs_file = DATA / f"pairs_{tag}.tsv"
    pairs_file.write_text("".join(f"{q}\t{t}\n" for q, t in pairs))
    passes = str(max(5, 20_000 // len(pairs)))
    out = subprocess.run([str(driver), str(pairs_file), passes], check=True, capture_output=True, text=True).stdout
    count, seconds, _ = out.split()
    assert int(count) == len(pairs)
    return float(seconds)


# ---------------------------------------------------------------- the physical limit

# The costs of reading, timed through htslib itself on the benchmark's own file. Inflating a
# block is timed directly: bgzf_read_block over every block of the file is the path each block
# of a query takes (read, inflate, check), with nothing else in the loop; this is the better of
# the two estimates. Decoding a record is the difference between a sam_read1 pass over the file
# and the inflations that pass makes, which carries the noise of both passes; records are the
# smaller share of the limit. (samtools view -c, or BamReader.count over the whole file, would
# give inflate and decode only together, and with more than htslib's own work in the loop.)
# The queries mode makes the module's region queries (one open file, sam_itr_queryi and
# sam_itr_next) and counts the blocks they inflate; libhts's decompressor is wrapped for that.
HTS_DRIVER_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <htslib/bgzf.h>
#include <htslib/sam.h>

static long inflations;

/* libhts inflates a BGZF block with libdeflate, or with zlib when built without it. */
int libdeflate_deflate_decompress(void *decompressor, const void *in, size_t in_size, void *out,
                                  size_t out_size, size_t *actual) {
    static int (*real)(void *, const void *, size_t, void *, size_t, size_t *);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "libdeflate_deflate_decompress");
    int result = real(decompressor, in, in_size, out, out_size, actual);
    if (!actual || *actual > 0) ++inflations;  /* not the empty end-of-file block */
    return result;
}

int inflate(void *stream, int flush) {
    static int (*real)(void *, int);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "inflate");
    ++inflations;
    return real(stream, flush);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

/* Best passes of: every block inflated, every record decoded. Small files get more passes. */
static int read_costs(const char *path, int repeats) {
    double best_blocks = 1e300, best_records = 1e300, spent = 0;
    long blocks = 0, records = 0, record_inflations = 0;
    for (int r = 0; r < repeats || spent < 0.3; ++r) {
        BGZF *fp = bgzf_open(path, "r");
        if (!fp) return 1;
        double began = now();
        long n = 0;
        while (bgzf_read_block(fp) == 0 && fp->block_length > 0) ++n;
        double seconds = now() - began;
        bgzf_close(fp);
        blocks = n;
        if (seconds < best_blocks) best_blocks = seconds;
        spent += seconds;

        samFile *in = hts_open(path, "r");
        if (!in) return 1;
        sam_hdr_t *header = sam_hdr_read(in);
        bam1_t *record = bam_init1();
        long before = inflations;
        began = now();
        n = 0;
        while (sam_read1(in, header, record) >= 0) ++n;
        seconds = now() - began;
        records = n;
        record_inflations = inflations - before;
        if (seconds < best_records) best_records = seconds;
        spent += seconds;
        bam_destroy1(record);
        sam_hdr_destroy(header);
        hts_close(in);
    }
    printf("%ld %.9f %ld %.9f %ld\n", blocks, best_blocks, records, best_records, record_inflations);
    return 0;
}

/* The module's queries over the regions of a file of "chrom start end" lines (1-based). */
static int query_inflations(const char *path, const char *regions_path) {
    samFile *in = hts_open(path, "r");
    if (!in) return 1;
    sam_hdr_t *header = sam_hdr_read(in);
    hts_idx_t *index = sam_index_load(in, path);
    FILE *regions = fopen(regions_path, "r");
    if (!header || !index || !regions) return 1;
    bam1_t *record = bam_init1();
    char chrom[1024];
    long start, end, queries = 0, records = 0, before = inflations;
    while (fscanf(regions, "%1023s %ld %ld", chrom, &start, &end) == 3) {
        hts_itr_t *it = sam_itr_queryi(index, sam_hdr_name2tid(header, chrom), start - 1, end);
        if (!it) return 1;
        while (sam_itr_next(in, it, record) >= 0) ++records;
        hts_itr_destroy(it);
        ++queries;
    }
    printf("%ld %ld %ld\n", queries, inflations - before, records);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && argv[1][0] == 'r') return read_costs(argv[2], atoi(argv[3]));
    if (argc == 4 && argv[1][0] == 'q') return query_inflations(argv[2], argv[3]);
    fprintf(stderr, "usage: %s read BAM REPEATS | queries BAM REGIONS\n", argv[0]);
    return 2;
}
"""


def htslib_reading_costs(driver: Path, bam: str, repeats: int) -> tuple[float, float]:
    """Seconds to inflate one block of the file and to decode one of its records, through htslib."""
    out = subprocess.run([str(driver), "read", bam, str(repeats)], check=True, capture_output=True,
                         text=True).stdout.split()
    blocks, records, record_inflations = int(out[0]), int(out[2]), int(out[4])
    block_seconds = float(out[1]) / blocks
    return block_seconds, (float(out[3]) - record_inflations * block_seconds) / records


def htslib_query_inflations(driver: Path, bam: str, plans: list[NodePlan], tag: str) -> int:
    """Blocks that the module's region queries, made one after the other, have htslib inflate."""
    regions = DATA / f"regions_{tag}.tsv"
    regions.write_text("".join(f"{s.chrom}\t{s.start}\t{s.end}\n" for s in plans))
    out = subprocess.run([str(driver), "queries", bam, str(regions)], check=True, capture_output=True,
                         text=True).stdout.split()
    assert int(out[0]) == len(plans)
    return int(out[1])


def bgzf_blocks(path: str) -> tuple[dict[int, int], list[int]]:
    """Uncompressed offset of each BGZF block by its file offset, and those of the non-empty
    blocks in file order."""
    data = Path(path).read_bytes()
    by_address, starts = {}, []
    address = uncompressed = 0
    while address < len(data):
        extra_end = address + 12 + struct.unpack_from("<H", data, address + 10)[0]
        field, size = address + 12, 0
        while field < extra_end:  # the BC subfield holds the block's size less one
            if data[field : field + 2] == b"BC":
                size = struct.unpack_from("<H", data, field + 4)[0] + 1
            field += 4 + struct.unpack_from("<H", data, field + 2)[0]
        if not size:
            raise ValueError(f"{path}: not a BGZF block at {address}")
        length = struct.unpack_from("<I", data, address + size - 4)[0]
        by_address[address] = uncompressed
        if length:
            starts.append(uncompressed)
        address, uncompressed = address + size, uncompressed + length
    return by_address, starts


def node_layout(bam: str, plans: list[NodePlan]) -> tuple[int, int]:
    """Distinct BGZF blocks that the records of the node regions lie in, and distinct records.

    A record's bytes run from the virtual offset where the record before it in the file ends to
    the one where it ends (pysam's tell() after each record); a block is counted when it holds
    any of those bytes."""
    by_address, starts = bgzf_blocks(bam)

    def block(voffset: int, last_byte: bool = False) -> int:
        position = by_address[voffset >> 16] + (voffset & 0xFFFF) - last_byte
        return bisect.bisect_right(starts, position) - 1

    with pysam.AlignmentFile(bam) as f:
        start_of, begin = {}, f.tell()
        for _ in f.fetch(until_eof=True):
            start_of[f.tell()] = begin
            begin = f.tell()
        blocks, records = set(), set()
        for s in plans:
            for _ in f.fetch(s.chrom, s.start - 1, s.end):
                end = f.tell()
                records.add(end)
                blocks.update(range(block(start_of[end]), block(end, last_byte=True) + 1))
    return len(blocks), len(records)


def physical_limit(case: Case, drivers: dict[str, Path], alignments: dict[str, list], repeats: int) -> dict:
    """What a sweep over the nodes cannot avoid, as {part: (count, seconds each)}: each block of the
    regions inflated once, each record decoded once, and the alignments of the rescue rules."""
    blocks, records = node_layout(case.bam, case.plans)
    block_seconds, record_seconds = htslib_reading_costs(drivers["hts"], case.bam, repeats)
    parts = {"inflate": (blocks, block_seconds), "decode": (records, record_seconds)}
    for kind, pairs in alignments.items():
        seconds = c_alignment_seconds(drivers["ssw"], pairs, f"{case.tag}_{kind}")
        parts[kind + "s"] = (len(pairs), seconds / len(pairs) if pairs else 0.0)
    return parts


# ---------------------------------------------------------------- timing


def best_of_each(repeats: int, runs: dict) -> dict:
    """Best time of each of the runs {key: (prepare, run)}, `prepare` untimed before each `run`; the
    runs take turns, so that drifts in the machine's speed touch them alike."""
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(repeats):
        for key, (prepare, run) in runs.items():
            prepare()
            began = time.perf_counter()
            run()
            best[key] = min(best[key], time.perf_counter() - began)
    return best


def best_of(repeats: int, run, prepare=lambda: None) -> float:
    return best_of_each(repeats, {None: (prepare, run)})[None]


def module_arguments(plans):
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


def module_names_list(rescuer) -> list[str] | None:
    """The module's names list, read from its pickled state; None while Rescuer cannot be pickled."""
    try:
        return list(rescuer.__reduce_ex__(2)[2])
    except (TypeError, IndexError):
        return None


def rescuers(options) -> dict[str, object]:
    """A Rescuer of each setting compared: as set up by default and, when the module has a block
    cache, with the cache switched off, which reads as the module did before it had one."""
    made = {"default": cppext.Rescuer(options)}
    if CACHE_SWITCH:
        made["cache off"] = cppext.Rescuer(options)
        made["cache off"].set_cache_size(0)
    return made


def checked_pass(options, python: PythonRescue, arguments, plans: list[NodePlan], names: list[str]) -> dict:
    """One pass over the nodes of the Python version and of the module in each setting, all from
    `names`: per setting the counts, the nodes where they differ and whether the names lists end
    equal (None: not readable); and the alignments the Python version made."""
    python.reset_names_list(names, as_set=bool(names))
    python.recorded = {"screen": [], "full": []}
    python_counts = [python.count(s) for s in plans]
    alignments, python.recorded = python.recorded, None
    module = {}
    for setting, rescuer in rescuers(options).items():
        rescuer.reset_names_list(names)
        counts = [rescuer.calculate_sr(*a) for a in arguments]
        listed = module_names_list(rescuer)
        module[setting] = {
            "counts": counts,
            "disagreements": [(s, m, p) for s, m, p in zip(plans, counts, python_counts) if m != p],
            "names_equal": None if listed is None else listed == python.names_list,
        }
    return {"module": module, "alignments": alignments}


def time_module(options, arguments, names: list[str], repeats: int) -> dict[str, float]:
    """Best pass of calculate_sr over the nodes in each setting, the list reset to `names` (untimed)
    before each pass."""
    runs = {setting: (lambda r=r: r.reset_names_list(names), lambda r=r: [r.calculate_sr(*a) for a in arguments])
            for setting, r in rescuers(options).items()}
    return best_of_each(repeats, runs)


def time_module_reset_per_node(options, arguments, repeats: int) -> float:
    rescuer = cppext.Rescuer(options)

    def run():
        for a in arguments:
            rescuer.reset_names_list([])
            rescuer.calculate_sr(*a)

    return best_of(repeats, run)


def time_python(python: PythonRescue, plans: list[NodePlan], repeats: int) -> float:
    return best_of(repeats, lambda: [python.count(s) for s in plans], prepare=lambda: python.reset_names_list([]))


def time_walk(bam: str, arguments, repeats: int) -> tuple[float, int]:
    """Best pass of BamReader.count over the regions, and the records it counts."""
    reader = cppext.BamReader(bam)
    regions = [a[0] for a in arguments]
    walked = [0]
    seconds = best_of(repeats, lambda: walked.__setitem__(0, sum(reader.count(r) for r in regions)))
    return seconds, walked[0]


def measure(case: Case, repeats: int, lib, drivers: dict[str, Path]) -> dict:
    arguments = module_arguments(case.plans)
    options = rescuer_options(case.bam)
    python = PythonRescue(case.bam, lib)
    checks = {listing: checked_pass(options, python, arguments, case.plans, names)
              for listing, names in NAME_LISTS.items()}
    alignments = checks["empty"]["alignments"]
    module = {listing: time_module(options, arguments, names, repeats) for listing, names in NAME_LISTS.items()}
    walk_seconds, walked = time_walk(case.bam, arguments, repeats)
    limit = physical_limit(case, drivers, alignments, repeats)
    return {
        "label": case.label,
        "depth": case.depth,
        "nodes": len(case.plans),
        "records": walked,
        "rescued": sum(checks["empty"]["module"]["default"]["counts"]),
        "simulated": sum(s.simulated for s in case.plans),
        "alignments": sum(len(pairs) for pairs in alignments.values()),
        "module": module["empty"]["default"],
        "module_listed": module["100,000 names"]["default"],
        "module_settings": module,  # {names list: {setting: seconds}}
        "module_reset": time_module_reset_per_node(options, arguments, repeats),
        "python": time_python(python, case.plans, repeats),
        "walk": walk_seconds,
        "align": sum(n * each for part, (n, each) in limit.items() if part in ("screens", "fulls")),
        "limit": limit,
        "query_inflations": htslib_query_inflations(drivers["hts"], case.bam, case.plans, case.tag),
        "checks": checks,
    }


# ---------------------------------------------------------------- report


def print_columns(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> None:
    widths = [max(len(x[i]) for x in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)))


def print_overview(results: list[dict]) -> None:
    header = ("case", "nodes", "records", "simulated", "rescued", "alignments", "module ms", "python ms",
              "walk ms", "align ms", "python/module", "module/(walk+align)", "same, list reset per node")
    rows = []
    for r in results:
        bound = r["walk"] + r["align"]
        rows.append((r["label"], str(r["nodes"]), str(r["records"]), str(r["simulated"]), str(r["rescued"]),
                     str(r["alignments"]), f"{r['module'] * 1e3:.2f}", f"{r['python'] * 1e3:.2f}",
                     f"{r['walk'] * 1e3:.2f}", f"{r['align'] * 1e3:.2f}", f"{r['python'] / r['module']:.1f}x",
                     f"{r['module'] / bound:.2f}", f"{r['module_reset'] / bound:.2f}"))
    print_columns(header, rows)
    print("(the names of rescued reads stay listed across nodes, as the package keeps them; the last column\n"
          " resets the list before each node, which leaves out the cost of searching a growing list)")


def print_growth(dense: list[dict]) -> None:
    print("growth with depth (module time per node):")
    for previous, current in zip(dense, dense[1:]):
        per_node = [x["module"] / x["nodes"] for x in (previous, current)]
        print(f"  depth {previous['depth']} -> {current['depth']} (x{current['depth'] / previous['depth']:.0f}): "
              f"{per_node[0] * 1e6:.1f} -> {per_node[1] * 1e6:.1f} us, x{per_node[1] / per_node[0]:.2f}; "
              f"records x{current['records'] / previous['records']:.2f}, "
              f"alignments x{current['alignments'] / max(1, previous['alignments']):.2f}")


def limit_seconds(r: dict) -> float:
    return sum(n * each for n, each in r["limit"].values())


def print_limit(results: list[dict]) -> None:
    print("physical limit: each BGZF block of the regions' records inflated once, each of their records\n"
          "decoded once, and the alignments the rescue rules need (screens of the first 20 bases, then full\n"
          "alignments of up to 100)")
    parts = list(results[0]["limit"])
    header = ("case", "blocks", "blocks/node", "htslib's queries: blocks/node", "records", "screens", "fulls",
              *(f"{p} us each" for p in ("block", "record", "screen", "full")))
    rows = []
    for r in results:
        counts = {p: n for p, (n, _) in r["limit"].items()}
        rows.append((r["label"], str(counts["inflate"]), f"{counts['inflate'] / r['nodes']:.2f}",
                     f"{r['query_inflations'] / r['nodes']:.2f}", str(counts["decode"]), str(counts["screens"]),
                     str(counts["fulls"]), *(f"{each * 1e6:.3f}" for _, each in r["limit"].values())))
    print_columns(header, rows)
    print("(records: distinct records of all regions; htslib's queries: the module's region queries made\n"
          " through htslib alone, one file and no cache, counting the blocks it inflates)")
    header = ("case", *(f"{p} us" for p in parts), "limit us", "module us", "module/limit")
    rows = []
    for r in results:
        per_node = [n * each / r["nodes"] * 1e6 for n, each in r["limit"].values()]
        limit = limit_seconds(r)
        rows.append((r["label"], *(f"{x:.1f}" for x in per_node), f"{limit / r['nodes'] * 1e6:.1f}",
                     f"{r['module'] / r['nodes'] * 1e6:.1f}", f"{r['module'] / limit:.2f}"))
    print("per node:")
    print_columns(header, rows)


def print_names_list_cost(results: list[dict]) -> None:
    print(f"names list: each pass with {len(LISTED_NAMES):,} unrelated names listed first, against an empty list")
    header = ("case", "empty ms", "listed ms", "listed/empty")
    rows = [(r["label"], f"{r['module'] * 1e3:.2f}", f"{r['module_listed'] * 1e3:.2f}",
             f"{r['module_listed'] / r['module']:.2f}") for r in results]
    print_columns(header, rows)


def print_cache_cost(results: list[dict]) -> None:
    if not CACHE_SWITCH:
        print("block cache: this module has no set_cache_size; the module with and without a cache not compared")
        return
    print("block cache: the module as set up by default against set_cache_size(0), which reads as before the cache")
    header = ("case", "names list", "default ms", "cache off ms", "default/off")
    rows = [(r["label"], listing, f"{times['default'] * 1e3:.2f}", f"{times['cache off'] * 1e3:.2f}",
             f"{times['default'] / times['cache off']:.2f}")
            for r in results for listing, times in r["module_settings"].items()]
    print_columns(header, rows)


def report_disagreements(results: list[dict]) -> bool:
    """Prints every node whose counts differ and every names list that differs; True when there is one."""
    failed, names_compared, names_differ = False, True, False
    for r in results:
        for listing, check in r["checks"].items():
            for setting, module in check["module"].items():
                where = f"{r['label']}, names list {listing}, module {setting}"
                for plan, module_count, python_count in module["disagreements"]:
                    failed = True
                    print(f"  {where}: counts differ at {plan.chrom}:{plan.start}-{plan.end} mode {plan.mode}: "
                          f"module {module_count}, python {python_count}")
                if module["names_equal"] is False:
                    failed = names_differ = True
                    print(f"  {where}: the module's names list differs from the Python version's")
                names_compared = names_compared and module["names_equal"] is not None
    if not failed:
        settings = ", ".join(results[0]["checks"]["empty"]["module"])
        print(f"counts: module ({settings}) and Python versions agree on every node, with either names list")
    if not names_compared:
        print("names lists: not compared, Rescuer cannot be pickled by this module (its names list is not readable)")
    elif not names_differ:
        print("names lists: the module's equals the Python version's, in order, after every pass")
    return failed


def limit_target(depth: int) -> float:
    """Allowed module/limit: looser at depth 10, where the limit is some 10 us a node and any fixed
    cost of a query weighs more."""
    return 3.0 if depth <= 10 else 1.5


def targets(results: list[dict]) -> list[tuple[str, float, bool]]:
    """(name, value, met) of every target."""
    dense = [r for r in results if r["depth"] is not None]
    found = []
    for r in dense:
        ratio, allowed = r["module"] / limit_seconds(r), limit_target(r["depth"])
        found.append((f"{r['label']}: module <= {allowed:g}x the physical limit", ratio, ratio <= allowed))
    for r in results:
        ratio = r["module_listed"] / r["module"]
        found.append((f"{r['label']}: {len(LISTED_NAMES):,} listed names <= 1.1x an empty list", ratio, ratio <= 1.1))
    for r in results if CACHE_SWITCH else ():
        for listing, times in r["module_settings"].items():
            ratio = times["default"] / times["cache off"]
            found.append((f"{r['label']}, names list {listing}: module <= {CACHE_TOLERANCE:g}x with the cache off",
                          ratio, ratio <= CACHE_TOLERANCE))
    for r in dense:
        if r["depth"] == 50:
            speedup = r["python"] / r["module"]
            found.append((f"{r['label']}: module >= 3x faster than the Python version", speedup, speedup >= 3))
    # module/(walk + align) stays in the table: the physical limit replaced it as the bound,
    # since the walk peer now reads through the same cache and region step as the module.
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=300)
    parser.add_argument("--depths", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-sparse", action="store_true", help="leave out the sparse, whole-genome-like case")
    args = parser.parse_args()
    DATA.mkdir(parents=True, exist_ok=True)
    lib = load_ssw()
    drivers = {"ssw": build_driver("ssw_driver", DRIVER_SOURCE, "-lssw"),
               "hts": build_driver("hts_driver", HTS_DRIVER_SOURCE, "-lhts", "-ldl")}

    print(f"split-read counting over {args.nodes} breakpoints; best of {args.repeats} runs")
    cases = [dense_case(args.nodes, d) for d in args.depths]
    if not args.no_sparse:
        cases.append(sparse_case(args.nodes))
    results = [measure(c, args.repeats, lib, drivers) for c in cases]
    dense = [r for r in results if r["depth"] is not None]

    print_overview(results)
    print()
    print_growth(dense)
    print()
    print_limit(results)
    print()
    print_names_list_cost(results)
    print()
    print_cache_cost(results)
    print()
    failed = report_disagreements(results)
    met = check_targets([(name, f"{value:.2f}", ok) for name, value, ok in targets(results)])
    sys.exit(0 if met and not failed else 1)


if __name__ == "__main__":
    main()
