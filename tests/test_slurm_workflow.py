"""The cohort workflow on a SLURM cluster of three nodes (tests/slurm_cluster.py),
run through the shipped profile with Snakemake 9 and its SLURM executor plugin
as a user runs them on a login node: the tables as a local run makes them,
with the jobs spread over the nodes and the run ending soon after its last
job; a job whose node table is faulty and a job over its time limit each
reported as failed, with the command's last lines and SLURM's state in what
Snakemake prints, and the samples without a table listed at the end; a rerun
that counts only what is missing; a node lost mid-run, its job requeued (by
default) or reported as NODE_FAIL (JobRequeue=0); Ctrl-C on `snakemake ... |
tee log` and SIGTERM through the profile's cancel-on-sigterm cancelling the
jobs, and SIGTERM to Snakemake itself waiting for them.

The runs on the shared cluster start at once, the time-limited one waited for
last (SLURM's shortest time limit is a minute); each lost node has a cluster
of its own."""
import contextlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import pytest

from cohort import (SETTINGS, SLURM_PROFILE, SNAKEFILE, expected_table, make_cohort, read_table, write_sample_sheet,
                    write_tsv_nodes)
from helpers import COMMAND, README_COHORT
from slurm_cluster import HOSTS, NODES, ClusterUnavailable, NamespacesUnavailable, SlurmCluster

SETTING_CONFIG = [f"{key}={value}" for key, value in SETTINGS.items()] + ["threads=1"]
CANCEL_ON_SIGTERM = SLURM_PROFILE / "cancel-on-sigterm"
# Longest a run may take: the time-limited job is killed after one to two minutes.
RUN_TIMEOUT = 300
# How long Snakemake may take to stop after Ctrl-C: it cancels its jobs at
# once, then waits for its next status poll, at most 3 minutes away.
STOP_TIMEOUT = 200
# The profile's slurm-init-seconds-before-status-checks: how soon after the
# submissions, and after a poll that saw a job end, the plugin polls; and how
# much later than that the poll may come (the poll itself takes time).
FIRST_POLL = int(re.search(r"^slurm-init-seconds-before-status-checks: ([0-9]+)$",
                           (SLURM_PROFILE / "config.yaml").read_text(), re.MULTILINE).group(1))
POLL_SLACK = 2


def readme_block(after):
    """The lines of the first block of the README's cohort section after the text `after`."""
    return README_COHORT.split(after, 1)[1].split("```\n", 2)[1].splitlines()


# What the plugin prints when it guesses an account, and how a run with
# samples left without a table ends, as the README shows them.
ACCOUNT_GUESS = readme_block("The profile sets no account")
UNCOUNTED = readme_block("each with its log's last line and SLURM's log of its last")
UNCOUNTED_HEADER = re.compile(r"[0-9]+ of [0-9]+ samples have no table \(the same command again counts only these\):")


def uncounted_sample(name):
    """The lines of a sample without a table, in the list a failed run ends with."""
    return re.compile(rf"  {re.escape(name)}: logs/{re.escape(name)}\.log: (?P<last>.+)\n"
                      rf" {{{len(name) + 4}}}SLURM's log of its last job: logs/slurm/rule_count/{re.escape(name)}/"
                      r"(?P<job>[0-9]+)\.log\n")


@contextlib.contextmanager
def running_cluster(directory, requeue=True):
    """A cluster, skipped where it cannot run; taken down, and checked to be
    gone, when the block ends."""
    if os.environ.get("CPPEXT_SANITIZED"):
        pytest.skip("Snakemake and the jobs would run with the sanitizer runtime preloaded; the release run covers this")
    directory.mkdir(parents=True, exist_ok=True)
    cluster = SlurmCluster(directory, requeue=requeue)
    try:
        cluster.start(timeout=60)
    except NamespacesUnavailable as error:
        pytest.skip(f"the cluster's hosts cannot be made here: {error}")
    except ClusterUnavailable as error:
        if os.environ.get("CI"):
            pytest.fail(f"SLURM did not start: {error}")
        pytest.skip(f"SLURM cannot start here: {error}")
    failed = True
    try:
        yield cluster
        failed = False
    finally:
        cluster.stop()
        if not failed:
            assert cluster.leftovers() == [], "the cluster was not taken down whole"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with running_cluster(tmp_path_factory.mktemp("slurm")) as made:
        yield made


def run_environment(cluster, directory):
    # CRAM references come only from the sample sheet, never from a lookup outside the test.
    environment = dict(cluster.environment if cluster else os.environ,
                       REF_PATH=str(directory / "no-reference-cache" / "%s"))
    environment.pop("REF_CACHE", None)
    return environment


def snakemake_command(snakemake_env, *arguments, command=COMMAND, profile=True):
    return [str(snakemake_env / "snakemake"), "-s", str(SNAKEFILE),
            *(["--profile", str(SLURM_PROFILE), "--latency-wait", "5"] if profile else ["--cores", "2"]),
            *arguments, "--config", *SETTING_CONFIG, f"command={command}"]


class Run:
    """Snakemake on the cluster's head through the profile, in its own
    working folder; `prefix` runs before it (say cancel-on-sigterm). Its
    output goes to snakemake.out there, each line's time of arrival kept."""

    def __init__(self, cluster, snakemake_env, directory, *arguments, command=COMMAND, prefix=()):
        self.directory = Path(directory)
        self.out = self.directory / "snakemake.out"
        self.lines = []
        self.process = subprocess.Popen(
            cluster.client([*map(str, prefix), *snakemake_command(snakemake_env, *arguments, command=command)]),
            cwd=directory, env=run_environment(cluster, self.directory), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with self.process.stdout, open(self.out, "w") as out:
            for line in self.process.stdout:
                self.lines.append((time.time(), line))
                out.write(line)
                out.flush()

    @property
    def output(self):
        return "".join(line for _, line in self.lines)

    def wait(self, timeout=RUN_TIMEOUT):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # As Ctrl-C does: Snakemake cancels its jobs (scancel) and stops.
            self.stop()
            pytest.fail(f"Snakemake did not finish within {timeout} s:\n{self.output}")
        self.reader.join(timeout=30)
        return self.process.returncode

    def interrupt(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)

    def stop(self):
        self.interrupt()
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.reader.join(timeout=30)

    def log(self, sample):
        return (self.directory / "logs" / f"{sample}.log").read_text()

    def cluster_logs(self):
        """What sbatch wrote for each job, by sample and job id."""
        folder = self.directory / "logs" / "slurm" / "rule_count"
        return {f"{path.parent.name}/{path.name}": path.read_text() for path in sorted(folder.glob("*/*.log"))}


class LocalRun:
    """The same samples counted by Snakemake on this machine, in a folder of
    their own (`directory`), beside a run on the cluster."""

    def __init__(self, snakemake_env, inputs, directory):
        self.directory = Path(directory)
        shutil.copytree(Path(inputs) / "data", self.directory / "data")
        shutil.copy(Path(inputs) / "samples.tsv", self.directory)
        self.process = subprocess.Popen(snakemake_command(snakemake_env, profile=False), cwd=self.directory,
                                        env=run_environment(None, self.directory), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def tables(self):
        output, _ = self.process.communicate(timeout=RUN_TIMEOUT)
        assert self.process.returncode == 0, output
        return tables(self.directory)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def tables(directory):
    """Every table a run wrote, by name."""
    return {path.name: path.read_bytes() for path in sorted((Path(directory) / "results").glob("*.tsv"))}


def status_polls(run):
    """When the plugin polled the jobs' states (from its debug lines, with
    --verbose), in order, each with what it found: "idle" (no job under way),
    "ended" (a job it polled is gone from its next poll: it had ended) or
    "running"."""
    polls = []
    for at, line in run.lines:
        if "No active jobs; skipping status query." in line:
            polls.append((at, set()))
        elif "Checking the status of" in line:
            polls.append((at, None))
        elif polls and (listed := re.match(r"Checking [0-9]+ active jobs with external IDs: \[(.*)\]", line)):
            polls[-1] = (polls[-1][0], set(re.findall(r"'([^']+)'", listed.group(1))))
    return [(at, "idle" if not jobs else "ended" if jobs - (following or set()) else "running")
            for (at, jobs), (_, following) in zip(polls, polls[1:] + [(None, set())])]


def squeue(cluster, *arguments):
    """squeue's lines, without the header."""
    shown = cluster.run("squeue", "--noheader", *arguments)
    assert shown.returncode == 0, shown.stderr
    return shown.stdout.splitlines()


def jobs_of(cluster, directory, states="all"):
    """The SLURM jobs of the run in `directory`, as squeue shows them: id,
    state, node, sample (from the plugin's comment) and end time."""
    jobs = []
    for line in squeue(cluster, f"--states={states}", "--format=%i|%T|%N|%k|%Z|%e"):
        number, state, node, comment, folder, end = line.split("|")
        if folder == str(directory):
            jobs.append({"id": number, "state": state, "node": node, "sample": comment.rsplit("_wildcards_", 1)[-1],
                         "end": end})
    return jobs


def wait_for_jobs(cluster, directory, count, state="RUNNING", timeout=120):
    """The run's jobs once `count` of them are in `state`."""
    deadline = time.monotonic() + timeout
    while True:
        jobs = jobs_of(cluster, directory, states=state)
        if len(jobs) >= count:
            return jobs
        assert time.monotonic() < deadline, f"fewer than {count} jobs {state} after {timeout} s: {jobs}"
        time.sleep(0.2)


def slurm_time(text):
    """A time as SLURM's clients print it (local time, to the second)."""
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S").timestamp()


def held_command(path, hold):
    """The counting command, its start held while the file `hold` exists (but
    for --list-settings, which the workflow asks before it submits anything)."""
    path.write_text(f'#!/bin/sh\n[ "$1" = --list-settings ] || while [ -e {shlex.quote(str(hold))} ]; do sleep 0.1;'
                    f' done\nexec {shlex.quote(COMMAND)} "$@"\n')
    path.chmod(0o755)
    return path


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


class LostNode(threading.Thread):
    """Three samples counted on a cluster of their own, their jobs held until
    node2 is lost (its slurmd and its job's processes killed) and then let go;
    with JobRequeue=0, a rerun once the run has ended. It runs beside the
    other tests; result() waits for it."""

    def __init__(self, cluster, snakemake_env, folder):
        super().__init__(daemon=True)
        self.cluster, self.snakemake_env, self.folder = cluster, snakemake_env, Path(folder)
        self.folder.mkdir()
        self.samples = make_cohort(self.folder)
        self.hold = self.folder / "hold"
        self.hold.touch()
        self.command = held_command(self.folder.parent / "held-command", self.hold)
        self.local = LocalRun(snakemake_env, self.folder, self.folder.parent / "local")
        self.first = Run(cluster, snakemake_env, self.folder, command=self.command)
        self.rerun = None
        self.running = self.lost = self.error = None

    def run(self):
        try:
            self.running = wait_for_jobs(self.cluster, self.folder, len(self.samples))
            # One job on each node (LLN), so that the lost node has one.
            assert sorted(job["node"] for job in self.running) == list(NODES), self.running
            (self.lost,) = [job for job in self.running if job["node"] == "node2"]
            self.cluster.kill_node("node2")
            self.hold.unlink()
            self.first.wait()
            if not self.cluster.requeue:
                self.rerun = Run(self.cluster, self.snakemake_env, self.folder, command=self.command)
                self.rerun.wait()
        except BaseException as error:
            self.error = error

    def result(self):
        self.join(timeout=2 * RUN_TIMEOUT)
        assert not self.is_alive(), "the lost node's runs did not end"
        if self.error is not None:
            raise self.error

    def stop(self):
        for run in (self.first, self.rerun):
            if run is not None:
                run.stop()
        self.local.stop()
        self.join(timeout=60)


@pytest.fixture(scope="module")
def lost_nodes(snakemake_env, tmp_path_factory):
    """A lost node on a cluster of SLURM's default (requeue) and one on a
    cluster with JobRequeue=0 (by `requeue`), each under way from the start."""
    with contextlib.ExitStack() as stack:
        scenarios = {}
        for requeue in (True, False):
            folder = tmp_path_factory.mktemp(f"lost-node-{'requeue' if requeue else 'no-requeue'}")
            cluster = stack.enter_context(running_cluster(folder / "slurm", requeue=requeue))
            scenarios[requeue] = LostNode(cluster, snakemake_env, folder / "run")
            stack.callback(scenarios[requeue].stop)
            scenarios[requeue].start()
        yield scenarios


@pytest.fixture(scope="module")
def runs(cluster, snakemake_env, tmp_path_factory, lost_nodes):
    """The runs on the shared cluster, started together; each test waits for its own:
    cohort   alpha, beta and gamma (a CRAM file with its reference), started
             first on the idle cluster; and the same samples counted locally
    faulty   alpha, and broken, whose node table names a node twice;
    slow     a stalled sample, with a one-minute limit;
    piped    a stalled sample, its output through tee, for Ctrl-C;
    wrapped  a stalled sample, run through cancel-on-sigterm, for SIGTERM;
    plain    a stalled sample, for SIGTERM to Snakemake itself.
    The lost nodes' runs (lost_nodes) are under way beside them."""
    folders = {name: tmp_path_factory.mktemp(name) for name in ("cohort", "faulty", "slow", "piped", "wrapped",
                                                                 "plain")}
    samples = {"cohort": make_cohort(folders["cohort"])}
    faulty = make_cohort(folders["faulty"], cram=False)
    table = folders["faulty"] / "data" / "broken.nodes.tsv"
    duplicate_node_table(table)
    samples["faulty"] = {"alpha": faulty["alpha"], "broken": dict(faulty["beta"], table=table)}
    write_sample_sheet(folders["faulty"] / "samples.tsv", samples["faulty"])
    for name in ("slow", "piped", "wrapped", "plain"):
        samples[name] = stalled_sample(folders[name])

    started = {"cohort": Run(cluster, snakemake_env, folders["cohort"], "--verbose")}
    local = LocalRun(snakemake_env, folders["cohort"], tmp_path_factory.mktemp("local") / "cohort")
    piped = None
    try:
        # The cohort's jobs are submitted to idle nodes: one to each (LLN).
        wait_for_jobs(cluster, folders["cohort"], len(samples["cohort"]), state="all")
        started["faulty"] = Run(cluster, snakemake_env, folders["faulty"])
        started["slow"] = Run(cluster, snakemake_env, folders["slow"], "--set-resources", "count:runtime=1")
        started["wrapped"] = Run(cluster, snakemake_env, folders["wrapped"], prefix=[CANCEL_ON_SIGTERM])
        started["plain"] = Run(cluster, snakemake_env, folders["plain"])
        # As a user at a terminal types it, with plain tee; Ctrl-C reaches the whole pipeline.
        piped = subprocess.Popen(
            cluster.client(["bash", "-c", f"{shlex.join(snakemake_command(snakemake_env))} 2>&1 | tee snakemake.log"]),
            cwd=folders["piped"], env=run_environment(cluster, folders["piped"]), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        yield {**{name: (run, samples[name]) for name, run in started.items()}, "piped": (piped, folders["piped"]),
               "local": local}
    finally:
        for run in started.values():
            run.interrupt()
        for run in started.values():
            run.stop()
        if piped is not None and piped.poll() is None:
            os.killpg(piped.pid, signal.SIGKILL)
            piped.wait()
        local.stop()


def test_the_cluster_is_reached_only_from_its_namespaces(cluster):
    # From the head, the three nodes answer.
    assert set(cluster.node_states()) == set(NODES)
    # From the host namespace the subnet is a blackhole: a client fails, and nothing leaves this machine.
    ip = cluster.programs["ip"]
    subnet = str(cluster.network.subnet)
    assert subprocess.run([ip, "route", "show", "exact", subnet], capture_output=True, text=True,
                          timeout=30).stdout.split()[:2] == ["blackhole", subnet]
    outside = subprocess.run(["sinfo"], capture_output=True, text=True, timeout=30, env=cluster.environment)
    assert outside.returncode != 0 and "Unable to contact slurm controller" in outside.stderr, outside
    # Each host routes its own subnet only: no default route, no gateway (IPv6 has its link's addresses only).
    for host in HOSTS:
        namespace = cluster.network.namespace(host)
        routes = {version: subprocess.run([ip, f"-{version}", "-n", namespace, "route", "show"], capture_output=True,
                                          text=True, timeout=30).stdout.splitlines() for version in (4, 6)}
        assert [line.split()[0] for line in routes[4]] == [subnet], routes
        assert all(line.startswith("fe80::/64 ") for line in routes[6]), routes


def test_the_cohort_counts_on_three_nodes_as_a_local_run_does(runs, cluster, monkeypatch):
    run, samples = runs["cohort"]
    assert run.wait() == 0, run.output
    assert tables(run.directory) == runs["local"].tables()
    monkeypatch.setenv("REF_PATH", str(run.directory / "no-reference-cache" / "%s"))
    assert read_table(run.directory / "results" / "split_reads.tsv") == expected_table(samples, **SETTINGS)
    # Each sample ran as a SLURM job of its own, one on each node; its summary line in its log.
    jobs = jobs_of(cluster, run.directory)
    assert sorted((job["sample"], job["state"]) for job in jobs) == [(name, "COMPLETED") for name in sorted(samples)]
    assert sorted(job["node"] for job in jobs) == list(NODES), jobs
    # As the README says: logs/slurm/rule_count/<sample>/<jobid>.log.
    assert sorted(run.cluster_logs()) == sorted(f"{job['sample']}/{job['id']}.log" for job in jobs)
    for name in samples:
        assert f"cppext-count-split-reads: sample {name}: " in run.log(name)
        assert ", 1 thread\n" in run.log(name)
    # The profile's polling, as the README gives it: the first poll of the
    # jobs soon after they are submitted, the next one as soon after each
    # poll that sees a job end (or none under way), 10 s later than the last
    # after each that sees none end; the run's end a few seconds after the
    # poll that sees its last job.
    polls = status_polls(run)
    submitted = min(at for at, line in run.lines if "has been submitted with SLURM jobid" in line)
    assert min(at for at, found in polls if found != "idle") - submitted <= FIRST_POLL + POLL_SLACK, polls
    for (before, _), (at, found), (after, _) in zip(polls, polls[1:], polls[2:]):
        if found == "running":
            assert abs((after - at) - (at - before) - 10) <= POLL_SLACK, polls
        else:
            assert after - at <= FIRST_POLL + POLL_SLACK, polls
    last_seen = max(at for at, found in polls if found == "ended")
    assert slurm_time(max(job["end"] for job in jobs)) <= last_seen
    assert run.lines[-1][0] - last_seen <= 5, run.output
    # With no account given, the plugin guesses one with sacct and submits without, as the README says.
    for line in ACCOUNT_GUESS:
        assert line in run.output


def running_job(cluster, folder, process):
    """The one job of the run in `folder`, once it runs."""
    deadline = time.monotonic() + 120
    while True:
        jobs = jobs_of(cluster, folder, states="RUNNING")
        if jobs:
            return jobs[0]["id"]
        assert process.poll() is None and time.monotonic() < deadline, "the run's job never ran"
        time.sleep(0.2)


def assert_cancelled_soon(cluster, job, after, within=15):
    while squeue(cluster, f"--jobs={job}", "--states=PENDING,RUNNING,COMPLETING"):
        assert time.monotonic() - after < within, f"job {job} still there {within} s after the signal"
        time.sleep(0.2)
    assert squeue(cluster, f"--jobs={job}", "--states=all", "--format=%T") == ["CANCELLED"]


def test_ctrl_c_on_snakemake_piped_into_tee_cancels_its_job(runs, cluster):
    piped, folder = runs["piped"]
    job = running_job(cluster, folder, piped)
    os.killpg(piped.pid, signal.SIGINT)
    assert_cancelled_soon(cluster, job, time.monotonic())
    # Snakemake stops once its status poll comes round.
    piped.wait(timeout=STOP_TIMEOUT)
    log = (folder / "snakemake.log").read_text()
    assert "Job 2 has been submitted with SLURM jobid" in log
    assert not (folder / "results").exists() or list((folder / "results").iterdir()) == []
    # The sample left without a table, with its log's last line, the command's own: in Snakemake's log of
    # the run, since Ctrl-C ended tee too.
    (kept,) = (folder / ".snakemake" / "log").glob("*.snakemake.log")
    assert ("1 of 1 samples have no table (the same command again counts only these):\n"
            "  stalled: logs/stalled.log: cppext-count-split-reads: terminated (SIGTERM)") in kept.read_text(), log


def test_sigterm_through_cancel_on_sigterm_cancels_the_jobs(runs, cluster):
    run, _ = runs["wrapped"]
    job = running_job(cluster, run.directory, run.process)
    # To the wrapper alone, as `kill` sends it.
    os.kill(run.process.pid, signal.SIGTERM)
    assert_cancelled_soon(cluster, job, time.monotonic())
    assert run.wait(timeout=STOP_TIMEOUT) != 0
    assert "Terminating processes on user request" in run.output


def test_sigterm_to_snakemake_itself_waits_for_the_jobs_and_ctrl_c_then_cancels_them(runs, cluster):
    run, _ = runs["plain"]
    job = running_job(cluster, run.directory, run.process)
    os.kill(run.process.pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while "Will exit after finishing currently running jobs" not in run.output:
        assert time.monotonic() < deadline, run.output
        time.sleep(0.2)
    time.sleep(3)
    assert squeue(cluster, f"--jobs={job}", "--format=%T") == ["RUNNING"]
    assert run.process.poll() is None
    os.killpg(run.process.pid, signal.SIGINT)
    assert_cancelled_soon(cluster, job, time.monotonic())
    assert run.wait(timeout=STOP_TIMEOUT) != 0


def test_a_faulty_node_table_fails_its_job_with_its_message_and_a_rerun_resumes(runs, cluster, snakemake_env):
    run, samples = runs["faulty"]
    assert run.wait() != 0, run.output
    output = run.output
    assert "Error in rule count:" in output
    # SLURM's state of the job, and the command's own line, in what Snakemake prints.
    assert re.search(r"SLURM-job '[0-9]+' failed, SLURM status is: 'FAILED'", output), output
    message = run.log("broken").strip()
    assert message.startswith("cppext-count-split-reads: ") and "node name 'X' appears more than once" in message
    assert f"Logfile logs/broken.log:\n{'=' * 80}\n{message}\n" in output, output
    # At the end, the sample without a table, its log's last line and SLURM's log of its job, as the README
    # shows them.
    (job,) = [job for job in jobs_of(cluster, run.directory) if job["sample"] == "broken"]
    header = "1 of 2 samples have no table (the same command again counts only these):\n"
    listed = uncounted_sample("broken").search(output.split(header, 1)[-1])
    assert header in output and listed and listed.start() == 0, output
    assert listed.group("last", "job") == (message.splitlines()[-1], job["id"])
    assert UNCOUNTED_HEADER.fullmatch(UNCOUNTED[0]), UNCOUNTED
    readme_sample = UNCOUNTED[1].split(":")[0].strip()
    assert uncounted_sample(readme_sample).fullmatch("\n".join(UNCOUNTED[1:]) + "\n"), UNCOUNTED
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


@pytest.mark.parametrize("requeue", [True, False], ids=["requeued-by-default", "JobRequeue=0"])
def test_a_node_lost_mid_run(lost_nodes, requeue):
    """With SLURM's default the lost node's job is started again on another
    node and the run completes as a local run does; with JobRequeue=0 the job
    is reported as NODE_FAIL, and a rerun completes."""
    scenario = lost_nodes[requeue]
    scenario.result()
    cluster, running, lost, run = scenario.cluster, scenario.running, scenario.lost, scenario.first
    assert sorted(job["node"] for job in running) == list(NODES), running
    output = run.output
    assert cluster.node_states()["node2"] == "down*"
    shown = cluster.run("scontrol", "show", "job", lost["id"]).stdout
    if requeue:
        assert run.process.returncode == 0, output
        assert "Restarts=1" in shown and "JobState=COMPLETED" in shown, shown
        assert re.search(r"\bNodeList=node[13]\b", shown), shown
        assert "Error in rule" not in output
    else:
        assert run.process.returncode != 0, output
        assert "Restarts=0" in shown and "JobState=NODE_FAIL" in shown, shown
        assert f"SLURM-job '{lost['id']}' failed due to a node failure, SLURM status is: 'NODE_FAIL'" in output, output
        assert (f"1 of 3 samples have no table (the same command again counts only these):\n  {lost['sample']}: "
                in output), output
        assert scenario.rerun.process.returncode == 0, scenario.rerun.output
        again = [job for job in jobs_of(cluster, scenario.folder) if job["id"] not in {j["id"] for j in running}]
        assert [(job["sample"], job["state"]) for job in again] == [(lost["sample"], "COMPLETED")], again
    assert tables(scenario.folder) == scenario.local.tables()
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("REF_PATH", str(scenario.folder / "no-reference-cache" / "%s"))
        assert read_table(scenario.folder / "results" / "split_reads.tsv") == expected_table(scenario.samples,
                                                                                            **SETTINGS)


def test_a_job_over_its_time_limit_is_reported_as_failed_with_its_log(runs):
    run, _ = runs["slow"]
    assert run.wait() != 0, run.output
    output = run.output
    assert "Error in rule count:" in output
    assert re.search(r"SLURM-job '[0-9]+' failed, SLURM status is: 'TIMEOUT'", output), output
    assert "cppext-count-split-reads: terminated (SIGTERM); no table written" in output
    assert re.search(r"\*\*\* JOB [0-9]+ ON \S+ CANCELLED AT \S+ DUE TO TIME LIMIT \*\*\*", output), output
    assert "cppext-count-split-reads: terminated (SIGTERM)" in run.log("stalled")
    assert any("DUE TO TIME LIMIT" in text for text in run.cluster_logs().values()), run.cluster_logs()
    assert not (run.directory / "results").exists() or list((run.directory / "results").iterdir()) == []


CLUSTER_IN_A_PROCESS = """
import signal, sys, time
sys.path.insert(0, sys.argv[1])
from slurm_cluster import ClusterUnavailable, SlurmCluster
cluster = SlurmCluster(sys.argv[2])
before = signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
try:
    cluster.start()
except ClusterUnavailable as error:
    print("unavailable", error, flush=True)
    sys.exit(0)
print(cluster.network.namespace("head").rsplit("-", 1)[0], cluster.network.subnet, flush=True)
if sys.argv[3] == "stop":
    during = signal.getsignal(signal.SIGTERM) != signal.SIG_DFL
    cluster.stop()
    print("default, handled, default:", before, during, signal.getsignal(signal.SIGTERM) == signal.SIG_DFL, flush=True)
else:
    time.sleep(600)
"""


def cluster_in_a_process(directory, how):
    """A cluster started by a process of its own, which then stops it or
    waits (`how`: "stop" or "wait"); the process, the cluster's namespace
    prefix and subnet. Skips where it cannot start."""
    started = subprocess.Popen([sys.executable, "-c", CLUSTER_IN_A_PROCESS, str(Path(__file__).parent),
                                str(directory), how], stdout=subprocess.PIPE, text=True)
    said = started.stdout.readline().split(maxsplit=1)
    if not said or said[0] == "unavailable":
        started.stdout.close()
        started.wait(timeout=120)
        pytest.skip(f"SLURM cannot start here: {said[1:]}")
    return started, said[0], said[1].strip()


def assert_taken_down(directory, prefix, subnet):
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
    assert not [line for line in namespaces.splitlines() if line.startswith(prefix)], namespaces
    assert subprocess.run(["ip", "route", "show", "exact", subnet], capture_output=True, text=True,
                          timeout=30).stdout.strip() == ""
    daemons = []
    for process in Path("/proc").iterdir():
        try:
            command = (process / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(directory) in command:
            daemons.append(command)
    assert daemons == []


@pytest.mark.skipif(bool(os.environ.get("CPPEXT_SANITIZED")), reason="the release run covers this")
def test_a_test_terminated_with_its_cluster_running_takes_it_down(tmp_path):
    """SIGTERM to a test process whose cluster runs: no namespace, route or daemon of it is left."""
    started, prefix, subnet = cluster_in_a_process(tmp_path, "wait")
    try:
        started.send_signal(signal.SIGTERM)
        assert started.wait(timeout=120) == -signal.SIGTERM
    finally:
        started.stdout.close()
        if started.poll() is None:
            started.kill()
            started.wait()
    assert_taken_down(tmp_path, prefix, subnet)


@pytest.mark.skipif(bool(os.environ.get("CPPEXT_SANITIZED")), reason="the release run covers this")
def test_sigterm_keeps_its_default_action_but_while_a_cluster_runs(tmp_path):
    """Only while a cluster runs does its process handle SIGTERM; before and
    after, SIGTERM ends it (and its forked children) as by default."""
    started, prefix, subnet = cluster_in_a_process(tmp_path, "stop")
    with started.stdout:
        said = started.stdout.read()
    assert started.wait(timeout=120) == 0
    assert said == "default, handled, default: True True True\n"
    assert_taken_down(tmp_path, prefix, subnet)
