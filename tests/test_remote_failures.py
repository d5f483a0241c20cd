"""Remote files read whole or not at all, against servers on 127.0.0.1 that
misbehave on purpose: every call answers a signal while a server drips, a
transfer that stalls fails, a file that changes on its server between two
requests is never read as one, and an https:// name is never read over
plain http:// nor refused without libcurl's reason.

The servers run in threads of this process; the calls that a signal
interrupts run in a child process, which the test signals."""
import contextlib
import datetime
import errno
import http.server
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import COMMAND, ROOT

SAMPLE = ROOT / "examples" / "sample.bam"
NODES_JSON = ROOT / "examples" / "sample_nodes.json"
IN_WHEEL_RUN = bool(os.environ.get("CPPEXT_WHEEL"))
# The ThreadSanitizer run's htslib has Debian's libcurl, built with GnuTLS,
# whose reasons for a certificate are worded otherwise than OpenSSL's.
IN_TSAN_RUN = bool(os.environ.get("CPPEXT_TSAN"))
SANITIZED = IN_TSAN_RUN or bool(os.environ.get("CPPEXT_SANITIZED"))
CHECKS = cppext.remote_checks()


def reads_http():
    try:
        cppext.BamReader("http://[unparsable/probe.bam")
    except RuntimeError as error:
        return "Protocol not supported" not in str(error)
    return True


pytestmark = pytest.mark.skipif(not IN_WHEEL_RUN and not reads_http(), reason="this build's htslib reads no http://")

CHR3 = ("chr3", 1, 20_000)


class Plan:
    """How the server answers for one path: `versions` of its content (the
    second from request `switch_after` + 1 on), a validator (ETag or
    Last-Modified, a version each) or none, or a redirect.

    With `drip_from`, an answer to a Range request (any answer, with
    `streams`) of more than 64 bytes from there (not the 28 bytes of the end
    marker that htslib reads on opening) stops at that byte while the plan is
    not yet `armed`, then sends a byte every `drip_interval` s (none at all
    with `stall`), for at most `longest` s or until it is disarmed, and then
    the rest at once. htslib reads a file through one answer as long as it
    reads on (seeks forward by less than 1 MB), and asks again (with a Range)
    for anything further or before."""

    def __init__(self, versions=(), validator=None, switch_after=None, drip_from=None, streams=False, armed=True,
                 drip_interval=0.5, stall=False, redirect=None, longest=40.0):
        self.versions, self.validator, self.switch_after = list(versions), validator, switch_after
        self.drip_from, self.streams, self.drip_interval, self.stall = drip_from, streams, drip_interval, stall
        self.redirect, self.longest = redirect, longest
        self.armed, self.disarmed = threading.Event(), threading.Event()
        if armed:
            self.armed.set()
        self.requests = 0
        self.lock = threading.Lock()

    def disarm(self):
        self.disarmed.set()


class MisbehavingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        plan = self.server.plans.get(self.path.split("?")[0])
        if plan is None:
            self.send_error(404)
            return
        with plan.lock:
            plan.requests += 1
            number = plan.requests
        self.server.requests.append((self.path, number))
        if plan.redirect is not None:
            self.send_response(302)
            self.send_header("Location", plan.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        version = 1 if plan.switch_after is not None and number > plan.switch_after else 0
        data = plan.versions[version]
        first, last = 0, len(data) - 1
        ranged = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if ranged:
            first = int(ranged.group(1))
            last = min(int(ranged.group(2)) if ranged.group(2) else last, last)
            if first > last:
                self.send_error(416)
                return
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(last - first + 1))
        if ranged:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        if plan.validator == "etag":
            self.send_header("ETag", f'"version-{version}"')
        elif plan.validator == "last-modified":
            self.send_header("Last-Modified", f"Mon, 0{version + 1} Jan 2024 10:00:00 GMT")
        self.end_headers()
        if not head:
            self.send_body(plan, data, first, last + 1, bool(ranged))

    def send_body(self, plan, data, position, end, ranged):
        with contextlib.suppress(OSError):
            drip_from = plan.drip_from
            if (drip_from is not None and end - max(position, drip_from) > 64 and (ranged or plan.streams)
                    and not plan.disarmed.is_set()):
                upto = max(position, drip_from)
                self.wfile.write(data[position:upto])
                self.wfile.flush()
                position = upto
                until = time.monotonic() + plan.longest
                stopping = self.server.stopping
                while not plan.armed.wait(0.05):
                    if stopping.is_set() or plan.disarmed.is_set() or time.monotonic() > until:
                        break
                while (position < end and time.monotonic() < until and not stopping.is_set()
                       and not plan.disarmed.is_set()):
                    if not plan.stall:
                        self.wfile.write(data[position:position + 1])
                        self.wfile.flush()
                        position += 1
                    stopping.wait(plan.drip_interval)
                if stopping.is_set():
                    self.close_connection = True
                    return  # the connection is closed unfinished
            self.wfile.write(data[position:end])


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away mid-answer (a read given up, a refused
        # certificate) is what the tests make happen.
        if not isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
            super().handle_error(request, client_address)


@contextlib.contextmanager
def misbehaving_server(context=None):
    """A server on 127.0.0.1 whose answers `plans` (path -> Plan) decide;
    HTTPS with an ssl `context`. Stopped, with every drip, when done."""
    server = QuietServer(("127.0.0.1", 0), MisbehavingHandler)
    server.plans, server.requests, server.stopping = {}, [], threading.Event()
    scheme = "http"
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    server.url = f"{scheme}://127.0.0.1:{server.server_address[1]}"
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.stopping.set()
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@pytest.fixture(scope="module")
def http_server():
    with misbehaving_server() as server:
        yield server


@pytest.fixture
def serve(http_server):
    """serve(bam=bytes, **plan) -> the URL of a BAM (with its index beside
    it, served as it is) that the server answers by the plan."""
    added = []

    def add(bam=SAMPLE, server=http_server, **plan):
        folder = f"/{uuid.uuid4().hex}"
        versions = plan.pop("versions", None) or [Path(bam).read_bytes()]
        server.plans[f"{folder}/sample.bam"] = main = Plan(versions=versions, **plan)
        server.plans[f"{folder}/sample.bam.bai"] = Plan(versions=[Path(str(bam) + ".bai").read_bytes()])
        added.append((server, folder))
        main.url = f"{server.url}{folder}/sample.bam"
        return main

    yield add
    for server, folder in added:
        for suffix in ("/sample.bam", "/sample.bam.bai"):
            server.plans.pop(folder + suffix, None)


@pytest.fixture(scope="module")
def spread(tmp_path_factory):
    """The sample after 3 MB of other reads (on a reference chr0 of its own,
    first in the header): a call on the sample's references seeks more than
    1 MB from where an open leaves the file, and so asks the server again,
    with a Range. With the offset from which to drip for those calls (every
    read of the sample's chr2 and chr3 waits there, and those of chr1, which
    read on to it: htslib reads 32 kB at a time, 1.24 128 kB), and, for a walk
    that begins and then waits, a region of chr0 and the offset 600 kB into
    it from which to drip."""
    import random

    path = tmp_path_factory.mktemp("spread") / "sample.bam"
    rng = random.Random(7)
    with pysam.AlignmentFile(str(SAMPLE)) as original:
        header = original.header.to_dict()
        header["SQ"] = [{"SN": "chr0", "LN": 10_000_000}] + header["SQ"]
        with pysam.AlignmentFile(str(path), "wb", header=header) as out:
            for k in range(20_000):
                read = pysam.AlignedSegment(out.header)
                read.query_name, read.reference_id, read.reference_start = f"filler{k}", 0, 400 * k
                read.mapping_quality, read.cigarstring = 60, "150M"
                read.query_sequence = "".join(rng.choice("ACGT") for _ in range(150))
                read.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + rng.randrange(41))
                                                                            for _ in range(150)))
                out.write(read)
            for read in original.fetch(until_eof=True):
                moved = pysam.AlignedSegment.from_dict(read.to_dict(), out.header)
                out.write(moved)
    pysam.index(str(path))
    with pysam.AlignmentFile(str(path)) as reader:
        starts = {}
        for chrom, start in (("chr0", 4_000_000), ("chr1", 0), ("chr2", 0), ("chr3", 0)):
            next(reader.fetch(chrom, start))
            starts[chrom] = reader.tell() >> 16
    assert starts["chr1"] > 2_000_000 and 1_400_000 < starts["chr0"] < starts["chr1"] - 1_000_000, starts
    return {"path": path, "drip_from": starts["chr2"] + 56_000,
            "walk_drip_from": starts["chr0"] + 600_000}


def local_count(path):
    return cppext.BamReader(str(path)).count(*CHR3)


# ---- signals while a read waits on a server ----

# In the child: `setup` opens what the call needs (served whole, before the
# drip), `call` waits on the drip, `after` shows that what was left is whole.
CHILD = r"""
import json, os, sys, time
from _cppext import cppext
url, sample, nodes_json, kind, threads = sys.argv[1:6]
threads = int(threads)
description = json.loads(open(nodes_json).read())
nodes = [(cppext.Region(*node["region"]), node["mode"], node["is_reverse"], node["node_reads"])
         for node in description["nodes"]]
options = lambda name: cppext.Options().file(name).mapq(20).identity(0.9).mismatch(3).min_seq_align_len(20)
# The arguments of calculate_sr for each node, as the local copy gives them.
found = cppext.Rescuer(options(sample)).find_node_alignments(nodes, 1)
arguments = [(node[0], break_point, node[3], tuples) for node, (break_point, tuples) in zip(nodes, found)]
chr3 = ("chr3", 1, 20000)
reader = rescuer = it = None
if not kind.startswith("open"):
    reader = cppext.BamReader(url)
    rescuer = cppext.Rescuer(options(url))
    rescuer.reset_names_list(["listed"])
if kind == "step":
    it = reader.query("chr0", 4000001, 8000000)
calls = {
    "open-BamReader": lambda: cppext.BamReader(url),
    "open-Rescuer": lambda: cppext.Rescuer(options(url)),
    "count": lambda: reader.count(*chr3),
    "query": lambda: reader.query("chr3", 9000, 20000),
    "step": lambda: sum(1 for _ in it),
    "fetch_columns": lambda: reader.fetch_columns(*chr3, ["pos", "read_name"]),
    "count_reads": lambda: rescuer.count_reads(*chr3),
    "calculate_sr": lambda: rescuer.calculate_sr(*arguments[11]),
    "calculate_sr_many": lambda: rescuer.calculate_sr_many(arguments, threads),
    "find_node_alignments": lambda: rescuer.find_node_alignments(nodes, threads),
    "calculate_sr_many_by_node_reads": lambda: rescuer.calculate_sr_many_by_node_reads(nodes, threads),
}
print("calling", flush=True)
try:
    result = calls[kind]()
    print("returned", repr(result)[:200], flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
except BaseException as error:
    print("raised", type(error).__name__, error, flush=True)
    raise
# What the call left is whole, and the reader reads on (the server no longer drips).
after = {}
if reader is not None:
    after["count"] = reader.count(*chr3)
    after["names"] = rescuer.__reduce__()[2]
    after["count_reads"] = rescuer.count_reads(*chr3)
if it is not None:
    try:
        next(it)
        after["step"] = "went on"
    except RuntimeError as error:
        after["step"] = str(error)
print("after", json.dumps(after), flush=True)
# Not the interpreter's exit: htslib's own exit handler frees its tables while
# the read given up may still be inside htslib, on its thread.
os._exit(0)
"""

SIGNALLED_CALLS = [
    ("open-BamReader", 1), ("open-Rescuer", 1), ("count", 1), ("query", 1), ("step", 1), ("fetch_columns", 1),
    ("count_reads", 1), ("calculate_sr", 1),
    *((call, threads) for call in ("calculate_sr_many", "find_node_alignments", "calculate_sr_many_by_node_reads")
      for threads in (1, 2)),
]


def child_environment():
    # Whatever the run preloads or points at (a sanitizer runtime, a build folder) goes on.
    return dict(os.environ)


def read_line(child, prefix, timeout):
    """The child's next line that starts with `prefix`, and when it came."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = child.stdout.readline()
        if not line:
            break
        seen.append(line)
        if line.startswith(prefix):
            return line.strip(), time.monotonic()
    raise AssertionError(f"no line {prefix!r} from the child; it wrote {seen!r} and {child.stderr.read()!r}")


@pytest.mark.parametrize("call, threads", SIGNALLED_CALLS,
                         ids=[f"{call}-{threads}thread{'s' if threads > 1 else ''}" for call, threads in SIGNALLED_CALLS])
def test_a_call_waiting_on_a_dripping_server_raises_keyboard_interrupt_within_half_a_second(serve, spread, call,
                                                                                           threads):
    """The server sends the file up to a point, then a byte every 0.5 s; Ctrl-C
    comes once the call waits there. The call raises KeyboardInterrupt (never
    a read error), the names list is as before, and the reader reads on."""
    if call.startswith("open"):
        plan = serve(bam=spread["path"], drip_from=10, streams=True, armed=False)
    elif call == "step":
        plan = serve(bam=spread["path"], drip_from=spread["walk_drip_from"], armed=False)
    else:
        plan = serve(bam=spread["path"], drip_from=spread["drip_from"], armed=False)
    child = subprocess.Popen([sys.executable, "-c", CHILD, plan.url, str(spread["path"]), str(NODES_JSON), call,
                              str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_environment())
    try:
        read_line(child, "calling", timeout=60)
        plan.armed.set()
        time.sleep(1.0)  # the call reaches the drip at once, and cannot pass it
        signalled = time.monotonic()
        child.send_signal(signal.SIGINT)
        line, _ = read_line(child, "interrupted", timeout=30)
        latency = float(line.split()[1]) - signalled
        plan.disarm()  # the server now sends everything at once
        after_line, _ = read_line(child, "after", timeout=60)
        child.wait(timeout=60)
    finally:
        child.kill()
        child.communicate()
    assert latency < 0.5, f"KeyboardInterrupt came {latency:.3f} s after SIGINT"
    after = json.loads(after_line.split(" ", 1)[1])
    if not call.startswith("open"):
        expected = local_count(spread["path"])
        assert after["count"] == expected and after["count_reads"] == expected, after
        assert after["names"] == ["listed"], after
    if call == "step":
        assert after["step"].endswith("a signal interrupted this walk while it read; query the region again"), after


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("threads", [1, 2])
def test_the_command_ends_within_a_second_of_a_signal_while_a_server_drips(serve, spread, tmp_path, threads, signum,
                                                                           status):
    plan = serve(bam=spread["path"], drip_from=spread["drip_from"])
    out = tmp_path / "out" / "sample.sr.tsv"
    child = subprocess.Popen([COMMAND, "--bam", plan.url, "--nodes", str(NODES_JSON), "--out", str(out),
                              "--threads", str(threads)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_environment())
    try:
        time.sleep(2.0)  # the command starts, opens the file and reaches the drip, which it cannot pass
        assert child.poll() is None, child.communicate()
        signalled = time.monotonic()
        child.send_signal(signum)
        child.wait(timeout=30)
        ended = time.monotonic() - signalled
    finally:
        child.kill()
        _, stderr = child.communicate()
    assert child.returncode == status, stderr
    # A sanitizer's runtime slows the interpreter's exit down.
    assert ended < (2.0 if SANITIZED else 1.0), f"the command ended {ended:.2f} s after the signal"
    leftovers = sorted(path.name for path in out.parent.iterdir()) if out.parent.exists() else []
    assert leftovers == [], leftovers


# The interpreter's own exit right after a read was given up: the read's
# thread may wake and close its file inside htslib while the process runs
# its exit handlers, htslib's own (which frees libcurl's state) among them
# and, after it, one that takes a while (tests/slow_open.c).
EXITING_CHILD = r"""
import os, signal, sys, threading
from _cppext import cppext
reader = cppext.BamReader(sys.argv[1])
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    reader.count("chr3", 1, 20000)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(5)
print("returned", flush=True)
"""


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_the_interpreter_exits_whole_while_a_read_it_gave_up_still_runs(serve, spread, slow_open, authorities,
                                                                       scheme):
    with contextlib.ExitStack() as stack:
        server = stack.enter_context(misbehaving_server(server_context(authorities, "valid"))) \
            if scheme == "https" else None
        plan = serve(bam=spread["path"], drip_from=spread["drip_from"], **({"server": server} if server else {}))
        environment, _ = slow_open("/nothing/opened/slowly")
        environment.update(child_environment(), LD_PRELOAD=environment["LD_PRELOAD"], CPPEXT_TEST_SLOW_EXIT="3000",
                           CURL_CA_BUNDLE=authorities["bundle"])
        child = subprocess.Popen([sys.executable, "-c", EXITING_CHILD, plan.url], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=environment)
        try:
            read_line(child, "interrupted", timeout=60)
            time.sleep(0.5)  # the child is in its exit handlers: the read given up now ends
            plan.disarm()
            child.wait(timeout=60)
        finally:
            child.kill()
            _, stderr = child.communicate()
    assert child.returncode == 5, stderr


# ---- a transfer that stalls ----

needs_stall_limit = pytest.mark.skipif(
    CHECKS["stall_limit"] is None,
    reason="the module cannot tell this build's htslib's stall limit (a system htslib keeps its own)")


@needs_stall_limit
@pytest.mark.parametrize("where", ["open", "read"])
@pytest.mark.parametrize("stall", [True, False], ids=["silent", "dripping"])
def test_a_transfer_below_the_stall_limit_fails_with_an_alignment_file_error(serve, spread, monkeypatch, where,
                                                                             stall):
    """HTS_LOW_SPEED_TIME (htslib's own setting, which the tests shorten)
    keeps the limit of 1024 bytes a second; 2 bytes a second, or none, fail."""
    monkeypatch.setenv("HTS_LOW_SPEED_TIME", "2")
    assert cppext.remote_checks()["stall_limit"] == (1024, 2)
    if where == "open":
        plan = serve(bam=spread["path"], drip_from=10, streams=True, stall=stall)
    else:
        plan = serve(bam=spread["path"], drip_from=spread["drip_from"], stall=stall)
    started = time.monotonic()
    with pytest.raises(cppext.AlignmentFileError) as raised:
        cppext.BamReader(plan.url).count(*CHR3)
    assert time.monotonic() - started < 20
    message = str(raised.value)
    verb = "open" if where == "open" else "read"
    assert message.startswith(f"cannot {verb} alignment file '{plan.url}': "
                              "the server sent less than 1024 bytes a second for 2 s"), message
    assert raised.value.filename == plan.url


FULL_STALL = r"""
import os, sys, time
from _cppext import cppext
reader = cppext.BamReader(sys.argv[1])
print(cppext.remote_checks()["stall_limit"], flush=True)
started = time.monotonic()
try:
    reader.count("chr3", 1, 20000)
    print("counted", flush=True)
except cppext.AlignmentFileError as error:
    print(round(time.monotonic() - started, 1), error, flush=True)
os._exit(0)
"""


@needs_stall_limit
@pytest.mark.skipif(not IN_WHEEL_RUN, reason="the full minute is shown once, in the wheel's run")
def test_the_full_stall_limit_is_a_minute_below_1_kib_a_second(serve, spread):
    """In a process of its own, as htslib keeps what HTS_LOW_SPEED_TIME set
    for the rest of the process."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("HTS_LOW_SPEED_")}
    plan = serve(bam=spread["path"], drip_from=spread["drip_from"], drip_interval=0.5, longest=120)  # 2 bytes a second
    done = subprocess.run([sys.executable, "-c", FULL_STALL, plan.url], capture_output=True, text=True, timeout=150,
                          env=environment)
    limit, result = done.stdout.splitlines()
    assert limit == "(1024, 60)", done.stderr
    elapsed, message = result.split(" ", 1)
    assert 60 <= float(elapsed) < 90, result
    assert message.startswith(f"cannot read alignment file '{plan.url}': the server sent less than 1024 bytes a second "
                              "for 60 s"), result


# ---- a file that changes on its server ----


@pytest.fixture(scope="module")
def changed_copy(tmp_path_factory):
    """The sample with every mapping quality changed, and nothing else."""
    path = tmp_path_factory.mktemp("changed") / "sample.bam"
    with pysam.AlignmentFile(str(SAMPLE)) as original, pysam.AlignmentFile(str(path), "wb",
                                                                              template=original) as changed:
        for read in original.fetch(until_eof=True):
            read.mapping_quality = (read.mapping_quality + 7) % 61
            changed.write(read)
    data = path.read_bytes()
    assert len(data) != SAMPLE.stat().st_size  # so that the size alone tells them apart
    return data


def node_descriptions():
    description = json.loads(NODES_JSON.read_text())
    return [(cppext.Region(*node["region"]), node["mode"], node["is_reverse"], node["node_reads"])
            for node in description["nodes"]]


def rescuer_options(name):
    return cppext.Options().file(name).mapq(20).identity(0.9).mismatch(3).min_seq_align_len(20)


def by_node_reads(name, threads):
    return cppext.Rescuer(rescuer_options(name)).calculate_sr_many_by_node_reads(node_descriptions(), threads)[1]


CHANGED_CASES = [(validator, switch, threads) for validator in ("etag", "last-modified", None) for switch in (1, 2, 3)
                 for threads in (1, 2)]


@pytest.mark.skipif(not CHECKS["detects_changes"], reason="this build's htslib does not tell a changed remote file")
@pytest.mark.parametrize("validator, switch_after, threads", CHANGED_CASES,
                         ids=[f"{v or 'size-only'}-after-{k}-{t}thread{'s' if t > 1 else ''}" for v, k, t in
                              CHANGED_CASES])
def test_a_remote_file_that_changes_between_requests_is_never_read_as_one(serve, changed_copy, validator, switch_after,
                                                                          threads):
    """The server answers the first k requests from the sample, the later
    ones from a copy that differs only in its mapping qualities: the counts
    are the sample's, or the call raises; never a mix of both files."""
    expected = by_node_reads(str(SAMPLE), 1)
    plan = serve(versions=[SAMPLE.read_bytes(), changed_copy], validator=validator, switch_after=switch_after)
    try:
        counts = by_node_reads(plan.url, threads)
    except cppext.AlignmentFileError as error:
        # Where the open itself meets the copy, it is the open that fails.
        assert str(error) in [f"cannot {verb} alignment file '{plan.url}': the remote file '{plan.url}' changed "
                              f"while it was read: {os.strerror(errno.ESTALE)}" for verb in ("read", "open")]
        assert error.errno == errno.ESTALE
        assert error.filename == plan.url
        assert plan.requests > switch_after  # the copy was served
    else:
        # Read whole from the sample before the copy was served.
        assert counts == expected
        assert plan.requests <= switch_after


@pytest.mark.skipif(not CHECKS["detects_changes"], reason="this build's htslib does not tell a changed remote file")
def test_a_forked_child_does_not_read_a_remote_file_that_changed_since_its_parent_opened_it(serve, changed_copy):
    plan = serve(versions=[SAMPLE.read_bytes(), changed_copy], validator="etag", switch_after=1)
    code = f"""
import os
from _cppext import cppext
reader = cppext.BamReader({plan.url!r})
pid = os.fork()
if pid == 0:
    try:
        reader.count("chr1", 1, 40000)
        os._exit(1)
    except cppext.AlignmentFileError as error:
        os._exit(0 if "changed while it was read" in str(error) else 2)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=child_environment())
    assert done.stdout.strip() == "0", done.stderr


# ---- TLS ----


@pytest.fixture(scope="module")
def authorities(tmp_path_factory):
    trustme = pytest.importorskip("trustme", reason="trustme is a test dependency (pip install '.[test]')")
    folder = tmp_path_factory.mktemp("tls")
    trusted, other = trustme.CA(), trustme.CA()
    trusted.cert_pem.write_to_path(str(folder / "trusted.pem"))
    return {"trusted": trusted, "other": other, "bundle": str(folder / "trusted.pem"), "folder": folder}


def server_context(authorities, kind):
    """The server's TLS context for a certificate of `kind`."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    trusted = authorities["trusted"]
    if kind == "valid":
        trusted.issue_cert("127.0.0.1").configure_cert(context)
    elif kind == "expired":
        now = datetime.datetime.now(datetime.timezone.utc)
        trusted.issue_cert("127.0.0.1", not_before=now - datetime.timedelta(days=30),
                           not_after=now - datetime.timedelta(days=1)).configure_cert(context)
    elif kind == "wrong-host":
        trusted.issue_cert("elsewhere.example").configure_cert(context)
    elif kind == "self-signed":
        import trustme
        itself = trustme.CA()
        folder = authorities["folder"]
        itself.cert_pem.write_to_path(str(folder / "self.pem"))
        itself.private_key_pem.write_to_path(str(folder / "self.key"))
        context.load_cert_chain(str(folder / "self.pem"), str(folder / "self.key"))
    elif kind == "unknown-issuer":
        authorities["other"].issue_cert("127.0.0.1").configure_cert(context)
    return context


# libcurl's reason with OpenSSL for each, as its error buffer gives it.
CERTIFICATES = {
    "expired": "certificate has expired",
    "wrong-host": "no alternative certificate subject name matches target",
    "self-signed": "self-signed certificate",
    "unknown-issuer": "unable to get local issuer certificate",
}


@pytest.mark.parametrize("kind", list(CERTIFICATES))
def test_a_certificate_that_does_not_verify_names_libcurls_reason(authorities, monkeypatch, kind):
    monkeypatch.setenv("CURL_CA_BUNDLE", authorities["bundle"])
    with misbehaving_server(server_context(authorities, kind)) as server:
        server.plans["/sample.bam"] = Plan(versions=[SAMPLE.read_bytes()])
        url = f"{server.url}/sample.bam"
        with pytest.raises(cppext.AlignmentFileError) as raised:
            cppext.BamReader(url)
    message = str(raised.value)
    assert message.startswith(f"cannot open alignment file '{url}': the connection could not be made securely ("), \
        message
    if CHECKS["detailed_tls_reasons"] and not IN_TSAN_RUN:
        assert CERTIFICATES[kind] in message, message
    elif not CHECKS["detailed_tls_reasons"]:  # a system htslib logs libcurl's text for the code only
        assert "SSL peer certificate or SSH remote key was not OK" in message, message


@pytest.mark.skipif(not CHECKS["refuses_https_downgrade"],
                    reason="this build's htslib follows redirects from https:// to http:// (the README says so)")
def test_an_https_name_is_never_redirected_to_plain_http(authorities, http_server, monkeypatch):
    monkeypatch.setenv("CURL_CA_BUNDLE", authorities["bundle"])
    folder = f"/{uuid.uuid4().hex}"
    http_server.plans[f"{folder}/sample.bam"] = Plan(versions=[SAMPLE.read_bytes()])
    http_server.plans[f"{folder}/sample.bam.bai"] = Plan(versions=[Path(str(SAMPLE) + ".bai").read_bytes()])
    with misbehaving_server(server_context(authorities, "valid")) as secure:
        secure.plans["/sample.bam"] = Plan(redirect=f"{http_server.url}{folder}/sample.bam")
        url = f"{secure.url}/sample.bam"
        with pytest.raises(cppext.AlignmentFileError) as raised:
            cppext.BamReader(url)
    assert str(raised.value).startswith(f"cannot open alignment file '{url}': a redirect to another scheme than "
                                        "https:// was refused ("), str(raised.value)
    assert [path for path, _ in http_server.requests if path.startswith(folder)] == []


# ---- what the README says ----


def readme_remote_section():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## CRAM, references and remote files"):]
    return " ".join(section[:section.index("\n## ", 1)].split())


def test_the_readme_states_the_remote_checks_as_the_module_reports_them():
    section = readme_remote_section()
    assert "transfer that stays below 1024 bytes a second for 60 s fails" in section
    assert '"the server sent less than 1024 bytes a second for 60 s"' in section
    assert "`HTS_LOW_SPEED_LIMIT` and `HTS_LOW_SPEED_TIME`" in section
    assert "changed while it was read" in section
    assert "within 0.5 s" in section
    if IN_WHEEL_RUN:
        assert CHECKS == {"stall_limit": (1024, 60), "detects_changes": True, "refuses_https_downgrade": True,
                          "detailed_tls_reasons": True}
    # What a source build does not give, as it reports it.
    assert "a build from source against a system htslib" in section.lower()
    for key in ("detects_changes", "refuses_https_downgrade", "detailed_tls_reasons"):
        assert f'`"{key}"`' in section, key
