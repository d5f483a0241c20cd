"""The module on each htslib release its own region step was checked with,
side by side: the source build on the system's htslib (1.16 here), the builds
against 1.21 and 1.24 (`make test-htslib-1.21`, `make test-htslib-1.24` make
them), and the manylinux wheel (its bundled htslib), each in an interpreter of
its own, all on one CPU, in alternating rounds of one run:
  calculate_sr   Rescuer.calculate_sr per node over 300 dense nodes at depth
                 10, 50 and 200 and the sparse nodes of a 30x-like genome
                 chunk (names list reset between passes; the best pass)
  walk           BamReader.Iterator over the genome chunk's whole chromosome,
                 reading name, start, end and CIGAR of each record
Where the htslib-step build exists (`make test-htslib-step`), its row shows
what htslib's own sam_itr_next costs on 1.16, for scale. Every build must give
the same counts, and each of the others use its own region step. Targets:
every checked release within 10% of 1.16 on calculate_sr (the wheel is held to
the source build by bench_wheel.py).

    .venv/bin/python bench/bench_htslib_releases.py [--rounds 4] [--passes 5]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

from _bench_common import ROOT, check_targets, on_one_cpu, print_table
from genome_data import genome_chunk
from split_reads_data import MAX_MISMATCH, MIN_IDENTITY, MIN_MAPQ, MIN_SEQ_ALIGN_LEN, dense_case

TARGET = 1.10
HTSLIB_STEP = "1.16, htslib's own step"
DEPTHS = (10, 50, 200)
DENSE_NODES = 300

# Run by each build's interpreter: the best seconds a node of `passes` passes
# over each case's nodes, the best seconds of `passes` walks, and the results.
WORKER = r"""
import json, sys, time
from _cppext import cppext

job = json.loads(sys.stdin.read())
passes = job["passes"]
out = {"htslib": cppext.htslib_version(), "own_step": cppext.uses_own_region_step(), "cases": {}}
for label, case in job["cases"].items():
    options = (cppext.Options().file(case["bam"]).mapq(job["mapq"]).identity(job["identity"])
               .mismatch(job["mismatch"]).min_seq_align_len(job["min_seq_align_len"]))
    nodes = [(cppext.Region(*n["region"]), cppext.BreakPoint(*n["break_point"]), n["names"],
              cppext.parseCigar(n["cigar"]).cigartuples_without_soft) for n in case["nodes"]]
    rescuer = cppext.Rescuer(options)
    best, counts = float("inf"), None
    for _ in range(passes):
        rescuer.reset_names_list([])
        began = time.perf_counter()
        counts = [rescuer.calculate_sr(*node) for node in nodes]
        best = min(best, time.perf_counter() - began)
    out["cases"][label] = (best / len(nodes), sum(counts))
reader = cppext.BamReader(job["walk"][0])
best, seen = float("inf"), 0
for _ in range(passes):
    began = time.perf_counter()
    seen = 0
    for it in reader.query(*job["walk"][1:]):
        it.read_name(); it.pos(); it.end_pos(); it.cigar_string()
        seen += 1
    best = min(best, time.perf_counter() - began)
out["walk"] = (best, seen)
print(json.dumps(out))
"""


def node_spec(plan) -> dict:
    return {"region": [plan.chrom, plan.start, plan.end],
            "break_point": [plan.read_start, plan.read_end, plan.mode, plan.is_reverse, False],
            "names": plan.names, "cigar": plan.cigar}


def builds(wheel_python: Path) -> dict[str, tuple[str, dict]]:
    """Each build's interpreter and the environment it runs in."""
    found = {"1.16 (source build)": (sys.executable, {})}
    for release in ("1.21", "1.24"):
        module = ROOT / "build" / f"htslib-{release}" / "module"
        if not (module / ".built").exists():
            sys.exit(f"{module} holds no build: `make build/htslib-{release}/module/.built` makes it")
        found[release] = (sys.executable, {"PYTHONPATH": str(module)})
    if wheel_python.exists():
        found["wheel"] = (str(wheel_python), {})
    # For scale, where it is built: what htslib's own step costs on 1.16 (`make test-htslib-step`).
    htslib_step = ROOT / "build" / "htslib-step"
    if (htslib_step / ".built").exists():
        found[HTSLIB_STEP] = (sys.executable, {"PYTHONPATH": str(htslib_step)})
    return found


def measure(python: str, environment: dict, job: dict) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"} | environment
    done = subprocess.run([python, "-c", WORKER], input=json.dumps(job), capture_output=True, text=True,
                          env=env, timeout=1200)
    if done.returncode != 0:
        sys.exit(f"{python} ({environment}) failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=4, help="runs of each build, alternating")
    parser.add_argument("--passes", type=int, default=5, help="passes over the nodes (and walks) in one run")
    parser.add_argument("--wheel-python", type=Path, default=ROOT / "build" / "wheel-venv" / "bin" / "python",
                        help="interpreter of the environment holding the manylinux wheel (`make test-wheel`)")
    args = parser.parse_args()

    genome = genome_chunk()
    cases = {f"depth {depth}": dense_case(DENSE_NODES, depth) for depth in DEPTHS}
    cases["genome sparse"] = genome.sparse
    job = {"passes": args.passes, "mapq": MIN_MAPQ, "identity": MIN_IDENTITY, "mismatch": MAX_MISMATCH,
            "min_seq_align_len": MIN_SEQ_ALIGN_LEN,
            "cases": {label: {"bam": case.bam, "nodes": [node_spec(p) for p in case.plans]}
                      for label, case in cases.items()},
            "walk": [genome.bam, "chr1", 1, genome.length]}
    found = builds(args.wheel_python)

    best: dict[str, dict[str, float]] = {build: {} for build in found}
    results: dict[str, dict] = {build: {} for build in found}
    with on_one_cpu():
        for round_number in range(args.rounds):
            order = list(found) if round_number % 2 == 0 else list(reversed(found))
            for build in order:
                measured = measure(*found[build], job)
                results[build]["htslib"], results[build]["own_step"] = measured["htslib"], measured["own_step"]
                for label, (seconds, count) in [*measured["cases"].items(), ("walk", measured["walk"])]:
                    best[build][label] = min(best[build].get(label, float("inf")), seconds)
                    results[build][label] = count

    for build, (python, environment) in found.items():
        print(f"{build}: htslib {results[build]['htslib']}, own region step {results[build]['own_step']} "
              f"({python}{' ' + environment['PYTHONPATH'] if environment else ''})")
    base = next(iter(found))
    for label in [*cases, "walk"]:
        unit = "whole chromosome" if label == "walk" else "a node"
        print_table(f"{label}: {'reader walk' if label == 'walk' else 'calculate_sr'}, {unit} "
                    f"(best of {args.rounds} runs x {args.passes} passes)",
                    [(build, best[build][label], best[base][label], f"result {results[build][label]}")
                     for build in found],
                    (lambda s: f"{s * 1000:8.1f} ms") if label == "walk" else (lambda s: f"{s * 1e6:8.1f} us"))

    targets = []
    for release in ("1.21", "1.24"):
        for label in cases:
            ratio = best[release][label] / best[base][label]
            targets.append((f"{release} / 1.16, calculate_sr {label} <= {TARGET:.2f}", f"{ratio:.3f}", ratio <= TARGET))
    same = all(results[build][label] == results[base][label] for build in found for label in [*cases, "walk"])
    targets.append(("same results on every build", "yes" if same else "no", same))
    own = all(results[build]["own_step"] for build in found if build != HTSLIB_STEP)
    targets.append(("every build uses its own region step", "yes" if own else "no", own))
    sys.exit(0 if check_targets(targets) else 1)


if __name__ == "__main__":
    main()
