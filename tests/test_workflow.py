"""The cohort workflow: the counting command the package installs and the
Snakefile of examples/workflow/, run as a user runs them, against calculate_sr
called node by node."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from _cppext import cppext
from cohort import (OUTPUT_COLUMNS, SETTINGS, expected_rows, expected_table, make_cohort, read_table,
                    sequential_counts)
from helpers import ROOT
from cppext_tools import count_split_reads
from cppext_tools.node_reads import find_reads
from terminal import Terminal
from test_cram_and_remote import http_server, needs_remote

WORKFLOW = ROOT / "examples" / "workflow"
README_COHORT = (ROOT / "README.md").read_text().split("## Counting a cohort")[1].split("\n## ")[0]
SAMPLE_BAM = ROOT / "examples" / "sample.bam"
SAMPLE_NODES = ROOT / "examples" / "sample_nodes.json"
PROGRAM = "cppext-count-split-reads"
# The three ways to start the command.
INVOCATIONS = {
    "script": [str(Path(sys.executable).parent / PROGRAM)],
    "package": [sys.executable, "-m", "cppext_tools"],
    "module": [sys.executable, "-m", "cppext_tools.count_split_reads"],
}
# The one line of a successful run on the standard error.
SUMMARY = re.compile(rf"{PROGRAM}: sample (\S+): (\d+) nodes?, (\d+) reads? rescued, ([0-9.]+) s, "
                     r"([0-9.]+) nodes/s, (\d+) threads?")
in_sanitizer_run = pytest.mark.skipif(
    bool(os.environ.get("CPPEXT_SANITIZED")),
    reason="Snakemake and the shells it starts would run with the sanitizer runtime preloaded; "
           "the command it runs is tested on its own in this run")


def run_command(*arguments, invocation="package", cwd=None):
    return subprocess.run([*INVOCATIONS[invocation], *map(str, arguments)], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def snakemake(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", "snakemake", *map(str, arguments)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


@pytest.fixture
def cram_references(tmp_path, monkeypatch):
    """No reference lookups outside the test: a CRAM decodes only with the reference it is given."""
    monkeypatch.setenv("REF_PATH", str(tmp_path / "no-reference-cache" / "%s"))
    monkeypatch.delenv("REF_CACHE", raising=False)


@pytest.fixture
def cohort(tmp_path, cram_references):
    return make_cohort(tmp_path)


def test_the_test_data_is_rescuable_and_the_settings_matter(cohort):
    alpha, beta, gamma = cohort["alpha"], cohort["beta"], cohort["gamma"]
    assert sequential_counts(alpha["bam"], alpha["nodes"], **SETTINGS) == [3, 2, 2]
    assert sequential_counts(beta["bam"], beta["nodes"], **SETTINGS) == [5, 1]
    assert sequential_counts(gamma["bam"], gamma["nodes"], reference=gamma["reference"], **SETTINGS) == [2, 1]
    # mapq 20 lets a.mapq25 and g.mapq25 in; without the depth limit B1 counts all six.
    assert sequential_counts(alpha["bam"], alpha["nodes"])[0] == 4
    assert sequential_counts(gamma["bam"], gamma["nodes"], reference=gamma["reference"])[0] == 3
    assert sequential_counts(beta["bam"], beta["nodes"], mapq=30)[0] == 6


@in_sanitizer_run
def test_a_copy_of_the_workflow_counts_each_sample_as_sequential_calls_do(cohort, tmp_path):
    workflow = shutil.copytree(WORKFLOW, tmp_path / "elsewhere" / "workflow")
    config = [f"{key}={value}" for key, value in SETTINGS.items()]
    run = snakemake("-s", workflow / "Snakefile", "--cores", 4, "--config", *config, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    expected = expected_table(cohort, **SETTINGS)
    for name in cohort:
        assert read_table(tmp_path / "results" / f"{name}.sr.tsv") == [OUTPUT_COLUMNS] + [
            row for row in expected[1:] if row[0] == name]
    assert read_table(tmp_path / "results" / "split_reads.tsv") == expected
    # Each job's log: B1 reached the depth limit, and one line per sample on success.
    logs = {name: (tmp_path / "logs" / f"{name}.log").read_text() for name in cohort}
    assert "early stopping" in logs["beta"]
    for name, log in logs.items():
        summary = SUMMARY.search(log)
        assert summary is not None, log
        counted = [row for row in expected[1:] if row[0] == name]
        assert summary.group(1, 2, 3, 6) == (name, str(len(counted)), str(sum(int(r[-1]) for r in counted)),
                                             str(count_split_reads.thread_count(4)))


@in_sanitizer_run
def test_a_url_in_the_sample_sheet_is_handed_to_the_command(cohort, tmp_path):
    url = "https://data.example/cohort/alpha.bam?token=a b"
    sheet = tmp_path / "remote.tsv"
    sheet.write_text(f"sample\tbam\tnodes\tindex\nalpha\t{url}\tdata/alpha.nodes.json\t{url}.bai\n")
    planned = snakemake("-s", WORKFLOW / "Snakefile", "--cores", 1, "--dry-run", "--printshellcmds", "--config",
                        f"samples={sheet}", cwd=tmp_path)
    assert planned.returncode == 0, planned.stdout + planned.stderr
    assert f"--bam '{url}' --index '{url}.bai' --nodes data/alpha.nodes.json" in planned.stdout


@in_sanitizer_run
@needs_remote
def test_samples_read_over_http_count_as_local_ones(cohort, tmp_path):
    """alpha's BAM and gamma's CRAM index from a server on 127.0.0.1, gamma's reference local."""
    with http_server(tmp_path / "data") as url:
        sheet = ["sample\tbam\tnodes\treference\tindex",
                 f"alpha\t{url}/alpha.bam\tdata/alpha.nodes.json\t\t",
                 "beta\tdata/beta.bam\tdata/beta.nodes.tsv\t\t",
                 f"gamma\t{url}/gamma.cram\tdata/gamma.nodes.tsv\tdata/gamma.ref.fa\t{url}/gamma.cram.crai"]
        (tmp_path / "remote.tsv").write_text("\n".join(sheet) + "\n")
        config = [f"{key}={value}" for key, value in SETTINGS.items()]
        run = snakemake("-s", WORKFLOW / "Snakefile", "--cores", 2, "--config", "samples=remote.tsv", *config,
                        cwd=tmp_path)
        assert run.returncode == 0, run.stdout + run.stderr
    assert read_table(tmp_path / "results" / "split_reads.tsv") == expected_table(cohort, **SETTINGS)


@in_sanitizer_run
def test_the_jobs_resources_default_to_the_measured_ones_and_follow_the_config(cohort, tmp_path):
    def resources(*config):
        planned = snakemake("-s", WORKFLOW / "Snakefile", "--cores", 16, "--dry-run", "--config", *config,
                            cwd=tmp_path)
        assert planned.returncode == 0, planned.stdout + planned.stderr
        # One count job for each of the three samples.
        return re.findall(r"resources: .*\bmem_mb=(\d+), .*\bruntime=(\d+)", planned.stdout)

    assert resources() == [("500", "30")] * 3
    assert "the defaults `mem_mb=500` and `runtime=30`" in README_COHORT
    assert resources("threads=16", "runtime=90") == [("800", "90")] * 3
    assert resources("mem_mb=2000") == [("2000", "30")] * 3


@pytest.mark.parametrize("invocation", INVOCATIONS)
def test_the_command_counts_the_sample_data_as_the_demo_does(tmp_path, invocation):
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True)
    assert demo.returncode == 0, demo.stderr
    # The demo's table rows: node name first, the rescued count before the time.
    demo_counts = {line.split()[0]: line.split()[-2] for line in demo.stdout.splitlines()
                   if line[:1] == "N" and line[1:3].isdigit()}
    description = json.loads(SAMPLE_NODES.read_text())
    assert sorted(demo_counts) == [n["name"] for n in description["nodes"]]

    out = tmp_path / "sample.sr.tsv"
    counted = run_command("--bam", SAMPLE_BAM, "--nodes", SAMPLE_NODES, "--out", out, "--threads", 2,
                          invocation=invocation)
    assert counted.returncode == 0, counted.stderr
    table = read_table(out)
    assert table[0] == OUTPUT_COLUMNS
    assert [row[1] for row in table[1:]] == [n["name"] for n in description["nodes"]]
    for row, node in zip(table[1:], description["nodes"]):
        chrom, start, end = node["region"]
        strand = "-" if node["is_reverse"] else "+"
        assert row == ["sample", node["name"], f"{chrom}:{start}-{end}", str(node["mode"]), strand,
                       demo_counts[node["name"]]]
    # Without a terminal, no progress bar: the standard error is the one summary line.
    assert counted.stderr.count("\n") == 1 and "\r" not in counted.stderr, counted.stderr
    summary = SUMMARY.fullmatch(counted.stderr.strip())
    assert summary is not None, counted.stderr
    assert summary.group(1, 2, 3, 6) == ("sample", "12", str(sum(map(int, demo_counts.values()))), "2")
    assert float(summary.group(5)) > 0
    # The README's example is this run.
    documented = SUMMARY.search(README_COHORT)
    assert documented is not None and documented.group(1, 2, 3, 6) == summary.group(1, 2, 3, 6)
    assert ("cppext-count-split-reads --bam examples/sample.bam --nodes examples/sample_nodes.json "
            "--out sample.sr.tsv --threads 2") in README_COHORT
    assert sorted(path.name for path in tmp_path.iterdir()) == ["sample.sr.tsv"]


def test_the_command_counts_a_tsv_table_with_the_given_settings_and_sample_name(cohort, tmp_path):
    beta = cohort["beta"]
    out = tmp_path / "out" / "b.tsv"
    counted = run_command("--bam", beta["bam"], "--nodes", beta["table"], "--out", out, "--sample", "patient-7",
                          "--mapq", 30, "--average-read-depth", 5, "--identity", 0.9, "--mismatch", 3,
                          "--min-seq-align-len", 20)
    assert counted.returncode == 0, counted.stderr
    counts = sequential_counts(beta["bam"], beta["nodes"], **SETTINGS)
    assert read_table(out) == [OUTPUT_COLUMNS] + expected_rows("patient-7", beta["nodes"], counts)


def test_the_command_reads_a_cram_file_with_the_reference_and_index_it_is_given(cohort, tmp_path):
    gamma = cohort["gamma"]
    counts = sequential_counts(gamma["bam"], gamma["nodes"], reference=gamma["reference"])
    elsewhere = tmp_path / "indexes"
    elsewhere.mkdir()
    index = shutil.move(f"{gamma['bam']}.crai", elsewhere / "gamma.crai")
    out = tmp_path / "g.tsv"
    counted = run_command("--bam", gamma["bam"], "--reference", gamma["reference"], "--index", index,
                          "--nodes", gamma["table"], "--out", out)
    assert counted.returncode == 0, counted.stderr
    assert read_table(out) == [OUTPUT_COLUMNS] + expected_rows("gamma", gamma["nodes"], counts)


def test_help_describes_the_node_tables_and_the_options():
    shown = run_command("--help")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith(f"usage: {PROGRAM} ")
    for text in ("TSV columns", "node_reads", "read_start, read_end, cigar", '"region" ([chrom, start, end])',
                 "--reference", "--index", "--threads", "--mapq", "--identity", "--mismatch",
                 "--min-seq-align-len", "--average-read-depth"):
        assert text in shown.stdout


def many_nodes_table(path, count):
    """`count` nodes over the sample data, its twelve nodes over and over (the
    repeats find their reads rescued), each with its alignment given."""
    description = json.loads(SAMPLE_NODES.read_text())
    columns = ["name", "chrom", "start", "end", "read_start", "read_end", "mode", "is_reverse", "node_reads", "cigar"]
    rows = []
    with cppext.BamReader(str(SAMPLE_BAM)) as reader:
        for node in description["nodes"]:
            chrom, start, end = node["region"]
            read_start, read_end, cigar = find_reads(reader, cppext.Region(chrom, start, end),
                                                     node["node_reads"])[node["node_reads"][0]]
            rows.append([chrom, start, end, read_start, read_end, node["mode"], str(node["is_reverse"]).lower(),
                         ",".join(node["node_reads"]), cigar])
    lines = ["\t".join(columns)] + ["\t".join(map(str, [f"n{i}", *rows[i % len(rows)]])) for i in range(count)]
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture
def terminal():
    started = []

    def start(*arguments):
        started.append(Terminal([*INVOCATIONS["package"], *map(str, arguments)]))
        return started[-1]

    yield start
    for session in started:
        session.close()


def test_on_a_terminal_the_command_shows_a_progress_bar(terminal, tmp_path):
    out = tmp_path / "sample.sr.tsv"
    shown = terminal("--bam", SAMPLE_BAM, "--nodes", SAMPLE_NODES, "--out", out)
    assert shown.read_until(r"12/12 \[.*node", timeout=120) is not None, shown.screen
    assert shown.read_until(SUMMARY.pattern, timeout=60) is not None, shown.screen
    assert shown.process.wait(timeout=60) == 0
    assert len(read_table(out)) == 13


@pytest.mark.parametrize("signum, status, said", [
    (signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, r"terminated \(SIGTERM\)")], ids=["ctrl-c", "sigterm"])
def test_a_signal_while_counting_stops_the_command_within_a_second_and_leaves_no_table(terminal, tmp_path, signum,
                                                                                        status, said):
    nodes = tmp_path / "many.tsv"
    many_nodes_table(nodes, 100_000)
    out = tmp_path / "results" / "many.sr.tsv"
    shown = terminal("--bam", SAMPLE_BAM, "--nodes", nodes, "--out", out, "--threads", 1)
    # Interrupted while calculate_sr_many counts: the bar has moved, and not to the end.
    moved = shown.read_until(r"\b([1-9][0-9]*)/100000 ", timeout=240)
    assert moved is not None, shown.screen
    assert int(moved.group(1)) < 100_000
    shown.process.send_signal(signum)
    interrupted = time.monotonic()
    assert shown.process.wait(timeout=30) == status
    # Within a second; the sanitized module runs several times slower.
    assert time.monotonic() - interrupted < (3.0 if os.environ.get("CPPEXT_SANITIZED") else 1.0)
    assert shown.read_until(f"{PROGRAM}: {said}; no table written to {re.escape(str(out))}", timeout=5), \
        shown.screen
    assert not out.parent.exists() or list(out.parent.iterdir()) == []
