"""The two environments of the cohort workflow, installed with the commands
of the README's cohort section where no C or C++ compiler can be found:
Snakemake 9 on Debian's Python 3.11, and the package's wheel on CPython 3.10.

The Snakemake environment is made once for its pins and commands and kept
in build/ (a lock keeps two runs from making it at once); the tests of the
workflow run it from there."""
from __future__ import annotations

import fcntl
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cohort import WORKFLOW
from helpers import ROOT

README = ROOT / "README.md"
REQUIREMENTS = WORKFLOW / "requirements.txt"
# Where the README installs them; the tests put them elsewhere.
README_SNAKEMAKE_ENV, README_PACKAGE_ENV = "~/snakemake-env", "~/cppext-env"
SNAKEMAKE_ENV = ROOT / "build" / "snakemake-env"
# What a build could compile with: C and C++ compilers under their usual names.
COMPILER = re.compile(r"(?:.*-)?(?:gcc|g\+\+|cc|c\+\+|c89|c99|cpp|clang|clang\+\+|tcc|icx|icpx)(?:-[0-9.]+)?")
INSTALL_TIMEOUT = 600


class EnvironmentUnavailable(RuntimeError):
    """An environment cannot be made here (its interpreter is missing); the message says why."""


class InstallFailed(RuntimeError):
    """An install command failed; the message has its output."""


def readme_install_commands() -> dict[str, list[str]]:
    """The install commands of the README's cohort section, by environment:
    "snakemake" and "package", each a list of command lines."""
    section = README.read_text().split("## Counting a cohort")[1].split("\n## ")[0]
    block = re.search(r"```sh\n(# Snakemake's environment.*?)```", section, re.DOTALL)
    if block is None:
        raise AssertionError("the README's cohort section has no block of install commands")
    commands: dict[str, list[str]] = {"snakemake": [], "package": []}
    for line in block.group(1).splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        which = "snakemake" if README_SNAKEMAKE_ENV in line else "package"
        commands[which].append(line)
    return commands


def without_compilers(folder: Path) -> dict[str, str]:
    """An environment in which no compiler can be found: CC and CXX false, a
    PATH of the usual one's programs but the compilers, and a pip cache of
    its own, empty (so that no wheel built before is taken from it)."""
    shadow = folder / "bin-without-compilers"
    shadow.mkdir(parents=True)
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if not directory or not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            program = os.path.join(directory, name)
            if COMPILER.fullmatch(name) or (shadow / name).exists() or not os.access(program, os.X_OK):
                continue
            (shadow / name).symlink_to(program)
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("PIP_CACHE_DIR", "PIP_NO_CACHE_DIR", "VIRTUAL_ENV", "PYTHONPATH"))}
    environment.update(PATH=str(shadow), CC="false", CXX="false", PIP_CACHE_DIR=str(folder / "pip-cache"),
                       PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    for compiler in ("cc", "gcc", "c++", "g++", "x86_64-linux-gnu-gcc", "clang"):
        assert shutil.which(compiler, path=environment["PATH"]) is None, compiler
    return environment


def run_commands(lines: list[str], substitutions: dict[str, str], environment: dict[str, str]) -> list[dict]:
    """Runs the command lines from the repository's root, each with the
    substitutions made; the time each took. Fails with the output of the
    first that fails."""
    timings = []
    for line in lines:
        for written, meant in substitutions.items():
            line = line.replace(written, meant)
        started = time.monotonic()
        done = subprocess.run(shlex.split(line), cwd=ROOT, env=environment, capture_output=True, text=True,
                              timeout=INSTALL_TIMEOUT)
        if done.returncode != 0:
            raise InstallFailed(f"`{line}` failed (status {done.returncode}):\n"
                                         f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        timings.append({"command": line, "seconds": round(time.monotonic() - started, 1)})
    return timings


def package_python() -> str:
    """The CPython 3.10 that the package's environments are made with."""
    return getattr(sys, "_base_executable", sys.executable)


def snakemake_key(lines: list[str]) -> str:
    """What the Snakemake environment is made from: its commands (`lines`) and pins, and the interpreter."""
    python = shlex.split(lines[0])[0]
    if not os.path.exists(python):
        raise EnvironmentUnavailable(f"{python} is not installed (Debian: python3.11 python3.11-venv; "
                                     "`make deps` installs them)")
    version = subprocess.run([python, "--version"], capture_output=True, text=True, timeout=60).stdout
    return hashlib.sha256(json.dumps([lines, REQUIREMENTS.read_text(), version]).encode()).hexdigest()[:16]


def snakemake_environment() -> Path:
    """The Snakemake environment, made with the README's commands without
    compilers if it is not made yet for the same commands and pins. Its
    stamp (SNAKEMAKE_ENV/made.json) records how long each command took."""
    commands = readme_install_commands()["snakemake"]
    key = snakemake_key(commands)
    stamp = SNAKEMAKE_ENV / "made.json"
    SNAKEMAKE_ENV.parent.mkdir(parents=True, exist_ok=True)
    with open(SNAKEMAKE_ENV.parent / "snakemake-env.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.exists() and json.loads(stamp.read_text()).get("key") == key:
            return SNAKEMAKE_ENV
        shutil.rmtree(SNAKEMAKE_ENV, ignore_errors=True)
        with tempfile.TemporaryDirectory(prefix="cppext-snakemake-env-") as scratch:
            environment = without_compilers(Path(scratch))
            timings = run_commands(commands, {README_SNAKEMAKE_ENV: str(SNAKEMAKE_ENV)}, environment)
        stamp.write_text(json.dumps({"key": key, "without_compilers": True, "commands": timings}, indent=1))
    return SNAKEMAKE_ENV
