"""BamReader and its Iterator on small fixtures that each show one rule."""
import errno
import gc
import json
import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from _cppext import cppext
from helpers import native_output, sam_line, walked_names

SEQ150 = "ACGT" * 37 + "AC"
# The htslib releases the module's own region step was compared with.
CHECKED_HTSLIB_RELEASES = {"1.16", "1.21", "1.24"}


def test_the_own_region_step_runs_on_every_checked_htslib_release():
    """Falling back to htslib's step gives the same reads, only more slowly,
    so nothing else would notice a build on a checked release without it.
    The builds against other releases say which one they were built for."""
    version = cppext.htslib_version()
    if os.environ.get("CPPEXT_HTSLIB_RELEASE"):
        assert version == os.environ["CPPEXT_HTSLIB_RELEASE"]
    release = ".".join(version.split("-")[0].split(".")[:2])
    expected = release in CHECKED_HTSLIB_RELEASES and not os.environ.get("CPPEXT_HTSLIB_STEP")
    assert cppext.uses_own_region_step() is expected


@pytest.fixture
def boundary_bam(make_bam):
    # 1-based last aligned base 99 / 100, first base 200 / 201
    return make_bam([
        sam_line("ends99", 0, "chr1", 90, 60, "10M", "A" * 10),
        sam_line("ends100", 0, "chr1", 91, 60, "10M", "A" * 10),
        sam_line("starts200", 0, "chr1", 200, 60, "10M", "A" * 10),
        sam_line("starts201", 0, "chr1", 201, 60, "10M", "A" * 10),
    ], refs=(("chr1", 1000), ("chr2", 1000)))


def test_region_is_one_based_and_inclusive(boundary_bam):
    reader = cppext.BamReader(boundary_bam)
    assert walked_names(reader.query("chr1", 100, 200)) == ["ends100", "starts200"]
    assert walked_names(reader.query(cppext.Region("chr1", 100, 200))) == ["ends100", "starts200"]
    assert reader.count("chr1", 100, 200) == 2
    assert reader.count(cppext.Region("chr1", 100, 200)) == 2
    assert reader.count(t_chrom="chr1", start_t=1, end_t=1000) == 4


@pytest.mark.parametrize("region", [("chr2", 1, 1000), ("chrUnknown", 1, 1000), ("", 1, 1000),
                                    ("chr1", 300, 1000), ("chr1", 500, 100)])
def test_empty_regions(boundary_bam, region):
    reader = cppext.BamReader(boundary_bam)
    assert reader.count(*region) == 0
    it = reader.query(*region)
    assert it.is_end()


def test_queries_are_independent_and_end_is_final(boundary_bam):
    reader = cppext.BamReader(boundary_bam)
    assert reader.count("chr1", 1, 1000) == 4
    assert reader.count("chr1", 1, 1000) == 4
    it = reader.query("chr1", 1, 1000)
    for _ in range(4):
        assert not it.is_end()
        it.next()
    assert it.is_end()
    it.next()
    it.next()
    assert it.is_end()
    assert walked_names(reader.query("chr1", 1, 1000)) == ["ends99", "ends100", "starts200", "starts201"]


def test_print_chroms(boundary_bam, capfd):
    native_output(capfd)
    cppext.BamReader(boundary_bam).print_chroms()
    cppext.BamReader().print_chroms()
    assert native_output(capfd).out == "chr1\nchr2\n"


def truncated_copy(source, tmp_path, keep):
    target = tmp_path / "truncated.bam"
    target.write_bytes(Path(source).read_bytes()[:keep])
    return target


@pytest.mark.parametrize("setup, message", [
    (lambda tmp, bam: tmp / "missing.bam", "the file could not be opened"),
    (lambda tmp, bam: tmp, "it is a directory, and the reader needs a seekable file"),
    (lambda tmp, bam: truncated_copy(bam, tmp, 40), "its header could not be read"),
])
def test_open_failures_name_the_file(tmp_path, boundary_bam, setup, message):
    path = setup(tmp_path, boundary_bam)
    with pytest.raises(RuntimeError, match=message) as error:
        cppext.BamReader(str(path))
    assert str(path) in str(error.value)


# A child opens the reader, so that a hang fails the test instead of stopping the run.
OPEN_IN_CHILD = """
import json, sys
from _cppext import cppext
name, reference, index, rescuer = json.loads(sys.argv[1])
try:
    if rescuer:
        cppext.Rescuer(cppext.Options().file(name))
    else:
        cppext.BamReader(name, reference=reference, index=index)
except RuntimeError as error:
    print(json.dumps([type(error).__name__, getattr(error, "errno", None), getattr(error, "filename", None),
                      str(error)]))
"""


def make_fifo(path):
    os.mkfifo(path)
    return path


def fifo_with_a_writer(path, held):
    os.mkfifo(path)
    held.append(os.open(path, os.O_RDWR | os.O_NONBLOCK))
    return path


def unix_socket(path):
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(path))
    return path


def fifo_reference(path):
    os.mkfifo(path)
    (path.parent / f"{path.name}.fai").write_text("chr1\t1000\t6\t60\t61\n")
    return path


def fifo_beside(bam):
    os.remove(f"{bam}.bai")
    os.mkfifo(f"{bam}.bai")
    return f"{bam}.bai"


@pytest.mark.parametrize("role, make, kind", [
    ("file", lambda tmp, bam, held: make_fifo(tmp / "in.bam"), "a FIFO"),
    ("file", lambda tmp, bam, held: fifo_with_a_writer(tmp / "in.bam", held), "a FIFO"),
    ("file", lambda tmp, bam, held: unix_socket(tmp / "in.bam"), "a socket"),
    ("file", lambda tmp, bam, held: "/dev/null", "a character device"),
    ("file", lambda tmp, bam, held: tmp, "a directory"),
    ("rescuer", lambda tmp, bam, held: make_fifo(tmp / "in.bam"), "a FIFO"),
    ("index", lambda tmp, bam, held: make_fifo(tmp / "in.bai"), "a FIFO"),
    ("index", lambda tmp, bam, held: tmp, "a directory"),
    ("index beside", lambda tmp, bam, held: fifo_beside(bam), "a FIFO"),
    ("reference", lambda tmp, bam, held: fifo_reference(tmp / "ref.fa"), "a FIFO"),
], ids=["fifo", "fifo-with-a-writer", "socket", "character-device", "directory", "fifo-by-a-rescuer",
        "fifo-as-the-index", "directory-as-the-index", "fifo-as-the-index-beside", "fifo-as-the-reference"])
def test_anything_but_a_regular_file_is_refused_at_once(tmp_path, boundary_bam, role, make, kind):
    bam = str(shutil.copy(boundary_bam, tmp_path / "reads.bam"))
    shutil.copy(f"{boundary_bam}.bai", f"{bam}.bai")
    held = []
    try:
        special = str(make(tmp_path, bam, held))
        name = special if role in ("file", "rescuer") else bam
        arguments = [name, special if role == "reference" else None, special if role == "index" else None,
                     role == "rescuer"]
        opened = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, json.dumps(arguments)], capture_output=True,
                                text=True, timeout=60)
    finally:
        for descriptor in held:
            os.close(descriptor)
    assert opened.returncode == 0 and opened.stdout, opened.stderr
    cls, code, filename, message = json.loads(opened.stdout)
    needs = f"it is {kind}, and the reader needs a seekable file"
    if role == "reference":
        assert (cls, code) == ("RuntimeError", None)
        assert message == f"cannot open alignment file '{bam}': its reference file '{special}': {needs}"
        return
    directory = kind == "a directory"
    assert cls == ("AlignmentFileIsADirectoryError" if directory else "AlignmentFileError")
    assert (code, filename) == (errno.EISDIR if directory else errno.ESPIPE, special)
    reason = os.strerror(code)
    if role.startswith("index"):
        assert message == f"cannot open the index '{special}' of '{bam}': {needs}: {reason}"
    else:
        assert message == f"cannot open alignment file '{special}': {needs}: {reason}"


def test_missing_index_is_refused(make_bam):
    path = make_bam([sam_line("r", 0, "chr1", 10, 60, "10M", "A" * 10)], index=False)
    with pytest.raises(RuntimeError, match="no index was found") as error:
        cppext.BamReader(path)
    assert path in str(error.value)


def test_a_csi_index_beside_the_file_is_used_before_its_bai(make_bam):
    # The README's advice for sparse nodes: `samtools index -c` beside a BAM that has its BAI.
    import pysam

    path = make_bam([sam_line(f"r{i}", 0, "chr1", 10 + 100 * i, 60, "10M", "A" * 10) for i in range(50)])
    pysam.index("-c", "-m", "13", path)
    with open(path + ".bai", "wb") as damaged:
        damaged.write(b"not an index")
    assert cppext.BamReader(path).count("chr1", 1, 100_000) == 50
    with open(path + ".csi", "wb") as damaged:
        damaged.write(b"not an index")
    with pytest.raises(RuntimeError, match=r"its index '.*\.bam\.csi' could not be read"):
        cppext.BamReader(path)


def test_reader_without_file():
    reader = cppext.BamReader()
    assert reader.count("chr1", 1, 100) == 0
    it = reader.query(cppext.Region("chr1", 1, 100))
    assert it.is_end()
    assert (it.read_name(), it.pos(), it.end_pos(), it.cigar_buffer()) == ("", 0, 0, None)


@pytest.fixture
def read_bam(make_bam):
    return make_bam([
        sam_line("fwd", 0, "chr1", 100, 30, "5S145M", SEQ150),
        sam_line("rev", 16, "chr1", 300, 255, "150M", SEQ150),
        sam_line("spliced", 0, "chr1", 500, 0, "10M1000N20M", "C" * 30),
        sam_line("nocigar", 0, "chr1", 3000, 12, "*", "ACGT"),
        sam_line("noseq", 16, "chr1", 4000, 40, "10M", "*"),
        sam_line("iupac", 0, "chr1", 5000, 40, "4M2I6M", "=ACMGRSVTWYH"),
        sam_line("clipped", 0, "chr1", 6000, 40, "3H10M2D5M1P2=3X4S7H", "G" * 24),
    ])


def read_at(reader, pos):
    return reader.query("chr1", pos, pos)


@pytest.mark.parametrize("pos, expected", [
    (100, dict(read_name="fwd", chrom="chr1", pos=99, end_pos=244, is_reverse=False, quality=30,
               sequence=SEQ150, cigar_string="5S145M", cigar_length=2, cigar_buffer=5 * 16 + 4)),
    (300, dict(read_name="rev", pos=299, end_pos=449, is_reverse=True, quality=255, cigar_string="150M",
               cigar_buffer=150 * 16)),
    (500, dict(read_name="spliced", end_pos=1529, quality=0, cigar_string="10M1000N20M", cigar_length=3)),
    (3000, dict(read_name="nocigar", pos=2999, end_pos=3000, sequence="ACGT", cigar_string="", cigar_length=0,
                cigar_buffer=None)),
    (4000, dict(read_name="noseq", sequence="", cigar_string="10M", is_reverse=True)),
    (5000, dict(read_name="iupac", sequence="=ACMGRSVTWYH", cigar_string="4M2I6M")),
    (6000, dict(read_name="clipped", cigar_string="3H10M2D5M1P2=3X4S7H", cigar_length=9, end_pos=5999 + 22)),
])
def test_accessors(read_bam, pos, expected):
    it = read_at(cppext.BamReader(read_bam), pos)
    assert not it.is_end()
    assert {name: getattr(it, name)() for name in expected} == expected


def test_quality_and_strand_tests(read_bam):
    reader = cppext.BamReader(read_bam)
    it = read_at(reader, 100)
    assert it.quality_eq_than(30) and not it.quality_eq_than(31) and it.quality_eq_than(-5)
    assert it.same_strand_with(False) and not it.same_strand_with(True)
    rev = read_at(reader, 300)
    assert rev.quality_eq_than(255) and not rev.quality_eq_than(256)
    assert rev.same_strand_with(is_reversed=True)


def test_text_form_and_print(read_bam, capfd):
    reader = cppext.BamReader(read_bam)
    it = read_at(reader, 300)
    text = "chrom chr1 read name: rev is reverse :1 cigar:150M pos:299 end pos:449\n"
    assert it.to_string() == text
    native_output(capfd)
    it.print()
    assert native_output(capfd).out == text


def test_default_iterator_is_empty_and_safe():
    it = cppext.BamReader.Iterator()
    assert not it.is_end()
    it.next()
    assert it.is_end()
    values = [it.read_name(), it.chrom(), it.pos(), it.end_pos(), it.quality(), it.is_reverse(), it.sequence(),
              it.cigar_string(), it.cigar_length(), it.cigar_buffer()]
    assert values == ["", "", 0, 0, 0, False, "", "", 0, None]
    assert it.to_string() == "chrom  read name:  is reverse :0 cigar: pos:0 end pos:0\n"
    assert not it.same_strand_with(True) and it.quality_eq_than(0)


def test_record_that_never_held_a_read(read_bam):
    it = cppext.BamReader(read_bam).query("absent", 1, 10)
    assert it.is_end()
    assert (it.read_name(), it.chrom(), it.sequence(), it.cigar_buffer(), it.end_pos()) == ("", "", "", None, 0)


def test_is_end_flag_is_writable(read_bam):
    it = read_at(cppext.BamReader(read_bam), 100)
    it.is_end_ = True
    assert it.is_end()
    assert it.read_name() == "fwd"  # only the flag changed


def test_iterator_keeps_its_reader_alive(read_bam):
    it = cppext.BamReader(read_bam).query("chr1", 1, 10_000)
    gc.collect()
    assert walked_names(it) == ["fwd", "rev", "spliced", "nocigar", "noseq", "iupac", "clipped"]


def test_iterators_share_the_readers_record(read_bam):
    reader = cppext.BamReader(read_bam)
    first = read_at(reader, 100)
    second = read_at(reader, 300)
    assert first.read_name() == second.read_name() == "rev"


HOT_ACCESSORS = ["next", "is_end", "is_reverse", "read_name", "chrom", "pos", "end_pos", "quality", "sequence",
                 "cigar_string", "cigar_length"]


@pytest.mark.parametrize("name", HOT_ACCESSORS)
def test_hot_accessors_keep_their_signature_and_docstring(name):
    method = cppext.BamReader.Iterator.__dict__[name]
    assert type(method).__name__ == "method_descriptor"
    assert method.__doc__.startswith(f"{name}(self: _cppext.cppext.BamReader.Iterator) -> ")
    assert f"\n\nC++: cppext::BamReader::Iterator::{name}() " in method.__doc__


def test_accessors_refuse_another_type():
    with pytest.raises(TypeError):
        cppext.BamReader.Iterator.pos(cppext.Region())
