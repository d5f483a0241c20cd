"""Counts the split reads of one sample's nodes and writes one row per node.

    cppext-count-split-reads --bam s1.bam --nodes s1.nodes.tsv --out s1.sr.tsv --threads 4
    python -m cppext_tools --bam s1.cram --reference ref.fa --nodes s1.json --out s1.sr.tsv

The alignment file is a BAM or CRAM file with its index, or a URL (http://,
https://, ftp://, s3://, gs://) where the module's htslib reads them. A CRAM
file needs its reference (--reference, a FASTA file with its .fai) unless
htslib finds it through REF_PATH or REF_CACHE; --index names an index that is
not beside the file under the usual name.

The node table is JSON when its name ends in .json, a tab-separated table
with a header otherwise.

JSON: the demo's form (examples/sample_nodes.json), an object whose "nodes"
list holds objects with "name", "region" ([chrom, start, end]), "mode",
"is_reverse" and "node_reads" (a list); other keys are ignored. A bare list of
such objects also works.

TSV columns (any order, more columns are ignored):
  name        node name, unique in the table
  chrom       reference name of the node's region, as in the BAM header
  start, end  the region, 1-based and inclusive
  mode        1: the reads are clipped after their aligned part; 2: before it
  is_reverse  strand of the node reads: true/false (or 1/0)
  node_reads  the node's own read names, comma-separated
  read_start, read_end, cigar
              optional: the alignment the node is described by, 0-based start
              and end one past the last reference base (as pysam and the
              module's Iterator give them) and its CIGAR. Left out or blank, it
              is the first node read's as found in the region, as the demo does.

The same keys read_start, read_end and cigar may be given in the JSON form.
All nodes are counted by one Rescuer, in the table's order: a read rescued
for one node is not counted again for a later one.

Output columns: sample, node, region (chrom:start-end), mode, strand (+ or -),
split_reads. The table is written under a temporary name beside --out and
renamed when complete, so an interrupted run leaves no partial table.

On a terminal a progress bar shows the nodes counted. On success one line
goes to the standard error: the sample, nodes, reads rescued, seconds, nodes
per second and threads. Ctrl-C (or SIGTERM, as a batch system sends at a time
limit) stops the command with a message and exit status 130 (143).
"""
from __future__ import annotations

import argparse
import csv
import json
import os
import re
import signal
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlparse

from tqdm import tqdm

from _cppext import cppext
from cppext_tools.node_reads import NodeReadsNotFound, from_alignment, from_reads

PROGRAM = "cppext-count-split-reads"
REQUIRED_COLUMNS = ("name", "chrom", "start", "end", "mode", "is_reverse", "node_reads")
ALIGNMENT_COLUMNS = ("read_start", "read_end", "cigar")
OUTPUT_COLUMNS = ("sample", "node", "region", "mode", "strand", "split_reads")
TRUE_WORDS, FALSE_WORDS = ("true", "1"), ("false", "0")
# parseCigar only reports a bad CIGAR on the native error stream.
CIGAR = re.compile(r"(?:[0-9]+[MIDNSHP=X])+")


class NodeTableError(ValueError):
    """A node table that cannot be read as described above."""


@dataclass
class NodeRow:
    name: str
    chrom: str
    start: int
    end: int
    mode: int
    is_reverse: bool
    node_reads: list[str]
    alignment: tuple[int, int, str] | None  # read_start, read_end, cigar


def _integer(value, what: str) -> int:
    if isinstance(value, bool):
        raise NodeTableError(f"{what} must be an integer, not {value!r}")
    try:
        return int(value)
    except (TypeError, ValueError):
        raise NodeTableError(f"{what} must be an integer, not {value!r}") from None


def _flag(value, what: str) -> bool:
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in TRUE_WORDS:
        return True
    if text in FALSE_WORDS:
        return False
    raise NodeTableError(f"{what} must be true or false, not {value!r}")


def _row(fields: dict, where: str) -> NodeRow:
    """A node from the fields of one table row (JSON or TSV)."""
    mode = _integer(fields["mode"], f"{where}: mode")
    if mode not in (1, 2):
        raise NodeTableError(f"{where}: mode must be 1 or 2, not {mode}")
    given = [fields.get(key) for key in ALIGNMENT_COLUMNS]
    blank = [value is None or str(value).strip() == "" for value in given]
    if all(blank):
        alignment = None
    elif any(blank):
        raise NodeTableError(f"{where}: read_start, read_end and cigar go together (all given or all blank)")
    else:
        alignment = (_integer(given[0], f"{where}: read_start"), _integer(given[1], f"{where}: read_end"),
                     str(given[2]).strip())
        if not CIGAR.fullmatch(alignment[2]):
            raise NodeTableError(f"{where}: {alignment[2]!r} is not a CIGAR")
    name = str(fields["name"]).strip()
    if not name:
        raise NodeTableError(f"{where}: the node has no name")
    return NodeRow(
        name=name,
        chrom=str(fields["chrom"]).strip(),
        start=_integer(fields["start"], f"{where}: start"),
        end=_integer(fields["end"], f"{where}: end"),
        mode=mode,
        is_reverse=_flag(fields["is_reverse"], f"{where}: is_reverse"),
        node_reads=list(fields["node_reads"]),
        alignment=alignment,
    )


def read_json_nodes(path: Path) -> list[NodeRow]:
    try:
        document = json.loads(path.read_text())
    except json.JSONDecodeError as error:
        raise NodeTableError(f"{path}: not JSON: {error}") from None
    nodes = document.get("nodes") if isinstance(document, dict) else document
    if not isinstance(nodes, list):
        raise NodeTableError(f"{path}: expected a list of nodes, or an object with one under \"nodes\"")
    rows = []
    for index, node in enumerate(nodes):
        where = f"{path}: node {index + 1}"
        if not isinstance(node, dict):
            raise NodeTableError(f"{where}: expected an object")
        missing = [key for key in ("name", "region", "mode", "is_reverse", "node_reads") if key not in node]
        if missing:
            raise NodeTableError(f"{where}: missing {', '.join(missing)}")
        region, reads = node["region"], node["node_reads"]
        if not (isinstance(region, list) and len(region) == 3):
            raise NodeTableError(f"{where}: region must be [chrom, start, end]")
        if not (isinstance(reads, list) and all(isinstance(r, str) for r in reads)):
            raise NodeTableError(f"{where}: node_reads must be a list of read names")
        fields = dict(node, chrom=region[0], start=region[1], end=region[2])
        rows.append(_row(fields, where))
    return rows


def read_tsv_nodes(path: Path) -> list[NodeRow]:
    with path.open(newline="") as handle:
        reader = csv.DictReader(handle, delimiter="\t")
        missing = [column for column in REQUIRED_COLUMNS if column not in (reader.fieldnames or ())]
        if missing:
            raise NodeTableError(f"{path}: missing columns: {', '.join(missing)}")
        rows = []
        for fields in reader:
            where = f"{path}: line {reader.line_num}"
            if None in fields.values() or None in fields:
                raise NodeTableError(f"{where}: expected {len(reader.fieldnames)} tab-separated fields")
            fields["node_reads"] = [name.strip() for name in fields["node_reads"].split(",") if name.strip()]
            rows.append(_row(fields, where))
    return rows


def read_node_table(path: str | Path) -> list[NodeRow]:
    path = Path(path)
    rows = read_json_nodes(path) if path.suffix.lower() == ".json" else read_tsv_nodes(path)
    seen = set()
    for row in rows:
        if row.name in seen:
            raise NodeTableError(f"{path}: node name {row.name!r} appears more than once")
        seen.add(row.name)
    return rows


def build_nodes(bam: str, rows: list[NodeRow], reference: str | None = None,
                index: str | None = None) -> list[tuple]:
    """The calculate_sr arguments of each node: region, break point, node read
    names, CIGAR tuples without soft clips."""
    nodes = []
    with cppext.BamReader(bam, reference=reference, index=index) as reader:
        references = set(reader.references)
        for row in rows:
            # An unknown name would silently find no reads (say "1" against "chr1").
            if row.chrom not in references:
                raise NodeTableError(f"node {row.name}: {row.chrom!r} is not a reference of {bam}")
            region = cppext.Region(row.chrom, row.start, row.end)
            if row.alignment is None:
                break_point, tuples = from_reads(reader, region, row.mode, row.is_reverse, row.node_reads)
            else:
                break_point, tuples = from_alignment(*row.alignment, row.mode, row.is_reverse)
            nodes.append((region, break_point, row.node_reads, tuples))
    return nodes


def count_nodes(rescuer: cppext.Rescuer, nodes: list[tuple], threads: int, show_progress: bool = False) -> list[int]:
    """Counts as calculate_sr called on each node in turn, on `threads`
    threads; with a progress bar on the standard error when `show_progress`."""
    with tqdm(total=len(nodes), unit="node", disable=not show_progress, file=sys.stderr,
              dynamic_ncols=True) as bar:

        def progress(done: int, total: int) -> None:
            bar.update(done - bar.n)

        return list(rescuer.calculate_sr_many(nodes, threads, progress=progress))


def rescuer_options(args: argparse.Namespace) -> cppext.Options:
    options = (cppext.Options().file(args.bam).mapq(args.mapq).identity(args.identity).mismatch(args.mismatch)
               .min_seq_align_len(args.min_seq_align_len))
    if args.reference is not None:
        options.reference(args.reference)
    if args.index is not None:
        options.index(args.index)
    if args.average_read_depth is not None:
        options.average_read_depth(args.average_read_depth)
    return options


def write_counts(path: str, sample: str, rows: list[NodeRow], counts: list[int]) -> None:
    """Writes the table under a temporary name in the same folder and renames
    it, so that `path` is either absent or complete."""
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    handle = tempfile.NamedTemporaryFile("w", newline="", dir=target.parent, prefix=f".{target.name}.",
                                         suffix=".part", delete=False)
    try:
        with handle:
            writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
            writer.writerow(OUTPUT_COLUMNS)
            for row, count in zip(rows, counts):
                region = f"{row.chrom}:{row.start}-{row.end}"
                writer.writerow((sample, row.name, region, row.mode, "-" if row.is_reverse else "+", count))
        os.chmod(handle.name, 0o666 & ~_umask())
        os.replace(handle.name, target)
    except BaseException:
        Path(handle.name).unlink(missing_ok=True)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def default_sample(bam: str) -> str:
    """The file's name without its extension, for a URL too."""
    return Path(urlparse(bam).path if "://" in bam else bam).stem


def thread_count(threads: int) -> int:
    """The threads asked for: `threads`, or for 0 the processors this process
    may run on (calculate_sr_many also heeds a cgroup's CPU quota)."""
    return threads or len(os.sched_getaffinity(0))


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bam", required=True, help="the sample's indexed BAM or CRAM file, or its URL")
    parser.add_argument("--nodes", required=True, help="node table: JSON (.json) or TSV with a header")
    parser.add_argument("--out", required=True, help="TSV to write, one row per node")
    parser.add_argument("--sample", help="sample name for the table (default: the file's name without its extension)")
    parser.add_argument("--reference", help="reference FASTA of a CRAM file (default: as htslib finds it)")
    parser.add_argument("--index", help="index of the alignment file (default: beside it, as htslib finds it)")
    parser.add_argument("--mapq", type=int, default=20, help="minimum mapping quality (default 20)")
    parser.add_argument("--identity", type=float, default=0.9, help="minimum clip identity (default 0.9)")
    parser.add_argument("--mismatch", type=int, default=3, help="maximum clip mismatches (default 3)")
    parser.add_argument("--min-seq-align-len", type=int, default=20,
                        help="clipped bases compared at least (default 20)")
    parser.add_argument("--average-read-depth", type=int,
                        help="stop counting a node at this many split reads (default: no limit)")
    parser.add_argument("--threads", type=int, default=1, help="threads for counting (default 1; 0: all cores)")
    args = parser.parse_args(argv)
    if args.threads < 0:
        parser.error("--threads must be 0 or more")
    return args


class Terminated(KeyboardInterrupt):
    """SIGTERM, which a batch system sends before it kills a job; handled as Ctrl-C is."""


def _terminate(signum: int, frame: object) -> None:
    raise Terminated()


def main(argv: list[str] | None = None) -> None:
    args = parse_arguments(argv)
    sample = args.sample if args.sample is not None else default_sample(args.bam)
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        started = time.monotonic()
        rows = read_node_table(args.nodes)
        nodes = build_nodes(args.bam, rows, args.reference, args.index)
        with cppext.Rescuer(rescuer_options(args)) as rescuer:
            counts = count_nodes(rescuer, nodes, args.threads, show_progress=sys.stderr.isatty())
        write_counts(args.out, sample, rows, counts)
        seconds = time.monotonic() - started
    except KeyboardInterrupt as interrupt:
        what = "terminated (SIGTERM)" if isinstance(interrupt, Terminated) else "interrupted"
        print(f"{PROGRAM}: {what}; no table written to {args.out}", file=sys.stderr, flush=True)
        raise SystemExit(143 if isinstance(interrupt, Terminated) else 130) from None
    except (NodeTableError, NodeReadsNotFound, OSError, RuntimeError) as error:
        raise SystemExit(f"{PROGRAM}: {error}") from None
    finally:
        signal.signal(signal.SIGTERM, previous)
    threads = thread_count(args.threads)
    print(f"{PROGRAM}: sample {sample}: {len(nodes)} nodes, {sum(counts)} reads rescued, {seconds:.2f} s, "
          f"{len(nodes) / seconds if seconds > 0 else 0:.1f} nodes/s, {threads} threads", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
