"""The cohort workflow on a real SLURM cluster (tests/slurm_cluster.py), run
through the shipped profile with Snakemake 9 and its SLURM executor plugin as
a user runs them: the counts as calculate_sr gives them node by node; a job
whose node table is faulty and a job over its time limit each reported as
failed, with the command's last lines and SLURM's state in what Snakemake
prints; a rerun that counts only what is missing; and Ctrl-C on `snakemake
... | tee log` cancelling the job. The runs start at once, the time-limited
one waited for last: SLURM's shortest time limit is a minute."""
import os
import re
import shlex
import signal
import subprocess
import time

import pytest

from cohort import SETTINGS, expected_table, make_cohort, read_table, write_sample_sheet, write_tsv_nodes
from slurm_cluster import ClusterUnavailable, SlurmCluster
from test_workflow import COMMAND, PROFILE, WORKFLOW

CONFIG = [f"{key}={value}" for key, value in SETTINGS.items()] + ["threads=1", f"command={COMMAND}"]
# Longest a run may take: the time-limited job is killed after one to two minutes.
RUN_TIMEOUT = 300
# The plugin first asks for the jobs' states 40 s after submitting them, by
# default; the tests' jobs take a second.
FIRST_STATUS_CHECK = ["--slurm-init-seconds-before-status-checks", "2"]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    if os.environ.get("CPPEXT_SANITIZED"):
        pytest.skip("Snakemake and the jobs would run with the sanitizer runtime preloaded; the release run covers this")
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


def run_environment(cluster, directory):
    # CRAM references come only from the sample sheet, never from a lookup outside the test.
    environment = dict(cluster.environment, REF_PATH=str(directory / "no-reference-cache" / "%s"))
    environment.pop("REF_CACHE", None)
    return environment


def snakemake_command(snakemake_env, *arguments):
    return [str(snakemake_env / "snakemake"), "-s", str(WORKFLOW / "Snakefile"), "--profile", str(PROFILE),
            "--latency-wait", "5", *FIRST_STATUS_CHECK, *arguments, "--config", *CONFIG]


class Run:
    """Snakemake on the cluster through the profile, in its own working folder."""

    def __init__(self, cluster, snakemake_env, directory, *arguments):
        self.directory = directory
        self.process = subprocess.Popen(
            snakemake_command(snakemake_env, *arguments), cwd=directory, env=run_environment(cluster, directory),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        self.output = None

    def wait(self, timeout=RUN_TIMEOUT):
        if self.output is not None:
            return self.process.returncode
        try:
            self.output, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # As Ctrl-C does: Snakemake cancels its jobs (scancel) and stops.
            os.killpg(self.process.pid, signal.SIGINT)
            self.output, _ = self.process.communicate(timeout=120)
            pytest.fail(f"Snakemake did not finish within {timeout} s:\n{self.output}")
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.communicate()

    def log(self, sample):
        return (self.directory / "logs" / f"{sample}.log").read_text()

    def cluster_logs(self):
        """What sbatch wrote for each job, by sample and job id."""
        folder = self.directory / "logs" / "slurm" / "rule_count"
        return {f"{path.parent.name}/{path.name}": path.read_text() for path in sorted(folder.glob("*/*.log"))}


def duplicate_node_table(path):
    path.write_text("name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\n"
                    "X\tchr1\t1900\t2200\t1\tfalse\tb.node\nX\tchr1\t1900\t2200\t2\tfalse\tb.node\n")


def stalled_sample(folder):
    """One sample whose node table never arrives (a FIFO no one writes): its job waits until it is ended."""
    samples = make_cohort(folder, cram=False)
    fifo = folder / "data" / "stalled.nodes.tsv"
    os.mkfifo(fifo)
    samples = {"stalled": dict(samples["alpha"], table=fifo)}
    write_sample_sheet(folder / "samples.tsv", samples)
    return samples


@pytest.fixture(scope="module")
def runs(cluster, snakemake_env, tmp_path_factory):
    """The runs, started together; each test waits for its own:
    cohort   alpha, beta and gamma (a CRAM file with its reference);
    faulty   alpha, and broken, whose node table names a node twice;
    slow     a stalled sample, with a one-minute limit;
    piped    a stalled sample, its output through tee, for Ctrl-C."""
    folders = {name: tmp_path_factory.mktemp(name) for name in ("cohort", "faulty", "slow", "piped")}
    samples = {"cohort": make_cohort(folders["cohort"])}

    faulty = make_cohort(folders["faulty"], cram=False)
    table = folders["faulty"] / "data" / "broken.nodes.tsv"
    duplicate_node_table(table)
    samples["faulty"] = {"alpha": faulty["alpha"], "broken": dict(faulty["beta"], table=table)}
    write_sample_sheet(folders["faulty"] / "samples.tsv", samples["faulty"])
    samples["slow"] = stalled_sample(folders["slow"])
    samples["piped"] = stalled_sample(folders["piped"])

    started = {name: Run(cluster, snakemake_env, folders[name],
                         *(["--set-resources", "count:runtime=1"] if name == "slow" else []))
               for name in ("cohort", "faulty", "slow")}
    # As a user at a terminal types it, with plain tee; Ctrl-C reaches the whole pipeline.
    piped = subprocess.Popen(
        ["bash", "-c", f"{shlex.join(snakemake_command(snakemake_env))} 2>&1 | tee snakemake.log"],
        cwd=folders["piped"], env=run_environment(cluster, folders["piped"]), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        yield {**{name: (run, samples[name]) for name, run in started.items()}, "piped": (piped, folders["piped"])}
    finally:
        for run in started.values():
            run.stop()
        if piped.poll() is None:
            os.killpg(piped.pid, signal.SIGKILL)
            piped.wait()


def test_the_cohort_counts_on_the_cluster_as_sequential_calls_do(runs, monkeypatch):
    run, samples = runs["cohort"]
    assert run.wait() == 0, run.output
    monkeypatch.setenv("REF_PATH", str(run.directory / "no-reference-cache" / "%s"))
    assert read_table(run.directory / "results" / "split_reads.tsv") == expected_table(samples, **SETTINGS)
    # Each sample ran as a SLURM job of its own, its summary line in its log.
    # As the README says: logs/slurm/rule_count/<sample>/<jobid>.log.
    assert sorted(re.sub(r"/[0-9]+\.log$", "", name) for name in run.cluster_logs()) == sorted(samples)
    for name in samples:
        assert f"cppext-count-split-reads: sample {name}: " in run.log(name)
        assert ", 1 thread\n" in run.log(name)


def test_a_faulty_node_table_fails_its_job_with_its_message_and_a_rerun_resumes(runs, cluster, snakemake_env):
    run, samples = runs["faulty"]
    assert run.wait() != 0, run.output
    assert "Error in rule count:" in run.output
    # SLURM's state of the job, and the command's own line, in what Snakemake prints.
    assert re.search(r"SLURM-job '[0-9]+' failed, SLURM status is: 'FAILED'", run.output), run.output
    message = run.log("broken").strip()
    assert message.startswith("cppext-count-split-reads: ") and "node name 'X' appears more than once" in message
    assert f"Logfile logs/broken.log:\n{'=' * 80}\n{message}\n" in run.output, run.output
    alpha = run.directory / "results" / "alpha.sr.tsv"
    counted_before = alpha.stat().st_mtime_ns
    assert not (run.directory / "results" / "broken.sr.tsv").exists()

    # Fixed, the table is counted; alpha, done before, is not counted again.
    write_tsv_nodes(samples["broken"]["table"], samples["broken"]["nodes"], blank_alignment={"B2"})
    jobs_before = len(run.cluster_logs())
    rerun = Run(cluster, snakemake_env, run.directory)
    try:
        assert rerun.wait() == 0, rerun.output
    finally:
        rerun.stop()
    assert len(rerun.cluster_logs()) == jobs_before + 1
    assert alpha.stat().st_mtime_ns == counted_before
    assert read_table(run.directory / "results" / "split_reads.tsv") == expected_table(samples, **SETTINGS)


def squeue(cluster, *arguments):
    """squeue's lines, without the header."""
    return subprocess.run(["squeue", "--noheader", *arguments], capture_output=True, text=True, timeout=30,
                          env=cluster.environment).stdout.splitlines()


def test_ctrl_c_on_snakemake_piped_into_tee_cancels_its_job(runs, cluster):
    piped, folder = runs["piped"]
    deadline = time.monotonic() + 120
    job = None
    while job is None:
        # The job of this run: the one running in its folder.
        running = dict(line.split(" ", 1) for line in squeue(cluster, "--states=RUNNING", "--format=%i %Z"))
        job = next((number for number, directory in running.items() if directory == str(folder)), None)
        assert piped.poll() is None and time.monotonic() < deadline, "the piped run's job never ran"
        time.sleep(0.2)
    os.killpg(piped.pid, signal.SIGINT)
    interrupted = time.monotonic()
    while squeue(cluster, f"--jobs={job}", "--states=PENDING,RUNNING,COMPLETING"):
        assert time.monotonic() - interrupted < 15, f"job {job} still there 15 s after Ctrl-C"
        time.sleep(0.2)
    assert squeue(cluster, f"--jobs={job}", "--states=all", "--format=%T") == ["CANCELLED"]
    # Snakemake stops once its status poll comes round.
    piped.wait(timeout=60)
    assert "Job 2 has been submitted with SLURM jobid" in (folder / "snakemake.log").read_text()
    assert not (folder / "results").exists() or list((folder / "results").iterdir()) == []


def test_a_job_over_its_time_limit_is_reported_as_failed_with_its_log(runs):
    run, _ = runs["slow"]
    assert run.wait() != 0, run.output
    assert "Error in rule count:" in run.output
    assert re.search(r"SLURM-job '[0-9]+' failed, SLURM status is: 'TIMEOUT'", run.output), run.output
    assert "cppext-count-split-reads: terminated (SIGTERM); no table written" in run.output
    assert re.search(r"\*\*\* JOB [0-9]+ ON \S+ CANCELLED AT \S+ DUE TO TIME LIMIT \*\*\*", run.output), run.output
    assert "cppext-count-split-reads: terminated (SIGTERM)" in run.log("stalled")
    assert any("DUE TO TIME LIMIT" in text for text in run.cluster_logs().values()), run.cluster_logs()
    assert not (run.directory / "results").exists() or list((run.directory / "results").iterdir()) == []
