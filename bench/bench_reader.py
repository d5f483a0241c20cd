"""Region count and region walk of BamReader against samtools and pysam.

Builds (once, under bench/data/) a coordinate-sorted, indexed BAM of one
million simulated reads, then times in one run, each peer taking its turn in
every round, all on one CPU:
  count:  BamReader.count      vs `samtools view -c` (the htslib limit) and pysam's count
  walk:   BamReader.Iterator   vs pysam's fetch, reading name, start, end and CIGAR
Run from the project root: .venv/bin/python bench/bench_reader.py
"""
import argparse
import random
import subprocess
import sys

from _bench_common import alternating_best, check_targets, data_dir, on_one_cpu, print_table, require_command, require_module

from _cppext import cppext

READ_COUNT = 1_000_000
REFERENCES = (("chr1", 20_000_000, 0.9), ("chr2", 5_000_000, 0.1))  # name, length, share of reads
SEED = 20240611
# Module regions are 1-based inclusive; this one cuts through reads at both ends.
CHROM, START, END = "chr1", 1_000_001, 19_000_000
CHECK_REGION = ("chr1", 5_000_001, 5_500_000)  # field-by-field comparison, untimed

# (weight, template); M, I and S take query bases, M, D and N take reference bases.
CIGAR_SHAPES = (
    (50, (("M", 150),)),
    (12, (("M", 100),)),
    (8, (("M", 125),)),
    (8, (("S", 25), ("M", 125))),
    (8, (("M", 120), ("S", 30))),
    (4, (("S", 10), ("M", 110), ("S", 20))),
    (4, (("M", 60), ("I", 2), ("M", 88))),
    (4, (("M", 70), ("D", 3), ("M", 80))),
    (2, (("M", 50), ("N", 500), ("M", 100))),
)
QUERY_OPS = set("MIS")
REFERENCE_OPS = set("MDN")


def random_bases(rng, length):
    return rng.randbytes(length).translate(bytes(b"ACGT"[i % 4] for i in range(256))).decode()


def sam_records(rng, chrom, reference, read_count):
    """SAM lines in coordinate order for reads drawn from `reference`."""
    shapes = [(cigar_text(t), t, span(t, REFERENCE_OPS), span(t, QUERY_OPS)) for _, t in CIGAR_SHAPES]
    weights = [w for w, _ in CIGAR_SHAPES]
    qualities = {}
    for _, _, _, query_length in shapes:
        qualities.setdefault(query_length, ["".join(chr(33 + rng.randint(20, 40)) for _ in range(query_length))
                                            for _ in range(32)])
    longest_span = max(span for _, _, span, _ in shapes)
    starts = sorted(rng.randrange(0, len(reference) - longest_span) for _ in range(read_count))
    chosen = rng.choices(shapes, weights=weights, k=read_count)
    clip_pool = random_bases(rng, 4096)
    for number, (start, (cigar, template, _, query_length)) in enumerate(zip(starts, chosen)):
        pieces = []
        ref_cursor = start
        for op, n in template:
            if op == "M":
                pieces.append(reference[ref_cursor:ref_cursor + n])
                ref_cursor += n
            elif op in "DN":
                ref_cursor += n
            else:
                offset = rng.randrange(0, len(clip_pool) - n)
                pieces.append(clip_pool[offset:offset + n])
        flag = 16 if rng.random() < 0.5 else 0
        mapq = rng.choice((0, 3, 20, 37, 60, 60, 60, 60))
        yield (f"{chrom}.r{number:07d}\t{flag}\t{chrom}\t{start + 1}\t{mapq}\t{cigar}\t*\t0\t0\t"
               f"{''.join(pieces)}\t{rng.choice(qualities[query_length])}\n")


def cigar_text(template):
    return "".join(f"{n}{op}" for op, n in template)


def span(template, ops):
    return sum(n for op, n in template if op in ops)


def build_bam(samtools, path):
    rng = random.Random(SEED)
    header = "@HD\tVN:1.6\tSO:coordinate\n" + "".join(f"@SQ\tSN:{n}\tLN:{ln}\n" for n, ln, _ in REFERENCES)
    partial = path.with_suffix(".partial.bam")
    print(f"writing {READ_COUNT:,} simulated reads to {path} ...", flush=True)
    with subprocess.Popen([samtools, "view", "-b", "-@", "4", "-o", str(partial), "-"],
                          stdin=subprocess.PIPE, text=True, bufsize=1 << 20) as convert:
        convert.stdin.write(header)
        for name, length, share in REFERENCES:
            reference = random_bases(rng, length)
            batch = []
            for line in sam_records(rng, name, reference, round(READ_COUNT * share)):
                batch.append(line)
                if len(batch) == 10_000:
                    convert.stdin.write("".join(batch))
                    batch.clear()
            convert.stdin.write("".join(batch))
        convert.stdin.close()
    if convert.returncode != 0:
        sys.exit("samtools could not convert the simulated reads")
    subprocess.run([samtools, "index", str(partial)], check=True)
    partial.with_suffix(".bam.bai").rename(path.with_suffix(".bam.bai"))
    partial.rename(path)


def bam_path(samtools):
    path = data_dir() / f"reads_{READ_COUNT}_seed{SEED}_v1.bam"
    if not (path.exists() and path.with_suffix(".bam.bai").exists()):
        build_bam(samtools, path)
    return path


def samtools_count(samtools, path, region):
    out = subprocess.run([samtools, "view", "-c", str(path), region], check=True, capture_output=True, text=True)
    return int(out.stdout)


def module_walk(reader, chrom, start, end):
    n = 0
    it = reader.query(chrom, start, end)
    while not it.is_end():
        it.read_name()
        it.pos()
        it.end_pos()
        it.cigar_string()
        n += 1
        it.next()
    return n


def pysam_walk(bam, chrom, start, end):
    n = 0
    for read in bam.fetch(chrom, start - 1, end):
        read.query_name
        read.reference_start
        read.reference_end
        read.cigarstring
        n += 1
    return n


def module_fields(reader, chrom, start, end):
    fields = []
    it = reader.query(chrom, start, end)
    while not it.is_end():
        fields.append((it.read_name(), it.pos(), it.end_pos(), it.cigar_string()))
        it.next()
    return fields


def pysam_fields(bam, chrom, start, end):
    return [(r.query_name, r.reference_start, r.reference_end, r.cigarstring) for r in bam.fetch(chrom, start - 1, end)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    samtools = require_command("samtools", "samtools")
    pysam = require_module("pysam")
    path = bam_path(samtools)
    region_text = f"{CHROM}:{START}-{END}"
    reader = cppext.BamReader(str(path))
    bam = pysam.AlignmentFile(str(path), "rb")

    expected = reader.count(CHROM, START, END)
    counts = {
        "samtools view -c": samtools_count(samtools, path, region_text),
        "pysam count": bam.count(CHROM, START - 1, END),
        "module walk": module_walk(reader, CHROM, START, END),
        "pysam fetch": pysam_walk(bam, CHROM, START, END),
    }
    disagreeing = {k: v for k, v in counts.items() if v != expected}
    if disagreeing:
        sys.exit(f"counts disagree over {region_text}: BamReader.count={expected}, {disagreeing}")
    if module_fields(reader, *CHECK_REGION) != pysam_fields(bam, *CHECK_REGION):
        sys.exit(f"read fields differ between the Iterator and pysam over {CHECK_REGION}")
    print(f"{path.name}: {region_text} holds {expected:,} reads; all counts and fields agree")

    repeat = args.repeat
    # Each peer takes its turn in every round, all on one CPU (samtools too).
    with on_one_cpu():
        best = alternating_best(repeat, {
            "module count": lambda: reader.count(CHROM, START, END),
            "samtools": lambda: samtools_count(samtools, path, region_text),
            # Process start, header and index load: what samtools pays besides the count.
            "samtools fixed": lambda: samtools_count(samtools, path, f"{CHROM}:1-1"),
            "pysam count": lambda: bam.count(CHROM, START - 1, END),
            "module walk": lambda: module_walk(reader, CHROM, START, END),
            "pysam walk": lambda: pysam_walk(bam, CHROM, START, END),
        })
    t_module_count, t_samtools, t_samtools_fixed = best["module count"], best["samtools"], best["samtools fixed"]
    t_pysam_count, t_module_walk, t_pysam_walk = best["pysam count"], best["module walk"], best["pysam walk"]

    def per_read(seconds):
        return f"{seconds * 1e3:8.1f} ms  {seconds / expected * 1e9:7.1f} ns/read"

    t_samtools_count_only = t_samtools - t_samtools_fixed
    print_table(f"count {region_text} (best of {repeat}; ratio = time / samtools view -c)", [
        ("samtools view -c", t_samtools, t_samtools, f"(process start + index load {t_samtools_fixed * 1e3:.1f} ms)"),
        ("BamReader.count", t_module_count, t_samtools,
         f"{t_module_count / t_samtools_count_only:.2f}x of samtools without its fixed cost"),
        ("pysam AlignmentFile.count", t_pysam_count, t_samtools, ""),
    ], per_read)
    print_table(f"walk {region_text}: name, start, end, CIGAR (best of {repeat}; ratio = time / pysam fetch)", [
        ("pysam fetch", t_pysam_walk, t_pysam_walk, ""),
        ("BamReader.Iterator", t_module_walk, t_pysam_walk, f"pysam / module = {t_pysam_walk / t_module_walk:.2f}"),
    ], per_read)

    count_ratio = t_module_count / t_samtools
    walk_speedup = t_pysam_walk / t_module_walk
    met = check_targets([
        ("count within 1.10x of samtools view -c", f"{count_ratio:.2f}x", count_ratio <= 1.10),
        ("walk at least 1.50x faster than pysam", f"{walk_speedup:.2f}x", walk_speedup >= 1.50),
    ])
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
