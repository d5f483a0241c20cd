"""Reading a region's reads: the Iterator read by read, and the batch read
(BamReader.fetch_columns), against pysam's per-read loop and oxbow's columns.

Data: the 30x-like genome chunk of genome_data.py (one 6 Mb reference, 1.2 M
paired 150-base reads with names, qualities and tags as an aligner writes
them), made once under bench/data/. Regions: the whole reference, and 300
regions of 10 kb, 1 kb or more apart (no read lies in two of them).

Timed in one run, all on one CPU, every peer taking its turn in every round
(best of --repeat rounds):
  walk     for it in reader.query(...): read_name(), pos(), cigar_string(),
           sequence(); against pysam's fetch reading query_name,
           reference_start, cigarstring and query_sequence
  numeric  fetch_columns pos, end_pos, mapq, flag; against oxbow's pos, end,
           mapq, flag (Arrow record batches), and pysam's loop appending the
           same to lists
  texts    the same and read_name, cigar_string, sequence as bytes; against
           oxbow's with qname, cigar and seq, and pysam's loop
  count    BamReader.count: no read leaves the module, the floor of any read
oxbow reads the 10 kb regions in one call over all of them (its fastest way);
the module and pysam read them one call a region. Before timing, the module's
columns are checked against oxbow's and pysam's on the whole reference.
Targets: walk <= 0.7x pysam; numeric <= 0.8x oxbow; texts <= 0.9x oxbow; each
on the whole reference and on the 10 kb regions.

    PYTHONPATH=examples .venv/bin/python bench/bench_columns.py [--repeat 5]
"""
from __future__ import annotations

import argparse
import random
import sys

from _bench_common import alternating_best, check_targets, on_one_cpu, print_table, require_module
from genome_data import CHROM, LENGTH, genome_chunk

from _cppext import cppext

REGION_COUNT = 300
REGION_LENGTH = 10_000
SEED = 33
WALK_TARGET = 0.7
NUMERIC_TARGET = 0.8
TEXTS_TARGET = 0.9
NUMERIC = ["pos", "end_pos", "mapq", "flag"]
TEXTS = NUMERIC + ["read_name", "cigar_string", "sequence"]
OXBOW_NUMERIC = ["pos", "end", "mapq", "flag"]
OXBOW_TEXTS = OXBOW_NUMERIC + ["qname", "cigar", "seq"]


def ten_kb_regions() -> list[tuple[str, int, int]]:
    """1-based inclusive regions of 10 kb, in order, 1 kb or more apart."""
    rng = random.Random(SEED)
    step = (LENGTH - 2 * REGION_LENGTH) // REGION_COUNT
    assert step >= REGION_LENGTH + 1_000
    return [(CHROM, start, start + REGION_LENGTH - 1)
            for start in (1 + k * step + rng.randrange(step - REGION_LENGTH - 1_000) for k in range(REGION_COUNT))]


# ---------------------------------------------------------------- the module


def module_walk(reader, regions) -> int:
    n = 0
    for chrom, start, end in regions:
        for it in reader.query(chrom, start, end):
            it.read_name()
            it.pos()
            it.cigar_string()
            it.sequence()
            n += 1
    return n


def module_columns(reader, regions, fields, strings_as="str") -> list[dict]:
    return [reader.fetch_columns(chrom, start, end, fields, strings_as) for chrom, start, end in regions]


def module_count(reader, regions) -> int:
    return sum(reader.count(*region) for region in regions)


# ---------------------------------------------------------------- the peers


def pysam_walk(bam, regions) -> int:
    n = 0
    for chrom, start, end in regions:
        for read in bam.fetch(chrom, start - 1, end):
            read.query_name
            read.reference_start
            read.cigarstring
            read.query_sequence
            n += 1
    return n


def pysam_numeric(bam, regions) -> list:
    found = []
    for chrom, start, end in regions:
        pos, end_pos, mapq, flag = [], [], [], []
        for read in bam.fetch(chrom, start - 1, end):
            pos.append(read.reference_start)
            end_pos.append(read.reference_end)
            mapq.append(read.mapping_quality)
            flag.append(read.flag)
        found.append((pos, end_pos, mapq, flag))
    return found


def pysam_texts(bam, regions) -> list:
    found = []
    for chrom, start, end in regions:
        pos, end_pos, mapq, flag, names, cigars, sequences = [], [], [], [], [], [], []
        for read in bam.fetch(chrom, start - 1, end):
            pos.append(read.reference_start)
            end_pos.append(read.reference_end)
            mapq.append(read.mapping_quality)
            flag.append(read.flag)
            names.append(read.query_name)
            cigars.append(read.cigarstring)
            sequences.append(read.query_sequence)
        found.append((pos, end_pos, mapq, flag, names, cigars, sequences))
    return found


def oxbow_regions(regions) -> list[str]:
    """The regions as oxbow reads them with 0-based coordinates: 0-based, end exclusive."""
    return [f"{chrom}:{start - 1}-{end}" for chrom, start, end in regions]


def oxbow_read(oxbow, bam_path, fields, regions) -> list:
    """oxbow's record batches (0-based, end exclusive, as the module's positions)."""
    return list(oxbow.from_bam(bam_path, fields=fields, regions=regions, coords="01").batches())


# ---------------------------------------------------------------- checks


def check_against_peers(reader, bam, oxbow, bam_path, regions) -> list[str]:
    """Where the module's columns differ from oxbow's and pysam's."""
    import pyarrow

    problems = []
    mine = module_columns(reader, regions, TEXTS)
    table = pyarrow.Table.from_batches([pyarrow.record_batch(batch) for batch in
                                        oxbow_read(oxbow, bam_path, OXBOW_TEXTS, oxbow_regions(regions))])
    for field, theirs in zip(TEXTS, OXBOW_TEXTS):
        values = [value for columns in mine for value in (columns[field].tolist() if field in NUMERIC else columns[field])]
        if values != table[theirs].to_pylist():
            problems.append(f"{field} differs from oxbow's {theirs}")
    for columns, found in zip(mine, pysam_texts(bam, regions)):
        for field, theirs in zip(TEXTS, found):
            if (columns[field].tolist() if field in NUMERIC else columns[field]) != theirs:
                problems.append(f"{field} differs from pysam's")
                break
    return problems


# ---------------------------------------------------------------- report


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="rounds; the best of each is kept")
    args = parser.parse_args()
    pysam = require_module("pysam")
    oxbow = require_module("oxbow")
    genome = genome_chunk()
    reader = cppext.BamReader(genome.bam)
    bam = pysam.AlignmentFile(genome.bam)
    whole = [(CHROM, 1, LENGTH)]
    regions = ten_kb_regions()
    shapes = {"whole reference": whole, f"{REGION_COUNT} x 10 kb": regions}
    reads = {label: module_count(reader, where) for label, where in shapes.items()}
    problems = [f"{label}: {problem}" for label, where in shapes.items()
                for problem in check_against_peers(reader, bam, oxbow, genome.bam, where)]
    print(f"{genome.bam}: {reads['whole reference']:,} reads on {CHROM}, {reads[f'{REGION_COUNT} x 10 kb']:,} in the "
          f"{REGION_COUNT} regions of 10 kb")
    for problem in problems:
        print(f"  DIFFERS: {problem}")
    if not problems:
        print("the module's columns equal oxbow's and pysam's")

    runs = {}
    for label, where in shapes.items():
        texts = oxbow_regions(where) if len(where) > 1 else CHROM
        runs.update({
            (label, "walk", "module"): lambda where=where: module_walk(reader, where),
            (label, "walk", "pysam"): lambda where=where: pysam_walk(bam, where),
            (label, "numeric", "module"): lambda where=where: module_columns(reader, where, NUMERIC),
            (label, "numeric", "oxbow"): lambda texts=texts: oxbow_read(oxbow, genome.bam, OXBOW_NUMERIC, texts),
            (label, "numeric", "pysam"): lambda where=where: pysam_numeric(bam, where),
            (label, "texts", "module"): lambda where=where: module_columns(reader, where, TEXTS, "bytes"),
            (label, "texts", "oxbow"): lambda texts=texts: oxbow_read(oxbow, genome.bam, OXBOW_TEXTS, texts),
            (label, "texts", "pysam"): lambda where=where: pysam_texts(bam, where),
            (label, "count", "module"): lambda where=where: module_count(reader, where),
        })
    with on_one_cpu():
        best = alternating_best(args.repeat, runs)

    found = []
    for label in shapes:
        n = reads[label]

        def per_read(seconds, n=n):
            return f"{seconds * 1e3:8.1f} ms  {seconds / n * 1e9:6.1f} ns/read"

        t = {(what, who): seconds for (where, what, who), seconds in best.items() if where == label}
        print_table(f"{label}: walk with name, position, CIGAR, sequence (best of {args.repeat}; ratio = time / "
                    "pysam's)", [
                        ("pysam fetch", t["walk", "pysam"], t["walk", "pysam"], ""),
                        ("BamReader.Iterator", t["walk", "module"], t["walk", "pysam"], ""),
                    ], per_read)
        for what, fields in (("numeric", "pos, end_pos, mapq, flag"),
                             ("texts", "pos, end_pos, mapq, flag, read_name, cigar_string, sequence as bytes")):
            print_table(f"{label}: columns {fields} (ratio = time / oxbow's)", [
                ("oxbow", t[what, "oxbow"], t[what, "oxbow"], ""),
                ("BamReader.fetch_columns", t[what, "module"], t[what, "oxbow"],
                 f"{t[what, 'module'] / t[what, 'pysam']:.2f}x pysam's loop"),
                ("pysam loop into lists", t[what, "pysam"], t[what, "oxbow"], ""),
                ("BamReader.count (the floor)", t["count", "module"], t[what, "oxbow"],
                 f"{t['count', 'module'] / t[what, 'pysam']:.2f}x pysam's loop"),
            ], per_read)
        walk = t["walk", "module"] / t["walk", "pysam"]
        numeric = t["numeric", "module"] / t["numeric", "oxbow"]
        texts = t["texts", "module"] / t["texts", "oxbow"]
        found += [
            (f"{label}: walk <= {WALK_TARGET:g}x pysam", f"{walk:.2f}x", walk <= WALK_TARGET),
            (f"{label}: numeric columns <= {NUMERIC_TARGET:g}x oxbow", f"{numeric:.2f}x", numeric <= NUMERIC_TARGET),
            (f"{label}: with texts as bytes <= {TEXTS_TARGET:g}x oxbow", f"{texts:.2f}x", texts <= TEXTS_TARGET),
        ]
    met = check_targets(found)
    sys.exit(0 if met and not problems else 1)


if __name__ == "__main__":
    main()
