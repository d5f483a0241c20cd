"""A single-node SLURM cluster on 127.0.0.1 for the tests: munged with its own
key and socket, slurmctld and slurmd with their configuration, state and logs
in one temporary folder, the node named after this host and the ports chosen
free. Clients find it through SLURM_CONF (SlurmCluster.environment)."""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scancel", "sinfo")


class ClusterUnavailable(RuntimeError):
    """SLURM cannot be started here; the message says why."""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _program(name: str) -> str:
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if found is None:
        raise ClusterUnavailable(f"{name} is not installed (Debian: slurm-wlm and munge; `make deps` installs them)")
    return found


class SlurmCluster:
    def __init__(self, directory: Path, partition: str = "test"):
        self.directory = Path(directory)
        self.partition = partition
        self.node = socket.gethostname().split(".")[0]
        self.conf = self.directory / "slurm.conf"
        self.munge_socket: Path | None = None
        self.processes: dict[str, subprocess.Popen] = {}

    @property
    def environment(self) -> dict[str, str]:
        """The environment for SLURM's clients (and the jobs they start)."""
        return dict(os.environ, SLURM_CONF=str(self.conf))

    def log(self, daemon: str) -> str:
        path = self.directory / f"{daemon}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def start(self, timeout: float = 30) -> None:
        """Starts the daemons and waits, at most `timeout` seconds, for the node to take jobs."""
        if os.geteuid() != 0:
            raise ClusterUnavailable("slurmd runs jobs as their users and so must run as root")
        programs = {name: _program(name) for name in DAEMONS + CLIENTS}
        deadline = time.monotonic() + timeout
        try:
            self._start_munge(programs["munged"], deadline)
            self._write_conf(programs["slurmd"])
            for daemon in ("slurmctld", "slurmd"):
                (self.directory / daemon).mkdir(exist_ok=True)
            self._spawn("slurmctld", [programs["slurmctld"], "-D", "-c", "-f", str(self.conf)])
            self._spawn("slurmd", self._with_default_conf([programs["slurmd"], "-D", "-c", "-f", str(self.conf),
                                                           "-N", self.node]))
            self._wait_for_idle_node(deadline)
        except BaseException:
            self.stop()
            raise

    def _start_munge(self, munged: str, deadline: float) -> None:
        # munged wants every folder above its socket searchable by all, which
        # the test's own temporary folders are not: a folder of its own in /tmp.
        folder = Path(tempfile.mkdtemp(prefix="cppext-munge-"))
        folder.chmod(0o755)
        self.munge_socket = folder / "munge.socket"
        key = folder / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o400)
        self._spawn("munged", [munged, "--foreground", f"--socket={self.munge_socket}", f"--key-file={key}",
                               f"--pid-file={folder / 'munged.pid'}", f"--seed-file={folder / 'munged.seed'}",
                               f"--log-file={self.directory / 'munged.log'}"])
        while not self.munge_socket.exists():
            self._check_running(deadline, "munged to open its socket")
            time.sleep(0.05)

    def _write_conf(self, slurmd: str) -> None:
        # The node's processors and memory as slurmd finds them.
        found = subprocess.run([slurmd, "-C"], capture_output=True, text=True, timeout=30).stdout.split()
        hardware = dict(field.split("=", 1) for field in found if "=" in field)
        cpus = hardware.get("CPUs", str(os.cpu_count() or 1))
        memory = int(hardware.get("RealMemory", "1024"))
        topology = " ".join(f"{key}={hardware[key]}" for key in ("Boards", "SocketsPerBoard", "CoresPerSocket",
                                                                 "ThreadsPerCore") if key in hardware)
        d = self.directory
        self.conf.write_text(f"""\
ClusterName=cppexttest
SlurmctldHost={self.node}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.munge_socket}
StateSaveLocation={d / 'slurmctld'}
SlurmdSpoolDir={d / 'slurmd'}
SlurmctldPidFile={d / 'slurmctld.pid'}
SlurmdPidFile={d / 'slurmd.pid'}
SlurmctldLogFile={d / 'slurmctld.log'}
SlurmdLogFile={d / 'slurmd.log'}
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
ReturnToService=2
# Jobs over their time limit get SIGTERM, then SIGKILL this many seconds later.
KillWait=5
MinJobAge=300
NodeName={self.node} NodeAddr=127.0.0.1 CPUs={cpus} {topology} RealMemory={max(memory - 1024, 1024)} State=UNKNOWN
PartitionName={self.partition} Nodes={self.node} Default=YES MaxTime=INFINITE State=UP
""")

    def _with_default_conf(self, command: list[str]) -> list[str]:
        """`command` in a mount namespace of its own where the configuration
        is also at SLURM's default place, /etc/slurm/slurm.conf: for the jobs
        slurmd starts, whose job steps may run SLURM's clients without
        SLURM_CONF (Snakemake's SLURM job-step executor drops it)."""
        etc = self.directory / "etc-slurm"
        etc.mkdir(exist_ok=True)
        shutil.copy(self.conf, etc / "slurm.conf")
        default = Path("/etc/slurm")
        for kept in ("plugstack.conf", "plugstack.conf.d"):
            if (default / kept).is_dir():
                shutil.copytree(default / kept, etc / kept, dirs_exist_ok=True)
            elif (default / kept).exists():
                shutil.copy(default / kept, etc / kept)
        unshare = shutil.which("unshare")
        if unshare is None or not default.is_dir():
            raise ClusterUnavailable("unshare (util-linux) and the folder /etc/slurm are needed to run the jobs")
        return [unshare, "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/slurm && exec "$@"', str(etc), *command]

    def _spawn(self, name: str, command: list[str]) -> None:
        output = open(self.directory / f"{name}.out", "wb")
        with output:
            self.processes[name] = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                                    stderr=subprocess.STDOUT, env=self.environment,
                                                    start_new_session=True)

    def _check_running(self, deadline: float, waiting_for: str) -> None:
        for name, process in self.processes.items():
            if process.poll() is not None:
                output = (self.directory / f"{name}.out").read_text(errors="replace")
                raise ClusterUnavailable(f"{name} exited with status {process.returncode}: "
                                         f"{(output + self.log(name)).strip()[-2000:]}")
        if time.monotonic() > deadline:
            raise ClusterUnavailable(f"timed out waiting for {waiting_for}; slurmctld's log: "
                                     f"{self.log('slurmctld')[-1500:]} slurmd's log: {self.log('slurmd')[-1500:]}")

    def _wait_for_idle_node(self, deadline: float) -> None:
        while True:
            shown = subprocess.run(["sinfo", "-h", "-N", "-o", "%T"], capture_output=True, text=True,
                                   env=self.environment, timeout=30)
            if shown.returncode == 0 and shown.stdout.strip() == "idle":
                return
            self._check_running(deadline, f"node {self.node} to be idle (sinfo: {shown.stdout.strip()}"
                                          f"{shown.stderr.strip()})")
            time.sleep(0.2)

    def cancel_all_jobs(self, timeout: float = 30) -> None:
        """Cancels every job and waits for them to leave the node."""
        if "slurmctld" not in self.processes or self.processes["slurmctld"].poll() is not None:
            return
        subprocess.run(["scancel", f"--partition={self.partition}"], env=self.environment, capture_output=True,
                       timeout=30)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = subprocess.run(["squeue", "-h", "-o", "%i"], capture_output=True, text=True,
                                   env=self.environment, timeout=30)
            if shown.returncode != 0 or not shown.stdout.strip():
                return
            time.sleep(0.2)

    def stop(self) -> None:
        """Stops every daemon that start() started, the jobs first; also after a failed start."""
        try:
            self.cancel_all_jobs()
        finally:
            for name in reversed(list(self.processes)):
                process = self.processes.pop(name)
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                    try:
                        process.wait(timeout=15)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()
            if self.munge_socket is not None:
                shutil.rmtree(self.munge_socket.parent, ignore_errors=True)
                self.munge_socket = None
