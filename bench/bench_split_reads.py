"""Split-read counting: Rescuer.calculate_sr, timed cold and warm, against the
limit of what its node set costs on this machine, and against a plain Python
version.

Data (split_reads_data.py, made under bench/data/ on the first run): 300
breakpoints 3 kb apart with D split reads each, for D = 10, 50 and 200.

The module, per pass over all nodes (best of the passes, variants taking turns):
  cold     a fresh Rescuer for each pass (made untimed): its block cache starts
           empty. A counter preloaded into this process counts the BGZF blocks
           libhts inflates, which shows that cold passes inflate and warm ones
           reuse.
  warm     one Rescuer for all passes, its cache filled by the passes before.
  off      cold, with set_cache_size(0); listed: warm, 100,000 names listed first.
The limit of a pass, each term measured in this run:
  lookup   the index lookup of each node's region (sam_itr_queryi, from C)
  inflate  every block that the index makes a node's query read (from the start
           of its chunks to the record that ends the walk), each once over the
           pass: read, inflate and check, from C (bgzf_read_block)
  step     the records of those chunks that end before the region, stepped
           over in place (length and CIGAR read), from C
  decode   the records that overlap the region, and the one that ends the walk,
           decoded (sam_read1 less its inflation), from C
  screen   the screens the rescue rules make (the first 20 bases: begin
           positions, no CIGAR) and
  full     the full alignments (CIGAR and the mismatches along it), both with the
           profile size the module picks (ssw_driver.c rules), as recorded by the
           Python version
  call     a calculate_sr call with the node's arguments on a reference that is
           not in the file: the call, its conversions and an empty walk
A warm pass's limit leaves out inflate. A ratio below 1.0 means the limit is
not one: the benchmark fails.

    .venv/bin/python bench/bench_split_reads.py [--nodes 300] [--depths 10 50 200] [--min-seconds 1.0]
"""
from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
import time

from _bench_common import (
    check_targets,
    data_dir,
    driver_output,
    hts_driver,
    names_list,
    preloaded_counter,
    print_columns,
    ssw_driver,
)
from split_reads_data import Case, NodePlan, dense_case, module_arguments, rescuer_options
from split_reads_python import PythonRescue, load_ssw

from _cppext import cppext

# Names of the simulated reads' shape (sr and seven digits) that no read has: each comparison of a
# listed name runs into the digits, as names with a shared instrument prefix would.
LISTED_NAMES = [f"sr{9_000_000 + i:07d}" for i in range(100_000)]
NAME_LISTS = {"empty": [], "100,000 names": LISTED_NAMES}
COLD_TARGET = 1.2
# "No slower than with the cache off" allows 3%: identical runs, taking turns, differ by up to 2%.
CACHE_TOLERANCE = 1.03
MIN_PASSES, MAX_PASSES = 5, 60
LIMIT_TERMS = ("lookup", "inflate", "step", "decode", "screen", "full", "call")


# ---------------------------------------------------------------- the module


def take_turns(variants: dict, min_seconds: float, counter) -> tuple[dict, dict]:
    """Best seconds of each variant {key: (make, run)} and the blocks inflated in each of its
    passes; `make()` (untimed) gives what `run` is timed on. Passes repeat until the first
    variant has run `min_seconds` in all, between MIN_PASSES and MAX_PASSES times."""
    best = dict.fromkeys(variants, math.inf)
    blocks = {key: [] for key in variants}
    spent, passes = 0.0, 0
    while passes < MIN_PASSES or (spent < min_seconds and passes < MAX_PASSES):
        for key, (make, run) in variants.items():
            subject = make()
            before = counter.inflations()
            began = time.perf_counter()
            run(subject)
            seconds = time.perf_counter() - began
            blocks[key].append(counter.inflations() - before)
            best[key] = min(best[key], seconds)
            if key == next(iter(variants)):
                spent += seconds
        passes += 1
    return best, blocks


def module_variants(options, arguments):
    def fresh(names=(), cache_off=False):
        def make():
            rescuer = cppext.Rescuer(options)
            if cache_off:
                rescuer.set_cache_size(0)
            rescuer.reset_names_list(list(names))
            return rescuer
        return make

    warm = cppext.Rescuer(options)
    for a in arguments:  # fills its cache
        warm.calculate_sr(*a)

    def warmed(names=()):
        def make():
            warm.reset_names_list(list(names))
            return warm
        return make

    def run(rescuer):
        for a in arguments:
            rescuer.calculate_sr(*a)

    return {"cold": (fresh(), run), "warm": (warmed(), run), "off": (fresh(cache_off=True), run),
            "listed": (warmed(LISTED_NAMES), run)}


def checked_passes(options, python: PythonRescue, arguments, plans: list[NodePlan]) -> tuple[list, dict]:
    """Compares the module with the Python version, cold and warm, with either names list:
    the list of differences, and the alignments the Python version made (empty list)."""
    problems, alignments = [], None
    warm = cppext.Rescuer(options)
    for listing, names in NAME_LISTS.items():
        python.reset_names_list(names, as_set=bool(names))
        python.recorded = {"screen": [], "full": []} if not names else None
        wanted = [python.count(s) for s in plans]
        if not names:
            alignments = python.recorded
        python.recorded = None
        for setting in ("cold", "warm"):
            rescuer = cppext.Rescuer(options) if setting == "cold" else warm
            rescuer.reset_names_list(names)
            counts = [rescuer.calculate_sr(*a) for a in arguments]
            where = f"{setting}, names list {listing}"
            bad = [(s, m, p) for s, m, p in zip(plans, counts, wanted) if m != p]
            problems += [f"{where}: counts differ at {s.chrom}:{s.start}-{s.end}: module {m}, python {p}"
                         for s, m, p in bad[:5]]
            if names_list(rescuer) != python.names_list:
                problems.append(f"{where}: the names list differs from the Python version's")
    return problems, alignments


def call_seconds(options, arguments, min_seconds: float = 0.2) -> float:
    """A calculate_sr call with each node's arguments on a reference that is not in the file."""
    rescuer = cppext.Rescuer(options)
    empty = [(cppext.Region("no_such_reference", r.start, r.end), b, n, c) for r, b, n, c in arguments]
    best, spent = math.inf, 0.0
    while spent < min_seconds:
        began = time.perf_counter()
        for a in empty:
            rescuer.calculate_sr(*a)
        seconds = time.perf_counter() - began
        best, spent = min(best, seconds), spent + seconds
    return best / len(empty)


# ---------------------------------------------------------------- the limit


def walk_layout(bam: str, plans: list[NodePlan], tag: str, repeats: int = 5) -> dict:
    """What the index makes each node's query read, from the C driver."""
    regions = data_dir() / f"regions_{tag}.tsv"
    regions.write_text("".join(f"{s.chrom}\t{s.start}\t{s.end}\n" for s in plans))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    lines = subprocess.run([str(hts_driver()), "walk", bam, str(regions), str(repeats)], check=True,
                           capture_output=True, text=True, env=env).stdout.splitlines()
    head = lines[0].split()
    nodes = []
    for line in lines[1:]:
        fields = line.split()
        stepped, decoded, terminal, blocks, hts_inflations, hts_records = map(int, fields[:6])
        addresses = set(map(int, fields[6].split(","))) if len(fields) > 6 else set()
        assert len(addresses) == blocks
        nodes.append({"stepped": stepped, "decoded": decoded, "terminal": terminal, "blocks": addresses,
                      "hts_inflations": hts_inflations, "hts_records": hts_records})
    assert len(nodes) == len(plans)
    return {"lookup_seconds": float(head[1]), "nodes": nodes}


def reading_costs(bam: str) -> dict:
    out = driver_output(hts_driver(), "costs", bam, 5)
    block = out["block_seconds"] / out["blocks"]
    return {"inflate": block, "step": max(0.0, out["step_seconds"] - out["block_seconds"]) / out["step_records"],
            "decode": (out["decode_seconds"] - out["decode_inflations"] * block) / out["records"]}


def alignment_costs(alignments: dict, tag: str) -> dict:
    pairs = [(kind, q, t) for kind in ("screen", "full") for q, t in alignments[kind]]
    if not pairs:
        return {"screen": 0.0, "full": 0.0}
    path = data_dir() / f"rules_{tag}.tsv"
    path.write_text("".join(f"{k}\t{q}\t{t}\n" for k, q, t in pairs))
    out = driver_output(ssw_driver(), "rules", path, max(5, 40_000 // len(pairs)))
    assert out["screens"] == len(alignments["screen"]) and out["fulls"] == len(alignments["full"])
    return {kind: out[f"{kind}_seconds"] / out[f"{kind}s"] if out[f"{kind}s"] else 0.0 for kind in ("screen", "full")}


def limit_of(case: Case, arguments, options, alignments: dict) -> dict:
    """{term: (count, seconds each)} of a cold pass, and the layout it was counted from."""
    layout = walk_layout(case.bam, case.plans, case.tag)
    nodes = layout["nodes"]
    costs = reading_costs(case.bam)
    aligned = alignment_costs(alignments, case.tag)
    union = set().union(*(n["blocks"] for n in nodes))
    terms = {
        "lookup": (len(nodes), layout["lookup_seconds"] / len(nodes)),
        "inflate": (len(union), costs["inflate"]),
        "step": (sum(n["stepped"] for n in nodes), costs["step"]),
        "decode": (sum(n["decoded"] + n["terminal"] for n in nodes), costs["decode"]),
        "screen": (len(alignments["screen"]), aligned["screen"]),
        "full": (len(alignments["full"]), aligned["full"]),
        "call": (len(nodes), call_seconds(options, arguments)),
    }
    return {"terms": terms, "layout": nodes}


def limit_seconds(terms: dict, warm: bool = False) -> float:
    return sum(n * each for term, (n, each) in terms.items() if not (warm and term == "inflate"))


# ---------------------------------------------------------------- one case


def measure(case: Case, min_seconds: float, lib, counter) -> dict:
    arguments = module_arguments(case.plans)
    options = rescuer_options(case.bam)
    python = PythonRescue(case.bam, lib)
    problems, alignments = checked_passes(options, python, arguments, case.plans)
    reader = cppext.BamReader(case.bam)
    limit = limit_of(case, arguments, options, alignments)
    for plan, node in zip(case.plans, limit["layout"]):
        if reader.count(cppext.Region(plan.chrom, plan.start, plan.end)) != node["hts_records"]:
            problems.append(f"{plan.chrom}:{plan.start}-{plan.end}: BamReader.count differs from htslib's query")
    best, blocks = take_turns(module_variants(options, arguments), min_seconds, counter)
    python.reset_names_list([])
    python_seconds = min(timed(lambda: [python.count(s) for s in case.plans]) for _ in range(2))
    if min(blocks["cold"]) <= max(blocks["warm"]) and limit["terms"]["inflate"][0] > 0:
        problems.append(f"cold passes inflated {min(blocks['cold'])} blocks, warm ones {max(blocks['warm'])}: "
                        "the cold passes are not cold")
    return {"label": case.label, "depth": case.depth, "nodes": len(case.plans), "best": best, "blocks": blocks,
            "python": python_seconds, "limit": limit["terms"], "layout": limit["layout"],
            "problems": problems,
            "alignments": sum(len(v) for v in alignments.values())}


def timed(run) -> float:
    began = time.perf_counter()
    run()
    return time.perf_counter() - began


# ---------------------------------------------------------------- report


def print_cold_warm(results: list[dict]) -> None:
    print("\ncalculate_sr over all nodes, per node: module and limit, cold (a fresh Rescuer a pass) and warm "
          "(one Rescuer, cache filled)")
    header = ("case", "nodes", "cold us", "limit us", "cold/limit", "warm us", "warm limit us", "warm/limit",
              "cold/warm", "python us", "python/cold")
    rows = []
    for r in results:
        n, terms = r["nodes"], r["limit"]
        cold, warm = r["best"]["cold"], r["best"]["warm"]
        rows.append((r["label"], str(n), f"{cold / n * 1e6:.1f}", f"{limit_seconds(terms) / n * 1e6:.1f}",
                     f"{cold / limit_seconds(terms):.2f}", f"{warm / n * 1e6:.1f}",
                     f"{limit_seconds(terms, warm=True) / n * 1e6:.1f}",
                     f"{warm / limit_seconds(terms, warm=True):.2f}", f"{cold / warm:.2f}",
                     f"{r['python'] / n * 1e6:.0f}", f"{r['python'] / cold:.1f}x"))
    print_columns(header, rows)


def print_limit_terms(results: list[dict]) -> None:
    print("\nthe limit's terms per node: count x cost each = us")
    header = ("case", *LIMIT_TERMS, "limit us")
    rows = []
    for r in results:
        n = r["nodes"]
        cells = [f"{c / n:.2f}x{each * 1e6:.3f}={c * each / n * 1e6:.1f}" for c, each in r["limit"].values()]
        rows.append((r["label"], *cells, f"{limit_seconds(r['limit']) / n * 1e6:.1f}"))
    print_columns(header, rows)
    print("(lookup, call: one a node; inflate: blocks, each once over the pass; step, decode: records; "
          "screen, full: alignments)")


def print_blocks(results: list[dict]) -> None:
    print("\nblocks inflated per node")
    header = ("case", "module cold", "module warm", "limit (each once)", "index's chunks per node",
              "htslib's own query", "records stepped per node", "records decoded per node")
    rows = []
    for r in results:
        n, layout = r["nodes"], r["layout"]
        rows.append((r["label"], f"{min(r['blocks']['cold']) / n:.2f}", f"{min(r['blocks']['warm']) / n:.2f}",
                     f"{r['limit']['inflate'][0] / n:.2f}", f"{sum(len(x['blocks']) for x in layout) / n:.2f}",
                     f"{sum(x['hts_inflations'] for x in layout) / n:.2f}",
                     f"{sum(x['stepped'] for x in layout) / n:.0f}",
                     f"{sum(x['decoded'] + x['terminal'] for x in layout) / n:.0f}"))
    print_columns(header, rows)
    print("(module: counted in its passes, fewest of the passes; htslib's own query: sam_itr_next on one file "
          "without cache, node after node)")


def print_settings(results: list[dict]) -> None:
    print(f"\nwarm passes with {len(LISTED_NAMES):,} unrelated names listed first; cold passes with the cache off")
    header = ("case", "warm ms", "listed ms", "listed/warm", "cold ms", "cache off ms", "cold/off")
    rows = [(r["label"], f"{r['best']['warm'] * 1e3:.2f}", f"{r['best']['listed'] * 1e3:.2f}",
             f"{r['best']['listed'] / r['best']['warm']:.2f}", f"{r['best']['cold'] * 1e3:.2f}",
             f"{r['best']['off'] * 1e3:.2f}",
             f"{r['best']['cold'] / r['best']['off']:.2f}") for r in results]
    print_columns(header, rows)


def targets(results: list[dict]) -> list[tuple[str, str, bool]]:
    found = []
    for r in results:
        cold = r["best"]["cold"] / limit_seconds(r["limit"])
        warm = r["best"]["warm"] / limit_seconds(r["limit"], warm=True)
        found.append((f"{r['label']}: cold <= {COLD_TARGET:g}x the limit", f"{cold:.2f}", cold <= COLD_TARGET))
        found.append((f"{r['label']}: cold and warm >= 1.0x their limits (else the limit is at fault)",
                      f"{min(cold, warm):.2f}", min(cold, warm) >= 1.0))
        ratio = r["best"]["listed"] / r["best"]["warm"]
        found.append((f"{r['label']}: {len(LISTED_NAMES):,} listed names <= 1.1x an empty list", f"{ratio:.2f}",
                      ratio <= 1.1))
        ratio = r["best"]["cold"] / r["best"]["off"]
        found.append((f"{r['label']}: cold <= {CACHE_TOLERANCE:g}x cold with the cache off", f"{ratio:.2f}",
                      ratio <= CACHE_TOLERANCE))
        if r["depth"] == 50:
            speedup = r["python"] / r["best"]["cold"]
            found.append((f"{r['label']}: cold >= 3x faster than the Python version", f"{speedup:.1f}",
                          speedup >= 3))
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=300)
    parser.add_argument("--depths", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--min-seconds", type=float, default=1.0, help="least time of the cold passes per case")
    args = parser.parse_args()
    counter = preloaded_counter()
    lib = load_ssw()
    print(f"split-read counting over {args.nodes} breakpoints", flush=True)
    cases = [dense_case(args.nodes, d) for d in args.depths]
    results = [measure(c, args.min_seconds, lib, counter) for c in cases]

    print_cold_warm(results)
    print_limit_terms(results)
    print_blocks(results)
    print_settings(results)
    problems = [f"{r['label']}, {p}" for r in results for p in r["problems"]]
    print()
    for problem in problems:
        print(f"  DIFFERS: {problem}")
    if not problems:
        print("counts and names lists: the module's, cold and warm, equal the Python version's with either names "
              "list; BamReader.count equals htslib's query on every region; cold passes inflate more than warm ones")
    met = check_targets(targets(results))
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    main()
