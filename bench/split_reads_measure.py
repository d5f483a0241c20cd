"""Measuring calculate_sr over a node set: passes taking turns with the blocks
they inflate counted, the module checked against the Python version, and the
limit of the node set (what it costs at least on this machine, each term
measured in the same run by C drivers). bench_split_reads.py describes the
terms."""
from __future__ import annotations

import math
import os
import subprocess
import time

from _bench_common import data_dir, driver_output, hts_driver, names_list, native_output, ssw_driver
from split_reads_data import MIN_MAPQ, Case, NodePlan
from split_reads_python import PythonRescue

from _cppext import cppext

LIMIT_TERMS = ("lookup", "inflate", "step", "decode", "screen", "full", "call")
# Below this module/limit ratio the limit is at fault (it charges more than the module pays). Not 1.0:
# where a pass is almost all inflating (the whole-genome sparse nodes, 98%), the module and the limit
# time the same work, and four runs of the same build gave 0.98 to 1.08 for it.
LIMIT_FLOOR = 0.95
MIN_PASSES, MAX_PASSES = 5, 60
CACHE_BYTES, BGZF_BLOCK_BYTES = 8 << 20, 65_536
# Names of the simulated reads' shape (sr and seven digits) that no read has: each comparison of a
# listed name runs into the digits, as names with a shared instrument prefix would.
LISTED_NAMES = [f"sr{9_000_000 + i:07d}" for i in range(100_000)]
NAME_LISTS = {"empty": [], "100,000 names": LISTED_NAMES}


def call_seconds(options, arguments, min_seconds: float = 0.2) -> float:
    """A calculate_sr call with each node's arguments on a reference that is not in the file."""
    rescuer = cppext.Rescuer(options)
    empty = [(cppext.Region("no_such_reference", r.start, r.end), b, n, c) for r, b, n, c in arguments]
    best, spent = math.inf, 0.0
    while spent < min_seconds:
        began = time.perf_counter()
        for a in empty:
            rescuer.calculate_sr(*a)
        seconds = time.perf_counter() - began
        best, spent = min(best, seconds), spent + seconds
    return best / len(empty)


def walk_layout(bam: str, plans: list[NodePlan], tag: str, repeats: int = 5) -> dict:
    """What the index makes each node's query read, from the C driver."""
    regions = data_dir() / f"regions_{tag}.tsv"
    regions.write_text("".join(f"{s.chrom}\t{s.start}\t{s.end}\t{int(s.is_reverse)}\t{MIN_MAPQ}\n" for s in plans))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    lines = subprocess.run([str(hts_driver()), "walk", bam, str(regions), str(repeats)], check=True,
                           capture_output=True, text=True, env=env).stdout.splitlines()
    head = lines[0].split()
    nodes = []
    for line in lines[1:]:
        fields = line.split()
        stepped, passed, decoded, terminal, blocks, region_blocks, hts_inflations, hts_records = map(int, fields[:8])
        addresses = set(map(int, fields[8].split(","))) if len(fields) > 8 else set()
        assert len(addresses) == blocks
        # The reads the rules pass over (strand, mapping quality) are stepped over where they lie.
        nodes.append({"stepped": stepped + passed, "passed": passed, "decoded": decoded, "terminal": terminal,
                      "blocks": addresses,
                      "region_blocks": region_blocks, "hts_inflations": hts_inflations, "hts_records": hts_records})
    assert len(nodes) == len(plans)
    return {"lookup_seconds": float(head[1]), "nodes": nodes}


def reading_costs(bam: str) -> dict:
    out = driver_output(hts_driver(), "costs", bam, 5)
    block = out["block_seconds"] / out["blocks"]
    return {"inflate": block, "step": out["step_seconds"] / out["step_records"],
            "decode": (out["decode_seconds"] - out["decode_inflations"] * block) / out["records"]}


def alignment_costs(alignments: dict, tag: str, passes: int = 5) -> dict:
    pairs = [(kind, q, t) for kind in ("screen", "full") for q, t in alignments[kind]]
    if not pairs:
        return {"screen": 0.0, "full": 0.0}
    path = data_dir() / f"rules_{tag}.tsv"
    path.write_text("".join(f"{k}\t{q}\t{t}\n" for k, q, t in pairs))
    out = driver_output(ssw_driver(), "rules", path, max(passes, 8_000 // len(pairs)))
    assert out["screens"] == len(alignments["screen"]) and out["fulls"] == len(alignments["full"])
    return {kind: out[f"{kind}_seconds"] / out[f"{kind}s"] if out[f"{kind}s"] else 0.0 for kind in ("screen", "full")}


def in_order_alignments(case: Case, alignments: dict, passes: int = 5) -> float:
    """Seconds a node of the same alignments from C made in the order the rules made them, each
    node's after a walk of its region (htslib's query, untimed), as a call makes them: what the
    alignments cost where they must run, beside the limit's, timed in a loop of one kind."""
    path = data_dir() / f"in_order_{case.tag}.tsv"
    with path.open("w") as out:
        for plan, pairs in zip(case.plans, alignments["by node"]):
            out.write(f"node\t{plan.chrom}\t{plan.start - 1}\t{plan.end}\n")
            out.writelines(f"{k}\t{q}\t{t}\n" for k, q, t in pairs)
    out = driver_output(ssw_driver(), "after-walks", case.bam, path, passes)
    assert out["alignments"] == sum(map(len, alignments["by node"])) and out["nodes"] == len(case.plans)
    return out["seconds"] / len(case.plans)


def limit_of(case: Case, arguments, options, alignments: dict, in_order: bool = False) -> dict:
    """{term: (count, seconds each)} of a cold pass, and the layout it was counted from; with
    `in_order`, the probe also times the alignments as in_order_alignments does."""
    layout = walk_layout(case.bam, case.plans, case.tag)
    nodes = layout["nodes"]
    costs = reading_costs(case.bam)
    aligned = alignment_costs(alignments, case.tag)
    union = set().union(*(n["blocks"] for n in nodes))
    addresses = data_dir() / f"blocks_{case.tag}.txt"
    addresses.write_text("".join(f"{a}\n" for a in sorted(union)))
    # At least three passes over the blocks a probe: on the 30x chunk one pass is 2,739 blocks.
    repetitions = max(3, 2_000 // max(1, len(union)))

    def probe() -> dict:
        """Inflating and stepping the pass's blocks and the alignments, from C, and the call: run
        between the module's passes, so that the machine's drifts touch both alike."""
        found = alignment_costs(alignments, case.tag, passes=3)
        found["call"] = call_seconds(options, arguments, min_seconds=0.02)
        if in_order:
            found["in order"] = in_order_alignments(case, alignments, passes=2)
        if union:
            out = driver_output(hts_driver(), "blocks", case.bam, addresses, repetitions)
            found.update(inflate=out["inflate_seconds"] / out["blocks"], step=out["step_seconds"] / out["step_records"])
        return found

    terms = {
        "lookup": (len(nodes), layout["lookup_seconds"] / len(nodes)),
        "inflate": (len(union), costs["inflate"]),
        "step": (sum(n["stepped"] for n in nodes), costs["step"]),
        "decode": (sum(n["decoded"] + n["terminal"] for n in nodes), costs["decode"]),
        "screen": (len(alignments["screen"]), aligned["screen"]),
        "full": (len(alignments["full"]), aligned["full"]),
        "call": (len(nodes), call_seconds(options, arguments)),
    }
    return {"terms": terms, "layout": nodes, "probe": probe}


def with_probed(terms: dict, probed: dict) -> dict:
    """The terms with the unit costs measured between the passes."""
    return {term: (n, probed.get(term, each)) for term, (n, each) in terms.items()}


def warm_inflations(blocks: int) -> int:
    """Blocks a warm pass must inflate at least: those of the pass that a cache of the module's
    default size (8 MiB of blocks of up to 64 KiB inflated) cannot have kept from the pass before."""
    return max(0, blocks - CACHE_BYTES // BGZF_BLOCK_BYTES)


def limit_seconds(terms: dict, warm: bool = False) -> float:
    total = 0.0
    for term, (n, each) in terms.items():
        total += (warm_inflations(n) if warm and term == "inflate" else n) * each
    return total


def take_turns(variants: dict, min_seconds: float, counter, probe=None) -> tuple[dict, dict, dict]:
    """Best seconds of each variant {key: (make, run)}, the blocks inflated in each of its
    passes, and the least of each value `probe()` gives, run after each round of passes;
    `make()` (untimed) gives what `run` is timed on. Passes repeat until the first variant has
    run `min_seconds` in all, between MIN_PASSES and MAX_PASSES times."""
    best = dict.fromkeys(variants, math.inf)
    blocks = {key: [] for key in variants}
    probed: dict = {}
    spent, passes = 0.0, 0
    while passes < MIN_PASSES or (spent < min_seconds and passes < MAX_PASSES):
        for key, (make, run) in variants.items():
            subject = make()
            before = counter.inflations()
            began = time.perf_counter()
            run(subject)
            seconds = time.perf_counter() - began
            blocks[key].append(counter.inflations() - before)
            best[key] = min(best[key], seconds)
            if key == next(iter(variants)):
                spent += seconds
        for name, value in (probe() if probe else {}).items():
            probed[name] = min(value, probed.get(name, math.inf))
        passes += 1
    return best, blocks, probed


def checked_passes(options, python: PythonRescue, arguments, plans: list[NodePlan]) -> tuple[list, dict]:
    """Compares the module with the Python version, cold and warm, with either names list:
    the list of differences, and the alignments the Python version made (empty list)."""
    problems, alignments = [], None
    warm = cppext.Rescuer(options)
    for listing, names in NAME_LISTS.items():
        python.reset_names_list(names, as_set=bool(names))
        python.recorded = {"screen": [], "full": [], "in order": []} if not names else None
        wanted, node_starts = [], []
        for s in plans:
            node_starts.append(len(python.recorded["in order"]) if python.recorded else 0)
            wanted.append(python.count(s))
        if not names:
            in_order = python.recorded["in order"]
            # A node's count aligns a pair it has aligned before only once (as the module does).
            by_node = [list(dict.fromkeys(in_order[a:b]))
                       for a, b in zip(node_starts, node_starts[1:] + [len(in_order)])]
            alignments = {kind: [(q, t) for pairs in by_node for k, q, t in pairs if k == kind]
                          for kind in ("screen", "full")}
            alignments["by node"] = by_node
        python.recorded = None
        for setting in ("cold", "warm"):
            rescuer = cppext.Rescuer(options) if setting == "cold" else warm
            rescuer.reset_names_list(names)
            counts = [rescuer.calculate_sr(*a) for a in arguments]
            where = f"{setting}, names list {listing}"
            bad = [(s, m, p) for s, m, p in zip(plans, counts, wanted) if m != p]
            problems += [f"{where}: counts differ at {s.chrom}:{s.start}-{s.end}: module {m}, python {p}"
                         for s, m, p in bad[:5]]
            if names_list(rescuer) != python.names_list:
                problems.append(f"{where}: the names list differs from the Python version's")
    return problems, alignments


# ---------------------------------------------------------------- one case


def timed(run) -> float:
    began = time.perf_counter()
    run()
    return time.perf_counter() - began


def many_against_sequential(options, arguments, threads=(1, 0), stop_at: int = 3) -> list[str]:
    """calculate_sr_many against calculate_sr node after node, with and without early stops
    (average_read_depth `stop_at`, so that the "early stopping" messages are compared too):
    the differences in counts, names list and native output."""
    problems = []
    for label, settings in (("", cppext.Options(options)),
                            (f", average_read_depth {stop_at}", cppext.Options(options).average_read_depth(stop_at))):
        reference = cppext.Rescuer(settings)
        wanted, wanted_output = native_output(lambda: [reference.calculate_sr(*a) for a in arguments])
        wanted_names = names_list(reference)
        for t in threads:
            rescuer = cppext.Rescuer(settings)
            counts, output = native_output(lambda: rescuer.calculate_sr_many(arguments, threads=t))
            for what, same in (("counts", counts == wanted), ("names list", names_list(rescuer) == wanted_names),
                               ("messages", output == wanted_output)):
                if not same:
                    problems.append(f"calculate_sr_many, threads={t}{label}: {what} differ from sequential calls")
    return problems
