"""Forks, threads, interrupts and files that change under a reader: each
reader reads the very file it opened, in every worker and forked child, and
nothing crashes, hangs or counts silently wrong.

The cases that could crash or hang run in a child process with a timeout."""
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import NODE_READS, ROOT, names_list, native_output, rescuer_for, shared, wait_for

SANITIZED = bool(os.environ.get("CPPEXT_SANITIZED"))
# The sanitizer runtime needs descriptors of its own for its checks, and its
# allocator is not safe to fork while other threads allocate (GCC 12's).
no_sanitizer_descriptors = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime cannot check memory without descriptors to spare")
no_sanitizer_fork_during_calls = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's allocator deadlocks a child forked while other threads allocate")

# The reads of many nodes over many blocks (helpers.NodeReads).
CHROM_LENGTH, NODES, SPACING, BACKGROUND = (NODE_READS.chrom_length, NODE_READS.nodes, NODE_READS.spacing,
                                           NODE_READS.background)
node_arguments = NODE_READS.arguments
ALL_NODES = [node_arguments(k) for k in range(NODES)]
# A node whose region is the whole reference: every read of the file walked.
WHOLE_REFERENCE_NODE = (cppext.Region("chr1", 1, CHROM_LENGTH),) + ALL_NODES[0][1:]

# The same nodes in a child interpreter, which imports nothing else (pysam
# would bring a second htslib and C++ runtime into it; helpers imports it
# only to write files).
NODES_IN_CHILD = f"""
import sys
sys.path.insert(0, {str(ROOT / "tests")!r})
from helpers import NODE_READS
ALL_NODES = NODE_READS.all_arguments()
"""


@pytest.fixture(scope="module")
def files(node_reads_bam):
    """A BAM, another BAM of the same name elsewhere whose nodes count
    differently, and the first as a CRAM with its reference."""
    bam = node_reads_bam
    folder = Path(bam).parent
    (folder / "other").mkdir()
    other = NODE_READS.write(folder / "other" / "reads.bam", rescuable=1, background=500, seed=3)
    fasta = folder / "ref.fa"
    fasta.write_text(">chr1\n" + "\n".join(["ACGT" * 15] * (CHROM_LENGTH // 60)) + "\n")
    pysam.faidx(str(fasta))
    cram = str(folder / "reads.cram")
    pysam.view("-C", "-T", str(fasta), "-o", cram, bam, catch_stdout=False)
    pysam.index(cram)
    return {"folder": folder, "bam": bam, "other": other, "cram": cram, "fasta": str(fasta)}


def run_python(code, timeout=60, runs=1, **settings):
    """Runs `code` in new interpreters (as many as `runs`, one after another);
    returns the completed processes. A run that hangs fails the test."""
    done = []
    for _ in range(runs):
        done.append(subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                   timeout=timeout, cwd=settings.get("cwd", ROOT)))
    return done


# ---- crashes and hangs ----


def count_in_child(node):
    rescuer = shared["rescuer"]
    rescuer.reset_names_list([])
    return rescuer.calculate_sr(*ALL_NODES[node]), shared["reader"].count("chr1", 1, CHROM_LENGTH)


@pytest.mark.parametrize("kind", ["bam", "cram"])
def test_forked_workers_read_bam_and_cram_alike(files, fork_pool, kind):
    path = files[kind]
    reader = cppext.BamReader(path, reference=files["fasta"]) if kind == "cram" else cppext.BamReader(path)
    rescuer = rescuer_for(path, reference=files["fasta"]) if kind == "cram" else rescuer_for(path)
    shared.update(reader=reader, rescuer=rescuer)
    expected = []
    for node in range(NODES):
        rescuer.reset_names_list([])
        expected.append((rescuer.calculate_sr(*ALL_NODES[node]), reader.count("chr1", 1, CHROM_LENGTH)))
    assert expected[0] == (3, BACKGROUND + 4 * NODES)
    result = fork_pool(4).map_async(count_in_child, range(NODES), chunksize=2)
    assert result.get(timeout=60) == expected


@no_sanitizer_fork_during_calls
def test_a_fork_during_a_call_on_another_thread_leaves_the_child_a_usable_rescuer(files):
    code = f"""
        import os, sys, threading, time
        from _cppext import cppext
        {NODES_IN_CHILD.replace(chr(10), chr(10) + " " * 8)}
        options = cppext.Options().file({files['bam']!r}).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)
        rescuer = cppext.Rescuer(options)
        expected = rescuer.count_reads("chr1", 1, {CHROM_LENGTH})
        busy = threading.Thread(target=lambda: [rescuer.calculate_sr_many(ALL_NODES * 40, 4) for _ in range(20)],
                                daemon=True)
        busy.start()
        for _ in range(20):
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                names = rescuer.__reduce__()[2]
                counts = rescuer.calculate_sr_many(ALL_NODES, 2)
                # What a half-finished call in the parent had listed is not
                # there: the list is as before a call or after one.
                whole = (names, counts) in (([], [3] * {NODES}), (names, [0] * {NODES}))
                whole = whole and len(names) in (0, 3 * {NODES})
                ok = whole and rescuer.count_reads("chr1", 1, {CHROM_LENGTH}) == expected and repr(rescuer)
                if not ok:
                    print(len(names), counts, flush=True)
                os._exit(0 if ok else 1)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
        print("ok")
    """
    (done,) = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("call, also", [
    ("rescuer.count_reads('chr1', 1, {end})", ""),
    ("rescuer.calculate_sr(*ALL_NODES[0])", ""),
    ("rescuer.calculate_sr_many(ALL_NODES * 20, 4)", ""),
    ("reader.count('chr1', 1, {end})", ""),
    # Another htslib and C++ runtime in the process.
    ("reader.count('chr1', 1, {end})", "import pysam"),
    ("rescuer.calculate_sr_many(ALL_NODES * 20, 4)", "import pysam"),
])
def test_interpreter_exit_during_a_call_on_a_daemon_thread(files, call, also):
    code = f"""
        import sys, threading, time
        from _cppext import cppext
        {also}
        {NODES_IN_CHILD.replace(chr(10), chr(10) + " " * 8)}
        options = cppext.Options().file({files['bam']!r}).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)
        rescuer = cppext.Rescuer(options)
        reader = cppext.BamReader({files['bam']!r})
        def loop():
            while True:
                {call.format(end=CHROM_LENGTH)}
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
    """
    for done in run_python(code, runs=5):
        assert done.returncode == 0, done.stderr[-2000:]


# ---- reading the file that was opened, and only that file ----


def test_a_relative_name_keeps_reading_its_file_after_a_change_of_directory(files, monkeypatch):
    folder = files["folder"]
    monkeypatch.chdir(folder)
    rescuer = rescuer_for("reads.bam")
    reader = cppext.BamReader("reads.bam")
    expected = [rescuer_for(files["bam"]).calculate_sr(*node) for node in ALL_NODES]
    assert sum(expected) == 3 * NODES
    # Another file of that name where the working directory goes.
    monkeypatch.chdir(folder / "other")
    assert rescuer.calculate_sr_many(ALL_NODES, 4) == expected
    assert reader.count("chr1", 1, CHROM_LENGTH) == BACKGROUND + 4 * NODES
    # Pickles name the file from the root.
    assert pickle.loads(pickle.dumps(reader)).count("chr1", 1, CHROM_LENGTH) == BACKGROUND + 4 * NODES
    assert repr(reader) == "BamReader('reads.bam')"
    copy = pickle.loads(pickle.dumps(rescuer))
    copy.reset_names_list([])
    assert copy.calculate_sr_many(ALL_NODES, 4) == expected


def reader_count_in_child(_):
    shared["rescuer"].reset_names_list([])
    return shared["reader"].count("chr1", 1, CHROM_LENGTH), shared["rescuer"].calculate_sr_many(ALL_NODES[:4], 2)


@pytest.mark.parametrize("change", ["removed", "replaced"])
def test_workers_and_children_read_the_file_as_it_was_opened(files, tmp_path, fork_pool, change):
    path = tmp_path / "reads.bam"
    path.write_bytes(Path(files["bam"]).read_bytes())
    Path(str(path) + ".bai").write_bytes(Path(files["bam"] + ".bai").read_bytes())
    reader = cppext.BamReader(str(path))
    rescuer = rescuer_for(str(path))
    shared.update(reader=reader, rescuer=rescuer)
    expected = [rescuer_for(files["bam"]).calculate_sr(*node) for node in ALL_NODES]
    if change == "removed":
        path.unlink()
        Path(str(path) + ".bai").unlink()
    else:  # a shorter file of the same name takes its place
        replacement = tmp_path / "new.bam"
        replacement.write_bytes(Path(files["other"]).read_bytes())
        replacement.rename(path)
    assert rescuer.calculate_sr_many(ALL_NODES, 4) == expected
    assert fork_pool(2).map_async(reader_count_in_child, range(4)).get(timeout=60) == [
        (BACKGROUND + 4 * NODES, expected[:4])] * 4


# ---- interrupts and resources ----


@pytest.mark.parametrize("threads", [1, 4])
def test_an_interrupt_stops_calculate_sr_many_and_leaves_the_names_list(files, threads):
    rescuer = rescuer_for(files["bam"])
    rescuer.reset_names_list(["listed"])
    nodes = [WHOLE_REFERENCE_NODE] * 20_000  # many seconds of work, quickly converted
    import _thread

    timer = threading.Timer(0.3, _thread.interrupt_main)
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        rescuer.calculate_sr_many(nodes, threads)
    assert time.monotonic() - started < 0.3 + 0.5
    assert names_list(rescuer) == ["listed"]
    # The Rescuer is whole: the same call counts as before.
    assert rescuer.calculate_sr_many(ALL_NODES, threads) == [3] * NODES


def test_an_exception_from_a_signal_handler_stops_the_call(files):
    rescuer = rescuer_for(files["bam"])

    def handler(signum, frame):
        raise TimeoutError("out of time")

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="out of time"):
            rescuer.calculate_sr_many([WHOLE_REFERENCE_NODE] * 20_000, 4)
        assert time.monotonic() - started < 0.8
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert names_list(rescuer) == []


def test_progress_is_reported_and_an_error_in_it_stops_the_call(files):
    rescuer = rescuer_for(files["bam"])
    reports = []
    counts = rescuer.calculate_sr_many(ALL_NODES * 50, 4, progress=lambda done, total: reports.append((done, total)))
    assert counts == [3] * NODES + [0] * (NODES * 49)
    assert reports[-1] == (NODES * 50, NODES * 50) and reports.count(reports[-1]) == 1
    assert all(d1 <= d2 for (d1, _), (d2, _) in zip(reports, reports[1:]))

    def fail(done, total):
        raise ValueError(f"stop at {done} of {total}")

    rescuer.reset_names_list([])
    for threads in (1, 4):
        with pytest.raises(ValueError, match="stop at"):
            rescuer.calculate_sr_many(ALL_NODES, threads, progress=fail)
        assert names_list(rescuer) == []


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_threads_and_descriptors_are_bounded_whatever_the_rescuers(files):
    usable = len(os.sched_getaffinity(0))
    before = thread_count()
    rescuers = [rescuer_for(files["bam"]) for _ in range(80)]
    for rescuer in rescuers:
        assert rescuer.calculate_sr_many(ALL_NODES[:4], 0) == [3] * 4
    # One pool for the process; no reader is kept by an idle Rescuer.
    assert thread_count() <= max(before, 1) + usable
    fds = len(os.listdir("/proc/self/fd"))
    assert fds < 80 * 2 + 50
    # More threads than processors: as many as there are.
    assert rescuers[0].calculate_sr_many(ALL_NODES, 2000) == [0] * 4 + [3] * (NODES - 4)
    assert thread_count() <= max(before, 1) + usable


def test_a_stale_index_warns_once(files, tmp_path, capfd):
    path = tmp_path / "stale.bam"
    path.write_bytes(Path(files["bam"]).read_bytes())
    index = Path(str(path) + ".bai")
    index.write_bytes(Path(files["bam"] + ".bai").read_bytes())
    os.utime(index, (1, 1))
    native_output(capfd)
    rescuer = rescuer_for(str(path))
    assert rescuer.calculate_sr_many(ALL_NODES, 8) == [3] * NODES
    assert native_output(capfd).err.count("The index file is older than the data file") == 1


# A child whose first open of the file waits until a signal interrupts it (the
# slow_open fixture), as an open on a slow network file system does.
OPEN_WHILE_SIGNALLED = """
import signal, sys
from _cppext import cppext
path, opener, handler = sys.argv[1:]
seen = []
if handler == "raises":
    def handle(signum, frame):
        raise TimeoutError("raised by the handler")
    signal.signal(signal.SIGUSR1, handle)
elif handler == "returns":
    signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(signum))
try:
    if opener == "BamReader":
        counted = cppext.BamReader(path).count("chr1", 1, 10**9)
    else:
        counted = cppext.Rescuer(cppext.Options().file(path)).count_reads("chr1", 1, 10**9)
    print("opened", seen, counted)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except TimeoutError as error:
    print("TimeoutError", error)
"""


@pytest.mark.parametrize("opener", ["BamReader", "Rescuer"])
@pytest.mark.parametrize("signum, handler, expected", [
    (signal.SIGINT, "default", "KeyboardInterrupt"),
    (signal.SIGUSR1, "raises", "TimeoutError raised by the handler"),
    (signal.SIGUSR1, "returns", f"opened [{int(signal.SIGUSR1)}] {{count}}"),
], ids=["ctrl-c", "handler-raises", "handler-returns"])
def test_a_signal_during_an_open_raises_what_its_handler_raises(files, slow_open, opener, signum, handler, expected):
    """The caller's own except clause sees what the handler raised; when the
    handler raises nothing, the open goes on."""
    env, waiting = slow_open(files["bam"])
    child = subprocess.Popen([sys.executable, "-c", OPEN_WHILE_SIGNALLED, files["bam"], opener, handler],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        wait_for(waiting.exists, process=child)
        child.send_signal(signum)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, stderr
    count = cppext.BamReader(files["bam"]).count("chr1", 1, 10**9)
    assert stdout.strip() == expected.format(count=count), stderr


@no_sanitizer_descriptors
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                    reason="on one processor the call counts on the caller's thread with the reader it has")
def test_running_out_of_descriptors_is_an_alignment_file_error(files):
    code = f"""
        import errno, resource, sys
        from _cppext import cppext
        {NODES_IN_CHILD.replace(chr(10), chr(10) + " " * 8)}
        cppext.set_log_level("off")
        options = cppext.Options().file({files['bam']!r}).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)
        rescuer = cppext.Rescuer(options)
        import os
        # No descriptor left: the first thread to open its reader fails,
        # however many threads the machine gives the call.
        lowest_free = os.open(os.devnull, os.O_RDONLY)
        os.close(lowest_free)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, lowest_free))
        try:
            rescuer.calculate_sr_many(ALL_NODES, 4)
        except cppext.AlignmentFileError as error:
            assert error.errno == errno.EMFILE, error.errno
            assert isinstance(error, RuntimeError) and {files['bam']!r} in str(error)
            print("raised")
    """
    (done,) = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "raised"


# ---- errors that say what went wrong ----


@no_sanitizer_descriptors
def test_a_reopen_in_a_forked_child_fails_as_the_constructor_does(files):
    code = f"""
        import errno, os, resource
        from _cppext import cppext
        reader = cppext.BamReader({files['bam']!r})
        pid = os.fork()
        if pid == 0:
            used = len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
            resource.setrlimit(resource.RLIMIT_NOFILE, (used, used))
            try:
                reader.count("chr1", 1, 100)
            except cppext.AlignmentFileError as error:
                os._exit(0 if error.errno == errno.EMFILE else 2)
            os._exit(1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """
    (done,) = run_python(code)
    assert done.stdout.strip() == "0", done.stderr


class Forged:
    """Pickles as a Rescuer with any state."""

    def __init__(self, arguments, state):
        self.arguments, self.state = arguments, state

    def __reduce__(self):
        return cppext.Rescuer, self.arguments, self.state


@pytest.mark.parametrize("state", [5, "names", [1, 2], None, [["a"]]])
def test_a_rescuer_state_of_the_wrong_type_is_a_type_error(files, state):
    rescuer = rescuer_for(files["bam"])
    with pytest.raises(TypeError, match="names list"):
        rescuer.__setstate__(state)
    if state is not None:  # pickle calls no __setstate__ for None
        forged = pickle.dumps(Forged(rescuer.__reduce__()[1], state))
        with pytest.raises(TypeError, match="names list"):
            pickle.loads(forged)


@pytest.mark.parametrize("content, seen", [
    (">chr1\nACGTACGT\n", "it is not a BAM, CRAM or SAM file"),
    ("just some text\n", "it is not a BAM, CRAM or SAM file"),
    ("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", "it is not a BAM, CRAM or SAM file"),
])
def test_a_file_that_holds_no_alignments_says_so(tmp_path, content, seen):
    path = tmp_path / "input.bam"
    path.write_text(content)
    with pytest.raises(RuntimeError) as raised:
        cppext.BamReader(str(path))
    assert str(raised.value).startswith(f"cannot open alignment file '{path}': {seen}")
    assert not isinstance(raised.value, OSError)
