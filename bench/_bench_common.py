"""Helpers shared by the benchmark scripts: paths, timing, peers that are
installed on demand, and the printed table."""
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


def require_module(name, pip_name=None):
    """Imports `name`, pip-installing it into the running environment if missing."""
    try:
        return importlib.import_module(name)
    except ImportError:
        pass
    pip_name = pip_name or name
    print(f"installing {pip_name} into {sys.prefix}", flush=True)
    status = subprocess.run([sys.executable, "-m", "pip", "install", "-q", pip_name]).returncode
    if status != 0:
        sys.exit(f"{pip_name} is needed: `{sys.executable} -m pip install {pip_name}` failed")
    importlib.invalidate_caches()
    return importlib.import_module(name)


def print_table(title, rows, unit):
    """rows: (label, seconds, reference seconds or None, note)."""
    print(f"\n{title}")
    width = max(len(label) for label, *_ in rows)
    for label, seconds, reference, note in rows:
        ratio = f"{seconds / reference:6.2f}x" if reference else "       "
        print(f"  {label:<{width}}  {unit(seconds)}  {ratio}  {note}")
