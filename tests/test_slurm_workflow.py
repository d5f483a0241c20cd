"""The cohort workflow on a real SLURM cluster (tests/slurm_cluster.py), run
through the shipped profile as a user runs it: the counts as calculate_sr gives
them node by node, a job whose node table is faulty and a job over its time
limit each reported as failed with its log, and a rerun that counts only what
is missing. The three runs start at once, the time-limited one waited for
last: SLURM's shortest time limit is a minute."""
import os
import re
import signal
import subprocess
import sys

import pytest

from cohort import SETTINGS, expected_table, make_cohort, read_table, write_sample_sheet, write_tsv_nodes
from helpers import ROOT
from slurm_cluster import ClusterUnavailable, SlurmCluster

WORKFLOW = ROOT / "examples" / "workflow"
PROFILE = WORKFLOW / "profiles" / "slurm"
CONFIG = [f"{key}={value}" for key, value in SETTINGS.items()] + ["threads=1"]
# Longest a run may take: the time-limited job is killed after one to two minutes.
RUN_TIMEOUT = 300

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("CPPEXT_SANITIZED")),
    reason="Snakemake and the jobs would run with the sanitizer runtime preloaded; the release run covers this")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    cluster = SlurmCluster(tmp_path_factory.mktemp("slurm"))
    try:
        cluster.start(timeout=60)
    except ClusterUnavailable as error:
        if os.environ.get("CI"):
            pytest.fail(f"SLURM did not start: {error}")
        pytest.skip(f"SLURM cannot start here: {error}")
    try:
        yield cluster
    finally:
        cluster.stop()


class Run:
    """Snakemake on the cluster through the profile, in its own working folder."""

    def __init__(self, cluster, directory, *arguments):
        # CRAM references come only from the sample sheet, never from a lookup outside the test.
        environment = dict(cluster.environment, REF_PATH=str(directory / "no-reference-cache" / "%s"))
        environment.pop("REF_CACHE", None)
        self.directory = directory
        self.process = subprocess.Popen(
            [sys.executable, "-m", "snakemake", "-s", str(WORKFLOW / "Snakefile"), "--profile", str(PROFILE),
             "--latency-wait", "5", "--config", *CONFIG, *arguments],
            cwd=directory, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.output = None

    def wait(self, timeout=RUN_TIMEOUT):
        if self.output is not None:
            return self.process.returncode
        try:
            self.output, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # As Ctrl-C does: Snakemake cancels its jobs (scancel) and stops.
            os.killpg(self.process.pid, signal.SIGINT)
            self.output, _ = self.process.communicate(timeout=60)
            pytest.fail(f"Snakemake did not finish within {timeout} s:\n{self.output}")
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.communicate()

    def log(self, sample):
        return (self.directory / "logs" / f"{sample}.log").read_text()

    def cluster_logs(self):
        """What sbatch wrote for each job, by file name."""
        folder = self.directory / "logs" / "slurm"
        return {path.name: path.read_text() for path in sorted(folder.iterdir())} if folder.exists() else {}


def duplicate_node_table(path):
    path.write_text("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\n"
                    "X\tchr1\t1900\t2200\t1\tfalse\tb.node\nX\tchr1\t1900\t2200\t2\tfalse\tb.node\n")


@pytest.fixture(scope="module")
def runs(cluster, tmp_path_factory):
    """The three runs, started together; each test waits for its own:
    cohort   alpha, beta and gamma (a CRAM file with its reference);
    faulty   alpha, and broken, whose node table names a node twice;
    slow     one sample whose node table never arrives (a FIFO no one writes), with a one-minute limit."""
    folders = {name: tmp_path_factory.mktemp(name) for name in ("cohort", "faulty", "slow")}
    samples = {"cohort": make_cohort(folders["cohort"])}

    faulty = make_cohort(folders["faulty"], cram=False)
    table = folders["faulty"] / "data" / "broken.nodes.tsv"
    duplicate_node_table(table)
    samples["faulty"] = {"alpha": faulty["alpha"], "broken": dict(faulty["beta"], table=table)}
    write_sample_sheet(folders["faulty"] / "samples.tsv", samples["faulty"])

    slow = make_cohort(folders["slow"], cram=False)
    fifo = folders["slow"] / "data" / "stalled.nodes.tsv"
    os.mkfifo(fifo)
    samples["slow"] = {"stalled": dict(slow["alpha"], table=fifo)}
    write_sample_sheet(folders["slow"] / "samples.tsv", samples["slow"])

    started = {name: Run(cluster, folders[name], *(["--set-resources", "count:runtime=1"] if name == "slow" else []))
               for name in folders}
    try:
        yield {name: (run, samples[name]) for name, run in started.items()}
    finally:
        for run in started.values():
            run.stop()


def test_the_cohort_counts_on_the_cluster_as_sequential_calls_do(runs, monkeypatch):
    run, samples = runs["cohort"]
    assert run.wait() == 0, run.output
    monkeypatch.setenv("REF_PATH", str(run.directory / "no-reference-cache" / "%s"))
    assert read_table(run.directory / "results" / "split_reads.tsv") == expected_table(samples, **SETTINGS)
    # Each sample ran as a SLURM job of its own, its summary line in its log.
    # As the README says: logs/slurm/count-sample=<sample>-<jobid>.log.
    assert sorted(re.sub(r"-[0-9]+\.log$", "", name) for name in run.cluster_logs()) == [
        f"count-sample={name}" for name in sorted(samples)]
    for name in samples:
        assert f"cppext-count-split-reads: sample {name}: " in run.log(name)
        assert ", 1 thread\n" in run.log(name)


def test_a_faulty_node_table_fails_its_job_with_its_message_and_a_rerun_resumes(runs, cluster):
    run, samples = runs["faulty"]
    assert run.wait() != 0, run.output
    assert "Error executing rule count on cluster" in run.output
    assert "logs/broken.log" in run.output
    assert "cppext-count-split-reads: " in run.log("broken")
    assert "node name 'X' appears more than once" in run.log("broken")
    alpha = run.directory / "results" / "alpha.sr.tsv"
    counted_before = alpha.stat().st_mtime_ns
    assert not (run.directory / "results" / "broken.sr.tsv").exists()

    # Fixed, the table is counted; alpha, done before, is not counted again.
    write_tsv_nodes(samples["broken"]["table"], samples["broken"]["nodes"], blank_alignment={"B2"})
    jobs_before = len(run.cluster_logs())
    rerun = Run(cluster, run.directory)
    try:
        assert rerun.wait() == 0, rerun.output
    finally:
        rerun.stop()
    assert len(rerun.cluster_logs()) == jobs_before + 1
    assert alpha.stat().st_mtime_ns == counted_before
    assert read_table(run.directory / "results" / "split_reads.tsv") == expected_table(samples, **SETTINGS)


def test_a_job_over_its_time_limit_is_reported_as_failed_with_its_log(runs):
    run, _ = runs["slow"]
    assert run.wait() != 0, run.output
    assert "Error executing rule count on cluster" in run.output
    assert "logs/stalled.log" in run.output
    assert "cppext-count-split-reads: terminated (SIGTERM)" in run.log("stalled")
    assert any("DUE TO TIME LIMIT" in text for text in run.cluster_logs().values()), run.cluster_logs()
    assert not (run.directory / "results").exists() or list((run.directory / "results").iterdir()) == []


@pytest.mark.parametrize("squeue, sacct, answer", [
    ("echo PENDING", "exit 1", "running"),
    ("echo RUNNING", "exit 1", "running"),
    ("echo COMPLETING", "exit 1", "running"),
    ("echo COMPLETED", "exit 1", "success"),
    ("echo FAILED", "exit 1", "failed"),
    ("echo TIMEOUT", "exit 1", "failed"),
    ("echo OUT_OF_MEMORY", "exit 1", "failed"),
    ("echo CANCELLED", "exit 1", "failed"),
    ("echo NODE_FAIL", "exit 1", "failed"),
    # Gone from slurmctld: the accounting, where there is one, tells.
    ("echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1", "echo COMPLETED", "success"),
    ("echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1", "echo 'CANCELLED by 0'", "failed"),
    ("echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1",
     "echo 'Slurm accounting storage is disabled' >&2; exit 1", "failed"),
    # slurmctld not answering for now: asked again at the next poll.
    ("echo 'slurm_load_jobs error: Socket timed out on send/recv operation' >&2; exit 1", "exit 1", "running"),
], ids=["pending", "running", "completing", "completed", "failed", "timeout", "out-of-memory", "cancelled",
        "node-failure", "forgotten-completed", "forgotten-cancelled", "forgotten-without-accounting",
        "slurmctld-busy"])
def test_the_status_script_tells_snakemake_what_became_of_a_job(tmp_path, squeue, sacct, answer):
    """status.sh against stand-ins for squeue and sacct that answer as SLURM does."""
    for name, body in (("squeue", squeue), ("sacct", sacct)):
        stand_in = tmp_path / name
        stand_in.write_text(f"#!/bin/sh\n{body}\n")
        stand_in.chmod(0o755)
    asked = subprocess.run([str(PROFILE / "status.sh"), "42"], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}"))
    assert (asked.returncode, asked.stdout) == (0, f"{answer}\n"), asked.stderr
