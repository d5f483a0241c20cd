"""Rescuer.calculate_identity against the same SSW calls made from C, and
against parasail's striped Smith-Waterman with traceback.

Times 100,000 seeded pairs of 100-base sequences (near-identical,
clip-like with a few errors, unrelated) and checks that the identities
equal those of the C driver (bench/ssw_driver.c, compiled here against
libssw), traced as before and untraced (the floor: the profile size the
module picks, begin positions only).
Run from the project root: .venv/bin/python bench/bench_identity.py
"""
import argparse
import random
import sys
import tempfile
from pathlib import Path

from _bench_common import best_of, check_targets, data_dir, driver_output, on_one_cpu, print_table, require_module, ssw_driver

from _cppext import cppext

PAIR_COUNT = 100_000
SEQUENCE_LENGTH = 100
SEED = 7311
MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND = 2, 5, 8, 6
# The module must beat the C driver that traces the CIGAR and walks the mismatches on every pair.
TARGET = 0.85


def random_bases(rng, length):
    return "".join(rng.choices("ACGT", k=length))


def substitute(rng, seq, count):
    bases = list(seq)
    for position in rng.sample(range(len(bases)), min(count, len(bases))):
        bases[position] = rng.choice([b for b in "ACGT" if b != bases[position]])
    return "".join(bases)


def near_identical(rng):
    query = random_bases(rng, SEQUENCE_LENGTH)
    return query, substitute(rng, query, rng.choice((0, 0, 1, 2)))


def clip_like(rng):
    """A clipped sequence whose start matches the other read's, then diverges."""
    query = random_bases(rng, SEQUENCE_LENGTH)
    shared = rng.randint(25, SEQUENCE_LENGTH - 1)
    head = substitute(rng, query[:shared], rng.randint(1, 3))
    if rng.random() < 0.3:  # one small indel inside the shared stretch
        at = rng.randint(5, shared - 5)
        head = head[:at] + random_bases(rng, rng.randint(1, 2)) + head[at:] if rng.random() < 0.5 \
            else head[:at] + head[at + rng.randint(1, 2):]
    target = random_bases(rng, rng.choice((0, 0, 0, 1, 2))) + head
    target += random_bases(rng, max(0, SEQUENCE_LENGTH - len(target)))
    return query, target[:SEQUENCE_LENGTH]


def unrelated(rng):
    return random_bases(rng, SEQUENCE_LENGTH), random_bases(rng, SEQUENCE_LENGTH)


def make_pairs():
    rng = random.Random(SEED)
    kinds = rng.choices((near_identical, clip_like, unrelated), weights=(40, 40, 20), k=PAIR_COUNT)
    pairs = []
    for kind in kinds:
        query, target = kind(rng)
        if rng.random() < 0.01:  # the odd uncalled base
            at = rng.randrange(SEQUENCE_LENGTH)
            query = query[:at] + "N" + query[at + 1:]
        pairs.append((query, target))
    return pairs


def tiny_bam(directory):
    """The Rescuer needs an indexed BAM to open; one read is enough."""
    from readsim import CIGAR_M, SimulatedRead, write_bam

    read = SimulatedRead("r1", "chr1", 99, [(CIGAR_M, 50)], "A" * 50, False, 60)
    return write_bam(Path(directory) / "one_read.bam", [read], {"chr1": 1_000})


def run_driver(binary, pairs_file, repetitions, results_file, settings="traced"):
    seconds = driver_output(binary, "identity", pairs_file, repetitions, results_file, settings)["best_seconds"]
    results = []
    for line in Path(results_file).read_text().splitlines():
        identity, mismatches, score = line.split()
        results.append((float.fromhex(identity), int(mismatches), int(score)))
    return seconds, results


def parasail_matrix(parasail):
    matrix = parasail.matrix_create("ACGTN", MATCH, -MISMATCH)
    matrix.set_value(4, 4, -MISMATCH)  # N against N scores as a mismatch, as in the module
    return matrix


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()
    parasail = require_module("parasail")

    pairs = make_pairs()
    pairs_file = data_dir() / f"identity_pairs_{PAIR_COUNT}_seed{SEED}_v1.tsv"
    pairs_file.write_text("".join(f"{q}\t{t}\n" for q, t in pairs))
    driver = ssw_driver()

    with tempfile.TemporaryDirectory() as scratch:
        rescuer = cppext.Rescuer(cppext.Options().file(tiny_bam(scratch)))

        def module_pass():
            return [rescuer.calculate_identity(q, t) for q, t in pairs]

        module_identities = module_pass()
        driver_seconds, driver_results = run_driver(driver, pairs_file, args.repeat, data_dir() / "identity_ssw_driver.out")
        differing = [i for i, (m, (d, _, _)) in enumerate(zip(module_identities, driver_results)) if m != d]
        if len(driver_results) != len(pairs) or differing:
            first = differing[0] if differing else None
            sys.exit(f"identities differ from the C driver for {len(differing)} pairs"
                     + (f", first {pairs[first]}: module {module_identities[first]}, C {driver_results[first][0]}"
                        if first is not None else ""))
        print(f"{len(pairs):,} pairs: the module's identities equal the C driver's for all of them")
        bands = ((0.9, 1.01), (0.5, 0.9), (0.0, 0.5))
        shares = [sum(low <= x < high for x in module_identities) / len(pairs) for low, high in bands]
        print("identity mix: " + ", ".join(f"[{low}, {min(high, 1.0)}{']' if high > 1 else ')'} {share:.0%}"
                                           for (low, high), share in zip(bands, shares)))

        module_seconds, _ = best_of(args.repeat, module_pass)
        untraced_seconds, untraced_results = run_driver(driver, pairs_file, args.repeat,
                                                        data_dir() / "identity_ssw_driver_untraced.out", "untraced")
        if [r[0] for r in untraced_results] != [r[0] for r in driver_results]:
            sys.exit("the C driver's identities differ with and without the trace")

    matrix = parasail_matrix(parasail)
    align = parasail.sw_trace_striped_16

    def parasail_pass():
        identities = []
        for q, t in pairs:
            result = align(q, t, GAP_OPEN, GAP_EXTEND, matrix)
            identities.append((result.end_query - result.cigar.beg_query + 1) / len(q))
        return identities

    parasail_seconds, _ = best_of(max(1, args.repeat - 2), parasail_pass)
    same_score = sum(align(q, t, GAP_OPEN, GAP_EXTEND, matrix).score == score
                     for (q, t), (_, _, score) in zip(pairs, driver_results))

    def per_pair(seconds):
        return f"{seconds * 1e3:8.1f} ms  {seconds / len(pairs) * 1e6:6.2f} us/pair"

    print_table(f"calculate_identity on {len(pairs):,} pairs of {SEQUENCE_LENGTH} bases "
                f"(best of {args.repeat}; ratio = time / C driver)", [
                    ("SSW from C, traced (ssw_driver)", driver_seconds, driver_seconds,
                     "both profiles, CIGAR, mismatch walk"),
                    ("SSW from C, untraced", untraced_seconds, driver_seconds,
                     "the profile size the module picks, begin positions only: the floor"),
                    ("Rescuer.calculate_identity", module_seconds, driver_seconds, "Python loop and call included"),
                    ("parasail sw_trace_striped_16", parasail_seconds, driver_seconds,
                     f"best score equal to SSW's for {same_score / len(pairs):.1%} of pairs"),
                ], per_pair)
    ratio = module_seconds / driver_seconds
    met = check_targets([(f"module <= {TARGET:g}x the traced C driver per pair", f"{ratio:.2f}x", ratio <= TARGET)])
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    # The module and the C driver are timed on the same CPU.
    with on_one_cpu():
        main()
