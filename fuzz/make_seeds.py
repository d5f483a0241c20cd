"""Writes the seed corpora under fuzz/corpus/<target>/ from small valid inputs.

Run from the project root with the project's virtual environment:
    .venv/bin/python fuzz/make_seeds.py
The seeds are committed; run this again only to change them.
"""
import gzip
import shutil
import struct
import tempfile
from pathlib import Path

import pysam

CORPUS = Path(__file__).resolve().parent / "corpus"

CIGARS = [
    "*", "", "10M", "5S90M5S", "10S", "5H10S80M", "10M5S10M", "50M10I40M", "50M100N50M", "10=5X",
    "3S20M2D15M1I10M4S", "1M1I1D1N1S1H1P1=1X1B", "268435455M", "12Q", "M", "10M 5S", "10M5",
]

SEQUENCE_PAIRS = [
    ("ACGTACGTAC", "ACGTACGTACGG", None, None),
    ("ACGTACGTAC", "ACGTTCGTAC", None, None),
    ("ACGTACGTAC", "ACGTACGTTC", None, None),
    ("TTTACGTACGTACG", "ACGTACGTACG", None, None),
    ("", "ACGT", None, None),
    ("ACGUACGUAC", "acgtacgtac", None, None),
    ("NNNNNNNNNN", "NNNNNNNNNN", None, None),
    ("ACG\0TACGT", "ACGTACGT", None, None),
    ("AC\xe9GT\xffACGT", "ACGTACGT\x80", None, None),
    ("ACGTACGTACGTAAAC", "ACGTACGTACGTAAAC", "GGATCCTTAA", "GGATCCTTAA"),
    ("ACGTACGTACGTAAAC", "ACGTACGTACGTAAAC", "GGATCCTTAA", "CCCCCCCCCC"),
]

HEADER = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:5000\n@SQ\tSN:chr2\tLN:5000\n"

SAM_FILES = {
    "split_reads": [
        "n1\t0\tchr1\t100\t60\t20M10S\t*\t0\t0\tACGTACGTACGTACGTACGTTTGACCATGA\t*",
        "c1\t0\tchr1\t102\t60\t18M12S\t*\t0\t0\tGTACGTACGTACGTACGTTTGACCATGACC\t*",
        "n2\t16\tchr1\t400\t60\t10S20M\t*\t0\t0\tGGATCCTTAAACGTACGTACGTACGTACGT\t*",
        "c2\t16\tchr1\t402\t60\t12S18M\t*\t0\t0\tCAGGATCCTTAAACGTACGTACGTACGTAC\t*",
    ],
    "odd_records": [
        "noseq\t0\tchr1\t10\t0\t10M5S\t*\t0\t0\t*\t*",
        "nocigar\t4\tchr1\t20\t0\t*\t*\t0\t0\tACGT\t*",
        "skip\t0\tchr2\t50\t30\t10M100N10M5S\t*\t0\t0\tACGTACGTACACGTACGTACGGGGG\t*",
        "hard\t2064\tchr2\t300\t255\t5H10S20M\t*\t0\t0\tNNNNNACGTAACGTACGTACGTACGTACGT\t*\tNM:i:1",
        "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*",
    ],
}


def bam_bytes(sam_lines, workdir):
    """Sorted, indexed BAM of the records; returns (bam bytes, bai bytes)."""
    sam = workdir / "seed.sam"
    bam = workdir / "seed.bam"
    sam.write_text(HEADER + "".join(line + "\n" for line in sam_lines))
    pysam.sort("-o", str(bam), str(sam))
    pysam.index(str(bam))
    return bam.read_bytes(), (workdir / "seed.bam.bai").read_bytes()


def provider_tail(mismatch, min_len, identity, threshold, query_second, target_second):
    """The bytes at the end of an input that the identity target's settings are
    taken from: libFuzzer's data provider reads numbers from the back."""
    def probability(value):
        return struct.pack(">Q", int(value * (2**64 - 1)))

    consumed = bytes([mismatch + 1, min_len + 2]) + probability(identity) + probability(threshold)
    consumed += bytes([int(query_second), int(target_second)])
    return consumed[::-1]


def provider_string(text):
    """A string as the data provider reads it: a backslash ends it, a doubled one stands for itself."""
    return text.encode("latin-1").replace(b"\\", b"\\\\") + b"\\x"


def write(target, name, data):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    for i, cigar in enumerate(CIGARS):
        write("parse_cigar", f"cigar{i:02d}", cigar.encode())

    for i, (query, target, query_second, target_second) in enumerate(SEQUENCE_PAIRS):
        data = provider_string(query) + provider_string(target)
        for second in (query_second, target_second):
            if second is not None:
                data += provider_string(second)
        data += provider_tail(5, 10, 0.8, 0.8, query_second is not None, target_second is not None)
        write("identity", f"pair{i:02d}", data)

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        for name, lines in SAM_FILES.items():
            bam, _ = bam_bytes(lines, workdir)
            raw = gzip.decompress(bam)  # every BGZF block is a gzip member
            write("bam_reader", f"{name}.bam", b"\x00\x00" + bam)
            write("bam_reader", f"{name}.raw", b"\x01\x05" + raw)
            write("bam_reader", f"{name}.fixed_index", b"\x02\x0c" + raw)
            sorted_sam = HEADER.replace("unsorted", "coordinate") + "".join(
                line + "\n" for line in sorted(lines, key=sam_sort_key))
            write("bam_reader", f"{name}.sam", b"\x01\x00" + sorted_sam.encode())


def sam_sort_key(line):
    fields = line.split("\t")
    order = {"chr1": 0, "chr2": 1}
    return (order.get(fields[2], 99), int(fields[3]))


if __name__ == "__main__":
    main()
