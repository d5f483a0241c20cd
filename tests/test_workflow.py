"""The cohort workflow: the counting command the package installs and the
Snakefile of examples/workflow/, run as a user runs them (Snakemake from its
own environment, tests/environments.py), against calculate_sr called node by
node; the report it makes, opened in Chromium."""
import importlib.util
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from _cppext import cppext
from browser import BrowserUnavailable, Chromium
from cohort import (OUTPUT_COLUMNS, SETTINGS, SLURM_PROFILE, WORKFLOW, expected_rows, expected_table, make_cohort,
                    read_table, sequential_counts)
from environments import (README_PACKAGE_ENV, README_SNAKEMAKE_ENV, package_python, readme_install_commands, run_commands,
                          without_compilers)
from helpers import COMMAND, INVOCATIONS, PROGRAM, README_COHORT, ROOT, SUMMARY
from cppext_tools import count_split_reads
from cppext_tools.node_reads import find_reads
from cppext_tools.settings import SETTINGS as COMMAND_SETTINGS
from terminal import Terminal
from test_cram_and_remote import http_server, needs_remote

SAMPLE_BAM = ROOT / "examples" / "sample.bam"
SAMPLE_NODES = ROOT / "examples" / "sample_nodes.json"


def run_command(*arguments, invocation="package", cwd=None):
    return subprocess.run([*INVOCATIONS[invocation], *map(str, arguments)], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def snakemake(snakemake_env, *arguments, cwd, config=(), env=None):
    """Snakemake from its environment, its jobs running this environment's command."""
    return subprocess.run([str(snakemake_env / "snakemake"), *map(str, arguments), "--config", f"command={COMMAND}",
                           *config], cwd=cwd, capture_output=True, text=True, timeout=300, env=env)


@pytest.fixture
def cram_references(tmp_path, monkeypatch):
    """No reference lookups outside the test: a CRAM decodes only with the reference it is given."""
    monkeypatch.setenv("REF_PATH", str(tmp_path / "no-reference-cache" / "%s"))
    monkeypatch.delenv("REF_CACHE", raising=False)


@pytest.fixture
def cohort(tmp_path, cram_references):
    return make_cohort(tmp_path)


def test_the_test_data_is_rescuable_and_the_settings_matter(cohort):
    alpha, beta, gamma = cohort["alpha"], cohort["beta"], cohort["gamma"]
    assert sequential_counts(alpha["bam"], alpha["nodes"], **SETTINGS) == [3, 2, 2]
    assert sequential_counts(beta["bam"], beta["nodes"], **SETTINGS) == [5, 1]
    assert sequential_counts(gamma["bam"], gamma["nodes"], reference=gamma["reference"], **SETTINGS) == [2, 1]
    # mapq 20 lets a.mapq25 and g.mapq25 in; without the depth limit B1 counts all six.
    assert sequential_counts(alpha["bam"], alpha["nodes"])[0] == 4
    assert sequential_counts(gamma["bam"], gamma["nodes"], reference=gamma["reference"])[0] == 3
    assert sequential_counts(beta["bam"], beta["nodes"], mapq=30)[0] == 6


def test_the_readme_installs_snakemake_where_no_compiler_can_be_found(snakemake_env):
    """The environment the workflow's tests run in was made with the README's commands, compilers hidden,
    and holds the pins of examples/workflow/requirements.txt, no more."""
    made = json.loads((snakemake_env.parent / "made.json").read_text())
    assert made["without_compilers"]
    assert [step["command"] for step in made["commands"]] == [
        line.replace(README_SNAKEMAKE_ENV, str(snakemake_env.parent)) for line in readme_install_commands()["snakemake"]]
    pins = {}
    for line in (WORKFLOW / "requirements.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, version = re.sub(r"\[.*\]", "", line).split("==")
            pins[name.lower().replace("_", "-")] = version
    assert {"snakemake": "9.27.2", "snakemake-executor-plugin-slurm": "2.8.0"}.items() <= pins.items()
    installed = subprocess.run(
        [str(snakemake_env / "python"), "-c", "import importlib.metadata as m, json; print(json.dumps("
         "{d.metadata['Name'].lower().replace('_', '-'): d.version for d in m.distributions()}))"],
        capture_output=True, text=True, timeout=60, check=True)
    # The venv's own pip and setuptools come with it.
    assert {name: version for name, version in json.loads(installed.stdout).items()
            if name not in ("pip", "setuptools")} == pins
    shown = subprocess.run([str(snakemake_env / "snakemake"), "--version"], capture_output=True, text=True, timeout=60)
    assert shown.stdout.strip() == pins["snakemake"]


@pytest.mark.skipif(bool(os.environ.get("CPPEXT_SANITIZED")),
                    reason="pip would run with the sanitizer runtime preloaded; the release run covers this")
def test_the_readme_installs_the_package_wheel_where_no_compiler_can_be_found(tmp_path):
    commands = readme_install_commands()["package"]
    built = sorted((ROOT / "dist").glob("cppext-*-manylinux*.whl"))
    if not built:
        pytest.skip("no manylinux wheel in dist/: `make dist` builds it (`make test` does so first)")
    # The README names the wheel that the build makes.
    assert [ROOT / shlex.split(commands[-1])[-1]] == built
    environment = tmp_path / "cppext-env"
    run_commands(commands, {README_PACKAGE_ENV: str(environment), "python3.10 -m venv": f"{package_python()} -m venv"},
                 without_compilers(tmp_path))
    shown = subprocess.run([str(environment / "bin" / PROGRAM), "--version"], capture_output=True, text=True,
                           timeout=60)
    assert shown.returncode == 0 and shown.stdout.startswith(f"{PROGRAM} {count_split_reads.__version__} "), shown
    counted = subprocess.run([str(environment / "bin" / PROGRAM), "--bam", SAMPLE_BAM, "--nodes", SAMPLE_NODES,
                              "--out", tmp_path / "sample.sr.tsv"], capture_output=True, text=True, timeout=120)
    assert counted.returncode == 0, counted.stderr
    assert len(read_table(tmp_path / "sample.sr.tsv")) == 13


@pytest.fixture(scope="module")
def cohort_run(snakemake_env, tmp_path_factory):
    """The cohort counted by a copy of the workflow in another folder, and its report made:
    (folder, samples, the run, the report's run)."""
    folder = tmp_path_factory.mktemp("cohort-run")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("REF_PATH", str(folder / "no-reference-cache" / "%s"))
        patch.delenv("REF_CACHE", raising=False)
        samples = make_cohort(folder)
        workflow = shutil.copytree(WORKFLOW, folder / "elsewhere" / "workflow")
        config = [f"{key}={value}" for key, value in SETTINGS.items()]
        run = snakemake(snakemake_env, "-s", workflow / "Snakefile", "--cores", 4, cwd=folder, config=config)
        report = snakemake(snakemake_env, "-s", workflow / "Snakefile", "--report", "report.html", cwd=folder,
                           config=config)
        yield folder, samples, run, report


def test_a_copy_of_the_workflow_counts_each_sample_as_sequential_calls_do(cohort_run, monkeypatch):
    folder, cohort, run, _ = cohort_run
    assert run.returncode == 0, run.stdout + run.stderr
    monkeypatch.setenv("REF_PATH", str(folder / "no-reference-cache" / "%s"))
    expected = expected_table(cohort, **SETTINGS)
    for name in cohort:
        assert read_table(folder / "results" / f"{name}.sr.tsv") == [OUTPUT_COLUMNS] + [
            row for row in expected[1:] if row[0] == name]
    assert read_table(folder / "results" / "split_reads.tsv") == expected
    # Each job's log: B1 reached the depth limit, and one line per sample on success.
    logs = {name: (folder / "logs" / f"{name}.log").read_text() for name in cohort}
    assert "early stopping" in logs["beta"]
    for name, log in logs.items():
        summary = SUMMARY.search(log)
        assert summary is not None, log
        counted = [row for row in expected[1:] if row[0] == name]
        assert summary.group(1, 2, 3, 6) == (name, str(len(counted)), str(sum(int(r[-1]) for r in counted)),
                                             str(count_split_reads.thread_count(4)))


def test_the_matrix_has_a_row_per_node_name_and_each_table_its_record(cohort_run):
    folder, cohort, run, _ = cohort_run
    assert run.returncode == 0, run.stdout + run.stderr
    results = folder / "results"
    merged = read_table(results / "split_reads.tsv")
    # The node names of the tables, in the order met; alpha, beta and gamma name different nodes.
    names = list(dict.fromkeys(row[1] for row in merged[1:]))
    counts = {(row[0], row[1]): row[-1] for row in merged[1:]}
    assert read_table(results / "split_reads_matrix.tsv") == [["node", *cohort]] + [
        [node, *(counts.get((sample, node), "") for sample in cohort)] for node in names]
    versions = {"version": count_split_reads.__version__, "htslib_version": cppext.htslib_version()}
    # The command's defaults, but for the settings the workflow was given.
    settings = {**{setting.name: setting.default for setting in COMMAND_SETTINGS}, **SETTINGS,
                "threads": count_split_reads.thread_count(4)}
    records = {}
    for name, sample in cohort.items():
        record = json.loads((results / f"{name}.sr.tsv.json").read_text())
        assert record["command_line"][0] == PROGRAM
        assert record["command_line"][record["command_line"].index("--out") + 1] == f"results/{name}.sr.tsv"
        assert record["inputs"]["bam"] == str(Path(sample["bam"]).relative_to(folder))
        assert {key: record[key] for key in (*versions, "settings", "sample", "nodes")} == {
            **versions, "settings": settings, "sample": name, "nodes": len(sample["nodes"])}
        records[name] = record
    for table in ("split_reads.tsv", "split_reads_matrix.tsv"):
        record = json.loads((results / f"{table}.json").read_text())
        assert record == {"table": table, "settings": settings, **versions, "samples": records}


def test_the_report_shows_the_cohort_table_and_the_plot_in_chromium(cohort_run, tmp_path):
    """report.html opened as a user opens it: Results, then the plot's eye; the page logs no error,
    the plot decodes to a picture with something drawn, and the cohort table is in the report."""
    folder, _, run, report = cohort_run
    assert run.returncode == 0, run.stdout + run.stderr
    assert report.returncode == 0, report.stdout + report.stderr
    try:
        browser = Chromium(timeout=60)
    except BrowserUnavailable as error:
        if os.environ.get("CI"):
            pytest.fail(str(error))
        pytest.skip(str(error))
    with browser:
        browser.open((folder / "report.html").as_uri())
        shown = browser.evaluate(REPORT_PLOT_VIEW)
        browser.screenshot(tmp_path / "report.png")
        assert browser.errors() == [], browser.errors()
    assert shown["rows"] == ["results/split_reads_matrix.tsv", "results/split_reads.png", "results/split_reads.tsv"]
    assert shown["width"] > 0 and shown["height"] > 0 and shown["drawn"] > 1000, shown
    # The cohort table, as the report carries it, is the table.
    assert shown["table"] == (folder / "results" / "split_reads.tsv").read_text()


# In the page: the result list under Results, the plot shown with its eye
# button, its image decoded and drawn on a canvas (pixels that are not
# white), and the cohort table read back from the link that downloads it.
REPORT_PLOT_VIEW = """(async () => {
  const until = async (find, what) => {
    for (const started = Date.now(); Date.now() - started < 20000;) {
      const found = find();
      if (found) return found;
      await new Promise(resolve => setTimeout(resolve, 50));
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const links = () => Array.from(document.querySelectorAll("a"));
  (await until(() => links().find(a => a.textContent.trim() === "Results"), "Results")).click();
  const rowOf = name => Array.from(document.querySelectorAll("tr")).find(
    row => row.cells.length > 1 && row.cells[0].textContent.trim() === name);
  const plotRow = await until(() => rowOf("results/split_reads.png"), "the plot's row");
  const rows = Array.from(document.querySelectorAll("tr")).filter(row => row.cells.length > 1 && row.cells[0].tagName === "TD")
    .map(row => row.cells[0].textContent.trim());
  plotRow.querySelector("a[iconname=eye]").click();
  const image = await until(() => document.querySelector('img[src^="data:image/png"]'), "the plot");
  await image.decode();
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let drawn = 0;
  for (let i = 0; i < pixels.length; i += 4)
    if (pixels[i + 3] > 0 && (pixels[i] < 250 || pixels[i + 1] < 250 || pixels[i + 2] < 250)) drawn++;
  const table = await (await fetch(rowOf("results/split_reads.tsv").querySelector("a[iconname=eye]").href)).text();
  return {rows, width: image.naturalWidth, height: image.naturalHeight, drawn, table};
})()"""


def test_a_url_in_the_sample_sheet_is_handed_to_the_command_through_the_environment(snakemake_env, cohort, tmp_path):
    """The shell command that Snakemake prints names the variables that hold the URLs, not the URLs."""
    url = "https://data.example/cohort/alpha.bam?token=a b"
    sheet = tmp_path / "remote.tsv"
    sheet.write_text(f"sample\tbam\tnodes\tindex\nalpha\t{url}\tdata/alpha.nodes.json\t{url}.bai\n"
                     f"beta.2-x_y\t{url}\tdata/beta.nodes.tsv\t\n")
    planned = snakemake(snakemake_env, "-s", WORKFLOW / "Snakefile", "--cores", 1, "--dry-run", "--printshellcmds",
                        cwd=tmp_path, config=[f"samples={sheet}"])
    shown = planned.stdout + planned.stderr
    assert planned.returncode == 0, shown
    assert "--bam-from-env CPPEXT_BAM_alpha --index-from-env CPPEXT_INDEX_alpha --nodes data/alpha.nodes.json" in shown
    # Each character but a letter or a digit by its code: one variable a sample.
    assert "--bam-from-env CPPEXT_BAM_beta_2E2_2Dx_5Fy --nodes data/beta.nodes.tsv" in shown
    assert "data.example" not in shown and "token" not in shown
    readme = " ".join(README_COHORT.split())
    assert ("It is handed through an environment variable of the job (`--bam-from-env CPPEXT_BAM_<sample>`, and "
            "`CPPEXT_INDEX_`, `CPPEXT_REFERENCE_`), so that neither the shell command that Snakemake prints and keeps "
            "nor `ps` shows it") in readme


def test_the_workflow_passes_on_the_settings_the_command_lists(snakemake_env, cohort, tmp_path):
    """The settings come from `--list-settings` of the command the config names: one that lists a setting
    more gets it too; without a setting in the config the command is not asked; one that cannot list them
    stops the run with a message."""
    listed = subprocess.run([COMMAND, "--list-settings"], capture_output=True, text=True, timeout=60, check=True)
    settings = json.loads(listed.stdout) + [{"name": "max_clip_len", "option": "--max-clip-len"}]
    (tmp_path / "settings.json").write_text(json.dumps(settings))
    # Lists the settings; any other call is a job, which a dry run never starts.
    lister = tmp_path / "lister.py"
    lister.write_text("import pathlib, sys\n"
                      "if sys.argv[1:] != ['--list-settings']: sys.exit('a job was run')\n"
                      f"print(pathlib.Path({str(tmp_path / 'settings.json')!r}).read_text())\n")

    def planned(command, *config):
        return subprocess.run([str(snakemake_env / "snakemake"), "-s", WORKFLOW / "Snakefile", "--cores", "1",
                               "--dry-run", "--printshellcmds", "--config", f"command={command}", *config],
                              cwd=tmp_path, capture_output=True, text=True, timeout=300)

    given = planned(f"{sys.executable} {lister}", "mapq=30", "average_read_depth=5", "max_clip_len=7",
                    "not_a_setting=1")
    assert given.returncode == 0, given.stdout + given.stderr
    shown = re.findall(r"--threads 1 (.*) --out ", given.stdout + given.stderr)
    assert shown == ["--mapq 30 --average-read-depth 5 --max-clip-len 7"] * len(cohort), given.stdout
    # The command's own list: the same options for the settings of its table.
    real = planned(COMMAND, "mapq=30", "average_read_depth=5", "identity=0.95")
    assert real.returncode == 0, real.stdout + real.stderr
    assert re.findall(r"--threads 1 (.*) --out ", real.stdout + real.stderr) == [
        "--mapq 30 --identity 0.95 --average-read-depth 5"] * len(cohort)
    failing = tmp_path / "failing"
    failing.write_text("#!/bin/sh\necho 'no such option' >&2\nexit 2\n")
    failing.chmod(0o755)
    quiet = planned(failing, "threads=1")
    assert quiet.returncode == 0, quiet.stdout + quiet.stderr
    assert [part.strip() for part in re.findall(r"--threads 1 (.*)--out ", quiet.stdout + quiet.stderr)] == [
        ""] * len(cohort)
    refused = planned(failing, "mapq=30")
    assert refused.returncode != 0
    assert f"{failing} --list-settings failed with exit status 2: no such option" in refused.stdout + refused.stderr
    # The README names the workflow's own config keys, those the command is not asked about.
    snakefile = (WORKFLOW / "Snakefile").read_text()
    keys = re.search(r"^WORKFLOW_KEYS = \(([^)]*)\)", snakefile, re.MULTILINE).group(1)
    readme = " ".join(README_COHORT.split())
    names = [key.strip().strip('"') for key in keys.split(",")]
    assert ("asks the command for them when its config holds a key besides "
            + ", ".join(f"`{name}`" for name in names[:-1]) + f" and `{names[-1]}`") in readme


@needs_remote
def test_samples_read_over_http_count_as_local_ones(snakemake_env, cohort, tmp_path):
    """alpha's BAM and gamma's CRAM index from a server on 127.0.0.1, gamma's reference local."""
    with http_server(tmp_path / "data") as url:
        sheet = ["sample\tbam\tnodes\treference\tindex",
                 f"alpha\t{url}/alpha.bam\tdata/alpha.nodes.json\t\t",
                 "beta\tdata/beta.bam\tdata/beta.nodes.tsv\t\t",
                 f"gamma\t{url}/gamma.cram\tdata/gamma.nodes.tsv\tdata/gamma.ref.fa\t{url}/gamma.cram.crai"]
        (tmp_path / "remote.tsv").write_text("\n".join(sheet) + "\n")
        config = [f"{key}={value}" for key, value in SETTINGS.items()]
        run = snakemake(snakemake_env, "-s", WORKFLOW / "Snakefile", "--cores", 2, cwd=tmp_path,
                        config=["samples=remote.tsv", *config])
        assert run.returncode == 0, run.stdout + run.stderr
    assert read_table(tmp_path / "results" / "split_reads.tsv") == expected_table(cohort, **SETTINGS)


# ---- a URL's secrets: neither in what the workflow writes nor in what it prints ----


def workflow_redaction():
    """The workflow's own copy of the rule (examples/workflow/redaction.py), as its Snakefile loads it."""
    spec = importlib.util.spec_from_file_location("workflow_redaction", WORKFLOW / "redaction.py")
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded


REDACTION_CASES = json.loads((ROOT / "tests" / "redaction_cases.json").read_text())


@pytest.mark.parametrize("case", REDACTION_CASES, ids=[case["name"][:40] or "empty" for case in REDACTION_CASES])
def test_the_workflows_copy_of_the_rule_shows_each_name_of_the_table_of_cases_as_the_module_does(case):
    assert workflow_redaction().redact_url(case["name"]) == case["shown"] == cppext.redact_url(case["name"])


def test_the_workflows_copy_of_the_rule_agrees_with_the_module_on_names_made_of_the_characters_that_matter():
    redaction = workflow_redaction()
    pieces = ["https://", "s3+http://", "x://", "1a://", "u", ":", "p", "@", "host", "/", "?", "&", "=", "#",
              "##idx##", "a.bam", "é", "-", ".", " ", "%2F"]
    choose = random.Random(39)
    names = ["".join(choose.choice(pieces) for _ in range(choose.randrange(1, 12))) for _ in range(5000)]
    assert [name for name in names if redaction.redact_url(name) != cppext.redact_url(name)] == []
    # The command's form of a record's command line and the workflow's agree too.
    line = ["x", "--bam", names[0], f"--index={names[1]}", "--mapq=3", "-", "--bam=", "https://u:p@h/x?a=1"]
    assert redaction.shown_command_line(line) == count_split_reads.shown_command_line(line)


SECRET = "s3cr3t-5b1e"


def secret_url(base, path, secret=SECRET):
    """A URL of the server at `base` with a user and password and a query that hold `secret`."""
    return (f"http://reader:password-{secret}@{base.removeprefix('http://')}/{path}"
            f"?X-Amz-Credential=AKID{secret}&X-Amz-Signature=signature-{secret}")


def files_holding(folder, text, besides=()):
    """The files under `folder` (but those of `besides`) that hold `text`."""
    return [str(path) for path in sorted(Path(folder).rglob("*"))
            if path.is_file() and path not in besides and text.encode() in path.read_bytes()]


@needs_remote
def test_a_urls_secrets_are_neither_in_what_the_workflow_writes_nor_in_what_it_prints(snakemake_env, cohort,
                                                                                         tmp_path):
    """alpha's BAM and index from a server on 127.0.0.1, each URL with a password and a presigned query: the
    shell commands printed, the jobs' logs, the tables' records and whatever Snakemake keeps in .snakemake/
    hold no secret. A sample that fails (a node on a reference the file lacks) says so in its log with the
    URL shown as the command shows it; the others are counted and merged."""
    config = ["--printshellcmds", "--config", f"command={COMMAND}",
              *(f"{key}={value}" for key, value in SETTINGS.items())]
    sheet = tmp_path / "secret.tsv"
    with http_server(tmp_path / "data") as base:
        alpha_bam, alpha_index = secret_url(base, "alpha.bam"), secret_url(base, "alpha.bam.bai")
        (tmp_path / "data" / "broken.nodes.tsv").write_text(
            "name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads\nX\tchr9\t1\t10\t1\tfalse\tb.node\n")
        rows = ["sample\tbam\tnodes\tindex", f"alpha\t{alpha_bam}\tdata/alpha.nodes.json\t{alpha_index}",
                "beta\tdata/beta.bam\tdata/beta.nodes.tsv\t", f"broken\t{alpha_bam}\tdata/broken.nodes.tsv\t{alpha_index}"]
        sheet.write_text("\n".join(rows) + "\n")
        failing = subprocess.run([str(snakemake_env / "snakemake"), "-s", WORKFLOW / "Snakefile", "--cores", "2",
                                  "--keep-going", *config, "samples=secret.tsv"], cwd=tmp_path, capture_output=True,
                                 text=True, timeout=300)
        assert failing.returncode != 0
        said = failing.stdout + failing.stderr
        assert "--bam-from-env CPPEXT_BAM_broken --index-from-env CPPEXT_INDEX_broken" in said, said
        assert SECRET not in said, said
        log = (tmp_path / "logs" / "broken.log").read_text()
        shown = cppext.redact_url(alpha_bam)
        assert log == f"{PROGRAM}: data/broken.nodes.tsv: line 2, column chrom: node X: 'chr9' is not a reference of " \
                      f"{shown}\n", log
        # Without the failing sample the rest is merged.
        sheet.write_text("\n".join(rows[:-1]) + "\n")
        run = subprocess.run([str(snakemake_env / "snakemake"), "-s", WORKFLOW / "Snakefile", "--cores", "2", *config,
                              "samples=secret.tsv"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
    assert SECRET not in run.stdout + run.stderr
    assert files_holding(tmp_path, SECRET, besides={sheet}) == []
    samples = {name: cohort[name] for name in ("alpha", "beta")}
    assert read_table(tmp_path / "results" / "split_reads.tsv") == expected_table(samples, **SETTINGS)
    for table in ("split_reads.tsv", "split_reads_matrix.tsv"):
        record = json.loads((tmp_path / "results" / f"{table}.json").read_text())["samples"]["alpha"]
        assert record["inputs"]["bam"] == shown and record["inputs"]["index"] == cppext.redact_url(alpha_index)
        assert "--bam-from-env" in record["command_line"] and shown not in record["command_line"]


def test_the_merged_records_hide_the_secrets_a_samples_record_kept(snakemake_env, cohort, tmp_path):
    """A record written by a command that kept a URL in the clear (an older one, or one run by hand) is
    merged with its secrets hidden."""
    url = secret_url("http://data.example", "alpha.bam")
    stand_in = tmp_path / "stand_in.py"
    stand_in.write_text(STAND_IN.format(names=json.dumps(["N1"]), url=json.dumps(url)))
    run = with_stand_in(snakemake_env, stand_in, "--cores", 1, "results/split_reads.tsv", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    for sample in cohort:
        assert url in (tmp_path / "results" / f"{sample}.sr.tsv.json").read_text()
    shown = cppext.redact_url(url)
    for table in ("split_reads.tsv", "split_reads_matrix.tsv"):
        records = json.loads((tmp_path / "results" / f"{table}.json").read_text())["samples"]
        assert [record["inputs"]["bam"] for record in records.values()] == [shown] * len(cohort)
        assert [record["command_line"][-2:] for record in records.values()] == [[f"--bam={shown}", shown]] * len(cohort)
        assert SECRET not in (tmp_path / "results" / f"{table}.json").read_text()


# A stand-in for the command: writes a table of the nodes `names`, each with
# its number as its count, and a record that names `url` in the clear.
STAND_IN = """import json, sys
arguments = sys.argv[1:]
out, sample = arguments[arguments.index("--out") + 1], arguments[arguments.index("--sample") + 1]
names = {names}
with open(out, "w") as table:
    table.write("sample\\tnode\\tregion\\tmode\\tstrand\\tsplit_reads\\n")
    for number, name in enumerate(names, 1):
        table.write(f"{{sample}}\\t{{name}}\\tchr1:1-100\\t1\\t+\\t{{number}}\\n")
with open(out + ".json", "w") as record:
    json.dump({{"settings": {{}}, "version": "stand-in", "htslib_version": "none",
               "command_line": ["stand-in", "--bam=" + {url}, {url}], "inputs": {{"bam": {url}}}}}, record)
"""


def with_stand_in(snakemake_env, stand_in, *arguments, cwd):
    """Snakemake with the stand-in as its command."""
    return subprocess.run([str(snakemake_env / "snakemake"), "-s", WORKFLOW / "Snakefile", *map(str, arguments),
                           "--config", f"command={sys.executable} {stand_in}"], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def quoted_names(count, quoted):
    return [name for name in quoted] + [f"N{i:02d}" for i in range(len(quoted), count)]


# Node names that csv's default quoting takes for quoted fields: rows run
# together in the matrix (the plot labels the nodes up to 60 of them, and not
# beyond: both ways), or the merge fails (one quote in the whole table).
@pytest.mark.parametrize("names", [
    pytest.param(quoted_names(72, ['"N01', 'N02"']), id="72-nodes-two-quotes"),
    pytest.param(quoted_names(60, ['"N01', 'N02"']), id="60-nodes-two-quotes"),
    pytest.param(quoted_names(3, ['"N01']), id="3-nodes-one-quote"),
])
def test_a_table_whose_names_hold_a_double_quote_merges_exactly(snakemake_env, cohort, tmp_path, names):
    stand_in = tmp_path / "stand_in.py"
    stand_in.write_text(STAND_IN.format(names=json.dumps(names), url=json.dumps("local.bam")))
    run = with_stand_in(snakemake_env, stand_in, "--cores", 2, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    results = tmp_path / "results"
    rows = [f"{sample}\t{name}\tchr1:1-100\t1\t+\t{number}" for sample in cohort
            for number, name in enumerate(names, 1)]
    assert (results / "split_reads.tsv").read_text().splitlines() == [
        "sample\tnode\tregion\tmode\tstrand\tsplit_reads", *rows]
    assert (results / "split_reads_matrix.tsv").read_text().splitlines() == [
        "\t".join(["node", *cohort]), *("\t".join([name, *[str(number)] * len(cohort)])
                                        for number, name in enumerate(names, 1))]
    assert (results / "split_reads.png").stat().st_size > 0
    readme = " ".join(README_COHORT.split())
    assert "Every table, the sheet too, is split at tabs and lines only, without quoting" in readme


def planned_resources(snakemake_env, folder, *arguments, config=()):
    """What `snakemake -n` shows for each count job: (threads, mem_mb, runtime)."""
    planned = snakemake(snakemake_env, "-s", WORKFLOW / "Snakefile", "--dry-run", *arguments, cwd=folder,
                        config=config, env={key: value for key, value in os.environ.items() if key != "SLURM_CONF"})
    assert planned.returncode == 0, planned.stdout + planned.stderr
    shown = []
    for job in re.split(r"\n(?=\S)", planned.stdout + planned.stderr):
        if job.startswith("rule count:"):
            threads = re.search(r"^    threads: (\d+)$", job, re.MULTILINE)
            resources = re.search(r"^    resources: (.*)$", job, re.MULTILINE).group(1)
            values = dict(item.split("=", 1) for item in resources.split(", ") if "=" in item)
            shown.append((int(threads.group(1)) if threads else 1, values["mem_mb"], values["runtime"]))
    return shown


def test_the_dry_run_shows_the_resources_the_readme_gives_and_they_follow_the_config(snakemake_env, cohort,
                                                                                       tmp_path):
    readme = " ".join(README_COHORT.split())
    assert ("`snakemake -n` lists each job with its `resources:`, by default `mem_mb=500` and `runtime=30`, with or "
            "without the SLURM profile") in readme
    assert "so it shows the threads (`threads: 4`) with `--cores 4` or more" in readme
    assert planned_resources(snakemake_env, tmp_path) == [(1, "500", "30")] * 3
    assert planned_resources(snakemake_env, tmp_path, "--profile", SLURM_PROFILE) == [(1, "500", "30")] * 3
    assert planned_resources(snakemake_env, tmp_path, "--cores", 4) == [(4, "500", "30")] * 3
    assert planned_resources(snakemake_env, tmp_path, "--cores", 16, config=["threads=16", "runtime=90"]) == [
        (16, "800", "90")] * 3
    assert planned_resources(snakemake_env, tmp_path, "--cores", 16, config=["mem_mb=2000"]) == [(4, "2000", "30")] * 3


@pytest.mark.parametrize("invocation", INVOCATIONS)
def test_the_command_counts_the_sample_data_as_the_demo_does(tmp_path, invocation):
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True)
    assert demo.returncode == 0, demo.stderr
    # The demo's table rows: node name first, the rescued count before the time.
    demo_counts = {line.split()[0]: line.split()[-2] for line in demo.stdout.splitlines()
                   if line[:1] == "N" and line[1:3].isdigit()}
    description = json.loads(SAMPLE_NODES.read_text())
    assert sorted(demo_counts) == [n["name"] for n in description["nodes"]]

    out = tmp_path / "sample.sr.tsv"
    counted = run_command("--bam", SAMPLE_BAM, "--nodes", SAMPLE_NODES, "--out", out, "--threads", 2,
                          invocation=invocation)
    assert counted.returncode == 0, counted.stderr
    table = read_table(out)
    assert table[0] == OUTPUT_COLUMNS
    assert [row[1] for row in table[1:]] == [n["name"] for n in description["nodes"]]
    for row, node in zip(table[1:], description["nodes"]):
        chrom, start, end = node["region"]
        strand = "-" if node["is_reverse"] else "+"
        assert row == ["sample", node["name"], f"{chrom}:{start}-{end}", str(node["mode"]), strand,
                       demo_counts[node["name"]]]
    # Without a terminal, no progress bar: the standard error is the one summary line.
    assert counted.stderr.count("\n") == 1 and "\r" not in counted.stderr, counted.stderr
    summary = SUMMARY.fullmatch(counted.stderr.strip())
    assert summary is not None, counted.stderr
    assert summary.group(1, 2, 3, 6) == ("sample", "12", str(sum(map(int, demo_counts.values()))), "2")
    assert float(summary.group(5)) > 0
    # The README's example is this run.
    documented = SUMMARY.search(README_COHORT)
    assert documented is not None and documented.group(1, 2, 3, 6) == summary.group(1, 2, 3, 6)
    assert ("cppext-count-split-reads --bam examples/sample.bam --nodes examples/sample_nodes.json "
            "--out sample.sr.tsv --threads 2") in README_COHORT
    assert sorted(path.name for path in tmp_path.iterdir()) == ["sample.sr.tsv", "sample.sr.tsv.json"]


def test_the_command_counts_a_tsv_table_with_the_given_settings_and_sample_name(cohort, tmp_path):
    beta = cohort["beta"]
    out = tmp_path / "out" / "b.tsv"
    counted = run_command("--bam", beta["bam"], "--nodes", beta["table"], "--out", out, "--sample", "patient-7",
                          "--mapq", 30, "--average-read-depth", 5, "--identity", 0.9, "--mismatch", 3,
                          "--min-seq-align-len", 20)
    assert counted.returncode == 0, counted.stderr
    counts = sequential_counts(beta["bam"], beta["nodes"], **SETTINGS)
    assert read_table(out) == [OUTPUT_COLUMNS] + expected_rows("patient-7", beta["nodes"], counts)


def test_the_command_reads_a_cram_file_with_the_reference_and_index_it_is_given(cohort, tmp_path):
    gamma = cohort["gamma"]
    counts = sequential_counts(gamma["bam"], gamma["nodes"], reference=gamma["reference"])
    elsewhere = tmp_path / "indexes"
    elsewhere.mkdir()
    index = shutil.move(f"{gamma['bam']}.crai", elsewhere / "gamma.crai")
    out = tmp_path / "g.tsv"
    counted = run_command("--bam", gamma["bam"], "--reference", gamma["reference"], "--index", index,
                          "--nodes", gamma["table"], "--out", out)
    assert counted.returncode == 0, counted.stderr
    assert read_table(out) == [OUTPUT_COLUMNS] + expected_rows("gamma", gamma["nodes"], counts)


def test_help_describes_the_node_tables_and_the_options():
    shown = run_command("--help")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith(f"usage: {PROGRAM} ")
    for text in ("TSV columns", "node_reads", "read_start, read_end, cigar", '"region" ([chrom, start, end])',
                 "--reference", "--index", "--threads", *(setting.option for setting in COMMAND_SETTINGS)):
        assert text in shown.stdout


def many_nodes_table(path, count, with_alignments=True):
    """`count` nodes over the sample data, its twelve nodes over and over (the
    repeats find their reads rescued), each with its alignment given unless
    not `with_alignments` (then looked up from its first node read), or for
    "some" the first node only."""
    description = json.loads(SAMPLE_NODES.read_text())
    columns = ["name", "chrom", "start", "end", "read_start", "read_end", "mode", "is_reverse", "node_reads", "cigar"]
    rows = []
    with cppext.BamReader(str(SAMPLE_BAM)) as reader:
        for node in description["nodes"]:
            chrom, start, end = node["region"]
            read_start, read_end, cigar = find_reads(reader, cppext.Region(chrom, start, end),
                                                     node["node_reads"])[node["node_reads"][0]]
            if not with_alignments or (with_alignments == "some" and rows):
                read_start = read_end = cigar = ""
            rows.append([chrom, start, end, read_start, read_end, node["mode"], str(node["is_reverse"]).lower(),
                         ",".join(node["node_reads"]), cigar])
    lines = ["\t".join(columns)] + ["\t".join(map(str, [f"n{i}", *rows[i % len(rows)]])) for i in range(count)]
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture
def terminal():
    started = []

    def start(*arguments):
        started.append(Terminal([*INVOCATIONS["package"], *map(str, arguments)]))
        return started[-1]

    yield start
    for session in started:
        session.close()


def test_on_a_terminal_the_command_shows_a_progress_bar(terminal, tmp_path):
    out = tmp_path / "sample.sr.tsv"
    shown = terminal("--bam", SAMPLE_BAM, "--nodes", SAMPLE_NODES, "--out", out)
    assert shown.read_until(r"counting: .*12/12 \[.*node", timeout=120) is not None, shown.screen
    assert shown.read_until(SUMMARY.pattern, timeout=60) is not None, shown.screen
    assert shown.process.wait(timeout=60) == 0
    assert len(read_table(out)) == 13


@pytest.mark.parametrize("signum, status, said", [
    (signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, r"terminated \(SIGTERM\)")], ids=["ctrl-c", "sigterm"])
# The phases of a run: the count of nodes whose alignments the table gives;
# the lookup (find_node_alignments) of a table that gives some; the count of
# one that gives none, which looks each node up as it counts it.
@pytest.mark.parametrize("phase, alignments, total", [
    # With "some", one node in twelve gives its alignment: the others are looked up.
    ("counting", True, 100_000), ("node reads", "some", 100_000 - len(range(0, 100_000, 12))),
    ("counting", False, 100_000)],
    ids=["counting", "looking-up", "looking-up-and-counting"])
def test_a_signal_while_counting_stops_the_command_within_a_second_and_leaves_no_table(terminal, tmp_path, signum,
                                                                                        status, said, phase, alignments,
                                                                                        total):
    nodes = tmp_path / "many.tsv"
    many_nodes_table(nodes, 100_000, with_alignments=alignments)
    out = tmp_path / "results" / "many.sr.tsv"
    shown = terminal("--bam", SAMPLE_BAM, "--nodes", nodes, "--out", out, "--threads", 1)
    # Interrupted while the nodes are looked up or counted: the bar has
    # moved, and not to the end.
    moved = shown.read_until(rf"{phase}:.*\b([1-9][0-9]*)/{total} ", timeout=240)
    assert moved is not None, shown.screen
    assert int(moved.group(1)) < total
    shown.process.send_signal(signum)
    interrupted = time.monotonic()
    assert shown.process.wait(timeout=30) == status
    # Within a second; the sanitized module runs several times slower.
    assert time.monotonic() - interrupted < (3.0 if os.environ.get("CPPEXT_SANITIZED") else 1.0)
    assert shown.read_until(f"{PROGRAM}: {said}; no table written to {re.escape(str(out))}", timeout=5), \
        shown.screen
    assert not out.parent.exists() or list(out.parent.iterdir()) == []
