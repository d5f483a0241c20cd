"""CIGAR text to CigarResult."""
import ctypes

import pytest

from _cppext import cppext
from helpers import native_output

FIELDS = ["lt_soft_len", "rt_soft_len", "read_match", "ref_match", "indel_len", "query_len",
          "cigartuples_without_soft", "cigartuples"]


def fields(result):
    return {name: getattr(result, name) for name in FIELDS}


def record(lt=0, rt=0, read=0, ref=0, indel=0, query=0, without_soft=(), tuples=()):
    return dict(zip(FIELDS, [lt, rt, read, ref, indel, query, list(without_soft), list(tuples)]))


@pytest.mark.parametrize("text, expected", [
    ("*", record()),
    ("", record()),
    ("10M", record(read=10, ref=10, query=10, without_soft=[0, 10], tuples=[0, 10])),
    ("5S90M5S", record(lt=5, rt=5, read=90, ref=90, query=100, without_soft=[0, 90], tuples=[4, 5, 0, 90, 4, 5])),
    ("10S", record(lt=10, rt=10, query=10, tuples=[4, 10])),
    ("5H10S80M", record(lt=0, read=80, ref=80, query=90, without_soft=[0, 80], tuples=[5, 5, 4, 10, 0, 80])),
    ("80M10S5H", record(rt=0, read=80, ref=80, query=90, without_soft=[0, 80], tuples=[0, 80, 4, 10, 5, 5])),
    ("10M5S10M", record(read=20, ref=20, query=25, without_soft=[0, 10, 0, 10], tuples=[0, 10, 4, 5, 0, 10])),
    ("50M10I40M", record(read=100, ref=90, indel=-10, query=100, without_soft=[0, 50, 1, 10, 0, 40],
                         tuples=[0, 50, 1, 10, 0, 40])),
    ("50M100N50M", record(read=100, ref=200, indel=100, query=100, without_soft=[0, 50, 3, 100, 0, 50],
                          tuples=[0, 50, 3, 100, 0, 50])),
    ("20M3D20M", record(read=40, ref=43, indel=3, query=40, without_soft=[0, 20, 2, 3, 0, 20],
                        tuples=[0, 20, 2, 3, 0, 20])),
    # = and X consume read and reference bases as M does, under their own codes.
    ("10=5X", record(read=15, ref=15, query=15, without_soft=[7, 10, 8, 5], tuples=[7, 10, 8, 5])),
    ("10=1X5=4S", record(rt=4, read=16, ref=16, query=20, without_soft=[7, 10, 8, 1, 7, 5],
                         tuples=[7, 10, 8, 1, 7, 5, 4, 4])),
    ("2S3=1I2X1D4=", record(lt=2, read=10, ref=10, query=12, without_soft=[7, 3, 1, 1, 8, 2, 2, 1, 7, 4],
                            tuples=[4, 2, 7, 3, 1, 1, 8, 2, 2, 1, 7, 4])),
    ("3P2B1M", record(read=1, ref=1, query=1, without_soft=[0, 1], tuples=[6, 3, 9, 2, 0, 1])),
    ("268435455M", record(read=268435455, ref=268435455, query=268435455, without_soft=[0, 268435455],
                          tuples=[0, 268435455])),
])
def test_parse(text, expected, capfd):
    result = cppext.parseCigar(text)
    assert fields(result) == expected
    assert "Cannot parse Cigar" not in native_output(capfd).err  # htslib may log on its own


@pytest.mark.parametrize("text, both, right, left", [
    ("5S90M5S", True, True, True), ("5S95M", False, False, True), ("95M5S", False, True, False),
    ("100M", False, False, False), ("*", False, False, False),
])
def test_predicates(text, both, right, left):
    result = cppext.parseCigar(text)
    assert (result.both_soft_clipped(), result.is_right_soft_clipped(), result.is_left_soft_clipped()) == (
        both, right, left)


@pytest.mark.parametrize("text, shown", [("5Q", "5Q"), ("M10", "M10"), (None, "")])
def test_rejected_text_reports_and_gives_default(text, shown, capfd):
    result = cppext.parseCigar(text)
    assert fields(result) == record()
    assert native_output(capfd).err.endswith(f"Error: Cannot parse Cigar  {shown}\n")


def test_bytes_are_accepted():
    assert cppext.parseCigar(b"5S95M").lt_soft_len == 5
    assert cppext.parseCigar(bytearray(b"5S95M")).query_len == 100


def test_indel_balance_wraps_in_32_bits():
    result = cppext.parseCigar("268435455D" * 9)
    assert result.indel_len == ctypes.c_int32(9 * 268435455).value
    assert result.ref_match == (9 * 268435455) % 2**32


def test_text_form():
    assert cppext.parseCigar("50M10I40M").to_string() == (
        "parseCigarResult_t(\nlt_soft_len: 0\nrt_soft_len: 0\nread_match: 100\nref_match: 90\n"
        "indel_len: -10\nquery_len: 100\ncigartuples_without_soft: 0 50 1 10 0 40 \n"
        "cigartuples: 0 50 1 10 0 40 )\n")
    assert cppext.CigarResult().to_string().endswith("cigartuples_without_soft: \ncigartuples: )\n")


def test_list_attributes_are_copies():
    result = cppext.parseCigar("10M")
    result.cigartuples.append(1)
    result.cigartuples_without_soft.clear()
    assert result.cigartuples == [0, 10] and result.cigartuples_without_soft == [0, 10]
    result.cigartuples = [4, 3]
    assert result.cigartuples == [4, 3]


def test_copy_and_assign_are_independent():
    source = cppext.parseCigar("5S90M5S")
    copy = cppext.CigarResult(source)
    target = cppext.CigarResult()
    assert target.assign(source) is target
    source.lt_soft_len = 1
    source.cigartuples = []
    for other in (copy, target):
        assert fields(other) == fields(cppext.parseCigar("5S90M5S"))
