"""The node-read lookup inside the counting command: on the 30x-like genome
chunk (genome_data.py: 6 Mb, its sparse and dense nodes together), the
command run as a user runs it, at 4 threads, in one process per run, its
main() timed whole, on three tables of the same nodes taking turns:
  alignments given   read_start, read_end and cigar in the table: no lookup
  none given         each node looked up from its first node read and counted
                     right after it, in one pass
                     (Rescuer.calculate_sr_many_by_node_reads)
  some given         the first node gives its alignment, the others are looked
                     up in a pass of their own (find_node_alignments) before
                     the count (calculate_sr_many): what the command did for
                     every table before
The lookup's share of the command is what it adds to the run that needs none:
(none given - alignments given) / none given. All three tables give the same
counts. Beside it, as peers: the lookup alone at 1 and 4 threads, and the same
lookup in Python (cppext_tools.node_reads.from_reads node after node, as the
command did once), each checked to give what from_reads gives.
Target: the lookup takes at most 10% of the whole command's time at 4 threads.

Profile, on one thread with the block counter preloaded: the lookup, the count
after it and the one pass over the same nodes, each pass's seconds and BGZF
blocks inflated a node, and the walk of each region twice in a row (the second
walk finds its blocks inflated): what inflating a region's blocks costs of a
walk.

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


TABLES = ("alignments given", "none given", "some given")


def described(plans) -> list[tuple]:
    """The nodes as find_node_alignments takes them: region, mode, strand, node read names."""
    return [(cppext.Region(p.chrom, p.start, p.end), p.mode, p.is_reverse, p.names) for p in plans]


def write_node_table(path: Path, plans, alignments, given) -> None:
    """The nodes as the command reads them, with read_start, read_end and
    cigar where `given(i)` says so (from `alignments`: find_node_alignments')."""
    lines = ["name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\tread_start\tread_end\tcigar"]
    for i, (p, (break_point, tuples)) in enumerate(zip(plans, alignments)):
        alignment = ["", "", ""]
        if given(i):
            cigar = "".join(f"{length}{'MIDNSHP=XB'[op]}" for op, length in zip(tuples[::2], tuples[1::2]))
            alignment = [break_point.read_start, break_point.read_end, cigar]
        lines.append("\t".join(map(str, [f"N{i}", p.chrom, p.start, p.end, p.mode, str(p.is_reverse).lower(),
                                          ",".join(p.names), *alignment])))
    path.write_text("\n".join(lines) + "\n")


def probe(arguments: list[str]) -> None:
    """Runs the command's main() here, timed whole; prints the seconds as JSON."""
    from cppext_tools import count_split_reads

    started = time.perf_counter()
    count_split_reads.main(arguments)
    print(json.dumps({"whole": time.perf_counter() - started}))


def command_run(bam: str, table: Path, out: Path) -> dict:
    done = subprocess.run([sys.executable, __file__, "--probe", "--bam", bam, "--nodes", str(table), "--out", str(out),
                           "--threads", str(THREADS)], check=True, capture_output=True, text=True)
    result = json.loads(done.stdout.splitlines()[-1])
    result["counts"] = [line.split("\t")[-1] for line in out.read_text().splitlines()[1:]]
    return result


def lookups(genome, plans) -> tuple[dict, list[str]]:
    """The lookup alone (a fresh Rescuer each time: cold readers) at 1 and 4 threads, and in Python."""
    from cppext_tools.node_reads import NodeReadsNotFound, from_reads

    nodes = described(plans)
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
    nodes = described(plans)
    rescuer = cppext.Rescuer(rescuer_options(genome.bam))
    reader = cppext.BamReader(genome.bam)
    regions = [node[0] for node in nodes]
    steps = {
        "lookup (find_node_alignments)": lambda: rescuer.find_node_alignments(nodes, 1),
        "count after it (calculate_sr_many)": lambda: rescuer.calculate_sr_many(module_arguments(plans), 1),
        "the two in one pass (calculate_sr_many_by_node_reads)":
            lambda: (rescuer.reset_names_list([]), rescuer.calculate_sr_many_by_node_reads(nodes, 1)),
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
    print(f"node lookup in the command: {Path(genome.bam).name}, {len(plans)} nodes, "
          f"{THREADS} threads ({CORES} usable)")
    alignments = cppext.Rescuer(cppext.Options().file(genome.bam)).find_node_alignments(described(plans), THREADS)
    givers = {"alignments given": lambda i: True, "none given": lambda i: False, "some given": lambda i: i == 0}
    seconds = {name: [] for name in TABLES}
    with tempfile.TemporaryDirectory() as scratch:
        tables = {name: Path(scratch) / f"nodes.{i}.tsv" for i, name in enumerate(TABLES)}
        for name, table in tables.items():
            write_node_table(table, plans, alignments, givers[name])
        out = Path(scratch) / "out" / "sr.tsv"
        counts = {name: command_run(genome.bam, table, out)["counts"] for name, table in tables.items()}  # warm-up
        for run in range(args.runs):
            for name in TABLES if run % 2 == 0 else reversed(TABLES):
                seconds[name].append(command_run(genome.bam, tables[name], out)["whole"])
    whole = {name: statistics.median(seconds[name]) for name in TABLES}
    print(f"\nthe command's main(), median of {args.runs} runs, alternating:")
    print_columns(["table", "seconds", "/ alignments given"], [
        [name, f"{whole[name]:.3f}", f"{whole[name] / whole['alignments given']:.2f}x"] for name in TABLES])
    problems = [f"the table with {name} counts otherwise" for name in TABLES
                if counts[name] != counts["alignments given"]]
    alone, lookup_problems = lookups(genome, plans)
    problems += lookup_problems
    print("\nthe lookup alone (best of 3, cold readers; Python once):")
    python = alone["Python, from_reads, 1 thread"]
    print_columns(["lookup", "seconds", "us a node", "Python / this"], [
        [name, f"{seconds:.3f}", f"{seconds / len(plans) * 1e6:.0f}", f"{python / seconds:.1f}x"]
        for name, seconds in alone.items()])
    for problem in problems:
        print(f"  PROBLEM: {problem}")
    print("\nprofile, 1 thread:")
    print_columns(["pass", "us a node", "blocks inflated a node"], profile(genome, plans, counter))
    share = (whole["none given"] - whole["alignments given"]) / whole["none given"]
    met = check_targets([(f"lookup's share of the command at {THREADS} threads <= {LOOKUP_SHARE_TARGET:.0%}",
                          f"{share:.1%}", share <= LOOKUP_SHARE_TARGET)])
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    if "--probe" in sys.argv:
        sys.argv.remove("--probe")
        probe(sys.argv[1:])
    else:
        main()
