"""Every public function and method of the module, called with values a
careless caller might pass: None, wrong types, integers beyond their range
(and beyond 64 bits), NaN and infinities, empty and NUL-holding texts,
non-ASCII text, very long sequences and lists of the wrong elements.

Each call gives TypeError, its documented result, or another clear
exception; none may crash."""
import copy
import math
import os
import pickle
import random
import re
import subprocess
import sys
from types import SimpleNamespace

import pytest

from _cppext import cppext
from helpers import native_output, options_settings, sam_line, write_bam

BEYOND_64_BITS = 2**64 + 5
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT32_MAX = 2**32 - 1

_bases = random.Random(7)
LONG_SEQUENCE = "".join(_bases.choice("ACGT") for _ in range(100_000))
PIECE_OF_LONG = LONG_SEQUENCE[40_000:40_060]

# One reverse-strand read at 0-based 99, CIGAR 5S10M, mapping quality 30.
READ_SEQUENCE = "ACGTACGTACGTACG"


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    path = write_bam(
        tmp_path_factory.mktemp("bad_input") / "reads.bam",
        [sam_line("r1", 16, "chr1", 100, 30, "5S10M", READ_SEQUENCE)],
    )
    reader = cppext.BamReader(path)
    options = cppext.Options().file(path).min_seq_align_len(20).identity(0.9).mismatch(2)
    return SimpleNamespace(
        path=path,
        reader=reader,
        rescuer=cppext.Rescuer(options),
        on_read=lambda: reader.query("chr1", 1, 1000),
    )


class that:
    """An expected result described by a predicate."""

    def __init__(self, predicate, description):
        self.predicate = predicate
        self.description = description

    def __repr__(self):
        return self.description


def stderr_of(e, call):
    native_output(e.capfd)
    result = call()
    return result, native_output(e.capfd).err


def after(setup, read):
    """Runs `setup` on a new object, then returns what `read` reads from it."""

    def run(make):
        obj = make()
        setup(obj)
        return read(obj)

    return run


def set_attribute(make, name, value):
    obj = make()
    setattr(obj, name, value)
    return getattr(obj, name)


def kept_after_refused_set(obj, name, value):
    """The field's value after a refused assignment (the refusal must raise TypeError)."""
    with pytest.raises(TypeError):
        setattr(obj, name, value)
    return getattr(obj, name)


def cigar_with(cigar, **fields):
    result = cppext.parseCigar(cigar)
    for name, value in fields.items():
        setattr(result, name, value)
    return result


def is_float_fraction(value):
    return isinstance(value, float) and 0.0 <= value <= 1.0


Region, BreakPoint, Seqs, Options = cppext.Region, cppext.BreakPoint, cppext.Seqs, cppext.Options
CigarResult, BamReader, Iterator, Rescuer = cppext.CigarResult, cppext.BamReader, cppext.BamReader.Iterator, cppext.Rescuer
DEFAULT_CIGAR_TEXT = CigarResult().to_string()
MESSAGE = "Error: Cannot parse Cigar  "

CASES = [
    # ---- parseCigar ----
    ("parseCigar None", lambda e: stderr_of(e, lambda: cppext.parseCigar(None).to_string()),
     that(lambda r: r[0] == DEFAULT_CIGAR_TEXT and r[1].endswith(MESSAGE + "\n"), "default value and message")),
    ("parseCigar empty", lambda e: stderr_of(e, lambda: cppext.parseCigar("").to_string()),
     that(lambda r: r[0] == DEFAULT_CIGAR_TEXT and MESSAGE not in r[1], "default value, no message")),
    ("parseCigar NUL ends the text", lambda e: cppext.parseCigar("10M\x00junk").cigartuples, [0, 10]),
    ("parseCigar non-ASCII", lambda e: stderr_of(e, lambda: cppext.parseCigar("10Mé").to_string()),
     that(lambda r: r[0] == DEFAULT_CIGAR_TEXT and r[1].endswith(MESSAGE + "10Mé\n"), "default value and message")),
    ("parseCigar length beyond 32 bits", lambda e: stderr_of(e, lambda: cppext.parseCigar("4294967296M").to_string()),
     that(lambda r: r[0] == DEFAULT_CIGAR_TEXT and MESSAGE in r[1], "default value and message")),
    ("parseCigar length beyond 28 bits", lambda e: stderr_of(e, lambda: cppext.parseCigar("268435456M").to_string()),
     that(lambda r: r[0] == DEFAULT_CIGAR_TEXT and MESSAGE in r[1], "default value and message")),
    ("parseCigar longest length", lambda e: cppext.parseCigar("268435455M").ref_match, 268435455),
    ("parseCigar negative length", lambda e: stderr_of(e, lambda: cppext.parseCigar("-5M").to_string()),
     that(lambda r: r[0] == DEFAULT_CIGAR_TEXT and MESSAGE in r[1], "default value and message")),
    ("parseCigar 100000 operations", lambda e: cppext.parseCigar("1M1I" * 50_000).read_match, 100_000),
    ("parseCigar bytes", lambda e: cppext.parseCigar(b"3S").cigartuples, [4, 3]),
    ("parseCigar bytearray", lambda e: cppext.parseCigar(bytearray(b"10M")).cigartuples, [0, 10]),
    ("parseCigar int", lambda e: cppext.parseCigar(5), TypeError),
    ("parseCigar list", lambda e: cppext.parseCigar(["10M"]), TypeError),
    # ---- CigarResult ----
    ("CigarResult copy of None", lambda e: CigarResult(None), TypeError),
    ("CigarResult copy of a Region", lambda e: CigarResult(Region()), TypeError),
    ("CigarResult unsigned -1", lambda e: set_attribute(CigarResult, "lt_soft_len", -1), TypeError),
    ("CigarResult unsigned 2**32", lambda e: set_attribute(CigarResult, "rt_soft_len", 2**32), TypeError),
    ("CigarResult unsigned beyond 64 bits", lambda e: set_attribute(CigarResult, "read_match", BEYOND_64_BITS), TypeError),
    ("CigarResult unsigned max", lambda e: set_attribute(CigarResult, "query_len", UINT32_MAX), UINT32_MAX),
    ("CigarResult unsigned float", lambda e: set_attribute(CigarResult, "ref_match", 1.0), TypeError),
    ("CigarResult unsigned NaN", lambda e: set_attribute(CigarResult, "ref_match", math.nan), TypeError),
    ("CigarResult unsigned None", lambda e: set_attribute(CigarResult, "lt_soft_len", None), TypeError),
    ("CigarResult unsigned str", lambda e: set_attribute(CigarResult, "lt_soft_len", "5"), TypeError),
    ("CigarResult signed 2**31", lambda e: set_attribute(CigarResult, "indel_len", 2**31), TypeError),
    ("CigarResult signed min", lambda e: set_attribute(CigarResult, "indel_len", INT32_MIN), INT32_MIN),
    ("CigarResult signed below min", lambda e: set_attribute(CigarResult, "indel_len", INT32_MIN - 1), TypeError),
    ("CigarResult list from str", lambda e: set_attribute(CigarResult, "cigartuples", "abc"), TypeError),
    ("CigarResult list from bytes", lambda e: set_attribute(CigarResult, "cigartuples", b"ab"), TypeError),
    ("CigarResult list from dict", lambda e: set_attribute(CigarResult, "cigartuples", {1: 2}), TypeError),
    ("CigarResult list with None", lambda e: set_attribute(CigarResult, "cigartuples", [1, None]), TypeError),
    ("CigarResult list with str", lambda e: set_attribute(CigarResult, "cigartuples", ["1"]), TypeError),
    ("CigarResult list with -1", lambda e: set_attribute(CigarResult, "cigartuples_without_soft", [-1]), TypeError),
    ("CigarResult list with 2**32", lambda e: set_attribute(CigarResult, "cigartuples", [0, 2**32]), TypeError),
    ("CigarResult list with float", lambda e: set_attribute(CigarResult, "cigartuples", [0, 1.0]), TypeError),
    ("CigarResult list from tuple", lambda e: set_attribute(CigarResult, "cigartuples", (0, 5)), [0, 5]),
    ("CigarResult list from range", lambda e: set_attribute(CigarResult, "cigartuples", range(3)), [0, 1, 2]),
    ("CigarResult set list None", lambda e: set_attribute(CigarResult, "cigartuples", None), TypeError),
    ("CigarResult delete attribute", lambda e: delattr(CigarResult(), "lt_soft_len"), AttributeError),
    ("CigarResult assign None", lambda e: CigarResult().assign(None), TypeError),
    ("CigarResult assign Region", lambda e: CigarResult().assign(Region()), TypeError),
    ("CigarResult method with argument", lambda e: CigarResult().both_soft_clipped(1), TypeError),
    # ---- Region ----
    ("Region None name", lambda e: Region(None, 1, 2), TypeError),
    ("Region int name", lambda e: Region(1, 1, 2), TypeError),
    ("Region start 2**63", lambda e: Region("chr1", 2**63, 2), TypeError),
    ("Region end beyond 64 bits", lambda e: Region("chr1", 1, BEYOND_64_BITS), TypeError),
    ("Region extreme ends", lambda e: Region("chr1", INT64_MIN, INT64_MAX).to_string(),
     f"Region(chr1:{INT64_MIN}-{INT64_MAX})\n"),
    ("Region float start", lambda e: Region("chr1", 1.0, 2), TypeError),
    ("Region NaN start", lambda e: Region("chr1", math.nan, 2), TypeError),
    ("Region infinite end", lambda e: Region("chr1", 1, math.inf), TypeError),
    ("Region name with NUL", lambda e: Region("a\x00b", 1, 2).chrom, "a\x00b"),
    ("Region non-ASCII name", lambda e: Region("chrÅ", 1, 2).to_string(), "Region(chrÅ:1-2)\n"),
    ("Region bytes name", lambda e: Region(b"chr1", 1, 2).chrom, "chr1"),
    ("Region lone surrogate", lambda e: Region("\ud800", 1, 2), TypeError),
    # Bytes that are not UTF-8 come back as surrogate escapes, and go in as such.
    ("Region name not UTF-8", lambda e: Region(b"\xff", 1, 2).chrom, "\udcff"),
    ("Region text not UTF-8", lambda e: Region(b"\xffx", 1, 2).to_string(), "Region(\udcffx:1-2)\n"),
    ("Region name from surrogate escapes", lambda e: Region("\udcff", 1, 2).chrom.encode("utf-8", "surrogateescape"),
     b"\xff"),
    ("Region set start beyond 64 bits", lambda e: set_attribute(Region, "start", BEYOND_64_BITS), TypeError),
    ("Region set end str", lambda e: set_attribute(Region, "end", "5"), TypeError),
    ("Region set name None", lambda e: set_attribute(Region, "chrom", None), TypeError),
    ("Region refused set keeps the value", lambda e: kept_after_refused_set(Region("chr1", 5, 9), "start", 2**63), 5),
    ("Region copy of None", lambda e: Region(None), TypeError),
    ("Region assign BreakPoint", lambda e: Region().assign(BreakPoint()), TypeError),
    # ---- BamReader ----
    ("BamReader None", lambda e: BamReader(None), TypeError),
    ("BamReader int", lambda e: BamReader(3), TypeError),
    ("BamReader path object", lambda e: BamReader(__import__("pathlib").Path(e.path)), TypeError),
    ("BamReader bytes name", lambda e: BamReader(e.path.encode()).count("chr1", 1, 1000), 1),
    ("BamReader empty name", lambda e: BamReader(""), RuntimeError),
    ("BamReader name with NUL", lambda e: BamReader(e.path + "\x00.other"), RuntimeError),
    ("BamReader directory", lambda e: BamReader("/"), RuntimeError),
    ("BamReader non-ASCII name", lambda e: BamReader("/nonexistent/é.bam"), RuntimeError),
    ("BamReader very long name", lambda e: BamReader("x" * 1000), RuntimeError),
    ("BamReader standard input", lambda e: BamReader("-"), RuntimeError),
    ("count extreme ends", lambda e: e.reader.count("chr1", INT64_MIN, INT64_MAX), 1),
    ("count end beyond 64 bits", lambda e: e.reader.count("chr1", 1, BEYOND_64_BITS), TypeError),
    ("count start after end", lambda e: e.reader.count("chr1", 1000, 1), 0),
    ("count name holding NUL", lambda e: e.reader.count("chr1\x00zz", 1, 1000), 0),
    ("count empty name", lambda e: e.reader.count("", 1, 1000), 0),
    ("count name '*'", lambda e: e.reader.count("*", 1, 1000), 0),
    ("count non-ASCII name", lambda e: e.reader.count("chrÅ", 1, 1000), 0),
    ("count None name", lambda e: e.reader.count(None, 1, 2), TypeError),
    ("count float start", lambda e: e.reader.count("chr1", 1.0, 2), TypeError),
    ("count NaN end", lambda e: e.reader.count("chr1", 1, math.nan), TypeError),
    ("count None region", lambda e: e.reader.count(None), TypeError),
    ("count wide region", lambda e: e.reader.count(Region("chr1", -5, 10**18)), 1),
    ("query extreme ends", lambda e: e.reader.query("chr1", INT64_MIN, INT64_MAX).read_name(), "r1"),
    ("query empty interval", lambda e: e.reader.query("chr1", 0, 0).is_end(), True),
    ("query name holding NUL", lambda e: e.reader.query("chr1\x00zz", 1, 1000).is_end(), True),
    ("query float start", lambda e: e.reader.query("chr1", 1.5, 2), TypeError),
    ("query NaN start", lambda e: e.reader.query("chr1", math.nan, 2), TypeError),
    ("query end beyond 64 bits", lambda e: e.reader.query("chr1", 1, BEYOND_64_BITS), TypeError),
    ("query None name", lambda e: e.reader.query(None, 1, 2), TypeError),
    ("query None region", lambda e: e.reader.query(None), TypeError),
    ("fetch_columns extreme ends", lambda e: e.reader.fetch_columns("chr1", INT64_MIN, INT64_MAX, ["read_name"])["read_name"],
     ["r1"]),
    ("fetch_columns name holding NUL", lambda e: len(e.reader.fetch_columns("chr1\x00zz", 1, 1000, ["pos"])["pos"]), 0),
    ("fetch_columns float start", lambda e: e.reader.fetch_columns("chr1", 1.5, 2, ["pos"]), TypeError),
    ("fetch_columns None name", lambda e: e.reader.fetch_columns(None, 1, 2, ["pos"]), TypeError),
    ("fetch_columns fields a str", lambda e: e.reader.fetch_columns("chr1", 1, 2, "pos"), TypeError),
    ("fetch_columns fields None", lambda e: e.reader.fetch_columns("chr1", 1, 2, None), TypeError),
    ("fetch_columns field None", lambda e: e.reader.fetch_columns("chr1", 1, 2, ["pos", None]), TypeError),
    ("fetch_columns field holding NUL", lambda e: e.reader.fetch_columns("chr1", 1, 2, ["pos\x00"]), ValueError),
    ("fetch_columns strings_as None", lambda e: e.reader.fetch_columns("chr1", 1, 2, ["pos"], None), TypeError),
    ("fetch_columns None region", lambda e: e.reader.fetch_columns(None, ["pos"]), TypeError),
    ("reader without file: query wrong types", lambda e: BamReader().query(1, 2, 3), TypeError),
    ("reader without file: count", lambda e: BamReader().count("chr1", INT64_MIN, INT64_MAX), 0),
    ("reader without file: query", lambda e: BamReader().query(Region("chr1", 1, 10)).is_end(), True),
    ("print_chroms with argument", lambda e: e.reader.print_chroms(1), TypeError),
    # ---- BamReader.Iterator ----
    ("Iterator from reader", lambda e: Iterator(e.reader), TypeError),
    ("Iterator same_strand_with None", lambda e: e.on_read().same_strand_with(None), False),
    ("Iterator same_strand_with 1", lambda e: e.on_read().same_strand_with(1), True),
    ("Iterator same_strand_with NaN", lambda e: e.on_read().same_strand_with(math.nan), True),
    ("Iterator same_strand_with str", lambda e: e.on_read().same_strand_with("yes"), TypeError),
    ("Iterator quality_eq_than 2**31", lambda e: e.on_read().quality_eq_than(2**31), TypeError),
    ("Iterator quality_eq_than beyond 64 bits", lambda e: e.on_read().quality_eq_than(-BEYOND_64_BITS), TypeError),
    ("Iterator quality_eq_than int32 min", lambda e: e.on_read().quality_eq_than(INT32_MIN), True),
    ("Iterator quality_eq_than int32 max", lambda e: e.on_read().quality_eq_than(INT32_MAX), False),
    ("Iterator quality_eq_than float", lambda e: e.on_read().quality_eq_than(30.0), TypeError),
    ("Iterator quality_eq_than None", lambda e: e.on_read().quality_eq_than(None), TypeError),
    ("Iterator set is_end_ None", lambda e: set_attribute(Iterator, "is_end_", None), False),
    ("Iterator set is_end_ str", lambda e: set_attribute(Iterator, "is_end_", "yes"), TypeError),
    ("Iterator next with argument", lambda e: Iterator().next(1), TypeError),
    ("default Iterator next", lambda e: after(lambda it: it.next(), lambda it: it.is_end())(Iterator), True),
    # ---- Rescuer ----
    ("Rescuer None", lambda e: Rescuer(None), TypeError),
    ("Rescuer from a Region", lambda e: Rescuer(Region()), TypeError),
    ("Rescuer without file name", lambda e: Rescuer(Options()), RuntimeError),
    ("Rescuer file name with NUL", lambda e: Rescuer(Options().file(e.path + "\x00")), RuntimeError),
    ("Rescuer non-ASCII file name", lambda e: Rescuer(Options().file("/nonexistent/é.bam")), RuntimeError),
    ("count_reads None name", lambda e: e.rescuer.count_reads(None, 1, 2), TypeError),
    ("count_reads start beyond 64 bits", lambda e: e.rescuer.count_reads("chr1", BEYOND_64_BITS, 2), TypeError),
    ("count_reads extreme ends", lambda e: e.rescuer.count_reads("chr1", INT64_MIN, INT64_MAX), 1),
    ("count_reads name holding NUL", lambda e: e.rescuer.count_reads("chr1\x00zz", 1, 1000), 0),
    ("reset_names_list None", lambda e: e.rescuer.reset_names_list(None), TypeError),
    ("reset_names_list str", lambda e: e.rescuer.reset_names_list("abc"), TypeError),
    ("reset_names_list ints", lambda e: e.rescuer.reset_names_list([1, 2]), TypeError),
    ("reset_names_list with None", lambda e: e.rescuer.reset_names_list(["a", None]), TypeError),
    ("reset_names_list odd names", lambda e: e.rescuer.reset_names_list(["a\x00b", "é", "", b"r"]), None),
    ("calculate_sr names from str", lambda e: e.rescuer.calculate_sr(Region("chr1", 1, 10), BreakPoint(), "abc", []), TypeError),
    ("calculate_sr names with None", lambda e: e.rescuer.calculate_sr(Region("chr1", 1, 10), BreakPoint(), [None], []), TypeError),
    ("calculate_sr tuple -1", lambda e: e.rescuer.calculate_sr(Region("chr1", 1, 10), BreakPoint(), [], [-1]), TypeError),
    ("calculate_sr tuple 2**32", lambda e: e.rescuer.calculate_sr(Region("chr1", 1, 10), BreakPoint(), [], [2**32]), TypeError),
    ("calculate_sr tuple float", lambda e: e.rescuer.calculate_sr(Region("chr1", 1, 10), BreakPoint(), [], [1.0]), TypeError),
    ("calculate_sr None region", lambda e: e.rescuer.calculate_sr(None, BreakPoint(), [], []), TypeError),
    ("calculate_sr None break point", lambda e: e.rescuer.calculate_sr(Region(), None, [], []), TypeError),
    ("calculate_sr extreme region", lambda e: e.rescuer.calculate_sr(
        Region("chr1", INT64_MIN, INT64_MAX), BreakPoint(99, 109, 2, True, False), ["r1"], [0, 10]), 0),
    ("calculate_sr extreme break point", lambda e: e.rescuer.calculate_sr(
        Region("chr1", 1, 1000), BreakPoint(INT64_MIN, INT64_MAX, INT32_MIN, True, True), [], []), 0),
    ("calculate_sr opposite extremes", lambda e: e.rescuer.calculate_sr(
        Region("chr1", 1, 1000), BreakPoint(INT64_MAX, INT64_MIN, 1, True, False), ["r1"], []), 0),
    ("calculate_sr odd names", lambda e: e.rescuer.calculate_sr(
        Region("chrÅ\x00", 1, 1000), BreakPoint(), ["", "é", "a\x00b"], [3, 5]), 0),
    # identity
    ("calculate_identity None", lambda e: e.rescuer.calculate_identity(None, "ACGT"), TypeError),
    ("calculate_identity int", lambda e: e.rescuer.calculate_identity("ACGT", 5), TypeError),
    ("calculate_identity empty query", lambda e: e.rescuer.calculate_identity("", "ACGT"), None),
    ("calculate_identity both empty", lambda e: e.rescuer.calculate_identity("", ""), None),
    ("calculate_identity empty target", lambda e: e.rescuer.calculate_identity("ACGT", ""),
     that(is_float_fraction, "a fraction")),
    ("calculate_identity query cut at NUL", lambda e: e.rescuer.calculate_identity("ACGT\x00ACGT", "ACGT"),
     pytest.approx(4 / 9)),
    ("calculate_identity query starting with NUL", lambda e: e.rescuer.calculate_identity("\x00ACGT", "ACGT"), None),
    ("calculate_identity target with NUL", lambda e: e.rescuer.calculate_identity("ACGTACGTAC", "ACGTA\x00CGTAC"),
     that(is_float_fraction, "a fraction")),
    ("calculate_identity non-ASCII query", lambda e: e.rescuer.calculate_identity("ACGTé", "ACGT"),
     pytest.approx(4 / 6)),
    ("calculate_identity non-ASCII target", lambda e: e.rescuer.calculate_identity("ACGTACGTAC", "ACGTAéCGTAC"),
     that(is_float_fraction, "a fraction")),
    ("calculate_identity bytes", lambda e: e.rescuer.calculate_identity(b"ACGT", bytearray(b"ACGT")), 1.0),
    ("calculate_identity bytes above 127", lambda e: e.rescuer.calculate_identity(b"\xff\xfe", b"\xff\xfe"),
     that(is_float_fraction, "a fraction")),
    ("calculate_identity long query", lambda e: e.rescuer.calculate_identity(LONG_SEQUENCE, PIECE_OF_LONG),
     pytest.approx(60 / 100_000)),
    ("calculate_identity long target", lambda e: e.rescuer.calculate_identity(PIECE_OF_LONG, LONG_SEQUENCE), 1.0),
    ("calculate_identity long N query", lambda e: e.rescuer.calculate_identity("N" * 100_000, PIECE_OF_LONG),
     that(is_float_fraction, "a fraction")),
    ("calculate_identity long non-ASCII query", lambda e: e.rescuer.calculate_identity("é" * 50_000, PIECE_OF_LONG),
     that(is_float_fraction, "a fraction")),
    ("check_identity NaN threshold", lambda e: e.rescuer.check_identity("ACGT", "ACGT", math.nan), False),
    ("check_identity infinite threshold", lambda e: e.rescuer.check_identity("ACGT", "ACGT", math.inf), False),
    ("check_identity -infinite threshold", lambda e: e.rescuer.check_identity("ACGT", "ACGT", -math.inf), True),
    ("check_identity int threshold", lambda e: e.rescuer.check_identity("ACGT", "ACGT", 1), True),
    ("check_identity threshold beyond float", lambda e: e.rescuer.check_identity("ACGT", "ACGT", 10**400), TypeError),
    ("check_identity str threshold", lambda e: e.rescuer.check_identity("ACGT", "ACGT", "0.5"), TypeError),
    ("check_identity None threshold", lambda e: e.rescuer.check_identity("ACGT", "ACGT", None), TypeError),
    ("check_identity empty query", lambda e: e.rescuer.check_identity("", "ACGT", -math.inf), False),
    ("check_identity long target", lambda e: e.rescuer.check_identity(PIECE_OF_LONG, LONG_SEQUENCE, 1.0), True),
    ("check_rescue_condition empty query", lambda e: e.rescuer.check_rescue_condition("", "ACGT"), False),
    ("check_rescue_condition None", lambda e: e.rescuer.check_rescue_condition("ACGT", None), TypeError),
    ("check_rescue_condition long target, anchored",
     lambda e: e.rescuer.check_rescue_condition(LONG_SEQUENCE[:60], LONG_SEQUENCE), True),
    ("check_rescue_condition long target, not anchored",
     lambda e: e.rescuer.check_rescue_condition(PIECE_OF_LONG, LONG_SEQUENCE), False),
    ("check_rescue None", lambda e: e.rescuer.check_rescue(None, Seqs("A")), TypeError),
    ("check_rescue str", lambda e: e.rescuer.check_rescue("ACGT", "ACGT"), TypeError),
    ("check_rescue empty Seqs", lambda e: e.rescuer.check_rescue(Seqs(), Seqs()), False),
    ("check_rescue long target", lambda e: e.rescuer.check_rescue(Seqs(LONG_SEQUENCE[:60]), Seqs(LONG_SEQUENCE)), True),
    # sequence selection and filters
    ("get_align_seq_len -1", lambda e: Rescuer.get_align_seq_len(-1, 0), TypeError),
    ("get_align_seq_len 2**32", lambda e: Rescuer.get_align_seq_len(2**32, 0), TypeError),
    ("get_align_seq_len beyond 64 bits", lambda e: Rescuer.get_align_seq_len(0, BEYOND_64_BITS), TypeError),
    ("get_align_seq_len float", lambda e: Rescuer.get_align_seq_len(1.0, 0), TypeError),
    ("get_align_seq_len None", lambda e: Rescuer.get_align_seq_len(None, 0), TypeError),
    ("get_align_seq_len minimum -1", lambda e: Rescuer.get_align_seq_len(0, -1), TypeError),
    ("get_align_seq_len both max", lambda e: Rescuer.get_align_seq_len(UINT32_MAX, UINT32_MAX), 100),
    ("get_align_seq_len minimum max", lambda e: Rescuer.get_align_seq_len(0, UINT32_MAX), None),
    ("check_read_pos None", lambda e: Rescuer.check_read_pos(None, CigarResult(), BreakPoint()), TypeError),
    ("check_read_pos swapped", lambda e: Rescuer.check_read_pos(CigarResult(), e.on_read(), BreakPoint()), TypeError),
    ("check_read_pos far start", lambda e: Rescuer.check_read_pos(
        e.on_read(), CigarResult(), BreakPoint(INT64_MAX, 0, 1, False, False)), False),
    ("check_read_pos far end", lambda e: Rescuer.check_read_pos(
        e.on_read(), CigarResult(), BreakPoint(99, INT64_MIN, 2, False, True)), False),
    ("check_if_same_isform None", lambda e: Rescuer.check_if_same_isform(None, []), TypeError),
    ("check_if_same_isform str", lambda e: Rescuer.check_if_same_isform("ab", []), TypeError),
    ("check_if_same_isform mixed list", lambda e: Rescuer.check_if_same_isform([3, "x"], []), TypeError),
    ("check_if_same_isform 2**32", lambda e: Rescuer.check_if_same_isform([3, 2**32], []), TypeError),
    ("check_if_same_isform unpaired", lambda e: Rescuer.check_if_same_isform([3], []), True),
    ("check_if_same_isform long lists", lambda e: Rescuer.check_if_same_isform([3, 7] * 50_000, [3, 7] * 50_000), True),
    ("get_align_sequences None", lambda e: e.rescuer.get_align_sequences(None, BreakPoint(), CigarResult()), TypeError),
    ("get_align_sequences default Iterator, clip past sequence", lambda e: e.rescuer.get_align_sequences(
        Iterator(), BreakPoint(0, 0, 1, False, False), cppext.parseCigar("10M30S")), IndexError),
    ("get_align_sequences default Iterator, clip at sequence end", lambda e: e.rescuer.get_align_sequences(
        Iterator(), BreakPoint(0, 0, 1, False, False), cppext.parseCigar("30S")).seq1, ""),
    ("get_align_sequences clip longer than read", lambda e: e.rescuer.get_align_sequences(
        e.on_read(), BreakPoint(0, 0, 2, False, False), cppext.parseCigar("4000000S")), IndexError),
    ("get_align_sequences wrapped start", lambda e: e.rescuer.get_align_sequences(
        e.on_read(), BreakPoint(0, 0, 1, False, False), cigar_with("10M30S", query_len=2)), IndexError),
    ("get_align_sequences mode beyond 32 bits", lambda e: e.rescuer.get_align_sequences(
        e.on_read(), BreakPoint(0, 0, 2**32 + 1, False, False), CigarResult()), TypeError),
    # ---- Options ----
    ("Options copy of None", lambda e: Options(None), TypeError),
    ("Options mapq 2**31", lambda e: Options().mapq(2**31), TypeError),
    ("Options mapq beyond 64 bits", lambda e: Options().soft_len(BEYOND_64_BITS), TypeError),
    ("Options mapq int32 min", lambda e: Options().mapq(INT32_MIN).mapq_, INT32_MIN),
    ("Options mismatch float", lambda e: Options().mismatch(1.5), TypeError),
    ("Options min_seq_align_len None", lambda e: Options().min_seq_align_len(None), TypeError),
    ("Options average_read_depth 2**31", lambda e: Options().average_read_depth(2**31), TypeError),
    ("Options identity NaN", lambda e: Options().identity(math.nan).to_string(),
     that(lambda text: "\nidentity: nan\n" in text, "identity written as nan")),
    ("Options identity -infinity", lambda e: Options().identity(-math.inf).identity_, -math.inf),
    ("Options identity int", lambda e: Options().identity(1).identity_, 1.0),
    ("Options identity beyond float", lambda e: Options().identity(10**400), TypeError),
    ("Options identity str", lambda e: Options().identity("0.5"), TypeError),
    ("Options set identity_ None", lambda e: set_attribute(Options, "identity_", None), TypeError),
    ("Options set mapq_ below int32", lambda e: set_attribute(Options, "mapq_", INT32_MIN - 1), TypeError),
    ("Options set average_read_depth_ None", lambda e: after(
        lambda o: setattr(o, "average_read_depth_", None), lambda o: o.average_read_depth_)(
        lambda: Options().average_read_depth(3)), None),
    ("Options set average_read_depth_ 2**31", lambda e: set_attribute(Options, "average_read_depth_", 2**31), TypeError),
    ("Options set average_read_depth_ float", lambda e: set_attribute(Options, "average_read_depth_", 1.5), TypeError),
    ("Options set average_read_depth_ str", lambda e: set_attribute(Options, "average_read_depth_", "3"), TypeError),
    ("Options file None", lambda e: Options().file(None), TypeError),
    ("Options file with NUL", lambda e: Options().file("a\x00b").file_, "a\x00b"),
    ("Options file non-ASCII", lambda e: Options().file("ré.bam").to_string(),
     that(lambda text: "\nfile: ré.bam\n" in text, "file name written back")),
    ("Options set file_ int", lambda e: set_attribute(Options, "file_", 3), TypeError),
    ("Options assign Seqs", lambda e: Options().assign(Seqs()), TypeError),
    # ---- BreakPoint ----
    ("BreakPoint start 2**63", lambda e: BreakPoint(2**63, 0, 1, False, False), TypeError),
    ("BreakPoint end beyond 64 bits", lambda e: BreakPoint(0, -BEYOND_64_BITS, 1, False, False), TypeError),
    ("BreakPoint mode 2**31", lambda e: BreakPoint(0, 0, 2**31, False, False), TypeError),
    ("BreakPoint float position", lambda e: BreakPoint(0.0, 0, 1, False, False), TypeError),
    ("BreakPoint str flag", lambda e: BreakPoint(0, 0, 1, "yes", False), TypeError),
    ("BreakPoint str mode", lambda e: BreakPoint(0, 0, "1", False, False), TypeError),
    # A bool takes None as false and any object with a truth value, as the
    # binding library's implicit conversion allows.
    ("BreakPoint None flags", lambda e: (lambda b: (b.is_reverse, b.is_middle))(BreakPoint(0, 0, 1, None, None)),
     (False, False)),
    ("BreakPoint float flag", lambda e: BreakPoint(0, 0, 1, 1.5, 0).is_reverse, True),
    ("BreakPoint set mode float", lambda e: set_attribute(BreakPoint, "mode", 1.0), TypeError),
    ("BreakPoint set mode 2**31", lambda e: set_attribute(BreakPoint, "mode", 2**31), TypeError),
    ("BreakPoint set read_start beyond 64 bits", lambda e: set_attribute(BreakPoint, "read_start", BEYOND_64_BITS), TypeError),
    ("BreakPoint set is_middle str", lambda e: set_attribute(BreakPoint, "is_middle", "no"), TypeError),
    ("BreakPoint extreme values", lambda e: BreakPoint(INT64_MIN, INT64_MAX, INT32_MIN, True, True).to_string(),
     f"BreakPoint(\n  read_start: {INT64_MIN}\n  mode: {INT32_MIN}\n  is_reverse: 1\n  is_middle: 1\n)\n"),
    # ---- Seqs ----
    ("Seqs None", lambda e: Seqs(None), TypeError),
    ("Seqs second None", lambda e: Seqs("A", None), TypeError),
    ("Seqs int", lambda e: Seqs(1), TypeError),
    ("Seqs three sequences", lambda e: Seqs("A", "C", "G"), TypeError),
    ("Seqs NUL texts", lambda e: Seqs("a\x00b", "\x00").to_string(), "Seqs(\n  seq1: a\x00b\n  seq2: \x00\n)\n"),
    ("Seqs long sequences", lambda e: len(Seqs(LONG_SEQUENCE, LONG_SEQUENCE).seq2), 100_000),
    ("Seqs set seq2 int", lambda e: set_attribute(Seqs, "seq2", 1), TypeError),
    ("Seqs set seq1 None", lambda e: set_attribute(Seqs, "seq1", None), TypeError),
    ("Seqs set seq2 list", lambda e: set_attribute(Seqs, "seq2", ["A"]), TypeError),
    ("Seqs not UTF-8", lambda e: Seqs(b"\xff").seq1, "\udcff"),
    ("Seqs text not UTF-8", lambda e: str(Seqs(b"A", b"\xff")), "Seqs(\n  seq1: A\n  seq2: \udcff\n)\n"),
]


@pytest.mark.parametrize("call, expected", [pytest.param(c, x, id=i) for i, c, x in CASES])
def test_bad_input(env, capfd, call, expected):
    env = SimpleNamespace(**vars(env), capfd=capfd)
    if isinstance(expected, type) and issubclass(expected, BaseException):
        assert issubclass(expected, Exception)
        with pytest.raises(expected):
            call(env)
        return
    result = call(env)
    if isinstance(expected, that):
        assert expected.predicate(result), f"{result!r} is not {expected!r}"
    else:
        assert result == expected


@pytest.mark.parametrize("setting", [pytest.param(s, id=s.field) for s in options_settings() if s.type is int])
def test_every_int_setting_of_options_takes_a_c_int_and_nothing_else(setting):
    for value in (INT32_MIN, 0, INT32_MAX):
        assert getattr(getattr(Options(), setting.setter)(value), setting.field) == value
        assert set_attribute(Options, setting.field, value) == value
    for junk in (INT32_MIN - 1, 2**31, BEYOND_64_BITS, 1.5, math.nan, "5", None):
        with pytest.raises(TypeError):
            getattr(Options(), setting.setter)(junk)
        if junk is None and setting.optional:
            assert set_attribute(Options, setting.field, None) is None
            continue
        assert kept_after_refused_set(Options(), setting.field, junk) == getattr(Options(), setting.field)


def test_refusals_name_the_file():
    for name in ("", "/nonexistent/é.bam", "x" * 1000):
        with pytest.raises(RuntimeError) as refused:
            BamReader(name)
        assert f"'{name}'" in str(refused.value)


def test_refusal_of_name_with_nul_says_why(env):
    with pytest.raises(RuntimeError) as refused:
        BamReader(env.path + "\x00.other")
    assert "NUL" in str(refused.value)


FIELDS = "pos, end_pos, mapq, is_reverse, flag, query_length, read_name, cigar_string, sequence"
LEVELS = "expected off, error, warning, info or debug"


# A message reaches Python as a C string, which a NUL would cut short: a name
# is quoted whole, each control character written as \xNN.
@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.reader.fetch_columns("chr1", 1, 2, ["pos\x00x"]), ValueError,
     f"unknown field 'pos\\x00x': the fields are {FIELDS}"),
    (lambda e: e.reader.fetch_columns("chr1", 1, 2, ["pos", "\x00"]), ValueError,
     f"unknown field '\\x00': the fields are {FIELDS}"),
    (lambda e: e.reader.fetch_columns("chr1", 1, 2, ["pos\n\t\x7f"]), ValueError,
     f"unknown field 'pos\\x0a\\x09\\x7f': the fields are {FIELDS}"),
    (lambda e: cppext.set_log_level("off\x00x"), ValueError, f"unknown log level 'off\\x00x': {LEVELS}"),
    (lambda e: e.rescuer.find_node_alignments([(Region("chr1\x00x", 1, 100), 1, False, [])]), ValueError,
     "find_node_alignments: node 0 (chr1\\x00x:1-100) has no node reads to take its position from"),
    (lambda e: BamReader(e.path + "\x00.other"), RuntimeError,
     "cannot open alignment file '{path}\\x00.other': a name holds a NUL character"),
    (lambda e: Rescuer(Options().file(e.path + "\x00")), RuntimeError,
     "cannot open alignment file '{path}\\x00': a name holds a NUL character"),
    (lambda e: BamReader("/nonexistent/a\tb\nc.bam"), FileNotFoundError,
     "cannot open alignment file '/nonexistent/a\\x09b\\x0ac.bam': the file could not be opened: No such file or directory"),
], ids=["field with NUL", "field NUL alone", "field with controls", "log level with NUL", "region name with NUL",
        "file name with NUL", "options file with NUL", "file name with controls"])
def test_a_message_shows_a_name_whole(env, call, error, message):
    with pytest.raises(error) as refused:
        call(env)
    assert str(refused.value) == message.format(path=env.path)


def test_standard_input_is_refused_before_anything_reads_it(tmp_path, monkeypatch):
    before = os.fstat(0)
    with pytest.raises(RuntimeError) as refused:
        BamReader("-")
    assert str(refused.value) == "cannot open alignment file '-': standard input cannot be indexed"
    assert os.fstat(0) == before  # still open, never read
    # A file named "-" is an ordinary file when named by a path.
    monkeypatch.chdir(tmp_path)
    write_bam(tmp_path / "-", [sam_line("r1", 0, "chr1", 100, 30, "10M", "ACGTACGTAC")])
    assert BamReader("./-").count("chr1", 1, 1000) == 1


OPEN_UNTIL_REFUSED = """
import resource, sys
from _cppext import cppext
resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
readers = []
try:
    while True:
        readers.append(cppext.BamReader(sys.argv[1]))
except RuntimeError as error:
    print(error)
"""


def test_open_failures_give_the_systems_reason(env, tmp_path):
    with pytest.raises(RuntimeError) as missing:
        BamReader(str(tmp_path / "absent.bam"))
    assert str(missing.value).endswith("': the file could not be opened: No such file or directory")

    if os.environ.get("CPPEXT_SANITIZED"):
        # UBSan checks an exception's type through a pipe, which it cannot open without descriptors.
        return
    # With the descriptors used up, the message says so, whichever step failed.
    refused = subprocess.run([sys.executable, "-c", OPEN_UNTIL_REFUSED, env.path], capture_output=True,
                             text=True, timeout=60)
    message = refused.stdout.strip()
    assert message.startswith((f"cannot open alignment file '{env.path}': ",
                               f"cannot open the index '{env.path}.bai' of '{env.path}': ")), \
        refused.stdout + refused.stderr
    assert message.endswith(": Too many open files"), message


# ---- objects whose __init__ never ran (made with Cls.__new__(Cls)) ----

# Arguments that the methods accept, so that only the missing object is wrong.
VALID_ARGUMENTS = {
    "assign": lambda cls: (cls(),),
    "count": lambda cls: ("chr1", 1, 10),
    "query": lambda cls: ("chr1", 1, 10),
    "fetch_columns": lambda cls: ("chr1", 1, 10, ["pos"]),
    "same_strand_with": lambda cls: (True,),
    "quality_eq_than": lambda cls: (0,),
    "calculate_sr": lambda cls: (Region("chr1", 1, 10), BreakPoint(), [], []),
    "count_reads": lambda cls: ("chr1", 1, 10),
    "check_rescue": lambda cls: (Seqs("A"), Seqs("A")),
    "check_identity": lambda cls: ("A", "A", 0.5),
    "check_rescue_condition": lambda cls: ("A", "A"),
    "calculate_identity": lambda cls: ("A", "A"),
    "reset_names_list": lambda cls: ([],),
    "get_align_sequences": lambda cls: (Iterator(), BreakPoint(), CigarResult()),
    "set_cache_size": lambda cls: (1024,),
    "__setstate__": lambda cls: ([],),
    "calculate_sr_many": lambda cls: ([],),
    "find_node_alignments": lambda cls: ([],),
    "calculate_sr_many_by_node_reads": lambda cls: ([],),
    "__exit__": lambda cls: (None, None, None),
}
# Each Options setter with a value of the type its attribute holds.
EXAMPLE_VALUES = {int: 5, float: 0.5, str: "x.bam"}
SETTER_ARGUMENTS = {setting.setter: (EXAMPLE_VALUES[setting.type],) for setting in options_settings()}


def uninitialised_members():
    classes = [CigarResult, Region, BamReader, Iterator, Rescuer, Options, BreakPoint, Seqs]
    return [
        pytest.param(cls, name, id=f"{cls.__name__}.{name}")
        for cls in classes for name, member in vars(cls).items()
        # __repr__ shows the state instead (below)
        if name not in ("__init__", "__new__", "_pybind11_conduit_v1_", "__reduce_ex__", "__reduce__", "__repr__")
        and not isinstance(member, (type, staticmethod, str))
    ]


@pytest.mark.parametrize("cls, name", uninitialised_members())
def test_members_of_an_uninitialised_object_refuse_it(cls, name):
    bare = cls.__new__(cls)
    member = vars(cls)[name]
    expected = re.escape(f"{cls.__name__} object is not initialised (its __init__ was not called)")
    if isinstance(member, property):
        with pytest.raises(TypeError, match=expected):
            getattr(bare, name)
        if member.fset is not None:
            with pytest.raises(TypeError, match=expected):
                setattr(bare, name, member.fget(cls()) if cls not in (Iterator,) else True)
        return
    if cls is Options and name in SETTER_ARGUMENTS:
        arguments = SETTER_ARGUMENTS[name]
    else:
        arguments = VALID_ARGUMENTS.get(name, lambda c: ())(cls)
    with pytest.raises(TypeError, match=expected):
        getattr(bare, name)(*arguments)


@pytest.mark.parametrize("cls", [CigarResult, Region, BamReader, Iterator, Rescuer, Options, BreakPoint, Seqs])
def test_an_uninitialised_object_shows_as_such(cls):
    assert repr(cls.__new__(cls)) == f"<{cls.__name__} object (not initialised)>"
    with pytest.raises(TypeError):
        cls.__repr__(5)


@pytest.mark.parametrize("call", [
    lambda e: Region(Region.__new__(Region)),
    lambda e: Region().assign(Region.__new__(Region)),
    lambda e: e.reader.query(Region.__new__(Region)),
    lambda e: e.reader.count(Region.__new__(Region)),
    lambda e: e.reader.fetch_columns(Region.__new__(Region), ["pos"]),
    lambda e: Rescuer(Options.__new__(Options)),
    lambda e: e.rescuer.check_rescue(Seqs.__new__(Seqs), Seqs("A")),
    lambda e: e.rescuer.calculate_sr(Region("chr1", 1, 10), BreakPoint.__new__(BreakPoint), [], []),
    lambda e: e.rescuer.get_align_sequences(Iterator.__new__(Iterator), BreakPoint(), CigarResult()),
    lambda e: Rescuer.check_read_pos(e.on_read(), CigarResult.__new__(CigarResult), BreakPoint()),
])
def test_an_uninitialised_object_as_argument_is_refused(env, call):
    with pytest.raises(TypeError, match="is not initialised"):
        call(env)


# ---- pickling ----


@pytest.mark.parametrize("make, refusal", [
    (lambda e: e.on_read(), "cannot pickle 'BamReader.Iterator' object"),
    (lambda e: Iterator(), "cannot pickle 'BamReader.Iterator' object"),
    *[(lambda e, cls=cls: cls.__new__(cls), "is not initialised")
      for cls in (CigarResult, Region, BamReader, Iterator, Rescuer, Options, BreakPoint, Seqs)],
])
def test_pickling_is_refused_for_every_protocol(env, make, refusal):
    # Protocols 0 and 1 and a direct __reduce__ used to abort the interpreter.
    obj = make(env)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match=refusal):
            pickle.dumps(obj, protocol)
    with pytest.raises(TypeError, match=refusal):
        obj.__reduce__()
    for copier in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match=refusal):
            copier(obj)


def public_callables():
    classes = [getattr(cppext, name) for name in ("CigarResult", "Region", "BamReader", "Rescuer", "Options", "BreakPoint", "Seqs")]
    classes.append(cppext.BamReader.Iterator)
    found = [("parseCigar", None)]
    for cls in classes:
        for name, member in vars(cls).items():
            if callable(member) and (not name.startswith("_") or name in ("__init__", "__str__")) and name != "Iterator":
                found.append((name, cls))
    return found


JUNK = {
    "None": None,
    "object": object(),
    "list of objects": [object()],
    "text": "ACGT",
    "int beyond 64 bits": 2**70,
    "NaN": math.nan,
}

# (class, name, number of arguments, junk) of the calls that accept such
# arguments: a null or unparsable CIGAR text, a bool from any object with a
# truth value, a double from any float or int that fits,
# and texts where texts are taken.
ACCEPTED = {
    (None, "parseCigar", 1, "None"),
    (None, "parseCigar", 1, "text"),
    (cppext.BamReader.Iterator, "same_strand_with", 1, "None"),
    (cppext.BamReader.Iterator, "same_strand_with", 1, "int beyond 64 bits"),
    (cppext.BamReader.Iterator, "same_strand_with", 1, "NaN"),
    (cppext.Seqs, "__init__", 1, "text"),
    (cppext.Seqs, "__init__", 2, "text"),
    (cppext.Rescuer, "calculate_identity", 2, "text"),
    (cppext.Rescuer, "check_rescue_condition", 2, "text"),
}
# The Options setters by the type of their value: a text setter takes any
# text, a double setter any int that fits a double and NaN.
ACCEPTED |= {(cppext.Options, setting.setter, 1, junk) for setting in options_settings()
             for junk in {str: ("text",), float: ("int beyond 64 bits", "NaN"), int: ()}[setting.type]}
# Texts that name no file (alignment file, reference, index).
REFUSED_WITH_RUNTIME_ERROR = {(cppext.BamReader, "__init__", arity, "text") for arity in (1, 2, 3)}


@pytest.mark.parametrize("name, cls", [pytest.param(n, c, id=f"{c.__name__}.{n}" if c else n) for n, c in public_callables()])
def test_every_callable_refuses_wrong_arguments(env, name, cls):
    instances = {
        cppext.BamReader: env.reader,
        cppext.BamReader.Iterator: env.on_read(),
        cppext.Rescuer: env.rescuer,
    }
    if cls is None:
        target = getattr(cppext, name)
    elif name == "__init__":
        target = cls
    else:
        target = getattr(instances.get(cls) or cls(), name)
    for arity in range(1, 6):
        for label, junk in JUNK.items():
            case = (cls, name, arity, label)
            if case in ACCEPTED:
                target(*[junk] * arity)
            elif case in REFUSED_WITH_RUNTIME_ERROR:
                with pytest.raises(RuntimeError):
                    target(*[junk] * arity)
            else:
                with pytest.raises(TypeError):
                    target(*[junk] * arity)
