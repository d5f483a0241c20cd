"""The node-read lookup inside the counting command: on the 30x-like genome
chunk (genome_data.py: 6 Mb, its sparse and dense nodes together), the command
run as a user runs it on a node table without the nodes' alignments, so that
it looks each node's first node read up (Rescuer.find_node_alignments) before
it counts (calculate_sr_many), at 4 threads.

Measured in one process per run, the command's main() timed whole and its
phases apart: the lookup (build_nodes), the count, and the rest (reading and
checking the table, opening the file, writing the table). Beside it, as peers:
the lookup alone at 1 and 4 threads, and the same lookup in Python
(cppext_tools.node_reads.from_reads node after node, as the command did
before), each checked to give what from_reads gives.
Target: the lookup takes at most 10% of the whole command's time at 4 threads.

Profile, on one thread with the block counter preloaded: the lookup and then
the count over the same nodes, each pass's seconds and BGZF blocks inflated a
node, and the walk of each region twice in a row (the second walk finds its
blocks inflated): what inflating a region's blocks costs of a walk.

    PYTHONPATH=examples .venv/bin/python bench/bench_node_lookup.py [--runs 5]
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _bench_common import CORES, check_targets, preloaded_counter, print_columns
from genome_data import genome_chunk
from split_reads_data import module_arguments, rescuer_options

from _cppext import cppext

THREADS = 4
LOOKUP_SHARE_TARGET = 0.10


def write_node_table(path: Path, plans) -> None:
    """The nodes as the command reads them, without read_start, read_end and cigar."""
    lines = ["name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads"]
    lines += [f"N{i}\t{p.chrom}\t{p.start}\t{p.end}\t{p.mode}\t{str(p.is_reverse).lower()}\t{','.join(p.names)}"
              for i, p in enumerate(plans)]
    path.write_text("\n".join(lines) + "\n")


def probe(arguments: list[str]) -> None:
    """Runs the command's main() here, its phases timed; prints them as JSON."""
    from cppext_tools import count_split_reads

    spent = {"lookup": 0.0, "count": 0.0}

    def timed(name, function):
        def wrapper(*args, **kwargs):
            started = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                spent[name] += time.perf_counter() - started
        return wrapper

    count_split_reads.build_nodes = timed("lookup", count_split_reads.build_nodes)
    count_split_reads.count_nodes = timed("count", count_split_reads.count_nodes)
    started = time.perf_counter()
    count_split_reads.main(arguments)
    spent["whole"] = time.perf_counter() - started
    print(json.dumps(spent))


def command_run(bam: str, table: Path, out: Path) -> dict:
    done = subprocess.run([sys.executable, __file__, "--probe", "--bam", bam, "--nodes", str(table), "--out", str(out),
                           "--threads", str(THREADS)], check=True, capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def lookups(genome, plans) -> tuple[dict, list[str]]:
    """The lookup alone (a fresh Rescuer each time: cold readers) at 1 and 4 threads, and in Python."""
    from cppext_tools.node_reads import NodeReadsNotFound, from_reads

    nodes = [(cppext.Region(p.chrom, p.start, p.end), p.mode, p.is_reverse, p.names) for p in plans]
    options = cppext.Options().file(genome.bam)
    seconds, problems = {}, []
    with cppext.BamReader(genome.bam) as reader:
        started = time.perf_counter()
        expected = []
        for node in nodes:
            try:
                break_point, tuples = from_reads(reader, *node)
                expected.append((repr(break_point), tuples))
            except NodeReadsNotFound:
                expected.append(None)
        seconds["Python, from_reads, 1 thread"] = time.perf_counter() - started
    for threads in (1, THREADS):
        best = float("inf")
        for _ in range(3):
            rescuer = cppext.Rescuer(options)
            started = time.perf_counter()
            found = rescuer.find_node_alignments(nodes, threads)
            best = min(best, time.perf_counter() - started)
            rescuer.close()
        seconds[f"find_node_alignments, {threads} thread{'s' if threads > 1 else ''}"] = best
        if [(repr(f[0]), f[1]) if isinstance(f, tuple) else None for f in found] != expected:
            problems.append(f"find_node_alignments at {threads} threads differs from from_reads")
    return seconds, problems


def profile(genome, plans, counter) -> list[list[str]]:
    """Seconds and blocks inflated a node, on one thread: the lookup, the count after it, walks."""
    nodes = [(cppext.Region(p.chrom, p.start, p.end), p.mode, p.is_reverse, p.names) for p in plans]
    rescuer = cppext.Rescuer(rescuer_options(genome.bam))
    reader = cppext.BamReader(genome.bam)
    regions = [node[0] for node in nodes]
    steps = {
        "lookup (find_node_alignments)": lambda: rescuer.find_node_alignments(nodes, 1),
        "count after it (calculate_sr_many)": lambda: rescuer.calculate_sr_many(module_arguments(plans), 1),
        "a walk of each region (BamReader.count)": lambda: [reader.count(r) for r in regions],
        "the same walk twice in a row": lambda: [(reader.count(r), reader.count(r)) for r in regions],
    }
    rows = []
    for name, step in steps.items():
        blocks = counter.inflations()
        started = time.perf_counter()
        step()
        seconds = time.perf_counter() - started
        rows.append([name, f"{seconds / len(nodes) * 1e6:.0f}", f"{(counter.inflations() - blocks) / len(nodes):.2f}"])
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    counter = preloaded_counter()
    genome = genome_chunk()
    plans = genome.sparse.plans + genome.dense.plans
    print(f"node lookup in the command: {Path(genome.bam).name}, {len(plans)} nodes without their alignments, "
          f"{THREADS} threads ({CORES} usable)")
    with tempfile.TemporaryDirectory() as scratch:
        table, out = Path(scratch) / "nodes.tsv", Path(scratch) / "out" / "sr.tsv"
        write_node_table(table, plans)
        command_run(genome.bam, table, out)  # the file in the page cache
        runs = [command_run(genome.bam, table, out) for _ in range(args.runs)]
    phases = {name: statistics.median(run[name] for run in runs) for name in ("whole", "lookup", "count")}
    phases["rest"] = phases["whole"] - phases["lookup"] - phases["count"]
    print(f"\nthe command's main(), median of {args.runs} runs:")
    print_columns(["phase", "seconds", "share"], [
        [name, f"{phases[name]:.3f}", f"{phases[name] / phases['whole']:.1%}"] for name in ("lookup", "count", "rest")
    ] + [["whole", f"{phases['whole']:.3f}", "100%"]])
    alone, problems = lookups(genome, plans)
    print("\nthe lookup alone (best of 3, cold readers; Python once):")
    python = alone["Python, from_reads, 1 thread"]
    print_columns(["lookup", "seconds", "us a node", "Python / this"], [
        [name, f"{seconds:.3f}", f"{seconds / len(plans) * 1e6:.0f}", f"{python / seconds:.1f}x"]
        for name, seconds in alone.items()])
    for problem in problems:
        print(f"  PROBLEM: {problem}")
    print("\nprofile, 1 thread:")
    print_columns(["pass", "us a node", "blocks inflated a node"], profile(genome, plans, counter))
    share = phases["lookup"] / phases["whole"]
    met = check_targets([(f"lookup's share of the command at {THREADS} threads <= {LOOKUP_SHARE_TARGET:.0%}",
                          f"{share:.1%}", share <= LOOKUP_SHARE_TARGET)])
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    if "--probe" in sys.argv:
        sys.argv.remove("--probe")
        probe(sys.argv[1:])
    else:
        main()
