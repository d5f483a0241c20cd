"""A SLURM cluster of three compute nodes on this machine, for the tests.

Each host is a network namespace of its own: "head" runs slurmctld, and every
SLURM client (sbatch, squeue, scancel, sinfo, scontrol, and Snakemake, which
calls them) runs there too, as on a login node; "node1", "node2" and "node3"
each run a slurmd, and the jobs it starts. The hosts are joined by a bridge in
a namespace of its own (the switch), out of reach of the host's firewall, with
addresses of a /24 of 198.18.0.0/15, the range set aside for testing networks.
Before any address of it exists, the host namespace routes that /24 into a
blackhole: a client started outside the namespaces by mistake fails at once,
and no namespace has a route beyond the bridge, so no packet ever leaves for
the default gateway. Each host also has a mount and UTS namespace of its own:
its name as hostname, an /etc/hosts that names the cluster's hosts, and the
cluster's configuration at SLURM's default place, /etc/slurm (the plugin's job
step runs srun without SLURM_CONF).

The hosts share this machine's file system, so jobs see the paths the test
sees. One munged, with a key of its own, serves every host: its socket is a
file, which network namespaces do not separate.

stop() takes everything down (jobs, daemons, namespaces with their links, the
route, munge's folder), also after a failed start; an atexit hook, and
handlers of SIGTERM and SIGHUP while a cluster runs, do it for a cluster that
a killed test left behind, and a cluster whose test was killed outright
(SIGKILL) is swept by the next one."""
from __future__ import annotations

import atexit
import contextlib
import ipaddress
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HEAD = "head"
NODES = ("node1", "node2", "node3")
HOSTS = (HEAD, *NODES)
# Each cluster takes a /24 of this range; its number names the cluster's namespaces.
TEST_RANGE = ipaddress.ip_network("198.18.0.0/15")
ADDRESS = {HEAD: 1, "node1": 11, "node2": 12, "node3": 13}
# Namespaces are named cppext-slurm-<pid of the test>-<number of the /24>-<host>.
NAMESPACE = re.compile(r"cppext-slurm-(?P<pid>[0-9]+)-(?P<subnet>[0-9]+)-(?P<host>[a-z0-9]+)")
SWITCH = "switch"
DAEMONS = ("munged", "slurmctld", "slurmd")
PROGRAMS = DAEMONS + ("sbatch", "squeue", "scancel", "sinfo", "scontrol", "srun", "ip", "nsenter", "unshare",
                      "hostname")
# Every node: four CPUs and 4 GB, whatever this machine has (SlurmdParameters=config_overrides).
NODE_CPUS, NODE_MEMORY_MB = 4, 4000
# How quickly a lost node is seen, and the limits that follow from it, in seconds.
TIMEOUTS = {
    # slurmctld sets a node DOWN that has not answered its pings for this
    # long (here some 15 s after its slurmd dies); the node's jobs are then
    # requeued or ended.
    "SlurmdTimeout": 5,
    # One message's round trip: also how long a ping of a silent node may take.
    "MessageTimeout": 5,
    # Time limits: SIGTERM, then SIGKILL this much later.
    "KillWait": 5,
}
# A job step's credential lives this long, and a requeued job waits as long
# before it may start again; SLURM's default is 120.
CRED_EXPIRE = 5
# Not set, since they do not apply here: SlurmctldTimeout (there is no backup
# controller), InactiveLimit (it spares batch jobs, and the tests start no
# srun or salloc outside them), ResumeTimeout (no power saving).


class ClusterUnavailable(RuntimeError):
    """SLURM cannot be started here; the message says why."""


class NamespacesUnavailable(ClusterUnavailable):
    """Network namespaces cannot be made here (not root, no `ip`, not permitted)."""


def _program(name: str) -> str:
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")
    if found is None:
        package = {"ip": "iproute2", "nsenter": "util-linux", "unshare": "util-linux", "hostname": "hostname"}.get(
            name, "slurm-wlm and munge")
        error = NamespacesUnavailable if package != "slurm-wlm and munge" else ClusterUnavailable
        raise error(f"{name} is not installed (Debian: {package}; `make deps` installs it)")
    return found


def _run(command: list[str], check: bool = True, timeout: float = 30) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise ClusterUnavailable(f"`{' '.join(command)}` failed: {(done.stderr or done.stdout).strip()}")
    return done


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


class Network:
    """The namespaces, the switch and the routes of one cluster."""

    def __init__(self, ip: str):
        self.ip = ip
        self.subnet: ipaddress.IPv4Network | None = None
        self.number: int | None = None
        self.made: list[str] = []

    def namespace(self, host: str) -> str:
        return f"cppext-slurm-{os.getpid()}-{self.number}-{host}"

    def address(self, host: str) -> str:
        return str(self.subnet.network_address + ADDRESS[host])

    def create(self) -> None:
        if os.geteuid() != 0:
            raise NamespacesUnavailable("network namespaces (ip netns) need root")
        sweep_stale_clusters(self.ip)
        self._take_subnet()
        try:
            self._add_namespace(SWITCH)
        except ClusterUnavailable as error:
            raise NamespacesUnavailable(f"cannot make a network namespace here: {error}") from None
        switch = self.namespace(SWITCH)
        _run([self.ip, "-n", switch, "link", "add", "name", "br0", "type", "bridge"])
        _run([self.ip, "-n", switch, "link", "set", "br0", "up"])
        for host in HOSTS:
            self._add_namespace(host)
            namespace = self.namespace(host)
            _run([self.ip, "-n", switch, "link", "add", "name", host, "type", "veth", "peer", "name", "eth0", "netns",
                  namespace])
            _run([self.ip, "-n", switch, "link", "set", host, "master", "br0", "up"])
            _run([self.ip, "-n", namespace, "link", "set", "lo", "up"])
            _run([self.ip, "-n", namespace, "address", "add", f"{self.address(host)}/{self.subnet.prefixlen}", "dev",
                  "eth0"])
            _run([self.ip, "-n", namespace, "link", "set", "eth0", "up"])

    def _take_subnet(self) -> None:
        """The first /24 of the range that nothing here routes: blackholed in
        the host namespace first, which also keeps two clusters from taking
        the same one (the second `ip route add` fails)."""
        for number, subnet in enumerate(TEST_RANGE.subnets(new_prefix=24)):
            routed = _run([self.ip, "-4", "route", "show", "table", "all", "match", str(subnet)], check=False)
            if any(line.split()[0] not in ("default", "0.0.0.0/0") for line in routed.stdout.splitlines()
                   if line.strip()):
                continue
            added = _run([self.ip, "route", "add", "blackhole", str(subnet)], check=False)
            if added.returncode == 0:
                self.subnet, self.number = subnet, number
                return
            if "File exists" not in added.stderr:
                raise NamespacesUnavailable(f"cannot add a route here: {added.stderr.strip()}")
        raise ClusterUnavailable(f"every /24 of {TEST_RANGE} is routed here already")

    def _add_namespace(self, host: str) -> None:
        _run([self.ip, "netns", "add", self.namespace(host)])
        self.made.append(self.namespace(host))

    def pids(self, host: str) -> list[int]:
        listed = _run([self.ip, "netns", "pids", self.namespace(host)], check=False)
        return [int(pid) for pid in listed.stdout.split()]

    def kill(self, host: str) -> None:
        """SIGKILL to every process of the host, as when its power goes."""
        for _ in range(50):
            pids = self.pids(host)
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        raise RuntimeError(f"processes of {host} survive SIGKILL: {self.pids(host)}")

    def destroy(self) -> None:
        try:
            for namespace in reversed(self.made):
                host = namespace.rsplit("-", 1)[1]
                try:
                    self.kill(host)
                finally:
                    _run([self.ip, "netns", "delete", namespace], check=False)
            self.made.clear()
        finally:
            if self.subnet is not None:
                _run([self.ip, "route", "delete", "blackhole", str(self.subnet)], check=False)
                self.subnet = None

    def leftovers(self) -> list[str]:
        """What of this network is still there: for a check after destroy()."""
        if self.number is None:
            return []
        listed = _run([self.ip, "netns", "list"], check=False).stdout.split()
        prefix = f"cppext-slurm-{os.getpid()}-{self.number}-"
        left = [name for name in listed if name.startswith(prefix)]
        subnet = list(TEST_RANGE.subnets(new_prefix=24))[self.number]
        routes = _run([self.ip, "route", "show", "exact", str(subnet)], check=False).stdout.strip()
        return left + ([f"route {routes}"] if routes else [])


def sweep_stale_clusters(ip: str) -> None:
    """Takes down the namespaces and routes of clusters whose test is gone
    (killed outright) and which no process uses any more."""
    listed = _run([ip, "netns", "list"], check=False).stdout.split()
    stale: dict[int, list[str]] = {}
    for name in listed:
        found = NAMESPACE.fullmatch(name)
        if found and not _alive(int(found["pid"])):
            stale.setdefault(int(found["subnet"]), []).append(name)
    for number, names in stale.items():
        if any(_run([ip, "netns", "pids", name], check=False).stdout.strip() for name in names):
            continue
        for name in names:
            _run([ip, "netns", "delete", name], check=False)
        _run([ip, "route", "delete", "blackhole", str(list(TEST_RANGE.subnets(new_prefix=24))[number])], check=False)


class SlurmCluster:
    """slurmctld on "head", a slurmd on each of "node1" to "node3", their
    configuration, state and logs in `directory`. `requeue` is slurm.conf's
    JobRequeue: with it (SLURM's default) a batch job whose node fails is
    started again, without it the job ends as NODE_FAIL."""

    def __init__(self, directory: Path, partition: str = "test", requeue: bool = True):
        self.directory = Path(directory)
        self.partition = partition
        self.requeue = requeue
        self.etc = self.directory / "etc-slurm"
        self.conf = self.etc / "slurm.conf"
        self.hosts_file = self.directory / "hosts"
        self.munge_socket: Path | None = None
        self.processes: dict[str, subprocess.Popen] = {}
        self.programs: dict[str, str] = {}
        self.network: Network | None = None

    @property
    def environment(self) -> dict[str, str]:
        """The environment for SLURM's clients (and the jobs they start)."""
        return dict(os.environ, SLURM_CONF=str(self.conf))

    def address(self, host: str) -> str:
        return self.network.address(host)

    def on(self, host: str, command: list[str]) -> list[str]:
        """`command` as run on `host`: in its network namespace, with its
        hostname, /etc/hosts and /etc/slurm."""
        return [self.programs["nsenter"], f"--net=/run/netns/{self.network.namespace(host)}", "--",
                self.programs["unshare"], "--mount", "--uts", "--propagation", "private", "--", "/bin/sh", "-c",
                f'{self.programs["hostname"]} "$0" && mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/slurm'
                ' && shift 2 && exec "$@"', host, str(self.hosts_file), str(self.etc), *command]

    def client(self, command: list[str]) -> list[str]:
        """A SLURM client's command line, as run on the head (the login node)."""
        return self.on(HEAD, command)

    def run(self, *command: str, timeout: float = 30) -> subprocess.CompletedProcess:
        """A SLURM client run on the head, its output as text."""
        return subprocess.run(self.client(list(command)), capture_output=True, text=True, timeout=timeout,
                              env=self.environment, stdin=subprocess.DEVNULL)

    def log(self, daemon: str) -> str:
        path = self.directory / f"{daemon}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def start(self, timeout: float = 60) -> None:
        """Makes the network, starts the daemons and waits, at most `timeout`
        seconds, for every node to take jobs."""
        deadline = time.monotonic() + timeout
        _register(self)
        try:
            self.programs = {name: _program(name) for name in PROGRAMS}
            self.network = Network(self.programs["ip"])
            self.network.create()
            self._start_munge(deadline)
            self._write_conf()
            (self.directory / "slurmctld").mkdir(exist_ok=True)
            self._spawn("slurmctld", self.on(HEAD, [self.programs["slurmctld"], "-D", "-c", "-f", str(self.conf)]))
            for node in NODES:
                self.start_node(node)
            self.wait_for_nodes("idle", deadline)
        except BaseException:
            self.stop()
            raise

    def start_node(self, node: str) -> None:
        """Starts the node's slurmd, anew after kill_node()."""
        self._spawn(node, self.on(node, [self.programs["slurmd"], "-D", "-f", str(self.conf), "-N", node]))

    def kill_node(self, node: str) -> None:
        """The node is lost: its slurmd, its jobs' slurmstepd and every
        process of its jobs end at once (SIGKILL)."""
        self.network.kill(node)
        self.processes[node].wait(timeout=10)

    def _start_munge(self, deadline: float) -> None:
        # munged wants every folder above its socket searchable by all, which
        # the test's own temporary folders are not: a folder of its own in /tmp.
        folder = Path(tempfile.mkdtemp(prefix="cppext-munge-"))
        folder.chmod(0o755)
        self.munge_socket = folder / "munge.socket"
        key = folder / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o400)
        self._spawn("munged", [self.programs["munged"], "--foreground", f"--socket={self.munge_socket}",
                               f"--key-file={key}", f"--pid-file={folder / 'munged.pid'}",
                               f"--seed-file={folder / 'munged.seed'}", f"--log-file={self.directory / 'munged.log'}"])
        while not self.munge_socket.exists():
            self._check_running(deadline, "munged to open its socket")
            time.sleep(0.05)

    def _write_conf(self) -> None:
        self.etc.mkdir(exist_ok=True)
        # Kept from this machine's /etc/slurm, which the hosts see as the cluster's.
        default = Path("/etc/slurm")
        for kept in ("plugstack.conf", "plugstack.conf.d"):
            if (default / kept).is_dir():
                shutil.copytree(default / kept, self.etc / kept, dirs_exist_ok=True)
            elif (default / kept).exists():
                shutil.copy(default / kept, self.etc / kept)
        if not default.is_dir():
            raise ClusterUnavailable("the folder /etc/slurm is needed to give the hosts their configuration")
        self.hosts_file.write_text("127.0.0.1\tlocalhost\n" +
                                   "".join(f"{self.address(host)}\t{host}\n" for host in HOSTS))
        d = self.directory
        nodes = "".join(f"NodeName={node} NodeAddr={self.address(node)} CPUs={NODE_CPUS} Boards=1 SocketsPerBoard=1 "
                        f"CoresPerSocket={NODE_CPUS} ThreadsPerCore=1 RealMemory={NODE_MEMORY_MB} State=UNKNOWN\n"
                        for node in NODES)
        timeouts = "".join(f"{key}={value}\n" for key, value in TIMEOUTS.items())
        self.conf.write_text(f"""\
ClusterName=cppexttest
SlurmctldHost={HEAD}({self.address(HEAD)})
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.munge_socket},cred_expire={CRED_EXPIRE}
StateSaveLocation={d / 'slurmctld'}
SlurmdSpoolDir={d / 'spool-%n'}
SlurmctldPidFile={d / 'slurmctld.pid'}
SlurmdPidFile={d / 'slurmd-%n.pid'}
SlurmctldLogFile={d / 'slurmctld.log'}
SlurmdLogFile={d / 'slurmd-%n.log'}
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
# Pending jobs are looked at every 2 s (SLURM's default is 60), not only when
# a job is submitted or ends: a requeued job waits for no event to start again.
SchedulerParameters=sched_interval=2
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
# A job that asks for no memory gets 500 MB a CPU, not the whole node's.
DefMemPerCPU=500
# The nodes are as configured here, whatever this machine has.
SlurmdParameters=config_overrides
MpiDefault=none
ReturnToService=2
JobRequeue={int(self.requeue)}
{timeouts}\
# Finished jobs stay in slurmctld's memory, and so in squeue, for 5 minutes.
MinJobAge=300
{nodes}\
# Each job to the node with the most idle CPUs, so that jobs spread over the nodes.
PartitionName={self.partition} Nodes={','.join(NODES)} Default=YES MaxTime=INFINITE State=UP LLN=YES
""")

    def _spawn(self, name: str, command: list[str]) -> None:
        output = open(self.directory / f"{name}.out", "ab")
        with output:
            self.processes[name] = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                                    stderr=subprocess.STDOUT, env=self.environment,
                                                    start_new_session=True)

    def _check_running(self, deadline: float, waiting_for: str) -> None:
        for name, process in self.processes.items():
            if process.poll() is not None:
                output = (self.directory / f"{name}.out").read_text(errors="replace")
                log = self.log(name if name in DAEMONS else f"slurmd-{name}")
                raise ClusterUnavailable(f"{name} exited with status {process.returncode}: "
                                         f"{(output + log).strip()[-2000:]}")
        if time.monotonic() > deadline:
            raise ClusterUnavailable(f"timed out waiting for {waiting_for}; slurmctld's log: "
                                     f"{self.log('slurmctld')[-1500:]}")

    def node_states(self) -> dict[str, str]:
        """Each node's state as sinfo gives it ("idle", "mixed", "down*"...)."""
        shown = self.run("sinfo", "--noheader", "--Node", "--format=%N %T")
        return dict(line.split() for line in shown.stdout.splitlines() if len(line.split()) == 2)

    def wait_for_nodes(self, state: str, deadline: float, nodes: tuple[str, ...] = NODES) -> None:
        while True:
            states = self.node_states()
            if all(states.get(node) == state for node in nodes):
                return
            self._check_running(deadline, f"{', '.join(nodes)} to be {state} (sinfo: {states})")
            time.sleep(0.2)

    def cancel_all_jobs(self, timeout: float = 30) -> None:
        """Cancels every job and waits for them to leave the nodes."""
        if "slurmctld" not in self.processes or self.processes["slurmctld"].poll() is not None:
            return
        self.run("scancel", f"--partition={self.partition}")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.run("squeue", "--noheader", "--format=%i")
            if shown.returncode != 0 or not shown.stdout.strip():
                return
            time.sleep(0.2)

    def stop(self) -> None:
        """Takes down everything start() made, the jobs first; also after a
        failed start. Each step is taken even when one before it fails."""
        with contextlib.ExitStack() as steps:
            steps.callback(_unregister, self)
            steps.callback(self._remove_munge_folder)
            if self.network is not None:
                steps.callback(self.network.destroy)
            steps.callback(self._stop_daemons)
            if self.network is not None and self.network.made:
                self.cancel_all_jobs()

    def _stop_daemons(self) -> None:
        for name in reversed(list(self.processes)):
            process = self.processes.pop(name)
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def _remove_munge_folder(self) -> None:
        if self.munge_socket is not None:
            shutil.rmtree(self.munge_socket.parent, ignore_errors=True)
            self.munge_socket = None

    def leftovers(self) -> list[str]:
        """Namespaces, routes and daemons of this cluster still there after stop()."""
        left = self.network.leftovers() if self.network is not None else []
        return left + [f"{name} (pid {process.pid})" for name, process in self.processes.items()
                       if process.poll() is None]


# The safety net: the clusters started and not yet stopped, by the process
# that started them. Only while there are any do SIGTERM and SIGHUP stop them
# (where nothing else handles those signals), so that the tests' other
# processes, forked workers among them, keep the default action of each: a
# Python handler runs only between bytecodes, and a child blocked in native
# code would never end.
_live: set[SlurmCluster] = set()
_owner = os.getpid()
_signals = (signal.SIGTERM, signal.SIGHUP)
_handled: list[int] = []


def _register(cluster: SlurmCluster) -> None:
    global _owner
    if not _live:
        _owner = os.getpid()
        if threading.current_thread() is threading.main_thread():
            for signum in _signals:
                if signal.getsignal(signum) == signal.SIG_DFL:
                    signal.signal(signum, _stop_and_die)
                    _handled.append(signum)
    _live.add(cluster)


def _unregister(cluster: SlurmCluster) -> None:
    _live.discard(cluster)
    if not _live and os.getpid() == _owner and threading.current_thread() is threading.main_thread():
        while _handled:
            signal.signal(_handled.pop(), signal.SIG_DFL)


def _stop_live_clusters() -> None:
    if os.getpid() == _owner:
        for cluster in list(_live):
            cluster.stop()


def _stop_and_die(signum, frame) -> None:
    _stop_live_clusters()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_stop_live_clusters)
