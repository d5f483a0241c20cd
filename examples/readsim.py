"""A small read simulator for split-read data.

A sample is described by molecules: a haplotype or a transcript is a chain of
reference segments, each joined to the next either by a splice (the aligner
writes an N operation) or by a breakpoint (the aligner soft-clips the part of
the read beyond it). A read is cut from a molecule, gets substitution errors,
and is "aligned" the way a splice-aware short-read aligner would report its
primary alignment: the block of spliced segments holding most of its bases is
aligned, the rest of the read is soft-clipped.

Every read keeps its truth (which junction it crosses, on which side the clip
is, how long it is) so that callers can say what a correct split-read count is
without running the code that counts.
"""
from __future__ import annotations

import random
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence

BASES = "ACGT"
_COMPLEMENT = str.maketrans("ACGTNacgtn", "TGCANtgcan")

# pysam's CIGAR operation codes
CIGAR_M, CIGAR_N, CIGAR_S = 0, 3, 4
FLAG_REVERSE = 0x10
FLAG_SECONDARY = 0x100

TRAILING_CLIP = 1  # the clip follows the aligned part: the node is recognised by its start
LEADING_CLIP = 2  # the clip precedes the aligned part: the node is recognised by its end


def reverse_complement(bases: str) -> str:
    return bases.translate(_COMPLEMENT)[::-1]


def random_bases(rng: random.Random, length: int) -> str:
    return "".join(rng.choices(BASES, k=length))


def random_reference(rng: random.Random, lengths: dict[str, int]) -> dict[str, str]:
    return {chrom: random_bases(rng, length) for chrom, length in lengths.items()}


@dataclass(frozen=True)
class Segment:
    """A stretch [start, end) of a reference sequence, 0-based, possibly read reversed."""

    chrom: str
    start: int
    end: int
    reverse: bool = False

    def __len__(self) -> int:
        return self.end - self.start

    def bases(self, reference: dict[str, str]) -> str:
        stretch = reference[self.chrom][self.start : self.end]
        return reverse_complement(stretch) if self.reverse else stretch

    def reference_position(self, offset: int) -> int:
        """Reference position of the base at `offset` within the segment's own reading."""
        return self.end - 1 - offset if self.reverse else self.start + offset


@dataclass(frozen=True)
class Molecule:
    """A chain of segments; `spliced[i]` tells how segment i joins segment i + 1."""

    name: str
    segments: tuple[Segment, ...]
    spliced: tuple[bool, ...] = ()

    def __post_init__(self):
        if not self.spliced:
            object.__setattr__(self, "spliced", (False,) * (len(self.segments) - 1))
        assert len(self.spliced) == len(self.segments) - 1
        for i, splice in enumerate(self.spliced):
            if splice:
                left, right = self.segments[i], self.segments[i + 1]
                assert left.chrom == right.chrom and left.reverse == right.reverse
                assert (right.start >= left.end) if not left.reverse else (left.start >= right.end)

    def __len__(self) -> int:
        return sum(len(s) for s in self.segments)

    def bases(self, reference: dict[str, str]) -> str:
        return "".join(s.bases(reference) for s in self.segments)

    def locate(self, offset: int) -> tuple[str, int]:
        """Reference name and position of the molecule's base at `offset`."""
        for segment, start in zip(self.segments, self.segment_starts()):
            if start <= offset < start + len(segment):
                return segment.chrom, segment.reference_position(offset - start)
        raise IndexError(offset)

    def segment_starts(self) -> list[int]:
        starts, offset = [], 0
        for segment in self.segments:
            starts.append(offset)
            offset += len(segment)
        return starts


@dataclass
class SimulatedRead:
    name: str
    chrom: str
    pos: int  # 0-based leftmost aligned reference position
    cigar: list[tuple[int, int]]  # pysam (operation, length) pairs
    sequence: str  # as stored: in reference orientation of the aligned block
    is_reverse: bool
    mapq: int
    flag_extra: int = 0
    store_sequence: bool = True
    # truth
    molecule: str = ""
    molecule_offset: int = 0
    clip_side: int = 0  # 0, TRAILING_CLIP or LEADING_CLIP
    clip_len: int = 0
    boundary: int = -1  # reference position where the aligned part meets the clip
    partner: tuple[str, int, bool] | None = None  # the clip's first reference base next to the boundary
    # reference (chrom, position) of the clipped bases, from the boundary outward
    clip_origin: tuple[tuple[str, int], ...] = ()
    clip_error_offsets: tuple[int, ...] = ()  # substituted clip bases, counted from the boundary
    tags: dict = field(default_factory=dict)

    @property
    def end_pos(self) -> int:
        return self.pos + sum(n for op, n in self.cigar if op in (CIGAR_M, CIGAR_N, 2))

    @property
    def skips(self) -> tuple[int, ...]:
        return tuple(n for op, n in self.cigar if op == CIGAR_N)

    @property
    def cigar_string(self) -> str:
        return "".join(f"{n}{'MIDNSHP=XB'[op]}" for op, n in self.cigar)

    @property
    def clip_sequence(self) -> str:
        """The clipped bases as stored, or '' for an unclipped read."""
        if self.clip_side == TRAILING_CLIP:
            return self.sequence[len(self.sequence) - self.clip_len :]
        if self.clip_side == LEADING_CLIP:
            return self.sequence[: self.clip_len]
        return ""

    @property
    def clip_errors(self) -> int:
        return len(self.clip_error_offsets)

    def carries_same_clip(self, other: SimulatedRead, length: int = 100) -> bool:
        """True when the two clips hold the same bases of the sample, as far as both reach."""
        shared = min(len(self.clip_origin), len(other.clip_origin), length)
        return self.clip_origin[:shared] == other.clip_origin[:shared]

    def junction_key(self) -> tuple | None:
        """Reads with one key carry the same split on the same side."""
        if not self.clip_side:
            return None
        return (self.chrom, self.boundary, self.clip_side, self.partner)


def add_substitutions(rng: random.Random, bases: str, positions: Iterable[int]) -> str:
    read = list(bases)
    for p in positions:
        read[p] = rng.choice([b for b in BASES if b != read[p]])
    return "".join(read)


def error_positions(rng: random.Random, length: int, rate: float) -> list[int]:
    return [i for i in range(length) if rng.random() < rate]


def cut_read(
    reference: dict[str, str],
    molecule: Molecule,
    offset: int,
    length: int,
    *,
    name: str,
    from_reverse_strand: bool,
    mapq: int,
    substitutions: Sequence[int] = (),
    rng: random.Random,
) -> SimulatedRead:
    """Cuts bases [offset, offset + length) of `molecule` as one read and aligns it.

    `substitutions` are positions in the molecule's reading of the read (0 is
    the base at `offset`)."""
    assert 0 <= offset and offset + length <= len(molecule), (offset, length, len(molecule))
    read_bases = molecule.bases(reference)[offset : offset + length]
    read_bases = add_substitutions(rng, read_bases, substitutions)

    # pieces: (segment index, first read index, last read index + 1)
    pieces = []
    for index, (segment, start) in enumerate(zip(molecule.segments, molecule.segment_starts())):
        lo, hi = max(offset, start), min(offset + length, start + len(segment))
        if lo < hi:
            pieces.append((index, lo - offset, hi - offset))
    # blocks of pieces joined by splices
    blocks = [[pieces[0]]]
    for piece in pieces[1:]:
        if molecule.spliced[piece[0] - 1]:
            blocks[-1].append(piece)
        else:
            blocks.append([piece])
    block = max(blocks, key=lambda b: sum(hi - lo for _, lo, hi in b))
    block_lo, block_hi = block[0][1], block[-1][2]
    segment_reverse = molecule.segments[block[0][0]].reverse

    # reference intervals of the block's pieces, in reference order
    intervals = []
    for index, lo, hi in block:
        segment = molecule.segments[index]
        seg_start = molecule.segment_starts()[index]
        a = segment.reference_position(offset + lo - seg_start)
        b = segment.reference_position(offset + hi - 1 - seg_start)
        intervals.append((min(a, b), max(a, b) + 1))
    intervals.sort()
    aligned_ops = []
    for i, (a, b) in enumerate(intervals):
        if i:
            aligned_ops.append((CIGAR_N, a - intervals[i - 1][1]))
        aligned_ops.append((CIGAR_M, b - a))

    before, after = block_lo, length - block_hi  # clip lengths in the molecule's reading
    stored = reverse_complement(read_bases) if segment_reverse else read_bases
    leading, trailing = (after, before) if segment_reverse else (before, after)
    cigar = ([(CIGAR_S, leading)] if leading else []) + aligned_ops + ([(CIGAR_S, trailing)] if trailing else [])

    read = SimulatedRead(
        name=name,
        chrom=molecule.segments[block[0][0]].chrom,
        pos=intervals[0][0],
        cigar=cigar,
        sequence=stored,
        is_reverse=from_reverse_strand != segment_reverse,
        mapq=mapq,
        molecule=molecule.name,
        molecule_offset=offset,
    )
    if leading and trailing:
        return read  # clipped on both sides: no single split to describe
    if leading or trailing:
        read.clip_side = LEADING_CLIP if leading else TRAILING_CLIP
        read.clip_len = leading or trailing
        read.boundary = read.pos if leading else read.end_pos
        # the molecule's piece next to the aligned block, on the clipped side
        clip_piece_index = (block[-1][0] + 1) if after else (block[0][0] - 1)
        clip_segment = molecule.segments[clip_piece_index]
        seg_start = molecule.segment_starts()[clip_piece_index]
        next_base = block_hi if after else block_lo - 1
        read.partner = (
            clip_segment.chrom,
            clip_segment.reference_position(offset + next_base - seg_start),
            clip_segment.reverse != segment_reverse,
        )
        # read indices of the clip, from the boundary outward
        outward = range(block_hi, length) if after else range(block_lo - 1, -1, -1)
        read.clip_origin = tuple(molecule.locate(offset + i) for i in outward)
        distance = {index: d for d, index in enumerate(outward)}
        read.clip_error_offsets = tuple(sorted(distance[p] for p in substitutions if p in distance))
    return read


def write_bam(path: str | Path, reads: Sequence[SimulatedRead], lengths: dict[str, int]) -> str:
    """Writes the reads as a coordinate-sorted, indexed BAM file."""
    import pysam

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    chroms = list(lengths)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": c, "LN": lengths[c]} for c in chroms]}
    order = sorted(reads, key=lambda r: (chroms.index(r.chrom), r.pos, r.name))
    with pysam.AlignmentFile(str(path), "wb", header=header) as out:
        for read in order:
            segment = pysam.AlignedSegment(out.header)
            segment.query_name = read.name
            segment.flag = (FLAG_REVERSE if read.is_reverse else 0) | read.flag_extra
            segment.reference_id = chroms.index(read.chrom)
            segment.reference_start = read.pos
            segment.mapping_quality = read.mapq
            segment.cigartuples = read.cigar
            if read.store_sequence:
                segment.query_sequence = read.sequence
                segment.query_qualities = pysam.qualitystring_to_array("I" * len(read.sequence))
            for tag, value in read.tags.items():
                segment.set_tag(tag, value)
            out.write(segment)
    pysam.index(str(path))
    return str(path)


def realistic_mapq(rng: random.Random) -> int:
    """Mostly unique placements, some repeats and ambiguous ones."""
    roll = rng.random()
    if roll < 0.80:
        return 60
    if roll < 0.92:
        return rng.randint(20, 59)
    return rng.randint(0, 19)


def tile_reads(
    reference: dict[str, str],
    molecule: Molecule,
    rng: random.Random,
    *,
    depth: float,
    prefix: str,
    counter: list[int],
    window: tuple[int, int] | None = None,
    read_length: int = 150,
    error_rate: float = 0.0075,
    trimmed_fraction: float = 0.05,
) -> list[SimulatedRead]:
    """Reads at random offsets of `molecule` (or of its `window`) to the given mean depth."""
    lo, hi = window or (0, len(molecule))
    lo, hi = max(0, lo), min(len(molecule), hi)
    count = round(depth * (hi - lo) / read_length)
    reads = []
    for _ in range(count):
        length = read_length
        if rng.random() < trimmed_fraction:
            length = rng.randint(read_length * 2 // 3, read_length - 1)
        if hi - lo < length:
            continue
        offset = rng.randint(lo, hi - length)
        counter[0] += 1
        reads.append(
            cut_read(
                reference,
                molecule,
                offset,
                length,
                name=f"{prefix}{counter[0]:06d}",
                from_reverse_strand=rng.random() < 0.5,
                mapq=realistic_mapq(rng),
                substitutions=error_positions(rng, length, error_rate),
                rng=rng,
            )
        )
    return reads


def junction_offsets(molecule: Molecule) -> list[int]:
    """Molecule offsets of its breakpoint junctions (not its splices)."""
    starts = molecule.segment_starts()
    return [starts[i + 1] for i, splice in enumerate(molecule.spliced) if not splice]


@dataclass
class Node:
    """What a caller knows of a candidate breakpoint: its reads and their shape."""

    key: tuple
    is_reverse: bool
    seed: SimulatedRead
    node_reads: list[SimulatedRead]
    # same split and clip bases, strand, window and structure, passing mapq; node reads excluded
    supporters: list[SimulatedRead]

    @property
    def mode(self) -> int:
        return self.key[2]


def in_position_window(read: SimulatedRead, seed: SimulatedRead, mode: int, tolerance: int = 10) -> bool:
    if mode == TRAILING_CLIP:
        return abs(read.pos - seed.pos) <= tolerance
    return abs(read.end_pos - seed.end_pos) <= tolerance


def pick_node(
    reads: Sequence[SimulatedRead],
    key: tuple,
    is_reverse: bool,
    *,
    min_mapq: int,
    min_clip: int,
    min_cover: float,
    node_read_count: int = 3,
    longest_aligned_clip: int = 100,
) -> Node | None:
    """Chooses a node the way a caller would: the split read whose position
    window holds most reads of the same split, and as node reads the seed and
    the others with the longest clips (a longer clip covers a shorter one).

    A supporter is a read of the window, strand and structure whose clipped
    bases (as many as are aligned) come from the same place of the sample as
    a node read's, which reaches at least `min_cover` of the supporter's clip."""
    mode = key[2]
    usable = [
        r
        for r in reads
        if r.junction_key() == key
        and r.is_reverse == is_reverse
        and r.mapq >= min_mapq
        and r.clip_len >= min_clip
        and r.store_sequence
    ]
    if not usable:
        return None

    def same_shape(read, seed):
        return in_position_window(read, seed, mode) and read.skips == seed.skips

    def covered_by(read, node_read):
        wanted = min(read.clip_len, longest_aligned_clip)
        reach = min(node_read.clip_len, longest_aligned_clip)
        return read.carries_same_clip(node_read) and reach >= min_cover * wanted

    seed = max(
        usable,
        key=lambda s: (sum(same_shape(r, s) and r.carries_same_clip(s) for r in usable), s.clip_len, s.name),
    )
    group = [r for r in usable if same_shape(r, seed)]
    same_clip = sorted(
        (r for r in group if r is not seed and r.carries_same_clip(seed)), key=lambda r: (-r.clip_len, r.name)
    )
    node_reads = [seed] + same_clip[: node_read_count - 1]
    supporters = [r for r in group if r not in node_reads and any(covered_by(r, n) for n in node_reads)]
    return Node(key, is_reverse, seed, node_reads, supporters)
