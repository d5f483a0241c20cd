"""Helpers shared by the benchmark scripts: paths, timing, the C drivers and
the block counter, the peers, the printed tables and the verdict on the
targets."""
import contextlib
import ctypes
import hashlib
import importlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA_DIR = ROOT / "bench" / "data"
BENCH_DIR = ROOT / "bench"
CORES = len(os.sched_getaffinity(0))
COUNTER_ENV = "CPPEXT_BENCH_COUNTER"


def data_dir():
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    return DATA_DIR


def best_of(repetitions, run):
    """Smallest wall time of `run()` over the repetitions, and its last result."""
    best = float("inf")
    result = None
    for _ in range(repetitions):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def alternating_best(repetitions, runs):
    """Smallest wall time of each of `runs` ({name: run}) over the repetitions, the runs taking
    turns, so that a slow spell of this shared machine touches all of them alike."""
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(repetitions):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def current_cpu():
    """The CPU this process runs on now (field 39 of /proc/self/stat), else its first usable one."""
    try:
        fields = Path("/proc/self/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[36])
    except (OSError, IndexError, ValueError):
        return min(os.sched_getaffinity(0))


@contextlib.contextmanager
def on_one_cpu():
    """Runs the block, and the processes it starts, on the CPU this process is on now. The CPUs
    of this shared machine differ in speed from moment to moment (the same single-threaded pass
    took 6.2 us a node on one and 12 on another, seconds apart): a comparison of the module
    with a C driver or a peer is fair only when both run on the same CPU."""
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {current_cpu()})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def build_c(source_name, *libraries, shared=False, defines=()):
    """Compiles bench/<source_name> once into bench/data/, named after the source's
    contents and the flags: a binary left by another version is never run."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if not compiler:
        sys.exit("a C compiler is needed: sudo apt-get install -y gcc")
    source = BENCH_DIR / source_name
    flags = [*(f"-D{d}" for d in defines), *(["-shared", "-fPIC"] if shared else [])]
    digest = hashlib.sha256(source.read_bytes() + " ".join(flags + list(libraries)).encode()).hexdigest()[:12]
    suffix = ".so" if shared else ""
    binary = data_dir() / f"{source.stem}{'_' + '_'.join(defines).lower() if defines else ''}_{digest}{suffix}"
    if not binary.exists():
        partial = binary.with_name(binary.name + ".partial")
        # --no-as-needed: the counter reaches the libraries it wraps through dlsym only.
        subprocess.run([compiler, "-O2", *flags, "-o", str(partial), str(source), "-Wl,--no-as-needed",
                        *libraries], check=True)
        partial.rename(binary)
    return binary


def ssw_driver():
    return build_c("ssw_driver.c", "-lssw", "-lhts", "-lpthread")


def hts_driver():
    return build_c("hts_driver.c", "-lhts", "-ldl")


def driver_output(binary, *arguments):
    """The driver's printed "name value" pairs, values as numbers."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    words = subprocess.run([str(binary), *map(str, arguments)], check=True, capture_output=True,
                           text=True, env=env).stdout.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


class Counter:
    """The blocks libhts inflates in this process (and the indexes it loads, in the
    indexes build), read from the preloaded counter."""

    def __init__(self, library):
        self._lib = ctypes.CDLL(str(library))
        for name in ("bench_inflations", "bench_index_loads", "bench_indexes_alive", "bench_most_indexes_alive"):
            if hasattr(self._lib, name):
                getattr(self._lib, name).restype = ctypes.c_long
        self.counts_indexes = hasattr(self._lib, "bench_index_loads")

    def inflations(self):
        return self._lib.bench_inflations()

    def index_loads(self):
        return self._lib.bench_index_loads()

    def most_indexes_alive(self):
        return self._lib.bench_most_indexes_alive()


def counter_library(indexes=False):
    if indexes:
        return build_c("inflate_counter.c", "-lhts", "-ldeflate", "-lz", "-ldl", shared=True,
                       defines=("COUNT_INDEXES",))
    return build_c("inflate_counter.c", "-ldeflate", "-lz", "-ldl", shared=True)


def preloaded_counter(indexes=False):
    """The block counter, preloaded: the first call runs the script again with it in
    LD_PRELOAD (libhts's calls are counted only when it is loaded first)."""
    library = counter_library(indexes)
    if os.environ.get(COUNTER_ENV) != str(library):
        env = dict(os.environ, LD_PRELOAD=f"{library} {os.environ.get('LD_PRELOAD', '')}".strip(),
                   **{COUNTER_ENV: str(library)})
        sys.stdout.flush()
        os.execve(sys.executable, [sys.executable, *sys.argv], env)
    return Counter(library)


_libc = ctypes.CDLL(None)


def native_output(run):
    """run()'s result and what native code wrote to file descriptors 1 and 2 meanwhile
    (the module writes through the C streams, flushed here)."""
    import tempfile

    sys.stdout.flush()
    sys.stderr.flush()
    _libc.fflush(None)
    saved = [os.dup(1), os.dup(2)]
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 1)
        os.dup2(capture.fileno(), 2)
        try:
            result = run()
        finally:
            _libc.fflush(None)
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)
        capture.seek(0)
        return result, capture.read().decode(errors="replace")


def names_list(rescuer):
    """A Rescuer's names list: the state it is pickled with."""
    return list(rescuer.__reduce__()[2])


def print_columns(header, rows):
    widths = [max(len(x[i]) for x in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)))


def require_command(command, debian_package):
    """Path of `command`, installing its Debian package when we are root."""
    found = shutil.which(command)
    if found:
        return found
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print(f"installing Debian package {debian_package} for `{command}`", flush=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-q", debian_package], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        found = shutil.which(command)
    if not found:
        sys.exit(f"`{command}` is needed: install it with `sudo apt-get install -y {debian_package}`")
    return found


def require_module(name):
    """Imports `name`, a peer from the package's `bench` extra."""
    try:
        return importlib.import_module(name)
    except ImportError:
        sys.exit(f"{name} is needed: `make bench` installs the bench extra (pip install '.[bench]')")


def print_table(title, rows, unit):
    """rows: (label, seconds, reference seconds or None, note)."""
    print(f"\n{title}")
    width = max(len(label) for label, *_ in rows)
    for label, seconds, reference, note in rows:
        ratio = f"{seconds / reference:6.2f}x" if reference else "       "
        print(f"  {label:<{width}}  {unit(seconds)}  {ratio}  {note}")


def check_targets(targets):
    """targets: (description, measured, met). Prints each verdict; true when
    every target was met. The scripts exit non-zero otherwise, so that
    `make bench` fails."""
    print("\ntargets:")
    width = max(len(description) for description, *_ in targets)
    for description, measured, met in targets:
        print(f"  {description + ':':<{width + 1}} {measured}  {'met' if met else 'MISSED'}")
    return all(met for *_, met in targets)
