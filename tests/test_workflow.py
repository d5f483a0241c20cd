"""The cohort workflow (examples/workflow/): its per-sample script and the
Snakefile, run as a user runs them, against calculate_sr called node by node."""
import csv
import importlib.util
import json
import os
import random
import re
import subprocess
import sys

import pytest

from _cppext import cppext
from conftest import ROOT, sam_line, write_bam

WORKFLOW = ROOT / "examples" / "workflow"
SCRIPT = WORKFLOW / "count_split_reads.py"
SNAKEFILE = WORKFLOW / "Snakefile"
OUTPUT_COLUMNS = ["sample", "node", "region", "mode", "strand", "split_reads"]
REFS = (("chr1", 10_000), ("chr2", 10_000))
# The settings the workflow run is given, both away from the defaults
# (mapq 20, no depth limit) so that each changes a count below.
SETTINGS = {"mapq": 30, "average_read_depth": 5}

rng = random.Random(14)


def bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def with_errors(seq, positions):
    swap = {"A": "C", "C": "G", "G": "T", "T": "A"}
    return "".join(swap[b] if i in positions else b for i, b in enumerate(seq))


class Site:
    """Reads split at one place: 60 aligned bases and a 40-base clip after
    them (mode 1) or before them (mode 2)."""

    def __init__(self, chrom, pos, mode, reverse=False):
        self.chrom, self.pos, self.mode, self.reverse = chrom, pos, mode, reverse
        self.anchor, self.clip = bases(60), bases(40)
        self.cigar = "60M40S" if mode == 1 else "40S60M"

    def read(self, name, shift=0, clip=None, mapq=60, reverse=None):
        clip = clip or self.clip
        seq = self.anchor + clip if self.mode == 1 else clip + self.anchor
        flag = 16 if (self.reverse if reverse is None else reverse) else 0
        return sam_line(name, flag, self.chrom, self.pos + shift, mapq, self.cigar, seq)

    def node(self, name, node_reads):
        """A node whose first node read is aligned where the site's reads are."""
        return {"name": name, "chrom": self.chrom, "start": self.pos - 100, "end": self.pos + 200,
                "mode": self.mode, "is_reverse": self.reverse, "node_reads": node_reads,
                "read_start": self.pos - 1, "read_end": self.pos - 1 + 60, "cigar": self.cigar}


def alpha_sample():
    """Three nodes; the second shares the first one's reads, so what it counts
    depends on what the first has rescued."""
    forward, reverse = Site("chr1", 1000, 1), Site("chr2", 5000, 2, reverse=True)
    reads = [
        forward.read("a.node1"), forward.read("a.node2", shift=2),
        forward.read("a.c1"), forward.read("a.c2", shift=4), forward.read("a.c3", shift=-4, clip=with_errors(forward.clip, {20})),
        forward.read("a.mapq25", shift=1, mapq=25),
        forward.read("a.far", shift=11), forward.read("a.other", clip=bases(40)), forward.read("a.rev", reverse=True),
        reverse.read("a.m2node"), reverse.read("a.m2c1"), reverse.read("a.m2c2", shift=-5),
        reverse.read("a.m2fwd", reverse=False),
    ]
    nodes = [forward.node("A1", ["a.node1", "a.node2"]), forward.node("A2", ["a.c1"]),
             reverse.node("A3", ["a.m2node"])]
    return reads, nodes


def beta_sample():
    """Two nodes, the first with more supporting reads than the depth limit."""
    deep, leading = Site("chr1", 2000, 1), Site("chr1", 3000, 2)
    reads = [deep.read("b.node")] + [deep.read(f"b.c{i}", shift=i - 3) for i in range(6)] + [
        deep.read("b.errors", clip=with_errors(deep.clip, {2, 10, 18, 26, 34})),
        deep.read("b.mapq25", mapq=25),
        leading.read("b.m2node"), leading.read("b.m2c1", shift=3), leading.read("b.m2other", clip=bases(40)),
    ]
    return reads, [deep.node("B1", ["b.node"]), leading.node("B2", ["b.m2node"])]


def write_json_nodes(path, nodes):
    """The demo's form: the node's alignment is left to be found from its reads."""
    described = [{"name": n["name"], "event": "test", "region": [n["chrom"], n["start"], n["end"]],
                  "mode": n["mode"], "is_reverse": n["is_reverse"], "node_reads": n["node_reads"]} for n in nodes]
    path.write_text(json.dumps({"bam": "unused.bam", "nodes": described}, indent=1))


def write_tsv_nodes(path, nodes, blank_alignment=()):
    """Nodes in `blank_alignment` leave read_start, read_end and cigar empty."""
    columns = ["name", "chrom", "start", "end", "read_start", "read_end", "mode", "is_reverse", "node_reads", "cigar"]
    lines = ["\t".join(columns)]
    for node in nodes:
        fields = dict(node, is_reverse=str(node["is_reverse"]).lower(), node_reads=",".join(node["node_reads"]))
        if node["name"] in blank_alignment:
            fields.update(read_start="", read_end="", cigar="")
        lines.append("\t".join(str(fields[c]) for c in columns))
    path.write_text("\n".join(lines) + "\n")


def sequential_counts(bam, nodes, mapq=20, average_read_depth=None):
    """calculate_sr on each node in turn, with a fresh Rescuer."""
    options = cppext.Options().file(bam).mapq(mapq).identity(0.9).mismatch(3).min_seq_align_len(20)
    if average_read_depth is not None:
        options.average_read_depth(average_read_depth)
    rescuer = cppext.Rescuer(options)
    return [
        rescuer.calculate_sr(cppext.Region(n["chrom"], n["start"], n["end"]),
                             cppext.BreakPoint(n["read_start"], n["read_end"], n["mode"], n["is_reverse"], False),
                             n["node_reads"], cppext.parseCigar(n["cigar"]).cigartuples_without_soft)
        for n in nodes
    ]


def expected_rows(sample, nodes, counts):
    return [[sample, n["name"], f"{n['chrom']}:{n['start']}-{n['end']}", str(n["mode"]),
             "-" if n["is_reverse"] else "+", str(c)] for n, c in zip(nodes, counts)]


def read_table(path):
    with open(path, newline="") as handle:
        return list(csv.reader(handle, delimiter="\t"))


def run_script(*arguments, cwd=None):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, arguments)], capture_output=True, text=True,
                          cwd=cwd)


@pytest.fixture
def cohort(tmp_path):
    """Two samples in data/, alpha's nodes as JSON and beta's as TSV (B2 left
    to be found from its reads), and a sample sheet with relative paths."""
    data = tmp_path / "data"
    data.mkdir()
    samples = {}
    for name, (reads, nodes) in {"alpha": alpha_sample(), "beta": beta_sample()}.items():
        bam = write_bam(data / f"{name}.bam", reads, refs=REFS)
        if name == "alpha":
            table = data / "alpha.nodes.json"
            write_json_nodes(table, nodes)
        else:
            table = data / "beta.nodes.tsv"
            write_tsv_nodes(table, nodes, blank_alignment={"B2"})
        samples[name] = {"bam": bam, "nodes": nodes, "table": table}
    sheet = ["sample\tbam\tnodes"] + [f"{name}\tdata/{name}.bam\tdata/{s['table'].name}" for name, s in samples.items()]
    (tmp_path / "samples.tsv").write_text("\n".join(sheet) + "\n")
    return samples


def test_the_test_data_is_rescuable_and_the_settings_matter(cohort):
    alpha, beta = cohort["alpha"], cohort["beta"]
    assert sequential_counts(alpha["bam"], alpha["nodes"], **SETTINGS) == [3, 2, 2]
    assert sequential_counts(beta["bam"], beta["nodes"], **SETTINGS) == [5, 1]
    # mapq 20 lets a.mapq25 in; without the depth limit B1 counts all six.
    assert sequential_counts(alpha["bam"], alpha["nodes"])[0] == 4
    assert sequential_counts(beta["bam"], beta["nodes"], mapq=30)[0] == 6


@pytest.mark.skipif(bool(os.environ.get("CPPEXT_SANITIZED")),
                    reason="Snakemake and the shells it starts would run with the sanitizer runtime preloaded; "
                           "the script it runs is tested on its own in this run")
def test_snakemake_counts_each_sample_as_sequential_calls_do(cohort, tmp_path):
    config = [f"{key}={value}" for key, value in SETTINGS.items()]
    run = subprocess.run(
        [sys.executable, "-m", "snakemake", "-s", str(SNAKEFILE), "--cores", "2", "--config", *config],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    expected = [OUTPUT_COLUMNS]
    for name, sample in cohort.items():
        rows = expected_rows(name, sample["nodes"], sequential_counts(sample["bam"], sample["nodes"], **SETTINGS))
        assert read_table(tmp_path / "results" / f"{name}.sr.tsv") == [OUTPUT_COLUMNS] + rows
        expected += rows
    assert read_table(tmp_path / "results" / "split_reads.tsv") == expected
    # B1 reached the depth limit; the job's messages are in its log.
    assert "early stopping" in (tmp_path / "logs" / "beta.log").read_text()


def test_script_counts_the_sample_data_as_the_demo_does(tmp_path):
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True)
    assert demo.returncode == 0, demo.stderr
    # The demo's table rows: node name first, the rescued count before the time.
    demo_counts = {line.split()[0]: line.split()[-2] for line in demo.stdout.splitlines()
                   if line[:1] == "N" and line[1:3].isdigit()}
    description = json.loads((ROOT / "examples" / "sample_nodes.json").read_text())
    assert sorted(demo_counts) == [n["name"] for n in description["nodes"]]

    out = tmp_path / "sample.sr.tsv"
    counted = run_script("--bam", ROOT / "examples" / "sample.bam", "--nodes", ROOT / "examples" / "sample_nodes.json",
                         "--out", out, "--threads", 2)
    assert counted.returncode == 0, counted.stderr
    table = read_table(out)
    assert table[0] == OUTPUT_COLUMNS
    assert [row[1] for row in table[1:]] == [n["name"] for n in description["nodes"]]
    for row, node in zip(table[1:], description["nodes"]):
        chrom, start, end = node["region"]
        strand = "-" if node["is_reverse"] else "+"
        assert row == ["sample", node["name"], f"{chrom}:{start}-{end}", str(node["mode"]), strand,
                       demo_counts[node["name"]]]


def test_script_counts_a_tsv_table_with_the_given_settings_and_sample_name(cohort, tmp_path):
    beta = cohort["beta"]
    out = tmp_path / "out" / "b.tsv"
    counted = run_script("--bam", beta["bam"], "--nodes", beta["table"], "--out", out, "--sample", "patient-7",
                         "--mapq", 30, "--average-read-depth", 5, "--identity", 0.9, "--mismatch", 3,
                         "--min-seq-align-len", 20)
    assert counted.returncode == 0, counted.stderr
    counts = sequential_counts(beta["bam"], beta["nodes"], **SETTINGS)
    assert read_table(out) == [OUTPUT_COLUMNS] + expected_rows("patient-7", beta["nodes"], counts)


def load_script(monkeypatch):
    located = importlib.util.spec_from_file_location("count_split_reads", SCRIPT)
    module = importlib.util.module_from_spec(located)
    monkeypatch.setitem(sys.modules, located.name, module)  # its dataclass looks itself up there
    located.loader.exec_module(module)
    return module


def test_the_parallel_call_is_used_where_the_rescuer_has_it(cohort, monkeypatch):
    script = load_script(monkeypatch)
    alpha = cohort["alpha"]

    class ParallelRescuer(cppext.Rescuer):
        """Has calculate_sr_many, answering as the sequential calls do."""
        calls = []

        def calculate_sr_many(self, nodes, threads=0):
            self.calls.append((len(nodes), threads))
            return [self.calculate_sr(*node) for node in nodes]

    nodes = script.build_nodes(alpha["bam"], script.read_node_table(alpha["table"]))
    options = cppext.Options().file(alpha["bam"]).mapq(30).identity(0.9).mismatch(3).min_seq_align_len(20)
    assert script.count_nodes(ParallelRescuer(options), nodes, 3) == sequential_counts(
        alpha["bam"], alpha["nodes"], mapq=30)
    assert ParallelRescuer.calls == [(3, 3)]
    # A plain Rescuer: calculate_sr in turn, or its own calculate_sr_many once it has one.
    assert script.count_nodes(cppext.Rescuer(options), nodes, 3) == [3, 2, 2]


@pytest.mark.parametrize("table, message", [
    ("name\tchrom\tstart\tend\tmode\tnode_reads\nX\tchr1\t900\t1200\t1\tb.node\n", "missing columns: is_reverse"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\nX\t1\t1900\t2200\t1\tfalse\tb.node\n",
     "'1' is not a reference"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\nX\tchr1\t1900\t2200\t1\tfalse\tb.node,b.nowhere\n",
     "node reads not found in chr1:1900-2200: \\['b.nowhere'\\]"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\nX\tchr1\t1900\t2200\t3\tfalse\tb.node\n",
     "line 2: mode must be 1 or 2"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\tcigar\nX\tchr1\t1900\t2200\t1\tno\tb.node\t\n",
     "is_reverse must be true or false"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\tread_start\nX\tchr1\t1900\t2200\t1\tfalse\tb.node\t1999\n",
     "read_start, read_end and cigar go together"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\tread_start\tread_end\tcigar\n"
     "X\tchr1\t1900\t2200\t1\tfalse\tb.node\t1999\t2059\t60M40Q\n", "'60M40Q' is not a CIGAR"),
    ("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\nX\tchr1\t1900\t2200\t1\tfalse\tb.node\n"
     "X\tchr1\t1900\t2200\t2\tfalse\tb.node\n", "node name 'X' appears more than once"),
], ids=["column", "reference", "read", "mode", "strand", "alignment", "cigar", "duplicate"])
def test_a_faulty_node_table_stops_the_script_with_a_message(cohort, tmp_path, table, message):
    nodes = tmp_path / "faulty.tsv"
    nodes.write_text(table)
    out = tmp_path / "faulty.sr.tsv"
    counted = run_script("--bam", cohort["beta"]["bam"], "--nodes", nodes, "--out", out)
    assert counted.returncode == 1
    assert counted.stderr.startswith("count_split_reads.py: ")
    assert re.search(message, counted.stderr), counted.stderr
    assert not out.exists()
