"""Counts the split reads of the sample's breakpoints, node by node.

For every node of examples/sample_nodes.json the demo does what a calling
package does: it looks up the node's reads in the BAM file, describes the node
by the first read's position and CIGAR (a Region around the breakpoint, a
BreakPoint, the node read names and the CIGAR tuples without soft clips) and
asks a Rescuer how many more reads of the region carry the same split.

The "simulated" column is how many such reads the simulation made: same split
side, strand, skipped-region structure and position window, mapping quality
and clip long enough, clipped bases covered by a node read's. The rescue misses
a few of them because of sequencing errors in the clips: more than three
mismatches between the two clips, an error on the second or third base from
the boundary (the alignment no longer starts there), or one that ends the
local alignment early enough to cover less than 90% of the clip or of its
20-base prefix. Regenerate the data with examples/make_sample_data.py.
"""
from __future__ import annotations

import json
import time
from pathlib import Path

from _cppext import cppext
from cppext_tools.node_reads import from_reads

HERE = Path(__file__).resolve().parent
SIDES = {1: "clip after (start)", 2: "clip before (end)"}


def main() -> None:
    description = json.loads((HERE / "sample_nodes.json").read_text())
    bam = str(HERE / description["bam"])
    options = (
        cppext.Options().file(bam).mapq(description["min_mapq"]).identity(0.9).mismatch(3).min_seq_align_len(20)
    )
    rescuer = cppext.Rescuer(options)
    reader = cppext.BamReader(bam)

    print(f"{Path(bam).relative_to(HERE.parent)}: {description['reads']} simulated reads")
    for event, where in description["events"].items():
        print(f"  {event:<13} {where}")
    settings = [line.strip() for line in rescuer.to_string().splitlines()[1:-1]]
    print("Rescuer(" + ", ".join(settings) + ")")
    print()

    header = ("node", "event", "region", "side", "strand", "node reads", "simulated", "rescued", "ms")
    rows = []
    total_seconds = 0.0
    for node in description["nodes"]:
        chrom, start, end = node["region"]
        region = cppext.Region(chrom, start, end)
        break_point, cigartuples = from_reads(reader, region, node["mode"], node["is_reverse"], node["node_reads"])

        began = time.perf_counter()
        rescued = rescuer.calculate_sr(region, break_point, node["node_reads"], cigartuples)
        seconds = time.perf_counter() - began
        total_seconds += seconds

        rows.append(
            (
                node["name"],
                node["event"] + (" (N)" if any(op == 3 for op in cigartuples[::2]) else ""),
                f"{chrom}:{start}-{end}",
                SIDES[node["mode"]],
                "-" if node["is_reverse"] else "+",
                str(len(node["node_reads"])),
                str(node["simulated_support"]),
                str(rescued),
                f"{seconds * 1e3:.3f}",
            )
        )

    totals = (
        "total",
        f"{len(rows)} nodes",
        "",
        "",
        "",
        str(sum(int(r[5]) for r in rows)),
        str(sum(int(r[6]) for r in rows)),
        str(sum(int(r[7]) for r in rows)),
        f"{total_seconds * 1e3:.3f}",
    )
    widths = [max(len(r[i]) for r in [header, *rows, totals]) for i in range(len(header))]
    numeric = {5, 6, 7, 8}

    def line(cells):
        return "  ".join(c.rjust(w) if i in numeric else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    print(line(header))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))
    print(line(["-" * w for w in widths]))
    print(line(totals))


if __name__ == "__main__":
    main()
