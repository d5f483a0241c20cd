"""Shared fixtures: the module under test, BAM files made from SAM records,
and what native code writes to the standard streams."""
import ctypes
import os
from pathlib import Path

import pytest

import _cppext
from _cppext import cppext

ROOT = Path(__file__).resolve().parent.parent

if os.environ.get("CPPEXT_SANITIZED"):
    # The sanitizer run must test the sanitized build, not the installed one.
    assert Path(_cppext.__file__).parent == ROOT / "build" / "asan", _cppext.__file__

_libc = ctypes.CDLL(None)


def native_output(capfd):
    """What native code has written to file descriptors 1 and 2 since the last
    read of `capfd`, as (out, err). The module writes through the C streams,
    which are flushed first."""
    _libc.fflush(None)
    return capfd.readouterr()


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


@pytest.fixture
def make_bam(tmp_path):
    """Factory: make_bam(records, refs=..., name=..., index=True) -> path."""
    counter = iter(range(1_000_000))

    def make(records, refs=(("chr1", 100_000),), name=None, index=True):
        name = name or f"reads{next(counter)}.bam"
        return write_bam(tmp_path / name, records, refs=refs, index=index)

    return make


@pytest.fixture
def m():
    return cppext
