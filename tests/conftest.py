"""The fixtures of the tests, and checks that the run tests the build it
means to. What the tests share besides fixtures is in helpers.py."""
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

# The checks in helpers.py show what they compared when they fail, as the tests' own do.
pytest.register_assert_rewrite("helpers")

import _cppext  # noqa: E402
from _cppext import cppext  # noqa: E402
from environments import EnvironmentUnavailable, snakemake_environment  # noqa: E402
from helpers import NODE_READS, ROOT, shared, write_bam  # noqa: E402

if os.environ.get("CPPEXT_SANITIZED"):
    # The sanitizer run must test the sanitized build, not the installed one.
    assert Path(_cppext.__file__).parent == ROOT / "build" / "asan", _cppext.__file__
if os.environ.get("CPPEXT_BUILD_DIR"):
    # Likewise a run on another build of the module.
    assert Path(_cppext.__file__).parent == Path(os.environ["CPPEXT_BUILD_DIR"]), _cppext.__file__
if os.environ.get("CPPEXT_WHEEL"):
    # The wheel run must test the wheel installed in its own environment.
    assert Path(_cppext.__file__).parent == Path(sysconfig.get_paths()["platlib"]), _cppext.__file__
    assert Path(sys.prefix).resolve() != (ROOT / ".venv").resolve(), sys.prefix

# A run started with SIGINT ignored (a background job of a shell script)
# would hand that on to every interpreter it starts: Ctrl-C, as the tests
# send it, would then do nothing. Python's own handler, as at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)



# Objects a test opens in the parent before fork_pool forks; the workers
# find them in helpers.shared.
@pytest.fixture
def fork_pool():
    """Forks `workers` workers (four by default) when called: after the test has opened its files."""
    pools = []

    def start(workers=4, **settings):
        pools.append(multiprocessing.get_context("fork").Pool(workers, **settings))
        return pools[-1]

    yield start
    for pool in pools:
        pool.terminate()
        pool.join()
    shared.clear()


@pytest.fixture
def fast_switching():
    """The interpreter switches threads as often as it can, so that a thread's
    calls interleave with another's between any two bytecodes."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def make_bam(tmp_path):
    """Factory: make_bam(records, refs=..., name=..., index=True) -> path."""
    counter = iter(range(1_000_000))

    def make(records, refs=(("chr1", 100_000),), name=None, index=True):
        name = name or f"reads{next(counter)}.bam"
        return write_bam(tmp_path / name, records, refs=refs, index=index)

    return make


@pytest.fixture(scope="session")
def node_reads_bam(tmp_path_factory):
    """helpers.NODE_READS as an indexed BAM, written once for the session:
    read only (a test that changes a file changes a copy)."""
    return NODE_READS.write(tmp_path_factory.mktemp("node_reads") / "reads.bam")


@pytest.fixture
def m():
    return cppext


@pytest.fixture(scope="session")
def slow_open(tmp_path_factory):
    """Environment for a child process whose first open of `path` waits until a
    signal interrupts it (tests/slow_open.c, preloaded): slow_open(path) ->
    (environment, the file that appears once the open waits)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build tests/slow_open.c")
    folder = tmp_path_factory.mktemp("slow_open")
    library = folder / "slow_open.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(ROOT / "tests" / "slow_open.c"),
                    "-ldl"], check=True, capture_output=True, timeout=120)
    made = iter(range(1_000_000))

    def environment(path):
        waiting = folder / f"waiting{next(made)}"
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
        return dict(os.environ, LD_PRELOAD=preload, CPPEXT_TEST_SLOW_OPEN=str(path),
                    CPPEXT_TEST_SLOW_OPEN_WAITING=str(waiting)), waiting

    return environment


@pytest.fixture(scope="session")
def snakemake_env():
    """The cohort workflow's Snakemake environment, made with the README's
    commands where no compiler can be found (tests/environments.py): its bin/."""
    if os.environ.get("CPPEXT_SANITIZED"):
        pytest.skip("Snakemake and the shells it starts would run with the sanitizer runtime preloaded; "
                    "the command it runs is tested on its own in this run")
    try:
        return snakemake_environment() / "bin"
    except EnvironmentUnavailable as error:
        if os.environ.get("CI"):
            pytest.fail(f"the Snakemake environment cannot be made: {error}")
        pytest.skip(f"the Snakemake environment cannot be made here: {error}")
