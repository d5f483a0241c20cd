"""Turns a node as a calling package keeps it (a region, a side, a strand and
the names of its own reads) into the arguments of Rescuer.calculate_sr.

The node's break point and CIGAR tuples come from its first node read: its
0-based start, its end and its CIGAR without the soft clips. Used by the demo
(examples/demo.py); Rescuer.find_node_alignments gives the same for many
nodes at once, on several threads, as cppext-count-split-reads takes them.
"""
from __future__ import annotations

from _cppext import cppext


class NodeReadsNotFound(LookupError):
    """Some node reads are not among the reads of the node's region."""


def _where(region: cppext.Region) -> str:
    return f"{region.chrom}:{region.start}-{region.end}"


def find_reads(reader: cppext.BamReader, region: cppext.Region, names: list[str]) -> dict[str, tuple]:
    """Position, end and CIGAR of the named reads of a region."""
    wanted, found = set(names), {}
    it = reader.query(region)
    while not it.is_end():
        if it.read_name() in wanted:
            found[it.read_name()] = (it.pos(), it.end_pos(), it.cigar_string())
        it.next()
    missing = wanted - found.keys()
    if missing:
        raise NodeReadsNotFound(f"node reads not found in {_where(region)}: {sorted(missing)}")
    return found


def from_alignment(read_start: int, read_end: int, cigar: str, mode: int, is_reverse: bool) -> tuple:
    """The BreakPoint and the CIGAR tuples without soft clips of a node whose
    read is aligned at [read_start, read_end) (0-based) with `cigar`."""
    break_point = cppext.BreakPoint(
        read_start_=read_start, read_end_=read_end, mode_=mode, is_reverse_=is_reverse, is_middle_=False,
    )
    return break_point, cppext.parseCigar(cigar).cigartuples_without_soft


def from_reads(reader: cppext.BamReader, region: cppext.Region, mode: int, is_reverse: bool,
               node_reads: list[str]) -> tuple:
    """The BreakPoint and CIGAR tuples of a node, taken from its first node read
    as found in the region."""
    if not node_reads:
        raise NodeReadsNotFound(f"a node in {_where(region)} has no node reads to take its position from")
    seed_start, seed_end, seed_cigar = find_reads(reader, region, node_reads)[node_reads[0]]
    return from_alignment(seed_start, seed_end, seed_cigar, mode, is_reverse)
