"""Parallel split-read counting: Rescuer.calculate_sr_many on threads against
as many worker processes, each counting a share of the same nodes, and
against what the machine allows for SSW and for scalar code.

Node sets (split_reads_data.py, genome_data.py; made under bench/data/ on the
first run): 300 breakpoints at depths 10, 50 and 200, 3,000 at depth 50, and
the sparse nodes of the 30x genome chunk. Per node set, in one run, taking
turns:
  sequential  calculate_sr node after node on a fresh Rescuer: the reference
  threads     calculate_sr_many(nodes, threads=t) on a fresh Rescuer, for t = 1,
              8 and all usable cores: counts and names list must equal the
              sequential calls'
  processes   t forked worker processes (started before, idle between passes),
              each opening a Rescuer and counting a contiguous share of the
              nodes; each share's counts and names list must equal those of a
              run over that share alone
Each pass starts cold (fresh Rescuers, their files opened within the pass).
The machine: an SSW loop (full alignments at the module's settings) and a
scalar loop (registers only) from C (ssw_driver.c parallel), the same work
split over t threads and over t processes.
Reader opening: hts_open with the header read, with and without the index
(from C), and BamReader(), on the sample data and on the 30x chunk; against
calculate_sr_many with kept readers (a Rescuer that made the same call
before) and on a fresh Rescuer, for 12 and for 3,000 nodes on 1, 8 and 15
threads.

Targets, at 8 and at all usable threads: calculate_sr_many's speed-up at
least that of as many processes on every node set, and at least 0.9x the SSW
loop's speed-up on the threads on the SSW-heavy sets (depth 50 and above,
where the alignments are half of the limit and more); threads=1 no slower
than the sequential calls (3% noise).

    PYTHONPATH=examples .venv/bin/python bench/bench_parallel.py [--min-seconds 1.5] [--no-large]
"""
from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import random
import sys
import time

from _bench_common import (
    CORES,
    ROOT,
    check_targets,
    data_dir,
    driver_output,
    hts_driver,
    names_list,
    print_columns,
    ssw_driver,
)
from genome_data import genome_chunk
from split_reads_data import LARGE_DEPTH, LARGE_NODES, Case, dense_case, large_case, module_arguments, rescuer_options
from split_reads_measure import many_against_sequential

from _cppext import cppext

WORKERS = tuple(sorted({8, CORES}))
NOISE = 1.03
SSW_SHARE = 0.9
MAX_PASSES = 40
# The SSW-heavy sets: at depth 50 and above the rescue alignments are half of the limit and more
# (bench_split_reads.py's limit terms).
SSW_HEAVY_DEPTH = 50
SSW_UNITS, SCALAR_UNITS = 60_000, 60_000
OPEN_THREADS = (1, 8, 15)


# ---------------------------------------------------------------- worker processes


def serve(connection, cases: dict) -> None:
    """A worker process: counts the share it is sent on a fresh Rescuer, until None."""
    while (message := connection.recv()) is not None:
        key, share, shares = message
        options, arguments = cases[key]
        part = arguments[len(arguments) * share // shares : len(arguments) * (share + 1) // shares]
        rescuer = cppext.Rescuer(options)
        counts = [rescuer.calculate_sr(*a) for a in part]
        connection.send((counts, names_list(rescuer)))
        del rescuer


class Team:
    """`size` forked processes, each with the node sets, idle until sent a share."""

    def __init__(self, size: int, cases: dict):
        context = multiprocessing.get_context("fork")
        self.connections, self.processes = [], []
        for _ in range(size):
            parent, child = context.Pipe()
            process = context.Process(target=serve, args=(child, cases), daemon=True)
            process.start()
            self.connections.append(parent)
            self.processes.append(process)

    def count(self, key) -> list[tuple[list[int], list[str]]]:
        for share, connection in enumerate(self.connections):
            connection.send((key, share, len(self.connections)))
        return [connection.recv() for connection in self.connections]

    def close(self) -> None:
        for connection in self.connections:
            connection.send(None)
        for process in self.processes:
            process.join(timeout=10)


# ---------------------------------------------------------------- one node set


def measure(key, case: Case, cases: dict, teams: dict, min_seconds: float) -> dict:
    options, arguments = cases[key]
    reference = cppext.Rescuer(options)
    wanted = [reference.calculate_sr(*a) for a in arguments]
    wanted_names = names_list(reference)
    share_references = {}
    for n in WORKERS:
        parts = [arguments[len(arguments) * i // n : len(arguments) * (i + 1) // n] for i in range(n)]
        share_references[n] = []
        for part in parts:
            rescuer = cppext.Rescuer(options)
            share_references[n].append(([rescuer.calculate_sr(*a) for a in part], names_list(rescuer)))

    # Each run gives its outcome and what it leaves to let go after the clock stops (a Rescuer
    # joins its threads when it goes; a worker process lets its Rescuer go after replying).
    def sequential():
        rescuer = cppext.Rescuer(options)
        return ([rescuer.calculate_sr(*a) for a in arguments], names_list(rescuer)), rescuer

    def many(threads):
        def run():
            rescuer = cppext.Rescuer(options)
            return (rescuer.calculate_sr_many(arguments, threads=threads), names_list(rescuer)), rescuer
        return run

    variants = {"sequential": (sequential, (wanted, wanted_names))}
    for t in (1, *WORKERS):
        variants[f"threads {t}"] = (many(t), (wanted, wanted_names))
    for n in WORKERS:
        variants[f"processes {n}"] = (lambda n=n: (teams[n].count(key), None), share_references[n])
    best = dict.fromkeys(variants, math.inf)
    problems, spent, passes = set(), 0.0, 0
    while passes < 3 or (spent < min_seconds and passes < MAX_PASSES):
        for name, (run, expected) in variants.items():
            began = time.perf_counter()
            outcome, left = run()
            seconds = time.perf_counter() - began
            del left
            best[name] = min(best[name], seconds)
            if name == "sequential":
                spent += seconds
            if outcome != expected:
                problems.add(f"{case.label}, {name}: counts or names list differ from "
                             f"{'their shares run alone' if name.startswith('processes') else 'sequential calls'}")
        passes += 1
    problems.update(f"{case.label}, {p}" for p in many_against_sequential(options, arguments, threads=WORKERS))
    print(f"  {case.label}: {len(arguments):,} nodes, {sum(wanted):,} split reads; {passes} passes", flush=True)
    return {"label": case.label, "depth": case.depth, "nodes": len(arguments), "best": best,
            "problems": sorted(problems)}


# ---------------------------------------------------------------- the machine


def machine_loops() -> dict:
    """Speed-up of the SSW and the scalar loops over t threads and t processes."""
    rng = random.Random(5)
    pairs = data_dir() / "parallel_ssw_pairs_v1.tsv"
    if not pairs.exists():
        lines = []
        for _ in range(2_000):
            query = "".join(rng.choices("ACGT", k=100))
            target = "".join(b if rng.random() > 0.02 else rng.choice("ACGT") for b in query)
            lines.append(f"{query}\t{target}\n")
        pairs.write_text("".join(lines))
    driver = ssw_driver()
    found = {}
    for kind, units in (("ssw", SSW_UNITS), ("scalar", SCALAR_UNITS)):
        for how in ("threads", "processes"):
            for workers in (1, *WORKERS):
                found[kind, how, workers] = min(
                    driver_output(driver, "parallel", kind, how, workers, units, pairs)["seconds"] for _ in range(3))
    return found


# ---------------------------------------------------------------- reader opening


def open_costs(files: dict[str, str]) -> dict:
    found = {}
    for label, path in files.items():
        out = driver_output(hts_driver(), "open", path, 20)
        began, repeats = time.perf_counter(), 20
        for _ in range(repeats):
            cppext.BamReader(path).close()
        found[label] = (out["open_seconds"], out["open_index_seconds"], (time.perf_counter() - began) / repeats)
    return found


def call_costs(node_sets: list[tuple]) -> dict:
    """calculate_sr_many with kept readers (the same call made before on the Rescuer) and on a
    fresh Rescuer, by node count and thread count; node_sets: (options, arguments)."""
    found = {}
    for options, arguments in node_sets:
        label = f"{len(arguments):,} nodes"
        for threads in OPEN_THREADS:
            kept = cppext.Rescuer(options)
            kept.calculate_sr_many(arguments, threads=threads)
            best_kept = best_fresh = math.inf
            for _ in range(5 if len(arguments) < 100 else 2):
                kept.reset_names_list([])
                began = time.perf_counter()
                kept.calculate_sr_many(arguments, threads=threads)
                best_kept = min(best_kept, time.perf_counter() - began)
                fresh = cppext.Rescuer(options)
                began = time.perf_counter()
                fresh.calculate_sr_many(arguments, threads=threads)
                best_fresh = min(best_fresh, time.perf_counter() - began)
            found[label, threads] = (best_kept, best_fresh)
    return found


def large_label() -> str:
    return f"{LARGE_NODES:,} at depth {LARGE_DEPTH}"


# ---------------------------------------------------------------- report


def speedup(r: dict, name: str) -> float:
    return r["best"]["sequential"] / r["best"][name]


def print_table(results: list[dict], loops: dict) -> None:
    print(f"\ncalculate_sr_many on threads against as many worker processes over shares of the nodes: ms "
          f"(speed-up over sequential calls), {CORES} usable cores")
    header = ("nodes", "count", "sequential", "threads=1",
              *(f"{w} {kind}" for w in WORKERS for kind in ("threads", "processes")),
              *(f"threads/processes at {w}" for w in WORKERS))
    rows = []
    for r in results:
        cells = [f"{r['best'][f'{kind} {w}'] * 1e3:.1f} ({speedup(r, f'{kind} {w}'):.2f}x)"
                 for w in WORKERS for kind in ("threads", "processes")]
        rows.append((r["label"], str(r["nodes"]), f"{r['best']['sequential'] * 1e3:.1f}",
                     f"{r['best']['threads 1'] * 1e3:.1f} ({speedup(r, 'threads 1'):.2f}x)", *cells,
                     *(f"{speedup(r, f'threads {w}') / speedup(r, f'processes {w}'):.2f}" for w in WORKERS)))
    print_columns(header, rows)
    print("\nwhat the machine allows: the same work over t threads and over t processes, speed-up over one")
    header = ("loop", *(f"{w} {how}" for w in WORKERS for how in ("threads", "processes")))
    rows = [(kind, *(f"{loops[kind, how, 1] / loops[kind, how, w]:.2f}x" for w in WORKERS
                     for how in ("threads", "processes"))) for kind in ("ssw", "scalar")]
    print_columns(header, rows)


def print_open(opens: dict, calls: dict) -> None:
    print("\nopening a reader: ms")
    print_columns(("file", "hts_open + header", "+ index", "BamReader()"),
                  [(label, *(f"{x * 1e3:.3f}" for x in costs)) for label, costs in opens.items()])
    print("\ncalculate_sr_many with kept readers (the call made before on the Rescuer) and on a fresh Rescuer: ms")
    header = ("nodes", *(f"threads={t} {kind}" for t in OPEN_THREADS for kind in ("kept", "fresh")))
    labels = list(dict.fromkeys(label for label, _ in calls))
    print_columns(header, [(label, *(f"{calls[label, t][i] * 1e3:.2f}" for t in OPEN_THREADS for i in (0, 1)))
                           for label in labels])


def targets(results: list[dict], loops: dict) -> list[tuple[str, str, bool]]:
    found = []
    for r in results:
        for w in WORKERS:
            ratio = speedup(r, f"threads {w}") / speedup(r, f"processes {w}")
            found.append((f"{r['label']}: {w} threads >= 1.0x the speed-up of {w} processes", f"{ratio:.2f}",
                          ratio >= 1.0))
            if r["depth"] >= SSW_HEAVY_DEPTH:
                ssw = loops["ssw", "threads", 1] / loops["ssw", "threads", w]
                ratio = speedup(r, f"threads {w}") / ssw
                found.append((f"{r['label']}: {w} threads >= {SSW_SHARE:g}x the SSW loop's speed-up ({ssw:.2f}x)",
                              f"{ratio:.2f}", ratio >= SSW_SHARE))
        ratio = r["best"]["threads 1"] / r["best"]["sequential"]
        found.append((f"{r['label']}: threads=1 <= {NOISE:g}x the time of sequential calls", f"{ratio:.3f}",
                      ratio <= NOISE))
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--min-seconds", type=float, default=1.5, help="least time of the sequential passes per set")
    parser.add_argument("--no-large", action="store_true", help="leave out the 3,000-node set and the genome chunk")
    args = parser.parse_args()
    print(f"parallel split-read counting; os.cpu_count() {os.cpu_count()}, usable {CORES}", flush=True)
    node_sets = [dense_case(300, d) for d in args.depths]
    genome = None
    if not args.no_large:
        genome = genome_chunk()
        node_sets += [large_case(), genome.sparse]
    cases = {i: (rescuer_options(c.bam), module_arguments(c.plans)) for i, c in enumerate(node_sets)}
    # The workers fork before any thread of the module starts.
    teams = {n: Team(n, cases) for n in WORKERS}
    try:
        results = [measure(i, c, cases, teams, args.min_seconds) for i, c in enumerate(node_sets)]
    finally:
        for team in teams.values():
            team.close()
    loops = machine_loops()
    files = {"sample data": str(ROOT / "examples" / "sample.bam")}
    if genome is not None:
        files["30x chunk"] = genome.bam
    opens = open_costs(files)
    small = cases[next((k for k, c in enumerate(node_sets) if c.depth == 50), 0)]
    call_sets = [(small[0], small[1][:12])]
    call_sets += [cases[k] for k, c in enumerate(node_sets) if c.label == large_label()]
    calls = call_costs(call_sets)

    print_table(results, loops)
    print_open(opens, calls)
    problems = [p for r in results for p in r["problems"]]
    print()
    for problem in problems:
        print(f"  DIFFERS: {problem}")
    if not problems:
        print("results: every pass of every variant gave the counts and names lists it was checked against;\n"
              "calculate_sr_many's messages equal sequential calls' (with early stops)")
    met = check_targets(targets(results, loops))
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    main()
