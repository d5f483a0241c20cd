"""Seeded generator of a few thousand varied alignment records: both strands,
mapping qualities 0 to 255, every CIGAR operation with one- to four-digit
lengths, records without CIGAR or without stored sequence, secondary and
supplementary records, several references."""
import random

REFERENCES = (("chr1", 60_000), ("chr2", 40_000), ("chrM", 16_569))
BASES = "ACGT"
RARE_BASES = "NRYKMSWBDHV="


def _length(rng):
    digits = rng.choices([1, 2, 3, 4], weights=[30, 50, 15, 5])[0]
    return rng.randint(10 ** (digits - 1) if digits > 1 else 1, 10 ** digits - 1)


def _cigar(rng):
    ops = []
    if rng.random() < 0.1:
        ops.append((rng.randint(1, 30), "H"))
    if rng.random() < 0.4:
        ops.append((rng.randint(1, 120), "S"))
    ops.append((rng.randint(20, 150), rng.choice("M=X")))
    for _ in range(rng.randint(0, 4)):
        op = rng.choice("MIDN=XP")
        length = _length(rng) if op == "N" else rng.randint(1, 60)
        ops.append((length, op))
        ops.append((rng.randint(5, 80), "M"))
    if rng.random() < 0.4:
        ops.append((rng.randint(1, 120), "S"))
    if rng.random() < 0.1:
        ops.append((rng.randint(1, 30), "H"))
    return ops


def _query_length(ops):
    return sum(n for n, op in ops if op in "MIS=X")


def _sequence(rng, length):
    return "".join(rng.choice(RARE_BASES) if rng.random() < 0.01 else rng.choice(BASES) for _ in range(length))


def varied_records(seed=20261218, count=3000):
    """SAM lines (1-based positions) for `count` records."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        chrom, length = rng.choice(REFERENCES)
        pos = rng.randint(1, length - 200)
        flag = 0x10 if rng.random() < 0.5 else 0
        roll = rng.random()
        if roll < 0.05:
            flag |= 0x100
        elif roll < 0.1:
            flag |= 0x800
        mapq = rng.choice([0, 1, 20, 30, 60, 254, 255, rng.randint(0, 255)])
        if rng.random() < 0.03:
            cigar, seq = "*", _sequence(rng, rng.randint(1, 150))
        else:
            ops = _cigar(rng)
            cigar = "".join(f"{n}{op}" for n, op in ops)
            seq = _sequence(rng, _query_length(ops))
        if rng.random() < 0.05:
            seq = "*"
        qual = "*" if seq == "*" or rng.random() < 0.5 else "".join(
            chr(33 + rng.randint(0, 40)) for _ in range(len(seq)))
        lines.append("\t".join([f"read{i:05d}", str(flag), chrom, str(pos), str(mapq), cigar, "*", "0", "0",
                                seq, qual]))
    return lines
