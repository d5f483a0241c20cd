"""Cohort test data: samples whose split reads the workflow counts, their node
tables in both forms, a sample sheet, and the counts that calculate_sr gives
node by node, which every way of running the workflow must reproduce."""
import csv
import json
import random
import shutil
from pathlib import Path

from _cppext import cppext
from helpers import ROOT, sam_line, write_bam

# The cohort workflow's folder and its SLURM profile: the tests name them here only.
WORKFLOW = ROOT / "examples" / "workflow"
SNAKEFILE = WORKFLOW / "Snakefile"
SLURM_PROFILE = WORKFLOW / "profiles" / "slurm"

OUTPUT_COLUMNS = ["sample", "node", "region", "mode", "strand", "split_reads"]
REFS = (("chr1", 10_000), ("chr2", 10_000))
# The settings the workflow runs are given, both away from the defaults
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


def gamma_sample():
    """Two nodes on chr2, kept as a CRAM file."""
    forward, reverse = Site("chr2", 1500, 1), Site("chr2", 7000, 2, reverse=True)
    reads = [forward.read("g.node"), forward.read("g.c1", shift=3), forward.read("g.c2", shift=-2),
             forward.read("g.mapq25", mapq=25), reverse.read("g.m2node"), reverse.read("g.m2c1", shift=2)]
    return reads, [forward.node("G1", ["g.node"]), reverse.node("G2", ["g.m2node"])]


def write_cram(path, reference, reads):
    """A CRAM file of the reads, with its index, against a made-up reference
    written to `reference` (a FASTA with its .fai). The reference is moved
    there after the CRAM is written, so that the file's header names a path
    that no longer exists and only a reader given `reference` can decode it."""
    import pysam

    path, reference = Path(path), Path(reference)
    scratch = path.parent / "cram-scratch"
    scratch.mkdir()
    fasta = scratch / "ref.fa"
    fasta.write_text("".join(f">{name}\n{bases(length)}\n" for name, length in REFS))
    pysam.faidx(str(fasta))
    bam = write_bam(scratch / "reads.bam", reads, refs=REFS)
    pysam.samtools.view("-C", "-T", str(fasta), "-o", str(path), bam, catch_stdout=False)
    pysam.index(str(path))
    fasta.rename(reference)
    Path(f"{fasta}.fai").rename(f"{reference}.fai")
    shutil.rmtree(scratch)
    return str(path)


def make_cohort(directory, cram=True):
    """Samples in directory/data/ and a sample sheet directory/samples.tsv
    with paths relative to `directory`: alpha's nodes as JSON, beta's as TSV
    (B2 left to be found from its reads) and, when `cram`, gamma as a CRAM
    file with its reference. Returns, for each sample, its alignment file,
    reference (or None), nodes and node table."""
    data = Path(directory) / "data"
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
        samples[name] = {"bam": bam, "reference": None, "nodes": nodes, "table": table}
    if cram:
        reads, nodes = gamma_sample()
        reference = data / "gamma.ref.fa"
        table = data / "gamma.nodes.tsv"
        write_tsv_nodes(table, nodes)
        samples["gamma"] = {"bam": write_cram(data / "gamma.cram", reference, reads), "reference": str(reference),
                            "nodes": nodes, "table": table}
    write_sample_sheet(Path(directory) / "samples.tsv", samples)
    return samples


def write_sample_sheet(path, samples):
    """The sheet, paths relative to its folder; the reference column only where a sample has one."""
    root = Path(path).parent
    columns = ["sample", "bam", "nodes"] + (["reference"] if any(s["reference"] for s in samples.values()) else [])
    lines = ["\t".join(columns)]
    for name, sample in samples.items():
        fields = {"sample": name, "bam": Path(sample["bam"]).relative_to(root),
                  "nodes": Path(sample["table"]).relative_to(root),
                  "reference": Path(sample["reference"]).relative_to(root) if sample["reference"] else ""}
        lines.append("\t".join(str(fields[c]) for c in columns))
    Path(path).write_text("\n".join(lines) + "\n")


def expected_table(samples, **settings):
    """The merged table: each sample's rows as calculate_sr counts them node by node."""
    rows = [OUTPUT_COLUMNS]
    for name, sample in samples.items():
        counts = sequential_counts(sample["bam"], sample["nodes"], reference=sample["reference"], **settings)
        rows += expected_rows(name, sample["nodes"], counts)
    return rows


def sequential_counts(bam, nodes, mapq=20, average_read_depth=None, reference=None):
    """calculate_sr on each node in turn, with a fresh Rescuer."""
    options = cppext.Options().file(bam).mapq(mapq).identity(0.9).mismatch(3).min_seq_align_len(20)
    if reference is not None:
        options.reference(reference)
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


