"""Split-read counting in plain Python, step by step: pysam for the reads, SSW
through ctypes on the system's libssw with the module's settings. The
benchmarks check the module's counts and names lists against it, and it
records the alignments that the rescue rules make, which the limits charge."""
from __future__ import annotations

import ctypes
import ctypes.util

import pysam

from readsim import TRAILING_CLIP
from split_reads_data import MAX_MISMATCH, MIN_IDENTITY, MIN_MAPQ, MIN_SEQ_ALIGN_LEN, NodePlan

POSITION_TOLERANCE = 10
LONGEST_ALIGNED_CLIP = 100

class SswAlignment(ctypes.Structure):
    _fields_ = [
        ("score1", ctypes.c_uint16),
        ("score2", ctypes.c_uint16),
        ("ref_begin1", ctypes.c_int32),
        ("ref_end1", ctypes.c_int32),
        ("read_begin1", ctypes.c_int32),
        ("read_end1", ctypes.c_int32),
        ("ref_end2", ctypes.c_int32),
        ("cigar", ctypes.POINTER(ctypes.c_uint32)),
        ("cigarLen", ctypes.c_int32),
    ]


def load_ssw():
    path = ctypes.util.find_library("ssw") or "libssw.so"
    try:
        lib = ctypes.CDLL(path)
    except OSError:
        raise SystemExit("libssw not found: apt-get install libssw-dev")
    lib.ssw_init.restype = ctypes.c_void_p
    lib.ssw_init.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int8]
    lib.ssw_align.restype = ctypes.POINTER(SswAlignment)
    lib.ssw_align.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint8, ctypes.c_uint8,
                              ctypes.c_uint8, ctypes.c_uint16, ctypes.c_int32, ctypes.c_int32]
    lib.align_destroy.argtypes = [ctypes.POINTER(SswAlignment)]
    lib.init_destroy.argtypes = [ctypes.c_void_p]
    return lib


CODES = bytes(0 if c in b"AaUu" else 1 if c in b"Cc" else 2 if c in b"Gg" else 3 if c in b"Tt" else 4
              for c in range(256))
MATRIX = bytes((2 if i == j and i < 4 else -5) & 0xFF for i in range(5) for j in range(5))


class PythonRescue:
    """The split-read count of one node, step by step, in Python."""

    def __init__(self, bam: str, lib):
        self.bam = pysam.AlignmentFile(bam)
        self.lib = lib
        self.reset_names_list([])
        # the pairs aligned, by kind ("screen", "full"), and all of them in the order aligned ("in order":
        # kind, query, target), while not None
        self.recorded: dict[str, list] | None = None

    # identity of the query's best local alignment, and its mismatches and begins
    def align(self, query: str, target: str, kind: str):
        if not query:
            return None
        if self.recorded is not None:
            self.recorded[kind].append((query, target))
            self.recorded["in order"].append((kind, query, target))
        q = query.encode().translate(CODES)
        t = target.encode().translate(CODES)
        mask = max(15, len(t) // 2)
        profile = self.lib.ssw_init(q, len(q), MATRIX, 5, 2)
        result = self.lib.ssw_align(profile, t, len(t), 8, 6, 15, 0, 32767, mask)
        r = result.contents
        mismatches, qi, ti = 0, r.read_begin1, r.ref_begin1
        for k in range(r.cigarLen):
            op, n = r.cigar[k] & 0xF, r.cigar[k] >> 4
            if op == 0:
                mismatches += sum(1 for a, b in zip(q[qi : qi + n], t[ti : ti + n]) if a != b)
                qi, ti = qi + n, ti + n
            elif op == 1:
                mismatches, qi = mismatches + n, qi + n
            elif op == 2:
                mismatches, ti = mismatches + n, ti + n
        outcome = ((r.read_end1 - r.read_begin1 + 1) / len(query), mismatches, r.ref_begin1, r.read_begin1)
        self.lib.align_destroy(result)
        self.lib.init_destroy(profile)
        return outcome

    def reset_names_list(self, names: list[str], as_set: bool = False) -> None:
        """Lists `names`; `as_set` searches the list through a set, with the same answers but without
        the minutes that a Python list search of 100,000 names takes (the timed runs search the list,
        as the module does)."""
        self.names_list = list(names)
        self.listed = set(names) if as_set else self.names_list

    def list_name(self, name: str) -> None:
        self.names_list.append(name)
        if self.listed is not self.names_list:
            self.listed.add(name)

    def rescued(self, query: str, target: str) -> bool:
        screen = self.align(query[:MIN_SEQ_ALIGN_LEN], target[:MIN_SEQ_ALIGN_LEN], "screen")
        if screen is None or screen[0] < MIN_IDENTITY:
            return False
        full = self.align(query, target, "full")
        return (full is not None and full[0] >= MIN_IDENTITY and full[1] <= MAX_MISMATCH
                and full[2] + full[3] <= 2)

    @staticmethod
    def clip_to_align(record, mode: int) -> str | None:
        cigar = record.cigartuples or []
        sequence = record.query_sequence
        query_len = sum(n for op, n in cigar if op in (0, 1, 4))
        if sequence is None or len(sequence) < query_len:
            return None
        if mode == TRAILING_CLIP:
            clip = cigar[-1][1] if cigar and cigar[-1][0] == 4 else 0
        else:
            clip = cigar[0][1] if cigar and cigar[0][0] == 4 else 0
        if clip >= LONGEST_ALIGNED_CLIP:
            length = LONGEST_ALIGNED_CLIP
        elif clip < MIN_SEQ_ALIGN_LEN:
            return None
        else:
            length = clip
        if mode == TRAILING_CLIP:
            start = query_len - clip
            return sequence[start : start + length]
        return sequence[clip - length : clip][::-1]

    def count(self, node: NodePlan) -> int:
        node_skips = [n for op, n in cigar_ops(node.cigar) if op == 3]
        node_names = set(node.names)
        targets, candidates = [], []
        for record in self.bam.fetch(node.chrom, node.start - 1, node.end):
            if record.is_reverse != node.is_reverse or record.mapping_quality < MIN_MAPQ:
                continue
            if node.mode == TRAILING_CLIP:
                if abs(record.reference_start - node.read_start) > POSITION_TOLERANCE:
                    continue
            else:
                # bam_endpos of a record that covers no reference base is its position + 1
                end = record.reference_end if record.reference_end is not None else record.reference_start + 1
                if abs(end - node.read_end) > POSITION_TOLERANCE:
                    continue
            if [n for op, n in record.cigartuples or () if op == 3] != node_skips:
                continue
            clip = self.clip_to_align(record, node.mode)
            if clip is None:
                continue
            if record.query_name in node_names:
                targets.append(clip)
            elif record.query_name not in self.listed:
                candidates.append((record.query_name, clip))
        count = 0
        for name, clip in candidates if targets else ():
            if any(self.rescued(clip, target) for target in targets):
                count += 1
                self.list_name(name)
        return count


def cigar_ops(text: str):
    number = ""
    for c in text:
        if c.isdigit():
            number += c
        else:
            yield "MIDNSHP=XB".index(c), int(number)
            number = ""
