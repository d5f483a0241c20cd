"""The manylinux wheel against the source build: count, walk and calculate_sr.

The wheel's module is compiled with zig and links its own htslib, libdeflate
and SSW; the source build (.venv) links the system's. Both run the same work,
each in its own interpreter, both on one CPU, in alternating rounds of one run:
  count          BamReader.count over every reference of a BAM of simulated
                 reads (bench/data/, made on the first run): BGZF inflation
                 and record decoding, where libdeflate matters
  walk           BamReader.Iterator over the same file, reading name, start,
                 end and CIGAR of each record
  calculate_sr   Rescuer.calculate_sr for every node of examples/sample_nodes.json
                 (names list reset between passes): the SSW alignments
The target is the wheel within 5% of the source build for each (the best
timing of each build: other load on the machine only ever adds time). Both must give the same results.

    .venv/bin/python bench/bench_wheel.py [--wheel-python build/wheel-venv/bin/python] [--rounds 6] [--timings 3]
"""
from __future__ import annotations

import argparse
import json
import random
import subprocess
import sys
from pathlib import Path

from _bench_common import ROOT, check_targets, data_dir, on_one_cpu, print_table

READS = 400_000
REFERENCES = (("chr1", 16_000_000), ("chr2", 4_000_000))
READ_LENGTH = 150
SEED = 20251218
TARGET = 1.05
WORKLOADS = ("count", "walk", "calculate_sr")

# Run by each interpreter: times every workload `timings` times (after one
# untimed pass that warms the file cache) and prints the best seconds and the
# results as JSON.
WORKER = r"""
import json, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[3])
from _cppext import cppext
from cppext_tools.node_reads import from_reads

bam, repeats, timings = sys.argv[1], int(sys.argv[2]), int(sys.argv[4])
examples = Path(sys.argv[3])
description = json.loads((examples / "sample_nodes.json").read_text())
sample = str(examples / description["bam"])


def count():
    with cppext.BamReader(bam) as reader:
        return sum(reader.count(name, 1, length) for name, length in zip(reader.references, reader.lengths))


def walk():
    seen = 0
    with cppext.BamReader(bam) as reader:
        for name, length in zip(reader.references, reader.lengths):
            for it in reader.query(name, 1, length):
                it.read_name(); it.pos(); it.end_pos(); it.cigar_string()
                seen += 1
    return seen


options = cppext.Options().file(sample).mapq(description["min_mapq"]).identity(0.9).mismatch(3).min_seq_align_len(20)
rescuer = cppext.Rescuer(options)
with cppext.BamReader(sample) as reader:
    nodes = []
    for node in description["nodes"]:
        region = cppext.Region(*node["region"])
        break_point, cigartuples = from_reads(reader, region, node["mode"], node["is_reverse"], node["node_reads"])
        nodes.append((region, break_point, node["node_reads"], cigartuples))


def calculate_sr():
    total = 0
    for _ in range(repeats):
        rescuer.reset_names_list([])
        total += sum(rescuer.calculate_sr(*node) for node in nodes)
    return total


results = {}
for name, work in (("count", count), ("walk", walk), ("calculate_sr", calculate_sr)):
    work()
    best = float("inf")
    for _ in range(timings):
        began = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - began)
    results[name] = (best, result)
results["htslib"] = (0.0, cppext.htslib_version())
print(json.dumps(results))
"""


def random_bases(rng, length):
    return rng.randbytes(length).translate(bytes(b"ACGT"[i % 4] for i in range(256))).decode()


def make_bam(path: Path) -> str:
    """Sorted, indexed reads of both references, a tenth soft-clipped."""
    import pysam

    rng = random.Random(SEED)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": n, "LN": ln} for n, ln in REFERENCES]}
    total = sum(length for _, length in REFERENCES)
    quality = pysam.qualitystring_to_array("I" * READ_LENGTH)
    pool = random_bases(rng, 1 << 16)
    with pysam.AlignmentFile(str(path), "wb", header=header) as out:
        for tid, (name, length) in enumerate(REFERENCES):
            reads = READS * length // total
            for number, start in enumerate(sorted(rng.randrange(0, length - READ_LENGTH) for _ in range(reads))):
                read = pysam.AlignedSegment(out.header)
                read.query_name = f"{name}.{number:07d}"
                read.flag = 16 if rng.random() < 0.5 else 0
                read.reference_id, read.reference_start, read.mapping_quality = tid, start, 60
                clip = rng.randrange(20, 60) if rng.random() < 0.1 else 0
                read.cigarstring = f"{READ_LENGTH - clip}M{clip}S" if clip else f"{READ_LENGTH}M"
                offset = rng.randrange(0, len(pool) - READ_LENGTH)
                read.query_sequence = pool[offset:offset + READ_LENGTH]
                read.query_qualities = quality
                out.write(read)
    pysam.index(str(path))
    return str(path)


def data_bam() -> str:
    path = data_dir() / f"wheel_{READS}_{SEED}.bam"
    if not (path.exists() and Path(f"{path}.bai").exists()):
        print(f"making {path.name} ({READS} reads) ...", flush=True)
        make_bam(path)
    return str(path)


def measure(python: str, bam: str, repeats: int, timings: int) -> dict:
    done = subprocess.run([python, "-I", "-c", WORKER, bam, str(repeats), str(ROOT / "examples"), str(timings)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"{python} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wheel-python", default=str(ROOT / "build" / "wheel-venv" / "bin" / "python"),
                        help="interpreter of an environment that holds the manylinux wheel (`make test-wheel`)")
    parser.add_argument("--rounds", type=int, default=6, help="runs of each build, alternating")
    parser.add_argument("--timings", type=int, default=3, help="timings of each workload in one run")
    parser.add_argument("--sr-repeats", type=int, default=30, help="passes over the nodes per calculate_sr timing")
    args = parser.parse_args()
    if not Path(args.wheel_python).exists():
        sys.exit(f"{args.wheel_python} is missing: `make test-wheel` makes the wheel's environment")
    builds = {"source build": sys.executable, "wheel": args.wheel_python}
    bam = data_bam()

    best = {build: {} for build in builds}
    results = {build: {} for build in builds}
    # Both interpreters on one CPU (they inherit it), alternating which goes first, so that
    # neither always meets a warmer or a faster machine.
    with on_one_cpu():
        for round_number in range(args.rounds):
            order = list(builds) if round_number % 2 == 0 else list(reversed(builds))
            for build in order:
                measured = measure(builds[build], bam, args.sr_repeats, args.timings)
                for name, (seconds, result) in measured.items():
                    if name in WORKLOADS:
                        best[build][name] = min(best[build].get(name, float("inf")), seconds)
                    results[build][name] = result

    for build in builds:
        print(f"{build}: htslib {results[build]['htslib']} ({builds[build]})")
    for name in WORKLOADS:
        print_table(f"{name} (best of {args.rounds} runs x {args.timings} timings)",
                    [(build, best[build][name], best["source build"][name],
                      f"result {results[build][name]}") for build in builds],
                    lambda seconds: f"{seconds * 1000:8.1f} ms")

    same = all(results["wheel"][name] == results["source build"][name] for name in WORKLOADS)
    targets = [(f"wheel / source build, {name} <= {TARGET:.2f}",
                f"{best['wheel'][name] / best['source build'][name]:.3f}",
                best["wheel"][name] <= TARGET * best["source build"][name]) for name in WORKLOADS]
    targets.append(("same results from both", "yes" if same else "no", same))
    sys.exit(0 if check_targets(targets) else 1)


if __name__ == "__main__":
    main()
