"""Region, BreakPoint, Seqs and Options: text forms, builders, optional
fields, copies and type checks."""
import math

import pytest

from _cppext import cppext
from helpers import options_settings


@pytest.mark.parametrize("obj, text", [
    (cppext.Region(), "Region(:0-0)\n"),
    (cppext.Region("chr2", 5, 7), "Region(chr2:5-7)\n"),
    (cppext.Region(chrom_="chrX", start_=300, end_=-2), "Region(chrX:300--2)\n"),
    (cppext.BreakPoint(), "BreakPoint(\n  read_start: 0\n  mode: 0\n  is_reverse: 0\n  is_middle: 0\n)\n"),
    (cppext.BreakPoint(100, 250, 2, True, False),
     "BreakPoint(\n  read_start: 100\n  mode: 2\n  is_reverse: 1\n  is_middle: 0\n)\n"),
    (cppext.BreakPoint(-5, 0, 7, False, True),
     "BreakPoint(\n  read_start: -5\n  mode: 7\n  is_reverse: 0\n  is_middle: 1\n)\n"),
    (cppext.Seqs(), "Seqs(\n  seq1: \n  seq2:  \n)\n"),
    (cppext.Seqs("ACGT"), "Seqs(\n  seq1: ACGT\n  seq2:  \n)\n"),
    (cppext.Seqs("ACGT", ""), "Seqs(\n  seq1: ACGT\n  seq2: \n)\n"),
    (cppext.Seqs("AC", "GT"), "Seqs(\n  seq1: AC\n  seq2: GT\n)\n"),
    (cppext.Options(), "Options(\nfile: \nmapq: 0\nsoft_len: 0\nmismatch: 0\nidentity: 0\n"
                       "min_seq_align_len: 0\naverage_read_depth: -1\n)\n"),
    (cppext.Options().file("données.bam").mapq(-3).soft_len(5).mismatch(2).identity(0.95)
     .min_seq_align_len(20).average_read_depth(25),
     "Options(\nfile: données.bam\nmapq: -3\nsoft_len: 5\nmismatch: 2\nidentity: 0.95\n"
     "min_seq_align_len: 20\naverage_read_depth: 25\n)\n"),
])
def test_text_forms(obj, text):
    assert obj.to_string() == text


@pytest.mark.parametrize("value, text", [
    (0.95, "0.95"), (0.0, "0"), (1.0, "1"), (1e-07, "1e-07"), (123456789.0, "1.23457e+08"),
    (0.123456789, "0.123457"), (-2.5, "-2.5"), (math.inf, "inf"), (math.nan, "nan"),
])
def test_identity_written_like_a_stream_double(value, text):
    assert f"\nidentity: {text}\n" in cppext.Options().identity(value).to_string()


def test_builders_chain_on_one_object():
    options = cppext.Options()
    chained = (options.file("x.bam").mapq(5).soft_len(6).mismatch(7).identity(0.5)
               .min_seq_align_len(8).average_read_depth(9))
    assert chained is options
    assert (options.file_, options.mapq_, options.soft_len_, options.mismatch_, options.identity_,
            options.min_seq_align_len_, options.average_read_depth_) == ("x.bam", 5, 6, 7, 0.5, 8, 9)


def test_average_read_depth_is_optional():
    options = cppext.Options()
    assert options.average_read_depth_ is None
    options.average_read_depth(-1)
    assert options.average_read_depth_ == -1
    assert options.to_string() == cppext.Options().to_string()  # both written as -1
    options.average_read_depth(3)
    options.average_read_depth_ = None
    assert options.average_read_depth_ is None
    options.average_read_depth_ = 4
    assert options.average_read_depth_ == 4


def test_seq2_keeps_its_presence():
    seqs = cppext.Seqs("ACGT")
    assert seqs.seq2 is None
    seqs.seq2 = ""
    assert seqs.seq2 == ""
    seqs.seq2 = None
    assert seqs.seq2 is None
    with_empty = cppext.Seqs("A", "")
    without = cppext.Seqs("C")
    assert with_empty.assign(without) is with_empty and with_empty.seq2 is None
    assert without.assign(cppext.Seqs("G", "")) is without and without.seq2 == ""


COPYABLE = [
    (lambda: cppext.Region("chr1", 10, 20), "chrom", "chrZ", ["chrom", "start", "end"]),
    (lambda: cppext.BreakPoint(1, 2, 1, True, True), "read_start", 99,
     ["read_start", "read_end", "mode", "is_reverse", "is_middle"]),
    (lambda: cppext.Seqs("AC", "GT"), "seq2", None, ["seq1", "seq2"]),
    (lambda: cppext.Options().file("a.bam").identity(0.9).average_read_depth(2).index("a.csi"), "average_read_depth_",
     None, [setting.field for setting in options_settings()]),
]


@pytest.mark.parametrize("make, field, new_value, names", COPYABLE)
def test_copies_are_independent(make, field, new_value, names):
    source = make()
    expected = {n: getattr(source, n) for n in names}
    copied = type(source)(source)
    assigned = type(source)()
    assert assigned.assign(source) is assigned
    setattr(source, field, new_value)
    for other in (copied, assigned):
        assert {n: getattr(other, n) for n in names} == expected


def test_keywords_are_argument_names():
    assert cppext.BreakPoint(read_start_=1, read_end_=2, mode_=1, is_reverse_=True, is_middle_=False).mode == 1
    assert cppext.Seqs(seq1_="A", seq2_="C").seq2 == "C"
    with pytest.raises(TypeError):
        cppext.BreakPoint(read_start=1, read_end=2, mode=1, is_reverse=True, is_middle=False)
    with pytest.raises(TypeError):
        cppext.Region(chrom="chr1", start=1, end=2)


def test_values_are_stored_unchecked():
    region = cppext.Region("", 200, 100)
    assert (region.start, region.end) == (200, 100)
    assert cppext.BreakPoint(0, 0, 7, False, False).mode == 7
    assert cppext.Options().mapq(-5).mapq_ == -5


# ---- every setting of Options, through everything that carries it ----


def test_every_option_survives_a_rescuer_pickling_copying_and_repr(tmp_path):
    import copy
    import pickle
    import shutil

    import pysam

    from helpers import ROOT

    bam = tmp_path / "reads.bam"
    shutil.copy(ROOT / "examples" / "sample.bam", bam)
    index = tmp_path / "elsewhere.bai"
    shutil.copy(ROOT / "examples" / "sample.bam.bai", index)
    fasta = tmp_path / "ref.fa"
    fasta.write_text(">chr1\nACGT\n")
    pysam.faidx(str(fasta))
    # A value away from the default for every setting of Options as the
    # binding exposes it: numbers of their type, each its own; the files the
    # Rescuer opens.
    files = {"file_": str(bam), "reference_": str(fasta), "index_": str(index)}
    values = {}
    for number, setting in enumerate(options_settings(), 2):
        if setting.type is str:
            assert setting.field in files, f"{setting.field}: a new text setting; give it a value here"
            values[setting.field] = files[setting.field]
        else:
            values[setting.field] = setting.type(number) + (0.25 if setting.type is float else 0)
    fields = sorted(values)
    defaults = cppext.Options()
    options = cppext.Options()
    for name, value in values.items():
        assert getattr(defaults, name) != value
        getattr(options, name[:-1])(value)  # the setter of each field

    def settings(o):
        return {name: getattr(o, name) for name in fields}

    assert settings(options) == values
    assert settings(copy.copy(options)) == values
    assert settings(copy.deepcopy(options)) == values
    assert settings(pickle.loads(pickle.dumps(options))) == values
    assert settings(eval(repr(options), {"Options": cppext.Options})) == values
    rescuer = cppext.Rescuer(options)
    # What a Rescuer hands to a worker process.
    rebuilt = pickle.loads(pickle.dumps(rescuer))
    assert settings(rebuilt.__reduce__()[1][0]) == values
    assert repr(rebuilt) == repr(rescuer) == f"Rescuer({options!r})"
    assert rebuilt.to_string() == rescuer.to_string()
