"""Helpers shared by the benchmark scripts: paths, timing, the peers, the
printed table and the verdict on the targets."""
import importlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA_DIR = ROOT / "bench" / "data"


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
