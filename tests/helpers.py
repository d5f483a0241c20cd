"""What the tests share besides fixtures: BAM files made from SAM records,
the reads of many nodes over many blocks, what native code writes to the
standard streams, and small checks. Tests import them from here; conftest.py
holds the fixtures."""
import ctypes
import itertools
import os
import random
import re
import struct
import sys
import threading
import time
import traceback
from dataclasses import dataclass
from pathlib import Path

from _cppext import cppext

ROOT = Path(__file__).resolve().parent.parent
README_COHORT = (ROOT / "README.md").read_text().split("## Counting a cohort")[1].split("\n## ")[0]
PROGRAM = "cppext-count-split-reads"
# The command of the environment the tests run in, as the workflow's jobs run it.
COMMAND = str(Path(sys.executable).parent / PROGRAM)
# The three ways to start the command.
INVOCATIONS = {
    "script": [COMMAND],
    "package": [sys.executable, "-m", "cppext_tools"],
    "module": [sys.executable, "-m", "cppext_tools.count_split_reads"],
}
# The one line of a successful run on the standard error.
SUMMARY = re.compile(rf"{PROGRAM}: sample (\S+): (\d+) nodes?, (\d+) reads? rescued, ([0-9.]+) s, "
                     r"([0-9.]+) nodes/s, (\d+) threads?")

_libc = ctypes.CDLL(None)


def native_output(capfd):
    """What native code has written to file descriptors 1 and 2 since the last
    read of `capfd`, as (out, err). The module writes through the C streams,
    which are flushed first."""
    _libc.fflush(None)
    return capfd.readouterr()


def open_descriptors(path):
    """How many of this process's file descriptors are open on `path`."""
    fd_dir = "/proc/self/fd"
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            count += os.path.realpath(os.path.join(fd_dir, fd)) == target
        except OSError:
            pass
    return count


# Objects a test opens in the parent before fork_pool forks; the workers
# find them here.
shared = {}


# What a step of an Iterator raises once another call has used its reader.
USED_SINCE = "the reader has been used by another call since this Iterator was made; query the region again"


def walked_names(it):
    """The read names from the Iterator's read to the end of its region, walked with next()."""
    names = []
    while not it.is_end():
        names.append(it.read_name())
        it.next()
    return names


def run_threads(work, count=6):
    """Runs work(index) on `count` threads at once; fails on any error or a thread that hangs."""
    errors = []

    def guarded(index):
        try:
            work(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
        assert not thread.is_alive(), "a thread hangs"
    assert errors == [], f"{len(errors)} of {count} threads failed:\n" + "\n".join(
        "".join(traceback.format_exception(type(error), error, error.__traceback__)) for error in errors)


def documented_output(code):
    """The output that a script's comments promise: the comment that ends each
    print() line, and the comment lines right below it (a print() in a loop
    prints one line for each)."""
    expected = []
    lines = code.splitlines()
    for i, line in enumerate(lines):
        if not line.lstrip().startswith("print("):
            continue
        if "#" in line:
            expected.append(line.rsplit("#", 1)[1].strip())
        below = lines[i + 1:]
        while below and below[0].lstrip().startswith("#") and below[0].index("#") >= line.index("print("):
            expected.append(below.pop(0).strip()[1:].strip())
    return expected


def matches_documented(printed, promised):
    """Whether a printed line is what its comment promised: the same text, or
    the value at its end after a label; the comment may add an explanation
    after the value (after a blank or a colon), and "..." in it stands for any
    text."""
    pattern = "".join(".*" if part == "..." else re.escape(part) for part in re.split(r"(\.\.\.)", promised))
    if re.fullmatch(f"(.* )?{pattern}", printed) is not None:
        return True
    return promised.startswith(printed) and promised[len(printed):len(printed) + 1] in (" ", ":")


def rescuer_for(path, **settings):
    """A Rescuer of `path` with the tests' usual settings, changed by the
    Options setters named in `settings` (mapq=30, average_read_depth=2, ...)."""
    options = cppext.Options().file(path).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)
    for name, value in settings.items():
        getattr(options, name)(value)
    return cppext.Rescuer(options)


def names_list(rescuer):
    """The Rescuer's names list, as its pickle state carries it."""
    return rescuer.__reduce__()[2]


@dataclass(frozen=True)
class OptionsSetting:
    """One setting of Options as the binding exposes it: the read-write
    attribute `field` ("mapq_"), its builder setter `setter` ("mapq"), the
    type the attribute holds (int, float or str) and whether it may be None."""

    field: str
    setter: str
    type: type
    optional: bool


_SIGNATURE_TYPES = {"int": int, "float": float, "str": str}


def options_settings():
    """Every setting of Options, in the binding's order, from its attributes:
    each property, the type its getter's signature returns, and the setter
    of its name without the trailing underscore (which must exist)."""
    settings = []
    for name, member in vars(cppext.Options).items():
        if not isinstance(member, property):
            continue
        # pybind11's signature: "(self: _cppext.cppext.Options) -> int | None"
        returned = member.fget.__doc__.strip().rsplit(" -> ", 1)[1].split(" | ")
        optional = "None" in returned
        kinds = [kind for kind in returned if kind != "None"]
        assert name.endswith("_") and member.fset is not None and len(kinds) == 1, (name, member.fget.__doc__)
        assert callable(getattr(cppext.Options, name[:-1], None)), f"Options.{name} has no setter {name[:-1]}"
        settings.append(OptionsSetting(name, name[:-1], _SIGNATURE_TYPES[kinds[0]], optional))
    return settings


def sam_line(name, flag, chrom, pos, mapq, cigar, seq, qual="*", tags=()):
    """One SAM record; `pos` is 1-based as in SAM text."""
    fields = [name, str(flag), chrom, str(pos), str(mapq), cigar, "*", "0", "0", seq, qual]
    return "\t".join(fields + list(tags))


def write_bam(path, records, refs=(("chr1", 100_000),), index=True):
    """Writes SAM records (lines or field tuples) to a coordinate-sorted BAM
    at `path`, indexed unless `index` is false. Returns the path as str."""
    import pysam

    path = Path(path)
    header = "@HD\tVN:1.6\tSO:unsorted\n" + "".join(f"@SQ\tSN:{n}\tLN:{ln}\n" for n, ln in refs)
    body = "".join((r if isinstance(r, str) else sam_line(*r)) + "\n" for r in records)
    sam_path = path.with_suffix(".unsorted.sam")
    sam_path.write_text(header + body)
    pysam.sort("-o", str(path), str(sam_path))
    sam_path.unlink()
    if index:
        pysam.index(str(path))
    return str(path)


@dataclass(frozen=True)
class NodeReads:
    """Reads over many BGZF blocks of one reference and, every `spacing`
    bases from 5,000 on, a node: a node read and `rescuable` reads that carry
    its clip. The fork and reliability tests count these."""

    chrom_length: int = 200_000
    nodes: int = 20
    spacing: int = 9_000
    background: int = 6_000
    aligned: str = "ACGTTGCAAGCTTAGCCGATCGGATCCTAG"
    clip: str = "TTGACCGTAGGCATCAAGTC"

    def position(self, node):
        return 5_000 + node * self.spacing

    def arguments(self, node):
        """calculate_sr's arguments for node `node`: it rescues its `rescuable` reads."""
        pos = self.position(node)
        return (cppext.Region("chr1", pos - 100, pos + 100), cppext.BreakPoint(pos - 1, pos + 29, 1, False, False),
                [f"node.{node}"], [0, 30])

    def all_arguments(self):
        return [self.arguments(k) for k in range(self.nodes)]

    def write(self, path, rescuable=3, background=None, seed=11):
        """Writes the reads (`background` of them between the nodes) to an indexed BAM; returns its path."""
        rnd = random.Random(seed)
        records = []
        for i in range(self.background if background is None else background):
            seq = "".join(rnd.choice("ACGT") for _ in range(50))
            records.append(sam_line(f"r{i}", 16 * (i % 2), "chr1", rnd.randrange(1, self.chrom_length - 100), 60,
                                    "50M", seq))
        for node in range(self.nodes):
            for name in ["node"] + [f"cand{k}" for k in range(rescuable)]:
                records.append(sam_line(f"{name}.{node}", 0, "chr1", self.position(node), 60, "30M20S",
                                        self.aligned + self.clip))
        return write_bam(path, records, refs=(("chr1", self.chrom_length),))


NODE_READS = NodeReads()


# ---- the batch read (BamReader.fetch_columns) ----

# The fields one value a read, with their numpy types, then the texts.
COLUMN_TYPES = {"pos": "int64", "end_pos": "int64", "mapq": "uint8", "is_reverse": "bool", "flag": "uint16",
                "query_length": "int32"}
TEXT_FIELDS = ("read_name", "cigar_string", "sequence")
ALL_FIELDS = (*COLUMN_TYPES, *TEXT_FIELDS)


def iterator_columns(reader, chrom, start, end):
    """A region's columns as the Iterator's accessors give them (every field but flag and query_length)."""
    columns = {field: [] for field in ALL_FIELDS if field not in ("flag", "query_length")}
    for it in reader.query(chrom, start, end):
        for field, value in (("pos", it.pos()), ("end_pos", it.end_pos()), ("mapq", it.quality()),
                             ("is_reverse", it.is_reverse()), ("read_name", it.read_name()),
                             ("cigar_string", it.cigar_string()), ("sequence", it.sequence())):
            columns[field].append(value)
    return columns


def expected_columns(reader, oracle, chrom, start, end):
    """What fetch_columns must give over a region: the Iterator's accessors, and pysam's flag and
    query_length (`oracle`: a pysam.AlignmentFile of the same reads)."""
    columns = iterator_columns(reader, chrom, start, end)
    reads = list(oracle.fetch(chrom, start - 1, end))
    columns["flag"] = [read.flag for read in reads]
    columns["query_length"] = [read.query_length for read in reads]
    return columns


def columns_difference(reader, region, expected, fields=ALL_FIELDS):
    """How fetch_columns(*region, fields) differs from `expected` (field -> list of values), with its
    texts as str and as bytes; None when it does not. `region` is (chrom, start, end) or a Region."""
    import numpy

    arguments = (region,) if isinstance(region, cppext.Region) else tuple(region)
    for strings_as in ("str", "bytes"):
        got = reader.fetch_columns(*arguments, list(fields), strings_as=strings_as)
        keys = [key for field in dict.fromkeys(fields)
                for key in ((field, field + "_offsets") if strings_as == "bytes" and field in TEXT_FIELDS else (field,))]
        if list(got) != keys:
            return f"strings_as={strings_as}: the keys are {list(got)}, not {keys}"
        for field in dict.fromkeys(fields):
            values = expected[field]
            if field not in TEXT_FIELDS:
                column = got[field]
                if not isinstance(column, numpy.ndarray) or column.dtype != COLUMN_TYPES[field] or column.ndim != 1:
                    return f"{field}: {type(column).__name__} {getattr(column, 'dtype', '')}, not numpy {COLUMN_TYPES[field]}"
                if column.tolist() != values:
                    return f"{field}: {first_different(column.tolist(), values)}"
            elif strings_as == "str":
                if type(got[field]) is not list or got[field] != values:
                    return f"{field}: {first_different(got[field], values)}"
            else:
                encoded = [value.encode("utf-8", "surrogateescape") for value in values]
                offsets = got[field + "_offsets"]
                if type(got[field]) is not bytes or got[field] != b"".join(encoded):
                    return f"{field} as bytes: {got[field][:60]!r}..., not {b''.join(encoded)[:60]!r}..."
                if not isinstance(offsets, numpy.ndarray) or offsets.dtype != "int64":
                    return f"{field}_offsets: {type(offsets).__name__} {getattr(offsets, 'dtype', '')}, not numpy int64"
                ends = list(itertools.accumulate((len(value) for value in encoded), initial=0))
                if offsets.tolist() != ends:
                    return f"{field}_offsets: {first_different(offsets.tolist(), ends)}"
    return None


def first_different(mine, theirs):
    for i, (a, b) in enumerate(zip(mine, theirs)):
        if a != b:
            return f"read {i}: {a!r}, expected {b!r}"
    return f"{len(mine)} values, expected {len(theirs)}"


def bgzf_blocks(data):
    """(offset, size) of every BGZF block of a file."""
    blocks = []
    offset = 0
    while offset < len(data):
        extra_length = struct.unpack_from("<H", data, offset + 10)[0]
        block_size = struct.unpack_from("<H", data, offset + 16)[0] + 1
        assert extra_length == 6 and data[offset + 12 : offset + 14] == b"BC"
        blocks.append((offset, block_size))
        offset += block_size
    return blocks


def wait_for(condition, timeout=60, process=None):
    """Polls `condition` until it holds; fails after `timeout` seconds, or as
    soon as `process` (a subprocess.Popen) has ended, with what it printed."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        assert process is None or process.poll() is None, process.communicate()
        time.sleep(0.01)
