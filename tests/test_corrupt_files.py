"""Damaged and unusual alignment files.

Every file here is made from a valid BAM. Opening one either fails at once
with a RuntimeError that names the file, or gives a reader whose counts,
queries, walks, batch reads and split-read counts work up to the damage; a
read error is a RuntimeError that names the file, raised alike by a walk, the
counts, the batch read and the split-read count, never a silent end of the
region."""
import itertools
import os
import random
import shutil
import struct
import zlib
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import ALL_FIELDS, bgzf_blocks, columns_difference, expected_columns, iterator_columns, native_output, sam_line, write_bam

# Reads of a node split after 30 aligned bases, all carrying the same clip.
ALIGNED = "ACGTTGCAAGCTTAGCCGATCGGATCCTAG"
CLIP = "TTGACCGTAGGCATCAAGTC"
SPLIT_READ = ALIGNED + CLIP
NODE_BREAK_POINT = dict(read_start_=99, read_end_=129, mode_=1, is_reverse_=False, is_middle_=False)
NODE_CIGAR_WITHOUT_SOFT = [0, 30]

WHOLE_CHROM = ("chr1", 1, 100_000)
FILLER_READS = 700  # enough for the reads to span two BGZF blocks


def random_bases(rnd, n):
    return "".join(rnd.choice("ACGT") for _ in range(n))


def split_reads(names, pos=100):
    return [sam_line(name, 0, "chr1", pos, 60, "30M20S", SPLIT_READ) for name in names]


def filler_reads(count, seed=1, first_pos=1000, step=20, length=50):
    rnd = random.Random(seed)
    return [
        sam_line(f"f{i}", 0, "chr1", first_pos + step * i, 60, f"{length}M", random_bases(rnd, length))
        for i in range(count)
    ]


# ---- BGZF surgery ----

BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def inflate(data):
    """The uncompressed content of every block, in order."""
    return [zlib.decompress(data[off + 18 : off + size - 8], -15) for off, size in bgzf_blocks(data)]


def stored_bgzf(chunks):
    """A BGZF file of uncompressed (stored) blocks with valid checksums: the
    block layout depends only on the chunk sizes, so an index made for one
    such file fits another whose chunks have the same sizes."""
    out = bytearray()
    for chunk in chunks:
        deflater = zlib.compressobj(0, zlib.DEFLATED, -15)
        payload = deflater.compress(chunk) + deflater.flush()
        out += b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00"
        out += struct.pack("<H", len(payload) + 25) + payload
        out += struct.pack("<II", zlib.crc32(chunk), len(chunk))
    return bytes(out + BGZF_EOF)


def copy_with_index(source, target):
    shutil.copy(source, target)
    shutil.copy(source + ".bai", str(target) + ".bai")
    return str(target)


# ---- using a file as a caller would ----


def read_failure(path):
    return f"cannot read alignment file '{path}': reading a record failed"


def walk_until_error(reader, path, chrom, start, end):
    """The names a walk reads before any read error, and that error (None when
    the walk ends cleanly). After the error the Iterator is at its end."""
    names = []
    it = None
    try:
        it = reader.query(chrom, start, end)
        while not it.is_end():
            names.append(it.read_name())
            it.chrom(), it.pos(), it.end_pos(), it.quality(), it.is_reverse()
            it.sequence(), it.cigar_string(), it.cigar_length(), it.cigar_buffer(), it.to_string()
            it.next()
    except RuntimeError as error:
        assert str(error) == read_failure(path)
        if it is not None:
            assert it.is_end()
            it.next()  # reported once; later steps stay at the end
            assert it.is_end()
        return names, error
    return names, None


def rescuer_for(path):
    options = cppext.Options().file(path).min_seq_align_len(10).identity(0.9).mismatch(1)
    return cppext.Rescuer(options)


def split_read_count(path, region=WHOLE_CHROM):
    return rescuer_for(path).calculate_sr(
        cppext.Region(*region), cppext.BreakPoint(**NODE_BREAK_POINT), ["node"], NODE_CIGAR_WITHOUT_SOFT
    )


def use(path, region=WHOLE_CHROM):
    """Opens the file and walks, counts and rescues over the region.

    Returns None when opening was refused with the reader's error; otherwise
    the walked names and the split-read count, where a read error gives the
    names read before it and no count (every use then raises that error)."""
    try:
        reader = cppext.BamReader(path)
    except RuntimeError as error:
        assert path in str(error)
        with pytest.raises(RuntimeError, match="cannot open"):
            rescuer_for(path)
        return None
    names, error = walk_until_error(reader, path, *region)
    if error is not None:
        for call in (lambda: reader.count(*region), lambda: rescuer_for(path).count_reads(*region),
                     lambda: reader.fetch_columns(*region, list(ALL_FIELDS)), lambda: split_read_count(path, region)):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == read_failure(path)
        return names, None
    assert reader.count(*region) == len(names)
    assert rescuer_for(path).count_reads(*region) == len(names)
    assert reader.fetch_columns(*region, ["read_name"])["read_name"] == names
    count = split_read_count(path, region)
    assert isinstance(count, int) and count >= 0
    return names, count


# ---- damaged files ----


@pytest.fixture(scope="module")
def two_block_bam(tmp_path_factory):
    """A node, two rescuable reads and enough filler to need two data blocks."""
    path = write_bam(
        tmp_path_factory.mktemp("intact") / "reads.bam",
        split_reads(["node", "cand1", "cand2"]) + filler_reads(FILLER_READS),
    )
    data = Path(path).read_bytes()
    header_block, *data_blocks, eof_block = bgzf_blocks(data)
    assert len(data_blocks) >= 2 and data[eof_block[0] :] == BGZF_EOF
    names, count = use(path)
    assert len(names) == 3 + FILLER_READS and count == 2
    return path, names


def cut_in_last_data_block(data):
    offset, size = bgzf_blocks(data)[-2]
    return data[: offset + size // 2]


def without_eof_marker(data):
    assert data.endswith(BGZF_EOF)
    return data[: -len(BGZF_EOF)]


def flip_in_last_data_block(data):
    offset, size = bgzf_blocks(data)[-2]
    damaged = bytearray(data)
    damaged[offset + size // 2] ^= 0xFF
    return bytes(damaged)


def flip_in_header_block(data):
    offset, size = bgzf_blocks(data)[0]
    damaged = bytearray(data)
    damaged[offset + size // 2] ^= 0xFF
    return bytes(damaged)


def cut_in_header_block(data):
    return data[: bgzf_blocks(data)[0][1] // 2]


def emptied(data):
    return b""


REFUSED = "refused"
ALL_READS = "all reads"
READ_ERROR = "the reads before the damage, then a read error"


@pytest.mark.parametrize(
    "damage, outcome",
    [
        (cut_in_last_data_block, READ_ERROR),
        (without_eof_marker, ALL_READS),
        (flip_in_last_data_block, READ_ERROR),
        (flip_in_header_block, REFUSED),
        (cut_in_header_block, REFUSED),
        (emptied, REFUSED),
    ],
)
def test_damaged_bam(two_block_bam, tmp_path, damage, outcome):
    intact, intact_names = two_block_bam
    damaged = copy_with_index(intact, tmp_path / "damaged.bam")
    Path(damaged).write_bytes(damage(Path(intact).read_bytes()))

    result = use(damaged)

    if outcome == REFUSED:
        assert result is None
        return
    names, count = result
    if outcome == ALL_READS:
        assert names == intact_names
        assert count == 2
    else:
        assert 3 <= len(names) < len(intact_names)
        assert names == intact_names[: len(names)]
        assert count is None
        # A region that ends before the damage is read whole.
        assert use(damaged, ("chr1", 1, 200)) == (["node", "cand1", "cand2"], 2)


def test_read_error_raises_mid_region(two_block_bam, tmp_path):
    intact, intact_names = two_block_bam
    damaged = copy_with_index(intact, tmp_path / "cut.bam")
    Path(damaged).write_bytes(cut_in_last_data_block(Path(intact).read_bytes()))
    reader = cppext.BamReader(damaged)

    seen, error = walk_until_error(reader, damaged, *WHOLE_CHROM)
    assert error is not None and 3 <= len(seen) < len(intact_names)
    # Asking again starts over and fails at the same place; so does a region
    # that begins past the damage.
    assert walk_until_error(reader, damaged, *WHOLE_CHROM)[0] == seen
    for region in (WHOLE_CHROM, ("chr1", 1000 + 20 * (FILLER_READS - 1), 100_000)):
        with pytest.raises(RuntimeError, match="reading a record failed"):
            reader.count(*region)


def test_cram_whose_reference_is_found_by_its_header(tmp_path, monkeypatch):
    rnd = random.Random(5)
    reference = random_bases(rnd, 3000)
    fasta = tmp_path / "ref.fa"
    fasta.write_text(">chr1\n" + "\n".join(reference[i : i + 60] for i in range(0, len(reference), 60)) + "\n")
    pysam.faidx(str(fasta))
    sam = tmp_path / "reads.sam"
    sam.write_text("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n" + "".join(
        sam_line(f"r{i}", 0, "chr1", 100 + 10 * i, 60, "50M", reference[99 + 10 * i : 149 + 10 * i]) + "\n"
        for i in range(100)))
    cram = str(tmp_path / "reads.cram")
    pysam.view("-C", "-T", str(fasta), "-o", cram, str(sam), catch_stdout=False)
    pysam.index(cram)
    # No reference by path, by cache or from the network.
    empty = tmp_path / "no_references"
    empty.mkdir()
    monkeypatch.setenv("REF_PATH", str(empty))
    monkeypatch.setenv("REF_CACHE", str(empty / "%s"))
    assert use(cram, ("chr1", 1, 3000)) == ([f"r{i}" for i in range(100)], 0)


def test_index_of_another_file(two_block_bam, tmp_path):
    other = write_bam(
        tmp_path / "other.bam",
        [sam_line(f"o{i}", 16, "chr2", 5000 + i, 60, "5S20M", "ACGTA" * 5) for i in range(50)],
        refs=(("chr2", 100_000), ("chr1", 100_000)),
    )
    intact, intact_names = two_block_bam
    damaged = copy_with_index(intact, tmp_path / "foreign_index.bam")
    shutil.copy(other + ".bai", damaged + ".bai")

    # Reads found through the wrong offsets are reads of the file, or a read error.
    for region in (WHOLE_CHROM, ("chr2", 1, 100_000), ("chr1", 5000, 6000)):
        names, _ = use(damaged, region)
        assert set(names) <= set(intact_names)


@pytest.mark.parametrize("new_length", [20, 77])
def test_index_older_than_rewritten_bam(tmp_path, new_length):
    path = write_bam(tmp_path / "reads.bam", split_reads(["node", "cand1"]) + filler_reads(300))
    index_time = os.stat(path + ".bai").st_mtime - 10
    rewritten = write_bam(
        tmp_path / "reads.bam", filler_reads(400, seed=2, first_pos=1, step=37, length=new_length), index=False
    )
    os.utime(rewritten + ".bai", (index_time, index_time))
    new_names = {f"f{i}" for i in range(400)}

    for region in (WHOLE_CHROM, ("chr1", 3000, 4000), ("chr1", 20_000, 20_001)):
        names, count = use(rewritten, region)
        assert set(names) <= new_names
        assert count == 0


def test_sam_text_without_index(tmp_path):
    sam = tmp_path / "reads.sam"
    sam.write_text("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n" + sam_line("a", 0, "chr1", 10, 60, "10M", "ACGTACGTAC") + "\n")
    with pytest.raises(RuntimeError, match="index") as refused:
        cppext.BamReader(str(sam))
    assert str(sam) in str(refused.value)


# ---- corrupt records behind valid checksums ----

# Offsets in a BAM record, counted from its block_size field.
REFID, POS, L_READ_NAME, N_CIGAR_OP, L_SEQ, NEXT_REFID, READ_NAME = 4, 8, 12, 16, 20, 24, 36
FIRST_CIGAR_OP = READ_NAME + len("rec0") + 1


@pytest.fixture(scope="module")
def stored_bam(tmp_path_factory):
    """An indexed BAM of stored blocks, and its header and records unpacked."""
    directory = tmp_path_factory.mktemp("stored")
    rnd = random.Random(3)
    records = [
        sam_line(f"rec{i}", 16 if i % 2 else 0, "chr1", 1 + 7 * i, 60, "5S40M5S", random_bases(rnd, 50))
        for i in range(40)
    ]
    packed = Path(write_bam(directory / "packed.bam", records, index=False)).read_bytes()
    header, *bodies = inflate(packed)
    body = b"".join(bodies)
    path = directory / "stored.bam"
    path.write_bytes(stored_bgzf([header, body]))
    pysam.index(str(path))
    assert use(str(path))[0] == [f"rec{i}" for i in range(40)]
    return str(path), header, body


def set_field(offset, fmt, value):
    def mutate(body):
        changed = bytearray(body)
        struct.pack_into(fmt, changed, offset, value)
        return bytes(changed)

    return mutate


def set_cigar(*elements):
    """Replaces the first record's CIGAR elements from the first one on."""

    def mutate(body):
        changed = bytearray(body)
        for i, element in enumerate(elements):
            struct.pack_into("<I", changed, FIRST_CIGAR_OP + 4 * i, element)
        return bytes(changed)

    return mutate


def flip_random_bits(seed):
    def mutate(body):
        rnd = random.Random(seed)
        changed = bytearray(body)
        for _ in range(6):
            changed[rnd.randrange(len(changed))] ^= 1 << rnd.randrange(8)
        return bytes(changed)

    return mutate


def shifted(by):
    def mutate(body):
        return bytes(by) + body[:-by]

    return mutate


HUGE_CIGAR_LENGTH = (1 << 28) - 1


@pytest.mark.parametrize(
    "mutate",
    [
        pytest.param(set_field(0, "<i", 0x7FFFFFFF), id="block_size_huge"),
        pytest.param(set_field(0, "<i", 10), id="block_size_short"),
        pytest.param(set_field(0, "<i", -5), id="block_size_negative"),
        pytest.param(set_field(REFID, "<i", 7), id="refid_beyond_header"),
        pytest.param(set_field(REFID, "<i", -1), id="refid_none"),
        pytest.param(set_field(POS, "<i", -100), id="pos_negative"),
        pytest.param(set_field(L_READ_NAME, "<B", 0), id="name_length_0"),
        pytest.param(set_field(L_READ_NAME, "<B", 255), id="name_length_255"),
        pytest.param(set_field(READ_NAME + 4, "<B", ord("x")), id="name_without_nul"),
        pytest.param(set_field(N_CIGAR_OP, "<H", 0xFFFF), id="cigar_count_huge"),
        pytest.param(set_field(N_CIGAR_OP, "<H", 0), id="mapped_without_cigar"),
        pytest.param(set_field(L_SEQ, "<i", 1 << 20), id="seq_length_huge"),
        pytest.param(set_field(L_SEQ, "<i", -3), id="seq_length_negative"),
        pytest.param(set_field(L_SEQ, "<i", 0), id="seq_length_0"),
        pytest.param(set_field(FIRST_CIGAR_OP, "<I", (5 << 4) | 15), id="cigar_op_15"),
        pytest.param(set_field(FIRST_CIGAR_OP + 4, "<I", HUGE_CIGAR_LENGTH << 4), id="cigar_match_huge"),
        pytest.param(set_field(FIRST_CIGAR_OP, "<I", (HUGE_CIGAR_LENGTH << 4) | 4), id="leading_clip_huge"),
        pytest.param(set_field(FIRST_CIGAR_OP + 8, "<I", (HUGE_CIGAR_LENGTH << 4) | 4), id="trailing_clip_huge"),
        # Operations that htslib accepts because the query length still fits.
        pytest.param(set_cigar((0 << 4) | 15, (45 << 4) | 0), id="cigar_op_15_of_length_0"),
        pytest.param(set_cigar((5 << 4) | 9, (45 << 4) | 0), id="cigar_back_op"),
        pytest.param(set_cigar((HUGE_CIGAR_LENGTH << 4) | 3, (45 << 4) | 0), id="cigar_skip_huge"),
        pytest.param(set_cigar((HUGE_CIGAR_LENGTH << 4) | 2, (45 << 4) | 0), id="cigar_deletion_huge"),
        pytest.param(set_cigar((5 << 4) | 7, (40 << 4) | 0, (5 << 4) | 8), id="cigar_equal_and_mismatch"),
        pytest.param(set_cigar((5 << 4) | 1), id="cigar_leading_insertion"),
        *[pytest.param(flip_random_bits(seed), id=f"random_bits_{seed}") for seed in range(6)],
        *[pytest.param(shifted(by), id=f"records_shifted_{by}") for by in (1, 3, 36)],
    ],
)
def test_corrupt_record(stored_bam, tmp_path, mutate):
    intact, header, body = stored_bam
    damaged = copy_with_index(intact, tmp_path / "damaged.bam")
    Path(damaged).write_bytes(stored_bgzf([header, mutate(body)]))

    reader = cppext.BamReader(damaged)
    failed = {}
    for region in (WHOLE_CHROM, ("chr1", 50, 150)):
        names, error = walk_until_error(reader, damaged, *region)
        failed[region] = error is not None
        if error is None:
            assert reader.count(*region) == len(names)
            columns = iterator_columns(reader, *region)
            assert columns["read_name"] == names
            assert columns_difference(reader, region, columns, [f for f in ALL_FIELDS if f in columns]) is None
        else:
            with pytest.raises(RuntimeError, match="reading a record failed"):
                reader.count(*region)
            with pytest.raises(RuntimeError) as raised:
                reader.fetch_columns(*region, list(ALL_FIELDS), strings_as="bytes")
            assert str(raised.value) == read_failure(damaged)
    # The rescue walk passes over the reads of the other strand without loading
    # them where it can: a damaged read fails it on either strand, as it fails
    # the plain walk of the same region.
    rescuer = rescuer_for(damaged)
    for mode, is_reverse in itertools.product((1, 2), (False, True)):
        break_point = cppext.BreakPoint(0, 45, mode, is_reverse, False)
        for node_cigar in ([0, 40], [3, HUGE_CIGAR_LENGTH, 0, 45]):
            if failed[WHOLE_CHROM]:
                with pytest.raises(RuntimeError) as error:
                    rescuer.calculate_sr(cppext.Region(*WHOLE_CHROM), break_point, ["rec1"], node_cigar)
                assert str(error.value) == read_failure(damaged)
            else:
                assert rescuer.calculate_sr(cppext.Region(*WHOLE_CHROM), break_point, ["rec1"], node_cigar) >= 0


def htslib_release():
    return tuple(int(part) for part in cppext.htslib_version().split("-")[0].split(".")[:2])


@pytest.mark.parametrize("mate_reference", [7, -5])
def test_a_mate_reference_outside_the_header(stored_bam, tmp_path, mate_reference):
    """From 1.24 on, htslib's own region step refuses such a record (the file
    keeps its header and checks each record against it); before, it reads it.
    The module reads as htslib of the same release does, in walks, counts and
    split-read counts, also where the record ends before the region and the
    module's step would otherwise pass over it unread (the second record:
    a walk reads the first one after its seek)."""
    intact, header, body = stored_bam
    damaged = copy_with_index(intact, tmp_path / "damaged.bam")
    second_record = 4 + struct.unpack_from("<i", body, 0)[0]
    Path(damaged).write_bytes(stored_bgzf([header, set_field(second_record + NEXT_REFID, "<i", mate_reference)(body)]))
    refused = htslib_release() >= (1, 24)
    reader = cppext.BamReader(damaged)
    # rec1 lies at 7-47, 0-based: before the second region.
    for region, read_before in ((WHOLE_CHROM, ["rec0"]), (("chr1", 50, 150), [])):
        names, error = walk_until_error(reader, damaged, *region)
        if refused:
            assert (names, str(error)) == (read_before, read_failure(damaged))
            with pytest.raises(RuntimeError, match="reading a record failed"):
                reader.count(*region)
        else:
            assert error is None and names and reader.count(*region) == len(names)
    break_point = cppext.BreakPoint(0, 45, 1, False, False)
    if refused:
        with pytest.raises(RuntimeError, match="reading a record failed"):
            rescuer_for(damaged).calculate_sr(cppext.Region(*WHOLE_CHROM), break_point, ["rec1"], [0, 40])
    else:
        assert rescuer_for(damaged).calculate_sr(cppext.Region(*WHOLE_CHROM), break_point, ["rec1"], [0, 40]) >= 0


# ---- unusual but valid files ----


def test_bam_without_references(make_bam, capfd):
    path = make_bam(
        [sam_line("u1", 4, "*", 0, 0, "*", "ACGT"), sam_line("u2", 4, "*", 0, 0, "*", "*")], refs=()
    )
    reader = cppext.BamReader(path)
    for chrom in ("chr1", "*", ""):
        assert reader.count(chrom, 1, 1000) == 0
        assert reader.query(chrom, 1, 1000).is_end()
    native_output(capfd)
    reader.print_chroms()
    assert native_output(capfd).out == ""
    assert split_read_count(path) == 0


UNUSUAL_NAMES = ["chr1", "chr1|x:1-2", "chr1:100-200", "chr*1", "chr=1", "HLA-A*01:01", "{alt}", "chrÅ"]


def test_unusual_reference_names(make_bam, capfd):
    records = [sam_line(f"read{i}", 0, name, 5 + i, 60, "4M", "ACGT") for i, name in enumerate(UNUSUAL_NAMES)]
    path = make_bam(records, refs=[(name, 1000) for name in UNUSUAL_NAMES])
    reader = cppext.BamReader(path)
    rescuer = rescuer_for(path)

    # Names are looked up whole, never parsed as regions.
    for i, name in enumerate(UNUSUAL_NAMES):
        it = reader.query(name, 1, 1000)
        assert (it.read_name(), it.chrom(), it.pos()) == (f"read{i}", name, 4 + i)
        it.next()
        assert it.is_end()
        assert reader.count(name, 1, 1000) == 1
        assert rescuer.count_reads(name, 1, 1000) == 1
    assert reader.count("chr1:100-200", 100, 200) == 0
    native_output(capfd)
    reader.print_chroms()
    assert native_output(capfd).out == "".join(name + "\n" for name in UNUSUAL_NAMES)


def test_names_that_are_not_utf8(tmp_path, capfdbinary):
    # htslib takes any bytes in names; they come back as surrogate escapes and
    # name the same reference or read when handed back.
    chrom, name, seq = b"chr\xff1", b"r\xfe1", SPLIT_READ.encode()
    records = [b"\t".join([n, b"0", chrom, b"100", b"60", b"30M20S", b"*", b"0", b"0", seq, b"*"]) for n in (name, b"cand")]
    sam = tmp_path / "names.sam"
    sam.write_bytes(b"@HD\tVN:1.6\n@SQ\tSN:" + chrom + b"\tLN:1000\n" + b"\n".join(records) + b"\n")
    path = str(tmp_path / "names.bam")
    pysam.sort("-o", path, str(sam))
    pysam.index(path)
    chrom_text, name_text = chrom.decode("utf-8", "surrogateescape"), name.decode("utf-8", "surrogateescape")

    reader = cppext.BamReader(path)
    it = reader.query(chrom_text, 1, 1000)
    assert (it.read_name(), it.chrom()) == (name_text, chrom_text)
    assert it.to_string() == f"chrom {chrom_text} read name: {name_text} is reverse :0 cigar:30M20S pos:99 end pos:129\n"
    assert reader.count(chrom_text, 1, 1000) == reader.count(chrom, 1, 1000) == 2
    native_output(capfdbinary)
    reader.print_chroms()
    assert native_output(capfdbinary).out == chrom + b"\n"
    rescuer = rescuer_for(path)
    node = (cppext.Region(chrom_text, 1, 1000), cppext.BreakPoint(**NODE_BREAK_POINT), [name_text], [0, 30])
    assert rescuer.calculate_sr(*node) == 1


def test_records_without_cigar_sequence_or_quality(make_bam):
    records = split_reads(["node", "cand1"]) + [
        sam_line("cand2", 0, "chr1", 102, 60, "30M20S", SPLIT_READ),
        sam_line("no_quality", 0, "chr1", 100, 60, "30M20S", SPLIT_READ, "*"),
        sam_line("with_quality", 0, "chr1", 100, 60, "30M20S", SPLIT_READ, "I" * 50),
        sam_line("no_sequence", 0, "chr1", 100, 60, "30M20S", "*"),
        sam_line("no_cigar", 0, "chr1", 100, 60, "*", SPLIT_READ),
        sam_line("placed_unmapped", 4, "chr1", 100, 0, "*", SPLIT_READ),
        sam_line("unmapped1", 4, "*", 0, 0, "*", SPLIT_READ),
        sam_line("unmapped2", 4, "*", 0, 0, "*", "*"),
    ]
    path = make_bam(records)
    reader = cppext.BamReader(path)

    seen = {}
    it = reader.query(*WHOLE_CHROM)
    while not it.is_end():
        seen[it.read_name()] = (it.cigar_string(), it.cigar_length(), it.cigar_buffer(), it.sequence(), it.end_pos())
        it.next()
    placed = {"node", "cand1", "cand2", "no_quality", "with_quality", "no_sequence", "no_cigar", "placed_unmapped"}
    assert set(seen) == placed
    assert reader.count(*WHOLE_CHROM) == len(placed)
    assert seen["no_sequence"] == ("30M20S", 2, 30 << 4, "", 129)
    assert seen["no_cigar"] == ("", 0, None, SPLIT_READ, 100)
    assert seen["no_quality"] == seen["with_quality"]
    with pysam.AlignmentFile(path) as oracle:
        assert columns_difference(reader, WHOLE_CHROM, expected_columns(reader, oracle, *WHOLE_CHROM)) is None
    assert reader.fetch_columns(*WHOLE_CHROM, ["read_name", "query_length"])["query_length"].tolist() == [
        0 if name == "no_sequence" else 50 for name in seen]

    # Reads without their bases or without a clip are not rescued; a missing
    # quality string changes nothing.
    assert split_read_count(path) == 4


@pytest.mark.parametrize(
    "elements, text, end_pos",
    [
        (((0 << 4) | 15, (45 << 4) | 0), "0?45M5S", 45),
        (((5 << 4) | 9, (45 << 4) | 0), "5B45M5S", 45),
        (((HUGE_CIGAR_LENGTH << 4) | 3, (45 << 4) | 0), f"{HUGE_CIGAR_LENGTH}N45M5S", HUGE_CIGAR_LENGTH + 45),
        (((5 << 4) | 7, (40 << 4) | 0, (5 << 4) | 8), "5=40M5X", 50),
    ],
)
def test_rare_cigar_operations_read_back(stored_bam, tmp_path, elements, text, end_pos):
    intact, header, body = stored_bam
    path = copy_with_index(intact, tmp_path / "rare.bam")
    Path(path).write_bytes(stored_bgzf([header, set_cigar(*elements)(body)]))
    it = cppext.BamReader(path).query(*WHOLE_CHROM)
    assert (it.read_name(), it.cigar_string(), it.cigar_length(), it.end_pos()) == ("rec0", text, 3, end_pos)
    assert it.cigar_buffer() == elements[0]


def sixth_record_offset(body):
    offset = 0
    for _ in range(5):
        offset += 4 + struct.unpack_from("<i", body, offset)[0]
    return offset


@pytest.mark.parametrize(
    "field, fmt, value",
    [
        pytest.param(L_SEQ, "<i", 1 << 20, id="seq_length_huge"),
        pytest.param(L_SEQ, "<i", 60, id="seq_length_longer"),
        pytest.param(N_CIGAR_OP, "<H", 0xFFFF, id="cigar_count_huge"),
        pytest.param(N_CIGAR_OP, "<H", 9, id="cigar_count_larger"),
        pytest.param(L_READ_NAME, "<B", 255, id="name_length_255"),
    ],
)
def test_accessors_after_a_read_error(stored_bam, tmp_path, field, fmt, value):
    intact, header, body = stored_bam
    damaged = copy_with_index(intact, tmp_path / "damaged.bam")
    Path(damaged).write_bytes(stored_bgzf([header, set_field(sixth_record_offset(body) + field, fmt, value)(body)]))
    it = cppext.BamReader(damaged).query(*WHOLE_CHROM)
    walked = 0
    with pytest.raises(RuntimeError, match="reading a record failed"):
        while not it.is_end():
            walked += 1
            it.next()
    assert walked == 5 and it.is_end()
    # The failed read leaves an empty record, nothing the accessors could overrun.
    assert (it.read_name(), it.chrom(), it.pos(), it.end_pos(), it.quality(), it.is_reverse(), it.sequence(),
            it.cigar_string(), it.cigar_length(), it.cigar_buffer()) == ("", "", 0, 0, 0, False, "", "", 0, None)
