"""Parallel split-read counting: Rescuer.calculate_sr_many and Python threads against sequential calls.

The node sets of bench_split_reads.py (300 breakpoints at depths 10, 50 and 200) and a larger
one, 3,000 breakpoints at depth 50, made by the same simulator in ten chunks of 300 with
chromosome and read names of their own (bench/data/parallel_*, made on the first run, in
worker processes). Per node set, in one run:
  many     calculate_sr_many(nodes, threads=t) for t = 1, 2, 4, 8 and 0 (the machine's cores)
           against the same calculate_sr calls made one after another; counts and names lists
           must be equal.
  threads  1, 2, 4 and 8 Python threads, each with a Rescuer of its own over a contiguous share
           of the nodes, against one thread doing all: a speed-up shows that calculate_sr lets
           the GIL go. Each share's counts and names list must equal a run over that share alone.
  counts   count_reads over the node regions from 8 Python threads, sharing one Rescuer or each
           with its own, against one thread; every count must equal the one thread's.
Each pass has fresh Rescuers (empty names lists, cold block caches), as a caller's one pass would.
Variants of a measurement take turns, so that drifts in the machine's speed touch them alike;
every pass is checked, not only the fastest.

Targets, on a machine with at least 8 usable cores: calculate_sr_many with 8 threads at least
6x faster than the sequential calls at depth 50 and above and 4x at depth 10; with 1 thread no
slower than them (3% noise). With fewer usable cores the speed-up targets are multiplied by
min(cores, 8) / 8.

    PYTHONPATH=examples:tests .venv/bin/python bench/bench_parallel.py [--depths 10 50 200] [--repeats 5] [--no-large]
"""
from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable

import bench_split_reads as split_reads
from _bench_common import check_targets, data_dir

from _cppext import cppext

MANY = hasattr(cppext.Rescuer, "calculate_sr_many")
THREADS = (1, 2, 4, 8)
MANY_THREADS = (*THREADS, 0)
COUNT_THREADS = 8
CORES = len(os.sched_getaffinity(0))
ON_CORES = f"{CORES} usable cores"
SCALE = min(CORES, 8) / 8
NOISE = 1.03
# Passes are repeated until the sequential calls have run this long, at most MAX_PASSES times: here
# the bests of five passes of 0.2 s of the same calls differed by up to 12%, of ten by up to 5%.
MIN_SECONDS = 2.0
MAX_PASSES = 50
# The large set: chunks of the dense simulator with seeds 2, 3, ... (seed 1 makes the 300-node sets).
LARGE_VERSION = 1
LARGE_CHUNKS, CHUNK_NODES, LARGE_DEPTH = 10, 300, 50
LARGE_NODES = LARGE_CHUNKS * CHUNK_NODES


# ---------------------------------------------------------------- data


def simulated_chunk(k: int):
    """Chunk k of the large set: its own reference, chromosomes chr{3k+1}... and read names with k in them."""
    reads, plans, chroms = split_reads.simulate(CHUNK_NODES, LARGE_DEPTH, seed=k + 2)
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


def large_case() -> split_reads.Case:
    stem = f"parallel_v{LARGE_VERSION}_split_reads_v{split_reads.DATA_VERSION}_n{LARGE_NODES}_d{LARGE_DEPTH}"
    return split_reads.Case(f"{LARGE_NODES:,} at depth {LARGE_DEPTH}", LARGE_DEPTH,
                            *split_reads.data_set(stem, simulate_large))


# ---------------------------------------------------------------- timing


@dataclass
class Variant:
    """`run(rescuers)` is timed; `make()`, untimed before each pass, gives it fresh Rescuers: a names
    list and a block cache left by an earlier pass would make repeated passes unlike a caller's one
    (a Rescuer over an eighth of the nodes keeps all their blocks). Outcome of a pass: (counts by
    share, names list by share or None)."""

    make: Callable[[], list]
    run: Callable[[list], list[list[int]]]
    with_names: bool = True


def take_turns(passes: int, variants: dict) -> tuple[dict, dict]:
    """Best seconds of each variant and the outcomes of all its passes."""
    best = dict.fromkeys(variants, math.inf)
    outcomes = {key: [] for key in variants}
    for _ in range(passes):
        for key, variant in variants.items():
            rescuers = variant.make()
            began = time.perf_counter()
            counts = variant.run(rescuers)
            best[key] = min(best[key], time.perf_counter() - began)
            outcomes[key].append((counts, [names_list(r) for r in rescuers] if variant.with_names else None))
    return best, outcomes


def shares(items: list, n: int) -> list[list]:
    """n contiguous shares, as a caller would split the nodes by region."""
    return [items[len(items) * i // n : len(items) * (i + 1) // n] for i in range(n)]


def names_list(rescuer) -> list[str]:
    names = split_reads.module_names_list(rescuer)
    if names is None:
        sys.exit("the Rescuer's names list cannot be read: this module does not pickle Rescuer")
    return names


def in_threads(pool, parts: list[list], call: Callable) -> Callable[[list], list[list[int]]]:
    """A run in which the threads of `pool` each make `call(rescuers[i], *item)` over the items of part i."""

    def work(rescuer, part: list) -> list[int]:
        return [call(rescuer, *item) for item in part]

    def run(rescuers: list) -> list[list[int]]:
        futures = [pool.submit(work, rescuer, part) for rescuer, part in zip(rescuers, parts)]
        return [f.result() for f in futures]

    return run


def pass_mismatches(outcome, reference):
    """What differs from the reference outcome in one pass, share by share."""
    (counts, names), (wanted_counts, wanted_names) = outcome, reference
    first = 0  # of the share, among all nodes
    for share, (got, wanted) in enumerate(zip(counts, wanted_counts)):
        at = f"share {share + 1} of {len(counts)}: " if len(counts) > 1 else ""
        if len(got) != len(wanted):
            yield f"{at}{len(got)} counts for {len(wanted)} nodes"
        elif got != wanted:
            bad = [i for i, (g, w) in enumerate(zip(got, wanted)) if g != w]
            yield (f"{at}counts differ at {len(bad)} of {len(wanted)} nodes, first at node {first + bad[0]}: "
                   f"{got[bad[0]]} against {wanted[bad[0]]}")
        first += len(wanted)
    for share, (got, wanted) in enumerate(zip(names or (), wanted_names or ())):
        if got != wanted:
            at = f"share {share + 1} of {len(names)}: " if len(names) > 1 else ""
            yield f"{at}names list differs ({len(got)} names against {len(wanted)})"


def mismatches(where: str, outcomes: list, reference) -> list[str]:
    """Each difference from the reference outcome once, with the number of passes it was found in."""
    passes = {}
    for outcome in outcomes:
        for message in pass_mismatches(outcome, reference):
            passes[message] = passes.get(message, 0) + 1
    return [f"{where}: {message} (in {n} of {len(outcomes)} passes)" for message, n in passes.items()]


# ---------------------------------------------------------------- measurements


def sequential(rescuer, arguments) -> list[int]:
    return [rescuer.calculate_sr(*a) for a in arguments]


def measure_many(options, arguments, passes: int) -> tuple[dict | None, list[str]]:
    """Seconds of the sequential calls and of calculate_sr_many by thread count (None without it)."""
    if not MANY:
        return None, []

    def one():
        return [cppext.Rescuer(options)]

    variants = {"sequential": Variant(one, lambda rs: [sequential(rs[0], arguments)])}
    for t in MANY_THREADS:
        variants[t] = Variant(one, lambda rs, t=t: [rs[0].calculate_sr_many(arguments, threads=t)])
    best, outcomes = take_turns(passes, variants)
    reference = outcomes["sequential"][0]
    where = {key: f"calculate_sr_many, threads={key}" for key in MANY_THREADS} | {"sequential": "sequential calls"}
    problems = [p for key, found in outcomes.items() for p in mismatches(where[key], found, reference)]
    return best, problems


def measure_threads(options, arguments, passes: int, pools: dict) -> tuple[dict, list[str], int]:
    """Seconds of n Python threads, each with its own Rescuer over a share; and the most nodes where the
    joined shares' counts differ from one Rescuer's over all nodes (allowed: names seen in another
    share are not listed in this share's Rescuer)."""
    variants, references = {}, {}
    for n in THREADS:
        parts = shares(arguments, n)
        own = [cppext.Rescuer(options) for _ in parts]
        references[n] = ([sequential(r, part) for r, part in zip(own, parts)], [names_list(r) for r in own])
        variants[n] = Variant(lambda n=n: [cppext.Rescuer(options) for _ in range(n)],
                              in_threads(pools[n], parts, cppext.Rescuer.calculate_sr))
    best, outcomes = take_turns(passes, variants)
    problems = [p for n in THREADS for p in mismatches(plural(n, "Python thread"), outcomes[n], references[n])]
    whole = references[1][0][0]
    joined_differ = {n: sum(a != b for a, b in zip(sum(references[n][0], []), whole)) for n in THREADS}
    return best, problems, max(joined_differ.values())


COUNT_VARIANTS = ("1 thread", f"{COUNT_THREADS} threads, one Rescuer", f"{COUNT_THREADS} threads, a Rescuer each")


def measure_count_reads(options, plans, passes: int, pools: dict) -> tuple[dict, list[str]]:
    """Seconds of count_reads over the node regions from one thread and from COUNT_THREADS threads."""
    regions = [(s.chrom, s.start - 1, s.end) for s in plans]
    counts = [cppext.Rescuer(options).count_reads(*r) for r in regions]
    setups = dict(zip(COUNT_VARIANTS, (
        (1, lambda: [cppext.Rescuer(options)]),
        (COUNT_THREADS, lambda: [cppext.Rescuer(options)] * COUNT_THREADS),
        (COUNT_THREADS, lambda: [cppext.Rescuer(options) for _ in range(COUNT_THREADS)]),
    )))
    variants = {key: Variant(make, in_threads(pools[n], shares(regions, n), cppext.Rescuer.count_reads), False)
                for key, (n, make) in setups.items()}
    best, outcomes = take_turns(passes, variants)
    problems = [p for key, (n, _) in setups.items()
                for p in mismatches(f"count_reads, {key}", outcomes[key], (shares(counts, n), None))]
    return best, problems


def measure(case: split_reads.Case, repeats: int, pools: dict) -> dict:
    arguments = split_reads.module_arguments(case.plans)
    options = split_reads.rescuer_options(case.bam)
    rescuer = cppext.Rescuer(options)
    began = time.perf_counter()
    counts = sequential(rescuer, arguments)
    passes = max(repeats, min(MAX_PASSES, math.ceil(MIN_SECONDS / (time.perf_counter() - began))))
    print(f"  {case.label}: {len(arguments):,} nodes, {sum(counts):,} split reads; {passes} passes", flush=True)
    many, many_problems = measure_many(options, arguments, passes)
    threads, thread_problems, joined_differ = measure_threads(options, arguments, passes, pools)
    count_reads, count_problems = measure_count_reads(options, case.plans, passes, pools)
    return {"label": case.label, "depth": case.depth, "nodes": len(arguments), "many": many, "threads": threads,
            "joined_differ": joined_differ, "count_reads": count_reads,
            "problems": [f"{case.label}, {p}" for p in many_problems + thread_problems + count_problems]}


# ---------------------------------------------------------------- report


def plural(n: int, noun: str) -> str:
    return f"{n} {noun}{'s' if n != 1 else ''}"


def timed(seconds: float, reference: float) -> str:
    """Milliseconds and the speed-up over the reference."""
    return f"{seconds * 1e3:.2f} ({reference / seconds:.2f}x)"


def print_many(results: list[dict]) -> None:
    print(f"\ncalculate_sr_many against the same calculate_sr calls made one after another: ms (speed-up), {ON_CORES}")
    if not MANY:
        print("  not available: this module has no Rescuer.calculate_sr_many; measurement skipped")
        return
    header = ("case", "nodes", "sequential", *(f"threads={t}" for t in MANY_THREADS))
    split_reads.print_columns(header, [
        (r["label"], str(r["nodes"]), f"{r['many']['sequential'] * 1e3:.2f}",
         *(timed(r["many"][t], r["many"]["sequential"]) for t in MANY_THREADS)) for r in results])


def gil_verdict(speedup: float) -> str:
    if CORES < 2:
        return "one core: cannot tell"
    return "released" if speedup >= 2 else "held" if speedup < 1.3 else "unclear"


def print_threads(results: list[dict]) -> None:
    most = max(n for n in THREADS if n <= max(CORES, 1))
    print("\nPython threads, each with its own Rescuer over a contiguous share of the nodes, against one thread "
          f"doing all: ms (speed-up), {ON_CORES}")
    header = ("case", *(plural(n, "thread") for n in THREADS), f"GIL ({plural(most, 'thread')})")
    split_reads.print_columns(header, [
        (r["label"], *(timed(r["threads"][n], r["threads"][1]) for n in THREADS),
         gil_verdict(r["threads"][1] / r["threads"][most])) for r in results])
    differ = [f"{r['label']} ({r['joined_differ']})" for r in results if r["joined_differ"]]
    print("(each share checked against a run over that share alone. The shares' counts joined may differ from one\n"
          " Rescuer's over all nodes, where a read counted for a node of one share is in another share's region:\n"
          " each Rescuer lists only the names of its share. Nodes where they differ: "
          f"{', '.join(differ) if differ else 'none in any case'})")


def print_count_reads(results: list[dict]) -> None:
    print(f"\ncount_reads over the node regions, contiguous shares: ms (speed-up over one thread), {ON_CORES}")
    split_reads.print_columns(("case", *COUNT_VARIANTS), [
        (r["label"], *(timed(r["count_reads"][key], r["count_reads"][COUNT_VARIANTS[0]]) for key in COUNT_VARIANTS))
        for r in results])


def many_target(depth: int) -> float:
    return (4.0 if depth <= 10 else 6.0) * SCALE


def targets(results: list[dict]) -> list[tuple[str, str, bool]]:
    found = []
    for r in results if MANY else ():
        many = r["many"]
        speedup, target = many["sequential"] / many[8], many_target(r["depth"])
        found.append((f"{r['label']}: threads=8 >= {target:.2f}x faster than sequential calls",
                      f"{speedup:.2f}x", speedup >= target))
        ratio = many[1] / many["sequential"]
        found.append((f"{r['label']}: threads=1 <= {NOISE:g}x the time of sequential calls",
                      f"{ratio:.3f}", ratio <= NOISE))
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--repeats", type=int, default=5, help="least passes of each variant")
    parser.add_argument("--no-large", action="store_true", help=f"leave out the {LARGE_NODES:,}-node set")
    args = parser.parse_args()
    data_dir()
    cores = f"os.cpu_count() {os.cpu_count()}, usable (sched_getaffinity) {CORES}"
    print(f"parallel split-read counting; {cores}; calculate_sr_many "
          f"{'present' if MANY else 'not in this module'}", flush=True)
    cases = [split_reads.dense_case(300, d) for d in args.depths]
    if not args.no_large:
        cases.append(large_case())
    with contextlib.ExitStack() as stack:
        pools = {n: stack.enter_context(ThreadPoolExecutor(n)) for n in {*THREADS, COUNT_THREADS}}
        results = [measure(c, args.repeats, pools) for c in cases]

    print_many(results)
    print_threads(results)
    print_count_reads(results)
    problems = [p for r in results for p in r["problems"]]
    print()
    for problem in problems:
        print(f"  DIFFERS: {problem}")
    if not problems:
        print("results: every pass of every variant gave the counts and names lists it was checked against")
    print(f"\ncores: {cores}; speed-up targets x min({CORES}, 8)/8 = x{SCALE:g} "
          "(6x at depth 50 and above, 4x at depth 10, on 8 or more cores)")
    found = targets(results)
    if found:
        met = check_targets(found)
    else:
        met = True
        print("targets: not measured, this module has no calculate_sr_many "
              "(threads=8 speed-up and threads=1 against sequential calls)")
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    main()
