"""Whole-genome scale: calculate_sr on a 30x-like chunk (genome_data.py: 6 Mb,
150-base reads with SEQ and qualities, about 190 records a BGZF block), on
sparse nodes (20 kb apart, as a genome's are) and dense ones (2 kb apart).

Per node set, in one run:
  cold, warm  calculate_sr node after node, a fresh Rescuer a pass (cold) or one
              Rescuer for all passes (warm), against the limit of
              split_reads_measure.py (index lookup, every block the index makes
              the query read, each once, the records stepped over and decoded,
              the rescue alignments, the call), each term measured here
  blocks      blocks inflated a node: the module's (counted by a preloaded
              counter) against htslib's own region query (sam_itr_next, from C);
              records stepped over a node; BamReader.count must equal htslib's
              count on every region, and the module's counts and names list
              the Python version's
  projection  50,000 nodes of a 30x genome on 1 thread (cold sequential calls)
              and on all usable threads (calculate_sr_many on a Rescuer whose
              readers are open, over nodes it has not read before), from the
              sparse nodes; counts and names list equal to sequential calls
  memory      a 15-thread calculate_sr_many call in a process of its own: its
              peak RSS over the process before it, the indexes it loads and the
              most alive at once (counted), and one index's RSS here and scaled
              to a whole genome
  index       the sparse nodes cold (a fresh Rescuer a pass) with the BAI
              against CSI indexes made with `samtools index -c -m N` for
              several N (the smallest interval 2**N): the time and the blocks
              inflated a node, and the counts and names list, which must not
              change
Targets: sparse nodes cold <= 1.2x their limit; at least 2x fewer blocks a
sparse node than htslib's own query, with identical counts; the 15-thread
call loads at most one index.

    PYTHONPATH=examples .venv/bin/python bench/bench_genome.py [--min-seconds 1.0]
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

from _bench_common import (
    CORES,
    COUNTER_ENV,
    check_targets,
    counter_library,
    names_list,
    on_one_cpu,
    preloaded_counter,
    print_columns,
    require_command,
)
from genome_data import genome_chunk
from split_reads_data import Case, module_arguments, rescuer_options
from split_reads_measure import (
    LIMIT_FLOOR,
    LIMIT_TERMS,
    checked_passes,
    limit_of,
    limit_seconds,
    many_against_sequential,
    take_turns,
    with_probed,
)
from split_reads_python import PythonRescue, load_ssw

from _cppext import cppext

COLD_TARGET = 1.2
BLOCKS_TARGET = 2.0
CSI_SHIFTS = (14, 13, 12, 11)
GENOME_NODES = 50_000
GENOME_LENGTH = 3_100_000_000
MEMORY_THREADS = 15
HTS_FMT_BAI = 1


def measure(case: Case, min_seconds: float, lib, counter) -> dict:
    arguments = module_arguments(case.plans)
    options = rescuer_options(case.bam)
    python = PythonRescue(case.bam, lib)
    problems, alignments = checked_passes(options, python, arguments, case.plans)
    problems += many_against_sequential(options, arguments)
    with on_one_cpu():
        limit = limit_of(case, arguments, options, alignments)
    reader = cppext.BamReader(case.bam)
    for plan, node in zip(case.plans, limit["layout"]):
        if reader.count(cppext.Region(plan.chrom, plan.start, plan.end)) != node["hts_records"]:
            problems.append(f"{plan.chrom}:{plan.start}-{plan.end}: BamReader.count differs from htslib's query")

    warm = cppext.Rescuer(options)
    for a in arguments:
        warm.calculate_sr(*a)

    def fresh():
        return cppext.Rescuer(options)

    def warmed():
        warm.reset_names_list([])
        return warm

    def run(rescuer):
        for a in arguments:
            rescuer.calculate_sr(*a)

    with on_one_cpu():
        best, blocks, probed = take_turns({"cold": (fresh, run), "warm": (warmed, run)}, min_seconds, counter,
                                          limit["probe"])
    # The node sets' blocks are more than a cache holds: warm passes inflate about as much.
    if min(blocks["cold"]) == 0:
        problems.append("cold passes inflated no block: they are not cold")
    return {"label": case.label, "nodes": len(arguments), "best": best, "blocks": blocks,
            "limit": with_probed(limit["terms"], probed), "layout": limit["layout"], "problems": problems}


def projection(genome, counter) -> dict:
    """calculate_sr_many over the sparse nodes on a Rescuer whose readers are open (opened by a call
    over the dense nodes, which share no block with them), by thread count; and sequential calls."""
    options = rescuer_options(genome.bam)
    sparse, dense = module_arguments(genome.sparse.plans), module_arguments(genome.dense.plans)
    reference = cppext.Rescuer(options)
    wanted = [reference.calculate_sr(*a) for a in sparse]
    wanted_names = names_list(reference)
    found, problems = {}, []
    for threads in (1, 0):
        best, blocks = float("inf"), None
        for _ in range(3):
            rescuer = cppext.Rescuer(options)
            rescuer.calculate_sr_many(dense, threads=threads)
            rescuer.reset_names_list([])
            before = counter.inflations()
            began = time.perf_counter()
            counts = rescuer.calculate_sr_many(sparse, threads=threads)
            seconds = time.perf_counter() - began
            if seconds < best:
                best, blocks = seconds, counter.inflations() - before
            if counts != wanted or names_list(rescuer) != wanted_names:
                problems.append(f"calculate_sr_many, threads={threads}: counts or names list differ from "
                                "sequential calls")
        found[threads] = (best, blocks)
    return {"many": found, "nodes": len(sparse), "problems": problems}


# ---------------------------------------------------------------- BAI against CSI


def csi_index(bam: str, shift: int) -> str:
    """A CSI index of the BAM with the smallest interval 2**shift, made once beside it."""
    path = f"{bam}.m{shift}.csi"
    if not os.path.exists(path):
        samtools = require_command("samtools", "samtools")
        subprocess.run([samtools, "index", "-c", "-m", str(shift), "-o", path + ".partial", bam], check=True)
        os.rename(path + ".partial", path)
    return path


def index_comparison(genome, min_seconds: float, counter) -> dict:
    """The sparse nodes cold with each index: best seconds and blocks inflated over a pass."""
    arguments = module_arguments(genome.sparse.plans)
    indexes = {"BAI": None, **{f"CSI -m {shift}": csi_index(genome.bam, shift) for shift in CSI_SHIFTS}}
    options = {}
    for label, index in indexes.items():
        options[label] = rescuer_options(genome.bam)
        if index is not None:
            options[label].index(index)
    problems = []
    reference = cppext.Rescuer(options["BAI"])
    wanted = [reference.calculate_sr(*a) for a in arguments]
    wanted_names = names_list(reference)
    for label, chosen in options.items():
        if label == "BAI":
            continue  # the reference itself
        rescuer = cppext.Rescuer(chosen)
        if [rescuer.calculate_sr(*a) for a in arguments] != wanted or names_list(rescuer) != wanted_names:
            problems.append(f"with the {label} index: counts or names list differ from the BAI's")

    def run(rescuer):
        for a in arguments:
            rescuer.calculate_sr(*a)

    with on_one_cpu():
        best, blocks, _ = take_turns({label: (lambda chosen=chosen: cppext.Rescuer(chosen), run)
                                      for label, chosen in options.items()}, min_seconds, counter)
    sizes = {label: os.path.getsize(index or genome.bam + ".bai") for label, index in indexes.items()}
    return {"nodes": len(arguments), "best": best, "blocks": {k: min(v) for k, v in blocks.items()},
            "sizes": sizes, "problems": problems}


def print_index_comparison(compared: dict) -> None:
    n, best, blocks = compared["nodes"], compared["best"], compared["blocks"]
    print(f"\nsparse nodes cold with each index ({n} nodes; samtools index -c -m N makes the CSI ones)")
    rows = [(label, f"{best[label] / n * 1e6:.0f}", f"{best['BAI'] / best[label]:.2f}x", f"{blocks[label] / n:.2f}",
             f"{compared['sizes'][label] / 2**10:.0f}") for label in best]
    print_columns(("index", "us a node", "speed-up over BAI", "blocks a node", "index KiB"), rows)


# ---------------------------------------------------------------- memory, in a process of its own


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes() -> int:
    """The process's peak RSS (VmHWM; getrusage's would keep the peak of the process that started it)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def reset_peak_rss() -> None:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def memory_probe(threads: int) -> None:
    """Prints, as JSON, what a `threads`-thread call over the sparse nodes costs in memory."""
    from _bench_common import Counter

    counter = Counter(os.environ[COUNTER_ENV])
    genome = genome_chunk()
    options = rescuer_options(genome.bam)
    arguments = module_arguments(genome.sparse.plans)
    rescuer = cppext.Rescuer(options)
    loads = counter.index_loads()
    counter.most_indexes_alive()
    reset_peak_rss()
    baseline_rss, baseline_peak = rss_bytes(), peak_rss_bytes()
    rescuer.calculate_sr_many(arguments, threads=threads)
    found = {"baseline_rss": baseline_rss, "baseline_peak": baseline_peak, "peak": peak_rss_bytes(),
             "index_loads": counter.index_loads() - loads, "most_alive": counter.most_indexes_alive()}
    # One index's memory: copies loaded through htslib itself, all alive at once.
    hts = ctypes.CDLL("libhts.so.3")
    hts.hts_idx_load.restype = ctypes.c_void_p
    hts.hts_idx_load.argtypes = [ctypes.c_char_p, ctypes.c_int]
    hts.hts_idx_destroy.argtypes = [ctypes.c_void_p]
    before = rss_bytes()
    copies = [hts.hts_idx_load(genome.bam.encode(), HTS_FMT_BAI) for _ in range(20)]
    found["one_index"] = (rss_bytes() - before) / len(copies)
    for index in copies:
        hts.hts_idx_destroy(index)
    found["index_file"] = os.path.getsize(genome.bam + ".bai")
    print(json.dumps(found))


def memory(threads: int) -> dict:
    library = counter_library(indexes=True)
    env = dict(os.environ, LD_PRELOAD=str(library), **{COUNTER_ENV: str(library)})
    out = subprocess.run([sys.executable, __file__, "--memory-probe", str(threads)], check=True, env=env,
                         capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


# ---------------------------------------------------------------- report


def per_node_us(seconds: float, nodes: int) -> str:
    return f"{seconds / nodes * 1e6:.0f}"


def print_results(genome, results: list[dict], projected: dict, memory_use: dict) -> None:
    print(f"\n{genome.length / 1e6:.0f} Mb at {genome.coverage}x: calculate_sr per node, cold (a fresh Rescuer a "
          "pass) and warm, against the limit")
    header = ("nodes", "count", "cold us", "limit us", "cold/limit", "warm us", "warm limit us", "warm/limit")
    rows = []
    for r in results:
        n, terms, best = r["nodes"], r["limit"], r["best"]
        rows.append((r["label"], str(n), per_node_us(best["cold"], n), per_node_us(limit_seconds(terms), n),
                     f"{best['cold'] / limit_seconds(terms):.2f}", per_node_us(best["warm"], n),
                     per_node_us(limit_seconds(terms, warm=True), n),
                     f"{best['warm'] / limit_seconds(terms, warm=True):.2f}"))
    print_columns(header, rows)
    print("\nthe limit's terms per node: count x us each = us")
    print_columns(("nodes", *LIMIT_TERMS), [
        (r["label"], *(f"{c / r['nodes']:.2f}x{each * 1e6:.3f}={c * each / r['nodes'] * 1e6:.1f}"
                       for c, each in r["limit"].values())) for r in results])
    print("\nper node: blocks inflated and records read")
    header = ("nodes", "module cold", "htslib's own query", "htslib/module", "limit (each once)",
              "blocks holding region reads", "records stepped", "records decoded")
    rows = []
    for r in results:
        n, layout = r["nodes"], r["layout"]
        module = min(r["blocks"]["cold"]) / n
        htslib = sum(x["hts_inflations"] for x in layout) / n
        rows.append((r["label"], f"{module:.2f}", f"{htslib:.2f}", f"{htslib / module:.2f}x",
                     f"{r['limit']['inflate'][0] / n:.2f}", f"{region_blocks(layout) / n:.2f}",
                     f"{sum(x['stepped'] for x in layout) / n:.0f}",
                     f"{sum(x['decoded'] + x['terminal'] for x in layout) / n:.0f}"))
    print_columns(header, rows)
    print("(blocks holding region reads: those an exact method that found the region's first record directly\n"
          " could not avoid, a lower bound; the index points at the start of its 16 kb window)")

    sparse = next(r for r in results if r["label"].endswith("sparse"))
    n = projected["nodes"]
    one = sparse["best"]["cold"] / sparse["nodes"] * GENOME_NODES
    print(f"\nprojection to {GENOME_NODES:,} nodes of a 30x genome, from the {n} sparse nodes")
    rows = [("sequential calls, cold", f"{one:.1f} s", "1", f"{min(sparse['blocks']['cold']) / sparse['nodes']:.2f}")]
    for threads, label in ((1, "calculate_sr_many, threads=1"), (0, f"calculate_sr_many, threads=0 ({CORES})")):
        seconds, blocks = projected["many"][threads]
        rows.append((label, f"{seconds / n * GENOME_NODES:.1f} s", f"{one / (seconds / n * GENOME_NODES):.2f}x",
                     f"{blocks / n:.2f}"))
    print_columns(("", "time", "speed-up", "blocks a node"), rows)
    print("(calculate_sr_many on a Rescuer whose readers are open, over nodes it has not read: its readers'\n"
          " opening is not charged, as over 50,000 nodes it would be once)")

    m = memory_use
    per_index = m["one_index"]
    scale = GENOME_LENGTH / genome.length
    print(f"\nmemory of a {MEMORY_THREADS}-thread calculate_sr_many call over the sparse nodes (own process):")
    print(f"  peak RSS {m['peak'] / 2**20:.0f} MiB, {(m['peak'] - m['baseline_peak']) / 2**20:+.0f} MiB over the "
          f"process before the call ({m['baseline_rss'] / 2**20:.0f} MiB)")
    print(f"  indexes: {m['index_loads']} loaded by the call, at most {m['most_alive']} alive at once")
    print(f"  one index here: {per_index / 2**10:.0f} KiB in memory ({m['index_file'] / 2**10:.0f} KiB on disk); "
          f"scaled to a {GENOME_LENGTH / 1e9:.1f} Gb genome at 30x about {per_index * scale / 2**20:.0f} MiB, "
          f"x{m['most_alive']} alive = {per_index * scale * m['most_alive'] / 2**20:.0f} MiB")


def region_blocks(layout: list[dict]) -> int:
    return sum(x["region_blocks"] for x in layout)


def targets(results: list[dict], memory_use: dict) -> list[tuple[str, str, bool]]:
    found = []
    for r in results:
        cold = r["best"]["cold"] / limit_seconds(r["limit"])
        warm = r["best"]["warm"] / limit_seconds(r["limit"], warm=True)
        if r["label"].endswith("sparse"):
            found.append((f"{r['label']}: cold <= {COLD_TARGET:g}x the limit", f"{cold:.2f}", cold <= COLD_TARGET))
            module = min(r["blocks"]["cold"]) / r["nodes"]
            htslib = sum(x["hts_inflations"] for x in r["layout"]) / r["nodes"]
            found.append((f"{r['label']}: >= {BLOCKS_TARGET:g}x fewer blocks a node than htslib's own query",
                          f"{htslib / module:.2f}x", htslib / module >= BLOCKS_TARGET))
        found.append((f"{r['label']}: cold and warm >= {LIMIT_FLOOR:g}x their limits (else the limit is at fault)",
                      f"{min(cold, warm):.2f}", min(cold, warm) >= LIMIT_FLOOR))
    found.append((f"a {MEMORY_THREADS}-thread call loads at most one index", str(memory_use["index_loads"]),
                   memory_use["index_loads"] <= 1))
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min-seconds", type=float, default=1.0, help="least time of the cold passes per node set")
    parser.add_argument("--memory-probe", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(args.memory_probe)
        return
    counter = preloaded_counter()
    lib = load_ssw()
    genome = genome_chunk()
    print(f"whole-genome scale: {genome.bam}; {len(genome.sparse.plans)} sparse and {len(genome.dense.plans)} "
          f"dense nodes; {CORES} usable cores", flush=True)
    results = [measure(case, args.min_seconds, lib, counter) for case in (genome.sparse, genome.dense)]
    projected = projection(genome, counter)
    compared = index_comparison(genome, args.min_seconds, counter)
    memory_use = memory(MEMORY_THREADS)
    print_results(genome, results, projected, memory_use)
    print_index_comparison(compared)
    problems = ([f"{r['label']}, {p}" for r in results for p in r["problems"]] + projected["problems"]
                + compared["problems"])
    print()
    for problem in problems:
        print(f"  DIFFERS: {problem}")
    if not problems:
        print("counts and names lists equal the Python version's (cold and warm); calculate_sr_many's equal "
              "sequential calls', messages included;\nBamReader.count equals htslib's query on every region; "
              "the CSI indexes give the BAI's counts and names list")
    met = check_targets(targets(results, memory_use))
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    main()
