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
  step     the records of those chunks that end before the region, and those
           overlapping it that the rules pass over (the other strand, a lower
           mapping quality), stepped over in place (length and CIGAR read),
           from C
  decode   the other records that overlap the region, and the one that ends the
           walk, decoded (sam_read1 less its inflation), from C
  screen   the screens the rescue rules make (the first 20 bases: begin
           positions, no CIGAR) and
  full     the full alignments (CIGAR and the mismatches along it), both with the
           profile size the module picks (ssw_driver.c rules), as recorded by the
           Python version, each pair a node's count aligns once: reads clipped
           at one breakpoint carry the same bases, and the module does not
           align a node's pair again
  call     a calculate_sr call with the node's arguments on a reference that is
           not in the file: the call, its conversions and an empty walk
The same alignments from C where a call must make them ("in order", not a term):
in the order the rules made them, each node's after a walk of its region
(htslib's query, untimed); beside the limit's, where each kind is timed in a
loop of its own (ssw_driver.c after-walks).
A warm pass's limit charges only the blocks that a cache of the module's size
(8 MiB) cannot have kept from the pass before. A ratio below 1.0, beyond this
machine's noise (0.95), means the limit is not one: the benchmark fails.
The module's passes and the C drivers of the limit run on one CPU, the one the
benchmark is on when it starts timing: this machine's CPUs differ in speed from
moment to moment.

    .venv/bin/python bench/bench_split_reads.py [--nodes 300] [--depths 10 50 200] [--min-seconds 1.0]
"""
from __future__ import annotations

import argparse
import sys

from _bench_common import check_targets, on_one_cpu, preloaded_counter, print_columns
from split_reads_data import Case, dense_case, module_arguments, rescuer_options
from split_reads_measure import (
    LIMIT_FLOOR,
    LIMIT_TERMS,
    LISTED_NAMES,
    checked_passes,
    limit_of,
    limit_seconds,
    many_against_sequential,
    take_turns,
    timed,
    warm_inflations,
    with_probed,
)
from split_reads_python import PythonRescue, load_ssw

from _cppext import cppext

COLD_TARGET = 1.2
# "No slower than with the cache off" allows 3%: identical runs, taking turns, differ by up to 2%.
CACHE_TOLERANCE = 1.03


# ---------------------------------------------------------------- the module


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


def measure(case: Case, min_seconds: float, lib, counter) -> dict:
    arguments = module_arguments(case.plans)
    options = rescuer_options(case.bam)
    python = PythonRescue(case.bam, lib)
    problems, alignments = checked_passes(options, python, arguments, case.plans)
    problems += many_against_sequential(options, arguments)
    reader = cppext.BamReader(case.bam)
    with on_one_cpu():
        limit = limit_of(case, arguments, options, alignments, in_order=True)
    for plan, node in zip(case.plans, limit["layout"]):
        if reader.count(cppext.Region(plan.chrom, plan.start, plan.end)) != node["hts_records"]:
            problems.append(f"{plan.chrom}:{plan.start}-{plan.end}: BamReader.count differs from htslib's query")
    with on_one_cpu():
        best, blocks, probed = take_turns(module_variants(options, arguments), min_seconds, counter, limit["probe"])
        python.reset_names_list([])
        python_seconds = min(timed(lambda: [python.count(s) for s in case.plans]) for _ in range(2))
    # Cold passes inflate; warm ones less, where the pass's blocks fit in the cache.
    union = limit["terms"]["inflate"][0]
    if min(blocks["cold"]) == 0 or (warm_inflations(union) == 0 and min(blocks["cold"]) <= max(blocks["warm"])):
        problems.append(f"cold passes inflated {min(blocks['cold'])} blocks, warm ones {max(blocks['warm'])}, with "
                        f"{union} blocks to read, which the cache holds: cold passes are not cold, or warm ones "
                        "not warm")
    return {"label": case.label, "depth": case.depth, "nodes": len(case.plans), "best": best, "blocks": blocks,
            "python": python_seconds, "limit": with_probed(limit["terms"], probed), "layout": limit["layout"],
            "problems": problems, "in order": probed["in order"] * len(case.plans)}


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


def print_in_order(results: list[dict]) -> None:
    print("\nthe limit's alignments (each kind timed in a loop of its own) and the same from C in the rules' order, "
          "each node's after a walk of its region")
    header = ("case", "limit's us", "in order us", "in order/limit's", "cold/limit with them in order")
    rows = []
    for r in results:
        n, terms = r["nodes"], r["limit"]
        aligned = sum(terms[k][0] * terms[k][1] for k in ("screen", "full"))
        if aligned == 0:
            continue
        rows.append((r["label"], f"{aligned / n * 1e6:.1f}", f"{r['in order'] / n * 1e6:.1f}",
                     f"{r['in order'] / aligned:.2f}",
                     f"{r['best']['cold'] / (limit_seconds(terms) - aligned + r['in order']):.2f}"))
    print_columns(header, rows)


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
        found.append((f"{r['label']}: cold and warm >= {LIMIT_FLOOR:g}x their limits (else the limit is at fault)",
                      f"{min(cold, warm):.2f}", min(cold, warm) >= LIMIT_FLOOR))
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
    print_in_order(results)
    print_blocks(results)
    print_settings(results)
    problems = [f"{r['label']}, {p}" for r in results for p in r["problems"]]
    print()
    for problem in problems:
        print(f"  DIFFERS: {problem}")
    if not problems:
        print("counts and names lists: the module's, cold and warm, equal the Python version's with either names "
              "list; calculate_sr_many's (1 and all threads) equal sequential calls', messages included;\n"
              "BamReader.count equals htslib's query on every region; cold passes inflate (more than warm ones where the blocks fit in the cache)")
    met = check_targets(targets(results))
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    main()
