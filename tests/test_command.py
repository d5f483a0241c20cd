"""The counting command against the inputs a new user or an adversary gives
it: every refusal or failure is one line with its exit status, no run harms
what it reads, and a signal in any phase ends it with 130 or 143."""
import hashlib
import json
import math
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

import cppext_tools
from _cppext import cppext
from cohort import OUTPUT_COLUMNS, expected_rows, make_cohort, read_table, sequential_counts
from cppext_tools import count_split_reads
from cppext_tools.settings import SETTINGS
from helpers import INVOCATIONS, PROGRAM, README_COHORT, SUMMARY, options_settings, wait_for
from test_cram_and_remote import http_server, needs_remote

# CRAM files decode only with the reference they are given.
ENVIRONMENT = {key: value for key, value in os.environ.items() if key != "REF_CACHE"}
H = "name\tchrom\tstart\tend\tmode\tis_reverse\tnode_reads"
ROW = "X\tchr1\t1900\t2200\t1\tfalse\tb.node"
HA = H + "\tread_start\tread_end\tcigar"
ROWA = ROW + "\t1999\t2059\t60M40S"


def json_node(**changes):
    node = {"name": "X", "region": ["chr1", 1900, 2200], "mode": 1, "is_reverse": False, "node_reads": ["b.node"]}
    return json.dumps({"nodes": [dict(node, **changes)]})


@pytest.fixture(scope="module")
def cohort_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("command")
    make_cohort(folder)
    return folder


@pytest.fixture
def paths(cohort_folder, tmp_path):
    """A fresh copy of the cohort's files, and the names the cases use."""
    data = Path(shutil.copytree(cohort_folder / "data", tmp_path / "data"))
    return {
        "tmp": str(tmp_path), "data": str(data), "out": str(tmp_path / "results" / "out.tsv"),
        "bam": str(data / "beta.bam"), "bai": str(data / "beta.bam.bai"), "nodes": str(data / "beta.nodes.tsv"),
        "cram": str(data / "gamma.cram"), "crai": str(data / "gamma.cram.crai"), "ref": str(data / "gamma.ref.fa"),
        "fai": str(data / "gamma.ref.fa.fai"), "cram_nodes": str(data / "gamma.nodes.tsv"),
        "no_reference": str(tmp_path / "no-reference-cache" / "%s"),
    }


def command(*arguments):
    return [*INVOCATIONS["package"], *map(str, arguments)]


def run(*arguments, timeout=120, **settings):
    settings.setdefault("env", ENVIRONMENT)
    return subprocess.run(command(*arguments), capture_output="stdout" not in settings, text=True, timeout=timeout,
                          **settings)


def contents(folder):
    """Every file under `folder` with its SHA-256 (FIFOs, sockets and devices by their type: never read)."""
    seen = {}
    for path in sorted(Path(folder).rglob("*")):
        mode = path.lstat().st_mode
        if stat.S_ISREG(mode):
            seen[str(path)] = hashlib.sha256(path.read_bytes()).hexdigest()
        elif stat.S_ISLNK(mode):
            seen[str(path)] = f"link to {os.readlink(path)}"
        else:
            seen[str(path)] = stat.filemode(mode)
    return seen


def assert_one_line(stderr, message):
    assert "Traceback" not in stderr, stderr
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{PROGRAM}: "), stderr
    assert re.search(message, lines[0]), stderr


# ---- files that are not what they should be ----

def fifo(name):
    def make(paths):
        os.mkfifo(name.format(**paths))
    return make


def fifo_with_a_writer(name):
    """A FIFO that a writer holds open for the whole run."""
    def make(paths):
        os.mkfifo(name.format(**paths))
        return os.open(name.format(**paths), os.O_RDWR | os.O_NONBLOCK)
    return make


def unix_socket(name):
    def make(paths):
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(name.format(**paths))
    return make


def folder(name):
    def make(paths):
        os.mkdir(name.format(**paths))
    return make


def copied(source, target):
    def make(paths):
        shutil.copy(source.format(**paths), target.format(**paths))
    return make


def moved(source, target):
    def make(paths):
        Path(target.format(**paths)).parent.mkdir(exist_ok=True)
        shutil.move(source.format(**paths), target.format(**paths))
    return make


def hard_link(source, target):
    def make(paths):
        os.link(source.format(**paths), target.format(**paths))
    return make


def symbolic_link(source, target):
    def make(paths):
        os.symlink(source.format(**paths), target.format(**paths))
    return make


def fifo_in_place_of(name):
    def make(paths):
        os.remove(name.format(**paths))
        os.mkfifo(name.format(**paths))
    return make


def fifo_reference(paths):
    os.mkfifo(f"{paths['data']}/ref.fifo")
    shutil.copy(paths["fai"], f"{paths['data']}/ref.fifo.fai")


def table(name, text):
    def make(paths):
        Path(paths["data"], name).write_bytes(text if isinstance(text, bytes) else text.encode())
    return make


CRAM = {"--bam": "{cram}", "--reference": "{ref}", "--nodes": "{cram_nodes}"}
SEEKABLE = "the reader needs a seekable file"
# (case, setup, options over --bam {bam} --nodes {nodes} --out {out}, message, exit status);
# the numbers are the kinds of fault: 1 an output that is an input, 2 not a file,
# 4 node tables, 5 found late or named vaguely, 6 messages meant for Python.
REFUSALS = [
    ("1-out-is-the-bam", None, {"--out": "{bam}"},
     r"--out .*/beta\.bam: that is the alignment file \(--bam .*/beta\.bam\); the table must not replace an input", 2),
    ("1-out-is-the-node-table", None, {"--out": "{nodes}"}, r"that is the node table \(--nodes .*beta\.nodes\.tsv\)", 2),
    ("1-out-is-the-bai", None, {"--out": "{bai}"}, r"that is the index .*/beta\.bam\.bai beside the alignment file", 2),
    ("1-out-is-an-index-without-the-extension", copied("{bai}", "{data}/beta.bai"), {"--out": "{data}/beta.bai"},
     r"that is the index .*/beta\.bai beside the alignment file", 2),
    ("1-out-is-the-index-given", moved("{bai}", "{data}/elsewhere/any.bai"),
     {"--index": "{data}/elsewhere/any.bai", "--out": "{data}/elsewhere/any.bai"}, r"that is its index \(--index ", 2),
    ("1-out-is-a-hard-link-to-the-bam", hard_link("{bam}", "{data}/linked.tsv"), {"--out": "{data}/linked.tsv"},
     r"that is the alignment file", 2),
    ("1-out-is-a-symbolic-link-to-the-nodes", symbolic_link("{nodes}", "{data}/linked.tsv"),
     {"--out": "{data}/linked.tsv"}, r"that is the node table", 2),
    ("1-out-is-the-reference", None, {**CRAM, "--out": "{ref}"}, r"that is the reference \(--reference ", 2),
    ("1-out-is-the-fai", None, {**CRAM, "--out": "{fai}"}, r"that is the reference's index .*gamma\.ref\.fa\.fai", 2),
    ("1-out-is-the-crai", None, {**CRAM, "--out": "{crai}"}, r"that is the index .*gamma\.cram\.crai beside", 2),
    ("1-the-record-of-out-is-the-node-table", copied("{nodes}", "{data}/out.tsv.json"),
     {"--nodes": "{data}/out.tsv.json", "--out": "{data}/out.tsv"},
     r"--out .*/out\.tsv: its record .*/out\.tsv\.json is the node table \(--nodes ", 2),
    ("1-the-record-of-out-is-the-index-given", copied("{bai}", "{data}/o.tsv.json"),
     {"--index": "{data}/o.tsv.json", "--out": "{data}/o.tsv"},
     r"--out .*/o\.tsv: its record .*/o\.tsv\.json is its index \(--index ", 2),
    # Names under which htslib looks for the index, no such file there yet:
    # a table there would be read as the index of every later open.
    *[(f"1-out-is-the-index-name-{name}", None, {"--out": f"{{data}}/{name}"},
       rf"--out .*/{re.escape(name)}: that is a name under which htslib looks for the index of the alignment file "
       rf"\(.*/{re.escape(name)}\); the table would be taken for its index", 2)
      for name in ("beta.bam.csi", "beta.csi", "beta.bam.crai", "beta.crai", "beta.bai")],
    ("1-out-is-the-index-name-through-another-path", symbolic_link("{data}", "{tmp}/same-folder"),
     {"--out": "{tmp}/same-folder/./beta.bam.csi"}, r"that is a name under which htslib looks for the index", 2),
    ("1-out-is-the-index-name-with-an-index-given", moved("{bai}", "{data}/elsewhere/any.bai"),
     {"--index": "{data}/elsewhere/any.bai", "--out": "{data}/beta.bam.bai"},
     r"that is a name under which htslib looks for the index of the alignment file \(.*/beta\.bam\.bai\)", 2),
    ("2-fifo", fifo("{data}/in.bam"), {"--bam": "{data}/in.bam"},
     rf"cannot open alignment file '.*/in\.bam': it is a FIFO, and {SEEKABLE}", 2),
    ("2-fifo-with-a-writer", fifo_with_a_writer("{data}/in.bam"), {"--bam": "{data}/in.bam"},
     rf"'.*/in\.bam': it is a FIFO, and {SEEKABLE}", 2),
    ("2-socket", unix_socket("{data}/in.bam"), {"--bam": "{data}/in.bam"}, rf"it is a socket, and {SEEKABLE}", 2),
    ("2-character-device", None, {"--bam": "/dev/null"}, rf"'/dev/null': it is a character device, and {SEEKABLE}", 2),
    ("2-directory", folder("{data}/in.bam"), {"--bam": "{data}/in.bam"}, rf"it is a directory, and {SEEKABLE}", 2),
    ("2-fifo-as-the-index", fifo("{data}/in.bai"), {"--index": "{data}/in.bai"},
     rf"cannot open the index '.*/in\.bai' of '.*/beta\.bam': it is a FIFO, and {SEEKABLE}", 2),
    ("2-fifo-as-the-index-beside", fifo_in_place_of("{bai}"), {},
     r"cannot open the index '.*/beta\.bam\.bai' of '.*/beta\.bam': it is a FIFO", 2),
    ("2-fifo-as-the-reference", fifo_reference, {**CRAM, "--reference": "{data}/ref.fifo"},
     rf"its reference file '.*/ref\.fifo': it is a FIFO, and {SEEKABLE}", 2),
    ("4-a-bam-as-the-node-table", None, {"--nodes": "{bam}"},
     r"beta\.bam: line 1, byte 2: not UTF-8 text \(0x8b\); a node table is JSON or tab-separated text", 2),
    ("4-a-bam-as-a-json-node-table", copied("{bam}", "{data}/b.json"), {"--nodes": "{data}/b.json"},
     r"b\.json: line 1, byte 2: not UTF-8 text", 2),
    ("5-out-is-a-folder", folder("{data}/results"), {"--out": "{data}/results"}, r"--out .*: it is a folder", 2),
    ("5-the-record-of-out-is-a-folder", folder("{data}/o.tsv.json"), {"--out": "{data}/o.tsv"},
     r"--out .*/o\.tsv: its record .*/o\.tsv\.json is a folder", 2),
    ("5-out-under-a-file", None, {"--out": "{nodes}/out.tsv"}, r"beta\.nodes\.tsv' is not a folder", 2),
    ("5-out-is-a-device", None, {"--out": "/dev/null"}, r"--out /dev/null: it is not a regular file", 2),
    ("5-out-is-empty", None, {"--out": ""}, r"^[^:]*: --out '': the name is empty; give the name of the table", 2),
    ("5-node-table-is-a-device", None, {"--nodes": "/dev/zero"},
     r"cannot read the node table '/dev/zero': it is a character device; a node table is a file or a pipe$", 2),
    ("5-missing-node-table", None, {"--nodes": "{data}/missing.tsv"},
     r"cannot read the node table '.*/missing\.tsv': No such file or directory", 2),
    ("5-node-table-is-a-folder", folder("{data}/nodes.tsv"), {"--nodes": "{data}/nodes.tsv"},
     r"cannot read the node table '.*/nodes\.tsv': Is a directory", 2),
    ("5-missing-bam", None, {"--bam": "{data}/missing.bam"},
     r"cannot open alignment file '.*/missing\.bam': the file could not be opened: No such file or directory", 2),
    ("5-identity-as-a-percentage", None, {"--identity": "90"}, r"--identity must be in \[0, 1\], not 90\.0", 2),
    ("5-identity-below-0", None, {"--identity": "-0.1"}, r"--identity must be in \[0, 1\], not -0\.1", 2),
    ("5-identity-nan", None, {"--identity": "nan"}, r"--identity must be in \[0, 1\], not nan", 2),
    ("5-mapq-below-0", None, {"--mapq": "-5"}, r"--mapq must be 0 or more \(at most 2147483647\), not -5", 2),
    ("5-mapq-beyond-int", None, {"--mapq": "2147483648"}, r"--mapq must be 0 or more \(at most 2147483647\)", 2),
    ("5-mismatch-below-0", None, {"--mismatch": "-1"}, r"--mismatch must be 0 or more", 2),
    ("5-min-seq-align-len-below-0", None, {"--min-seq-align-len": "-1"}, r"--min-seq-align-len must be 0 or more",
     2),
    ("5-average-read-depth-beyond-int", None, {"--average-read-depth": "2147483648"},
     r"--average-read-depth must be an integer from -2147483648 to 2147483647", 2),
    ("5-threads-below-0", None, {"--threads": "-1"}, r"--threads must be 0 or more", 2),
    ("5-mapq-not-a-number", None, {"--mapq": "high"}, r"argument --mapq: invalid int value: 'high' \(see ", 2),
    ("5-sample-with-a-tab", None, {"--sample": "a\tb"}, r"--sample 'a\\tb': a sample name .* holds no tab", 2),
    # Names go into tables of lines without quoting; the tables and records are UTF-8.
    *[(f"3-sample-with-{case}", None, {"--sample": f"a{character}b"},
       rf"--sample '.*': a sample name holds no control or format character, line or paragraph separator, '\"' or "
       rf"byte that is not UTF-8; this one holds {said}", 2) for case, character, said in (
        ("a-vertical-tab", "\x0b", r"a control character \(U\+000B\)"),
        ("next-line", "\x85", r"a control character \(U\+0085\)"),
        ("a-right-to-left-override", "\u202e", r"a format character \(U\+202E\)"),
        ("a-byte-order-mark", "\ufeff", r"a format character \(U\+FEFF\)"),
        ("a-line-separator", "\u2028", r"a line separator \(U\+2028\)"),
        ("a-double-quote", '"', r"a double quote"),
        # A byte of the command line that is not UTF-8, as Python keeps it.
        ("a-byte-that-is-not-utf-8", "\udcff", r"the byte 0xff, which is not UTF-8"))],
    ("3-sample-not-utf-8-is-shown-as-bytes", None, {"--sample": "bad\udcffname"}, r"--sample 'bad\\xffname': ", 2),
    ("3-sample-from-a-file-name", copied("{bam}", "{data}/a\u202eb.bam"),
     {"--bam": "{data}/a\u202eb.bam", "--index": "{bai}"},
     r"the sample name 'a\\u202eb', the alignment file's name without its extension, holds a format character "
     r"\(U\+202E\); give the sample's name with --sample", 2),
    *[(f"3-{option.strip('-')}-not-utf-8", setup, {option: name},
       rf"--{option.strip('-')} '.*/n\\xffm[.a-z]*': the name is not UTF-8 \(the byte 0xff\); a file name here must be "
       r"UTF-8 text \(see ", 2) for option, setup, name in (
        ("--bam", copied("{bam}", "{data}/n\udcffm.bam"), "{data}/n\udcffm.bam"),
        ("--index", copied("{bai}", "{data}/n\udcffm.bai"), "{data}/n\udcffm.bai"),
        ("--nodes", copied("{nodes}", "{data}/n\udcffm.tsv"), "{data}/n\udcffm.tsv"),
        ("--out", None, "{data}/n\udcffm.tsv"))],
    ("6-missing-crai-given", None, {**CRAM, "--index": "{data}/nope.crai"},
     r"cannot open the index '.*/nope\.crai' of '.*/gamma\.cram': No such file or directory", 2),
    ("6-cram-without-its-reference", None, {"--bam": "{cram}", "--nodes": "{cram_nodes}"},
     r"cannot read alignment file '.*gamma\.cram': the reference sequence of 'chr2' \(MD5 [0-9a-f]+\) was not "
     r"found: give it with --reference or set REF_PATH$", 1),
]


@pytest.mark.parametrize("setup, options, message, status", [
    pytest.param(*case[1:], id=case[0]) for case in REFUSALS])
def test_a_refused_run_is_one_line_and_leaves_every_input_as_it_was(paths, setup, options, message, status):
    held = setup(paths) if setup is not None else None
    try:
        arguments = {"--bam": "{bam}", "--nodes": "{nodes}", "--out": "{out}", **options}
        before = contents(paths["data"])
        env = dict(ENVIRONMENT, REF_PATH=paths["no_reference"])
        refused = run(*[part.format(**paths) for pair in arguments.items() for part in pair], env=env, timeout=60)
    finally:
        if held is not None:
            os.close(held)
    assert refused.returncode == status, refused.stderr
    assert_one_line(refused.stderr, message)
    assert refused.stdout == ""
    assert contents(paths["data"]) == before
    assert not Path(paths["out"]).parent.exists()


NODE_TABLES = [
    ("4-start-beyond-the-module", "n.tsv", f"{H}\nX\tchr1\t99999999999999999999\t2200\t1\tfalse\tb.node\n",
     r"n\.tsv: line 2, column start: 99999999999999999999 is out of range \(-9223372036854775808 to "
     r"9223372036854775807\)"),
    ("4-a-byte-that-is-not-utf-8", "n.tsv", f"{H}\n{ROW}".encode() + b"\xff\n",
     r"n\.tsv: line 2, byte 32: not UTF-8 text \(0xff\)"),
    ("4-a-nul-byte", "n.tsv", f"{H}\n{ROW}\0\n", r"n\.tsv: line 2, byte 32: a NUL byte"),
    ("4-json-1e400", "n.json", json_node(region=["chr1", 1, 2]).replace("[\"chr1\", 1, 2]", '["chr1", 1e400, 2200]'),
     r"n\.json: nodes\[0\], region\[1\] \(start\): must be an integer, not 1e400"),
    ("4-json-with-a-fraction", "n.json", json_node(region=["chr1", 1900.7, 2200]),
     r"nodes\[0\], region\[1\] \(start\): must be an integer, not 1900\.7"),
    ("4-json-integral-float", "n.json", json_node(region=["chr1", 1900, 2200.0]),
     r"region\[2\] \(end\): must be an integer, not 2200\.0"),
    ("4-json-nan", "n.json", json_node(mode=float("nan")), r"nodes\[0\], mode: must be an integer, not NaN"),
    ("4-json-true-as-a-number", "n.json", json_node(mode=True), r"mode: must be an integer, not true"),
    ("4-json-beyond-the-module", "n.json", json_node(region=["chr1", 1, 2**64]),
     r"region\[2\] \(end\): 18446744073709551616 is out of range"),
    ("4-json-name-null", "n.json", json_node(name=None), r"nodes\[0\], name: must be a non-empty name, not None"),
    ("4-json-name-with-a-tab", "n.json", json_node(name="a\tb"), r"name: 'a\\tb' holds a tab or a line break"),
    # What a line-based table without quoting cannot hold, and what is not UTF-8.
    *[(f"3-json-name-with-{case}", "n.json", json_node(name=f"N{character}1"),
       rf"n\.json: nodes\[0\], name: .* holds {said}$") for case, character, said in (
        ("nul", "\0", r"a control character \(U\+0000\)"),
        ("a-vertical-tab", "\x0b", r"a control character \(U\+000B\)"),
        ("a-form-feed", "\x0c", r"a control character \(U\+000C\)"),
        ("a-file-separator", "\x1c", r"a control character \(U\+001C\)"),
        ("next-line", "\x85", r"a control character \(U\+0085\)"),
        ("a-line-separator", "\u2028", r"a line separator \(U\+2028\)"),
        ("a-paragraph-separator", "\u2029", r"a paragraph separator \(U\+2029\)"),
        ("a-right-to-left-override", "\u202e", r"a format character \(U\+202E\)"),
        ("a-byte-order-mark", "\ufeff", r"a format character \(U\+FEFF\)"),
        ("a-double-quote", '"', r"a double quote \(\"\)"),
        ("a-lone-surrogate", "\ud800", r"a lone surrogate \(U\+D800\), which is not UTF-8"))],
    ("3-json-name-ending-in-a-control-character", "n.json", json_node(name="N1\x0b"),
     r"nodes\[0\], name: 'N1\\x0b' holds a control character \(U\+000B\)"),
    ("3-json-chrom-with-a-double-quote", "n.json", json_node(region=['"chr1', 1900, 2200]),
     r"nodes\[0\], region\[0\] \(chrom\): '\"chr1' holds a double quote"),
    ("3-json-node-read-with-a-lone-surrogate", "n.json", json_node(node_reads=["b.node", "b\udc80"]),
     r"nodes\[0\], node_reads\[1\]: 'b\\udc80' holds a lone surrogate \(U\+DC80\), which is not UTF-8"),
    ("3-tsv-name-with-a-double-quote", "n.tsv", f'{H}\n"N01\tchr1\t1900\t2200\t1\tfalse\tb.node\n',
     r"n\.tsv: line 2, column name: '\"N01' holds a double quote"),
    ("3-tsv-name-with-a-right-to-left-override", "n.tsv", f"{H}\nN\u202e1\tchr1\t1900\t2200\t1\tfalse\tb.node\n",
     r"n\.tsv: line 2, column name: 'N\\u202e1' holds a format character \(U\+202E\)"),
    ("3-tsv-byte-order-mark-in-mid-file", "n.tsv", f"{H}\n{ROW}\n\ufeffY\tchr1\t1900\t2200\t1\tfalse\tb.node\n",
     r"n\.tsv: line 3, column name: '\\ufeffY' holds a format character \(U\+FEFF\)"),
    ("3-json-key-twice-in-a-node", "n.json", json_node().replace('"name": "X"', '"name": "X", "name": "Y"'),
     r'n\.json: nodes\[0\]: the key "name" appears more than once in one object$'),
    ("3-json-key-twice-at-the-top", "n.json", json_node()[:-1] + ', "nodes": []}',
     r'n\.json: the key "nodes" appears more than once in one object$'),
    ("3-json-key-twice-deeper", "n.json", json_node()[len('{"nodes": '):-1].replace('}]', ', "extra": [{"a": 1, "a": 2}]}]'),
     r'n\.json: \[0\], extra\[0\]: the key "a" appears more than once in one object$'),
    ("4-json-node-reads-not-a-list", "n.json", json_node(node_reads="b.node"), r"node_reads: must be a list"),
    ("4-json-bare-list-index", "n.json", json.dumps(json.loads(json_node())["nodes"] + [{"name": "Y"}]),
     r"n\.json: \[1\]: missing region, mode, is_reverse, node_reads"),
    ("4-not-json", "n.json", "{nodes: []}", r"n\.json: not JSON: Expecting property name .* line 1 column 2"),
    ("4-json-nested-too-deeply", "n.json", "[" * 100_000, r"not JSON this command reads: nested too deeply"),
    ("4-json-not-a-list", "n.json", '{"nodes": 5}', r"expected a list of nodes"),
    ("4-cigar-length-beyond-bam", "n.tsv", f"{HA}\n{ROW}\t1999\t2059\t4294967296M\n",
     r"line 2, column cigar: '4294967296M': the length 4294967296 of operation 1 is not below 2\^28 \(268435456\)"),
    ("4-cigar-length-2-to-the-28", "n.tsv", f"{HA}\n{ROW}\t1999\t2059\t60M268435456S\n",
     r"the length 268435456 of operation 2 is not below 2\^28"),
    ("4-cigar-unknown-operation", "n.tsv", f"{HA}\n{ROW}\t1999\t2059\t60M40Q\n",
     r"line 2, column cigar: '60M40Q' is not a CIGAR"),
    ("4-integer-with-a-fraction", "n.tsv", f"{HA}\n{ROW}\t1999.5\t2059\t60M40S\n",
     r"line 2, column read_start: must be an integer, not '1999\.5'"),
    ("4-integer-with-underscores", "n.tsv", f"{H}\nX\tchr1\t1_900\t2200\t1\tfalse\tb.node\n",
     r"column start: must be an integer, not '1_900'"),
    ("4-missing-column", "n.tsv", "name\tchrom\tstart\tend\tmode\tnode_reads\nX\tchr1\t900\t1200\t1\tb.node\n",
     r"n\.tsv: line 1 \(the header\): missing columns: is_reverse"),
    ("4-column-twice", "n.tsv", f"{H}\tstart\n{ROW}\t5\n", r"line 1 \(the header\): columns start appear more than once"),
    ("4-fields-missing", "n.tsv", f"# nodes\n{H}\n\nX\tchr1\t1900\n",
     r"line 4: expected 7 tab-separated fields as in the header \(line 2\), found 3"),
    ("4-no-header", "n.tsv", "# nothing but a comment\n\n", r"n\.tsv: no header line"),
    ("4-mode", "n.tsv", f"{H}\nX\tchr1\t1900\t2200\t3\tfalse\tb.node\n", r"line 2, column mode: must be 1 or 2, not 3"),
    ("4-strand", "n.tsv", f"{HA}\nX\tchr1\t1900\t2200\t1\tno\tb.node\t\t\t\n",
     r"line 2, column is_reverse: must be true or false, not 'no'"),
    ("4-alignment-half-given", "n.tsv", f"{H}\tread_start\n{ROW}\t1999\n",
     r"line 2: read_start, read_end and cigar go together \(all given or all blank\); read_end, cigar missing"),
    ("4-no-node-reads", "n.tsv", f"{H}\nX\tchr1\t1900\t2200\t1\tfalse\t , \n",
     r"line 2, column node_reads: no node reads to take the node's position from"),
    ("4-empty-name", "n.tsv", f"{H}\n \tchr1\t1900\t2200\t1\tfalse\tb.node\n",
     r"line 2, column name: must be a non-empty name"),
    ("4-duplicate-name", "n.tsv", f"{H}\n{ROW}\n\n{ROW}\n",
     r"line 4, column name: node name 'X' appears more than once \(first at line 2\)"),
    ("5-unknown-reference", "n.tsv", f"{H}\nX\t1\t1900\t2200\t1\tfalse\tb.node\n",
     r"line 2, column chrom: node X: '1' is not a reference of .*beta\.bam"),
    ("5-node-read-not-found", "n.tsv", f"{H}\n{ROW}\nY\tchr1\t1900\t2200\t1\tfalse\tb.node,b.nowhere\n",
     r"n\.tsv: line 3, column node_reads: node Y: node reads not found in chr1:1900-2200: \['b\.nowhere'\]"),
    ("5-json-node-read-not-found", "n.json", json_node(node_reads=["b.nowhere"]),
     r"n\.json: nodes\[0\], node_reads: node X: node reads not found in chr1:1900-2200"),
    ("5-start-after-end", "n.tsv", f"{H}\nX\tchr1\t2200\t1900\t1\tfalse\tb.node\n",
     r"line 2, column start: node X: the region chr1:2200-1900 starts after its end"),
    ("5-end-past-the-reference", "n.tsv", f"{H}\nX\tchr1\t9900\t10001\t1\tfalse\tb.node\n",
     r"line 2, column end: node X: 10001 is past the end of chr1 \(10000 bases\)"),
    ("5-start-0", "n.tsv", f"{H}\nX\tchr1\t0\t2200\t1\tfalse\tb.node\n",
     r"line 2, column start: node X: 0 is before the first position of chr1"),
]


@pytest.mark.parametrize("name, text, message", [pytest.param(*case[1:], id=case[0]) for case in NODE_TABLES])
def test_a_faulty_node_table_is_refused_with_its_place_in_the_table(paths, name, text, message):
    table(name, text)(paths)
    before = contents(paths["data"])
    refused = run("--bam", paths["bam"], "--nodes", Path(paths["data"], name), "--out", paths["out"], timeout=60)
    assert refused.returncode == 2, refused.stderr
    assert_one_line(refused.stderr, message)
    assert contents(paths["data"]) == before
    assert not Path(paths["out"]).parent.exists()


def beta_counts(paths, **settings):
    nodes = [{"name": "B1", "chrom": "chr1", "start": 1900, "end": 2200, "mode": 1, "is_reverse": False,
              "node_reads": ["b.node"], "read_start": 1999, "read_end": 2059, "cigar": "60M40S"},
             {"name": "B2", "chrom": "chr1", "start": 2900, "end": 3200, "mode": 2, "is_reverse": False,
              "node_reads": ["b.m2node"], "read_start": 2999, "read_end": 3059, "cigar": "40S60M"}]
    return expected_rows("beta", nodes, sequential_counts(paths["bam"], nodes, **settings))


@pytest.mark.parametrize("name, text", [
    ("bom.tsv", "\ufeff# made by hand\n\n#\tname\tchrom\n{table}"),
    ("crlf.tsv", "{table_crlf}"),
    ("bom.json", "\ufeff{json}"),
], ids=["bom-and-comments", "crlf", "json-with-bom"])
def test_a_node_table_with_a_bom_comments_or_crlf_counts_as_a_plain_one(paths, name, text):
    tsv = Path(paths["nodes"]).read_text()
    json_text = json.dumps([{"name": "B1", "region": ["chr1", 1900, 2200], "mode": 1, "is_reverse": False,
                             "node_reads": ["b.node"]},
                            {"name": "B2", "region": ["chr1", 2900, 3200], "mode": 2, "is_reverse": False,
                             "node_reads": ["b.m2node"]}])
    table = Path(paths["data"], name)
    table.write_text(text.format(table=tsv.replace("\n", "\n# between\n", 1),
                                 table_crlf=tsv.replace("\n", "\r\n"), json=json_text), newline="")
    counted = run("--bam", paths["bam"], "--nodes", table, "--out", paths["out"], "--sample", "beta")
    assert counted.returncode == 0, counted.stderr
    assert read_table(paths["out"]) == [OUTPUT_COLUMNS] + beta_counts(paths)


def test_a_cigar_of_the_longest_length_bam_stores_is_taken(paths, capfd):
    table("n.tsv", f"{HA}\nX\tchr1\t1900\t2200\t1\tfalse\tb.node\t1999\t2059\t60M268435455S\n")(paths)
    counted = run("--bam", paths["bam"], "--nodes", Path(paths["data"], "n.tsv"), "--out", paths["out"])
    assert counted.returncode == 0, counted.stderr
    assert "Cannot parse Cigar" not in counted.stderr
    assert len(read_table(paths["out"])) == 2


@pytest.mark.parametrize("depth", [0, -3])
def test_an_average_read_depth_of_0_or_less_is_passed_on(paths, depth):
    counted = run("--bam", paths["bam"], "--nodes", paths["nodes"], "--out", paths["out"], "--sample", "beta",
                  "--average-read-depth", depth)
    assert counted.returncode == 0, counted.stderr
    assert read_table(paths["out"]) == [OUTPUT_COLUMNS] + beta_counts(paths, average_read_depth=depth)


BETA_NODES = ((1900, 1, "b.node"), (2900, 2, "b.m2node"))


def beta_table(form, names=("B1", "B2")):
    """beta's two nodes as a node table, named `names`, in `form` (tsv or json)."""
    nodes = list(zip(names, BETA_NODES))
    if form == "tsv":
        return f"{H}\n" + "".join(f"{name}\tchr1\t{start}\t{start + 300}\t{mode}\tfalse\t{read}\n"
                                  for name, (start, mode, read) in nodes)
    return json.dumps({"nodes": [{"name": name, "region": ["chr1", start, start + 300], "mode": mode,
                                  "is_reverse": False, "node_reads": [read]} for name, (start, mode, read) in nodes]})


def through_a_pipe(arguments, text):
    """The command run with `text` to read from a pipe it is given as /dev/fd/N, as <(...) gives it."""
    reading, writing = os.pipe()

    def feed():
        with open(writing, "w") as pipe:
            pipe.write(text)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        return subprocess.run(command(*arguments, "--nodes", f"/dev/fd/{reading}"), pass_fds=(reading,),
                              capture_output=True, text=True, timeout=60, env=ENVIRONMENT)
    finally:
        os.close(reading)
        feeder.join(timeout=60)


@pytest.mark.parametrize("form", ["tsv", "json"])
@pytest.mark.parametrize("how", ["standard-input", "process-substitution"])
def test_a_node_table_may_be_a_pipe_in_either_form(paths, how, form):
    # Names of any printable characters are kept as they are.
    names = ("Knoten ü 1", "節点-2")
    text = beta_table(form, names)
    arguments = ["--bam", paths["bam"], "--out", paths["out"], "--sample", "beta"]
    if how == "standard-input":
        counted = run(*arguments, "--nodes", "-", input=text)
    else:
        counted = through_a_pipe(arguments, text)
    assert counted.returncode == 0, counted.stderr
    expected = [[row[0], name, *row[2:]] for row, name in zip(beta_counts(paths), names)]
    assert read_table(paths["out"]) == [OUTPUT_COLUMNS] + expected


def test_a_faulty_node_table_on_the_standard_input_is_named_so(paths):
    refused = run("--bam", paths["bam"], "--nodes", "-", "--out", paths["out"], input=f"{H}\nX\tchr1\t0\t5\t1\tno\tb\n")
    assert refused.returncode == 2
    assert_one_line(refused.stderr, r"^[^:]*: the standard input: line 2, column is_reverse: must be true or false")


@pytest.mark.skipif(bool(os.environ.get("CPPEXT_SANITIZED")),
                    reason="the sanitizers reserve far more address space than the limit")
def test_running_out_of_memory_while_reading_a_node_table_is_one_line(paths):
    """An endless pipe as the node table, under a limit of the address space."""
    limit = 512 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    endless = subprocess.Popen(["yes", H], stdout=subprocess.PIPE)
    try:
        failed = subprocess.run(command("--bam", paths["bam"], "--nodes", "-", "--out", paths["out"]),
                                stdin=endless.stdout, capture_output=True, text=True, timeout=60, env=ENVIRONMENT,
                                preexec_fn=limited)
    finally:
        endless.kill()
        endless.wait()
        endless.stdout.close()
    assert failed.returncode == 1, failed.stderr
    assert_one_line(failed.stderr, r"^[^:]*: cannot read the node table from the standard input: out of memory$")
    assert not Path(paths["out"]).parent.exists()


# ---- where the table goes ----


def test_a_missing_folder_of_out_is_made_and_an_error_while_counting_removes_it(paths):
    out = Path(paths["tmp"], "new", "deeper", "beta.tsv")
    counted = run("--bam", paths["bam"], "--nodes", paths["nodes"], "--out", out, "--sample", "beta")
    assert counted.returncode == 0, counted.stderr
    assert read_table(out) == [OUTPUT_COLUMNS] + beta_counts(paths)
    assert sorted(p.name for p in out.parent.iterdir()) == ["beta.tsv", "beta.tsv.json"]
    # Failing while counting (status 1), the run leaves no folder it made.
    failed = run("--bam", paths["cram"], "--nodes", paths["cram_nodes"], "--out", Path(paths["tmp"], "other", "g.tsv"),
                 env=dict(ENVIRONMENT, REF_PATH=paths["no_reference"]))
    assert failed.returncode == 1, failed.stderr
    assert not Path(paths["tmp"], "other").exists()


def test_out_dash_writes_the_table_and_nothing_else_to_the_standard_output(paths):
    settings = ("--sample", "beta", "--average-read-depth", 1)
    written = run("--bam", paths["bam"], "--nodes", paths["nodes"], "--out", paths["out"], *settings)
    assert written.returncode == 0, written.stderr
    assert "early stopping" in written.stdout  # the module's message, on its usual stream
    shown = run("--bam", paths["bam"], "--nodes", paths["nodes"], "--out", "-", *settings)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == Path(paths["out"]).read_text()
    assert "early stopping" in shown.stderr
    assert SUMMARY.search(shown.stderr)


def test_out_dash_refuses_a_standard_output_that_is_an_input(paths):
    before = contents(paths["data"])
    with open(paths["nodes"], "a") as appended:
        refused = subprocess.run(command("--bam", paths["bam"], "--nodes", paths["nodes"], "--out", "-"),
                                 stdout=appended, stderr=subprocess.PIPE, text=True, timeout=60, env=ENVIRONMENT)
    assert refused.returncode == 2
    assert_one_line(refused.stderr, r"--out -: the standard output is the node table \(--nodes .*\); the table "
                                    r"must not replace an input")
    assert contents(paths["data"]) == before


def read_only(folder, arguments):
    """The command run where `folder` cannot be written, as it is for a user without permission."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return command(*arguments)
    # Root writes anywhere: the folder is mounted read-only in a mount namespace of the command's own.
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("root cannot be kept from writing a folder here (no unshare --mount)")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind -o ro "$0" "$0" && exec "$@"', str(folder), *command(*arguments)]


def test_an_unwritable_folder_is_refused_before_counting(paths):
    folder = Path(paths["tmp"], "locked")
    folder.mkdir()
    before = contents(paths["data"])
    refused = subprocess.run(read_only(folder, ["--bam", paths["bam"], "--nodes", paths["nodes"], "--out",
                                                folder / "deeper" / "out.tsv"]),
                             capture_output=True, text=True, timeout=60, env=ENVIRONMENT)
    folder.chmod(0o755)
    assert refused.returncode == 2, refused.stderr
    assert_one_line(refused.stderr, rf"--out .*: the folder '{re.escape(str(folder))}' cannot be written")
    assert contents(paths["data"]) == before and list(folder.iterdir()) == []


def fed_through_a_fifo(paths, arguments, text, meanwhile):
    """The command run with a FIFO as its node table: once it has checked
    --out and waits for the table, `meanwhile()` runs, then the table is
    written. Returns the finished run."""
    fifo = Path(paths["tmp"], "nodes.fifo")
    os.mkfifo(fifo)
    started = subprocess.Popen(command("--nodes", fifo, *arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=ENVIRONMENT)
    writer = None
    try:
        def opened_by_the_command():
            nonlocal writer
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                return False
            return True

        wait_for(opened_by_the_command, process=started)
        meanwhile()
        os.set_blocking(writer, True)
        os.write(writer, text.encode())
        os.close(writer)
        writer = None
        stdout, stderr = started.communicate(timeout=60)
    finally:
        started.kill()
        started.wait()
        if writer is not None:
            os.close(writer)
    return subprocess.CompletedProcess(started.args, started.returncode, stdout, stderr)


def folder_turned_to_the_bams(paths):
    swapped = Path(paths["tmp"], "swapped")
    swapped.symlink_to(paths["data"])
    os.replace(swapped, Path(paths["tmp"], "outdir"))


# How --out outdir/beta.bam changes while the command waits for its node table
# (outdir: a link to the folder safe when it is checked), what the command
# then does, and what safe then holds.
CHANGED_OUTPUTS = [
    ("the-folder-now-the-bams", folder_turned_to_the_bams, 0, None, ["beta.bam", "beta.bam.json"]),
    ("a-link-to-the-bam-put-there", symbolic_link("{bam}", "{tmp}/safe/beta.bam"), 2,
     r"--out .*/outdir/beta\.bam: that is the alignment file \(--bam .*/beta\.bam\); the table must not replace an "
     r"input$", ["beta.bam"]),
    ("a-hard-link-to-the-bam-put-there", hard_link("{bam}", "{tmp}/safe/beta.bam"), 2, r"that is the alignment file",
     ["beta.bam"]),
    ("a-link-to-the-node-table-put-at-the-record", symbolic_link("{tmp}/nodes.fifo", "{tmp}/safe/beta.bam.json"), 2,
     r"--out .*/outdir/beta\.bam: its record .*/beta\.bam\.json is the node table \(--nodes .*/nodes\.fifo\)",
     ["beta.bam.json"]),
]


@pytest.mark.parametrize("change, status, message, left", [pytest.param(*case[1:], id=case[0])
                                                           for case in CHANGED_OUTPUTS])
def test_the_table_goes_into_the_folder_checked_whatever_becomes_of_its_path(paths, change, status, message, left):
    safe = Path(paths["tmp"], "safe")
    safe.mkdir()
    Path(paths["tmp"], "outdir").symlink_to(safe)
    out = Path(paths["tmp"], "outdir", "beta.bam")
    before = contents(paths["data"])
    done = fed_through_a_fifo(paths, ["--bam", paths["bam"], "--out", out, "--sample", "beta"],
                              Path(paths["nodes"]).read_text(), lambda: change(paths))
    assert done.returncode == status, done.stderr
    assert contents(paths["data"]) == before
    # Nothing but the table and its record, or what was put there.
    assert sorted(path.name for path in safe.iterdir()) == left
    if status == 0:
        assert SUMMARY.fullmatch(done.stderr.strip()), done.stderr
        assert read_table(safe / "beta.bam") == [OUTPUT_COLUMNS] + beta_counts(paths)
        assert json.loads((safe / "beta.bam.json").read_text())["nodes"] == 2
    else:
        assert_one_line(done.stderr, message)


# ---- URLs: their secrets are not shown ----

SECRET = "s3cr3t-0c7a"


def secret_urls(base):
    """The BAM and its index over HTTP, each URL with a user and password and
    a presigned URL's query, every secret holding SECRET."""
    query = (f"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID{SECRET}%2Fus-east-1"
             f"&X-Amz-Security-Token=token-{SECRET}&X-Amz-Signature=signature-{SECRET}")
    host = base.removeprefix("http://")
    return (f"http://reader:password-{SECRET}@{host}/beta.bam?{query}",
            f"http://{host}/beta.bam.bai?sig=index-{SECRET}")


def everything_written(folder):
    """The text of every file under `folder`."""
    return {str(path): path.read_bytes().decode("utf-8", "replace") for path in Path(folder).rglob("*")
            if path.is_file()}


# How the URLs are given (bam, index and the environment they come from); the
# node table's row, and the exit status and message.
GIVEN_URLS = {
    "options": lambda bam, index: (["--bam", bam, "--index", index], {}),
    "options-with-equals": lambda bam, index: ([f"--bam={bam}", f"--index={index}"], {}),
    "one-name": lambda bam, index: (["--bam", f"{bam}##idx##{index}"], {}),
    "environment": lambda bam, index: (["--bam-from-env", "SAMPLE_BAM", "--index-from-env", "SAMPLE_INDEX"],
                                       {"SAMPLE_BAM": bam, "SAMPLE_INDEX": index}),
}
URL_RUNS = [
    ("counted", ROW, 0, None),
    ("an-unknown-reference", ROW.replace("chr1", "chr9"), 2,
     r"column chrom: node X: 'chr9' is not a reference of http://\*\*\*@127\.0\.0\.1:[0-9]+/beta\.bam\?"
     r"X-Amz-Algorithm=\*\*\*&X-Amz-Credential=\*\*\*&X-Amz-Security-Token=\*\*\*&X-Amz-Signature=\*\*\*"),
    ("a-file-not-on-the-server", ROW, 2, r"cannot open .*http://\*\*\*@127\.0\.0\.1:[0-9]+/nothing\.bam\?"),
]


@needs_remote
@pytest.mark.parametrize("run_case, row, status, message", [pytest.param(*case, id=case[0]) for case in URL_RUNS])
@pytest.mark.parametrize("given", GIVEN_URLS)
def test_a_urls_user_password_and_query_are_shown_as_stars_in_every_line_and_file(paths, given, run_case, row,
                                                                                   status, message):
    Path(paths["tmp"], "n.tsv").write_text(f"{H}\n{row}\n")
    with http_server(paths["data"]) as base:
        bam, index = secret_urls(base)
        if run_case == "a-file-not-on-the-server":
            bam = bam.replace("/beta.bam?", "/nothing.bam?")
        arguments, environment = GIVEN_URLS[given](bam, index)
        done = run(*arguments, "--nodes", Path(paths["tmp"], "n.tsv"), "--out", paths["out"], "--sample", "beta",
                   env={**ENVIRONMENT, **environment})
    assert done.returncode == status, done.stderr
    said = done.stdout + done.stderr
    assert SECRET not in said, said
    written = everything_written(Path(paths["out"]).parent) if Path(paths["out"]).parent.exists() else {}
    assert [name for name, text in written.items() if SECRET in text] == []
    if status != 0:
        assert_one_line(done.stderr, message)
        return
    record = json.loads(Path(f"{paths['out']}.json").read_text())
    shown_bam, shown_index = cppext.redact_url(bam), cppext.redact_url(index)
    assert "***@" in shown_bam and "sig=***" in shown_index
    if given == "one-name":
        assert record["inputs"] == {"bam": f"{shown_bam}##idx##{shown_index}", "index": None,
                                    "nodes": str(Path(paths["tmp"], "n.tsv")), "reference": None}
    else:
        assert record["inputs"] == {"bam": shown_bam, "index": shown_index, "nodes": str(Path(paths["tmp"], "n.tsv")),
                                    "reference": None}
    expected_line = {"options": ["--bam", shown_bam, "--index", shown_index],
                     "options-with-equals": [f"--bam={shown_bam}", f"--index={shown_index}"],
                     "one-name": ["--bam", f"{shown_bam}##idx##{shown_index}"],
                     "environment": arguments}[given]
    assert record["command_line"][1:1 + len(expected_line)] == expected_line
    assert read_table(paths["out"])[1][:2] == ["beta", "X"]


@pytest.mark.parametrize("variable", ["UNSET_VARIABLE", "EMPTY_VARIABLE", "A=B", ""])
def test_a_file_from_the_environment_must_be_there(paths, variable):
    refused = run("--bam-from-env", variable, "--nodes", paths["nodes"], "--out", paths["out"],
                  env={**ENVIRONMENT, "EMPTY_VARIABLE": ""})
    assert refused.returncode == 2
    assert_one_line(refused.stderr, rf"--bam-from-env '{variable}': the environment has no variable of that name, "
                                    r"or it is empty \(see ")
    both = run("--bam", paths["bam"], "--bam-from-env", "X", "--nodes", paths["nodes"], "--out", paths["out"])
    assert both.returncode == 2
    assert_one_line(both.stderr, r"argument --bam-from-env: not allowed with argument --bam")


# ---- messages meant for the command line ----


def test_htslib_speaks_only_with_verbose(paths):
    env = dict(ENVIRONMENT, REF_PATH=paths["no_reference"])
    arguments = ("--bam", paths["cram"], "--nodes", paths["cram_nodes"], "--out", paths["out"])
    quiet, verbose = run(*arguments, env=env), run(*arguments, "--verbose", env=env)
    assert quiet.returncode == verbose.returncode == 1
    assert "[E::" not in quiet.stderr and len(quiet.stderr.splitlines()) == 1
    assert "[E::" in verbose.stderr
    assert verbose.stderr.splitlines()[-1] == quiet.stderr.strip()


def test_one_thread_is_said_so(paths):
    counted = run("--bam", paths["bam"], "--nodes", paths["nodes"], "--out", paths["out"], "--threads", 1)
    assert counted.returncode == 0, counted.stderr
    summary = SUMMARY.fullmatch(counted.stderr.strip())
    assert summary is not None and counted.stderr.rstrip().endswith(", 1 thread"), counted.stderr


def test_version_names_the_package_and_htslib():
    import importlib.metadata

    shown = run("--version")
    assert shown.returncode == 0, shown.stderr
    assert cppext_tools.__version__ == importlib.metadata.version("cppext")
    assert shown.stdout == f"{PROGRAM} {cppext_tools.__version__} (htslib {cppext.htslib_version()})\n"


def test_help_and_readme_describe_the_checks_and_the_exit_statuses():
    shown = run("--help")
    assert shown.returncode == 0, shown.stderr
    statuses = shown.stdout.split("Exit status:\n")[1].split("\n\n")[0]
    assert re.findall(r"^  ([0-9]+) ", statuses, re.MULTILINE) == ["0", "2", "1", "130", "143"]
    words = " ".join(shown.stdout.split())
    for text in ("With --out - the table goes to the standard output, and nothing else does", "--verbose",
                 "--version", "it must not be any input", "the reader needs a seekable file", "byte order mark",
                 "lines starting with # are skipped", "each length below 2^28"):
        assert text in words, text
    # The README's command section: the same table, and the same checks and options.
    assert statuses in README_COHORT
    readme = " ".join(README_COHORT.split())
    for text in ("`--out -` writes the table to the standard output, and nothing else goes there", "`--verbose`",
                 "`--version`", "`--out` must not be any input", "the reader needs a seekable file",
                 "each length below 2^28", "names its option (`--reference`)"):
        assert text in readme, text


def test_help_and_readme_say_what_is_hidden_and_what_is_refused():
    shown = run("--help")
    assert shown.returncode == 0, shown.stderr
    words = " ".join(shown.stdout.split())
    readme = " ".join(README_COHORT.split())
    # The example of a URL as it is shown is the module's rule.
    example = re.search(r"`(https://user:[^`]*)` is shown as `([^`]*)`", readme)
    assert example is not None and cppext.redact_url(example.group(1)) == example.group(2)
    assert "record (`command_line`, `inputs`)" in readme and "(https://***@host/s1.bam?X-Amz-Signature=***)" in words
    for option in count_split_reads.FILE_OPTIONS:
        assert f"--{option}-from-env" in readme and f"--{option}-from-env VAR" in words, option
    assert "`--verbose` shows them, and they may carry a URL as it was given" in readme
    assert "htslib's own messages, shown with --verbose only, may carry it as given" in words
    # The characters refused in names: the categories, and each example.
    for text in (readme, words):
        categories = re.search(r"Unicode categories (\w\w) and (\w\w)[:,] ([^)]*)\), no line or paragraph separator "
                               r"\((\w\w), (\w\w)\), no (`\"`|'\"'), and nothing that is not UTF-8", text)
        assert categories is not None, text
        assert {*categories.group(1, 2, 4, 5)} == set(count_split_reads.REFUSED_IN_NAMES)
        examples = [0 if code == "NUL" else int(code[2:], 16) for code in re.findall(r"NUL|U\+[0-9A-F]{4}",
                                                                                      categories.group(3))]
        assert len(examples) == 4 and all(count_split_reads.name_fault(chr(code)) for code in examples)
    # The index names refused as --out, with or without the file's extension.
    extensions = re.search(r"htslib looks for the alignment file's index \(((?:`\.[a-z]+`,? ?)+), with or without the "
                           r"file's own extension\) whether or not such a file exists", readme)
    assert extensions is not None
    named = re.findall(r"`(\.[a-z]+)`", extensions.group(1))
    assert count_split_reads.default_index_names("d/s.bam") == [f"d/s{own}{ext}" for ext in named
                                                                 for own in (".bam", "")]
    for text in ("`--nodes -` for the standard input, or `<(...)`", "not a device (`/dev/zero`)",
                 "A JSON object names each key once", "nor empty (`--out ''`)",
                 "The file names (`--bam`, `--index`, `--reference`, `--nodes`, `--out`) are UTF-8",
                 "They go into the folder that was checked, whatever becomes of the path meanwhile"):
        assert text in readme, text
    for text in ("--nodes - for the standard input, or <(...)", "it may not be a device",
                 "a JSON object names each key once", "whether or not such a file exists",
                 "The table and its record are written into the folder that was checked"):
        assert text in words, text


# ---- signals, in every phase ----


@pytest.mark.parametrize("signum, status, said", [
    (signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, r"terminated \(SIGTERM\)")], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("phase", ["reading the node table", "opening the alignment file"])
def test_a_signal_ends_the_command_with_its_status_in_every_phase(paths, slow_open, phase, signum, status, said):
    arguments = ["--bam", paths["bam"], "--nodes", paths["nodes"], "--out", paths["out"]]
    writer = None
    if phase == "reading the node table":
        # A FIFO whose writer never writes: the command waits in reading it.
        os.mkfifo(Path(paths["data"], "nodes.fifo"))
        arguments[3] = str(Path(paths["data"], "nodes.fifo"))
        env = ENVIRONMENT
    else:
        env, waiting = slow_open(paths["bam"])
    before = contents(paths["data"])
    started = subprocess.Popen(command(*arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    try:
        if phase == "reading the node table":
            def opened_by_the_command():
                nonlocal writer
                try:
                    writer = os.open(arguments[3], os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # no reader yet
                    return False
                return True
            wait_for(opened_by_the_command)
            time.sleep(0.2)  # into its read
        else:
            wait_for(waiting.exists)
        started.send_signal(signum)
        stdout, stderr = started.communicate(timeout=60)
    finally:
        started.kill()
        started.wait()
        if writer is not None:
            os.close(writer)
    assert started.returncode == status, stderr
    assert_one_line(stderr, rf"^{PROGRAM}: {said}; no table written to {re.escape(paths['out'])}$")
    assert stdout == ""
    assert contents(paths["data"]) == before
    assert not Path(paths["out"]).parent.exists()


# ---- the rescue settings: one table (cppext_tools.settings) ----

# Settings of Options that the command does not take as rescue settings, and why.
LEFT_OUT = {
    "soft_len": "plays no part in counting",
    "file": "the alignment file, --bam",
    "reference": "an option of its own, --reference",
    "index": "an option of its own, --index",
}
REQUIRED = ("--bam", "x.bam", "--nodes", "n.tsv", "--out", "o.tsv")


def test_every_setting_of_options_is_taken_by_the_command_or_left_out_on_purpose():
    of_options = {setting.setter: setting for setting in options_settings()}
    taken = {setting.name: setting for setting in SETTINGS}
    neither = sorted(set(of_options) - set(taken) - set(LEFT_OUT))
    assert neither == [], (f"settings of Options that the command neither takes (cppext_tools/settings.py) nor "
                           f"leaves out on purpose (LEFT_OUT): {neither}")
    assert sorted(set(taken) | set(LEFT_OUT)) == sorted(of_options), "a setting Options lacks"
    assert not set(taken) & set(LEFT_OUT)
    for name, setting in taken.items():
        assert setting.type is of_options[name].type, name
        assert setting.type in (int, float) and isinstance(setting.range.lowest, setting.type), name
        assert setting.default is None or setting.range.allows(setting.default), name


def away_from_default(setting):
    """A value the setting allows, other than its default."""
    value = setting.range.lowest if setting.default is None else setting.default
    return value + (1 if setting.type is int else 0.05) if value < setting.range.highest else setting.range.lowest


def test_each_setting_reaches_the_options_of_the_rescuer_and_the_record(tmp_path):
    given = {setting: away_from_default(setting) for setting in SETTINGS}
    arguments = [part for setting, value in given.items() for part in (setting.option, str(value))]
    defaults = count_split_reads.parse_arguments(list(REQUIRED))
    changed = count_split_reads.parse_arguments([*REQUIRED, *arguments])
    for setting, value in given.items():
        assert getattr(defaults, setting.name) == setting.default
        assert getattr(changed, setting.name) == value
        field = f"{setting.name}_"
        # Through the Options setter of its name; one without a default is not set at all.
        assert getattr(count_split_reads.rescuer_options(defaults), field) == (
            setting.default if setting.default is not None else getattr(cppext.Options(), field))
        assert getattr(count_split_reads.rescuer_options(changed), field) == value
    record = count_split_reads.table_record(changed, "s", 0, 0)["settings"]
    assert record == {**{setting.name: value for setting, value in given.items()}, "threads": 1}


def beyond(setting):
    step = 1 if setting.type is int else 0.001
    return [setting.range.lowest - step, setting.range.highest + step] + ([math.nan] if setting.type is float else [])


@pytest.mark.parametrize("setting", [pytest.param(s, id=s.name) for s in SETTINGS])
def test_each_setting_takes_its_range_and_refuses_a_value_beyond_it(setting, capsys):
    for value in (setting.range.lowest, setting.range.highest):
        assert getattr(count_split_reads.parse_arguments([*REQUIRED, setting.option, str(value)]), setting.name) == value
    for value in beyond(setting):
        with pytest.raises(SystemExit) as refused:
            count_split_reads.parse_arguments([*REQUIRED, setting.option, str(value)])
        assert refused.value.code == 2
        shown = setting.type(str(value))
        assert capsys.readouterr().err == (f"{PROGRAM}: {setting.option} must be {setting.range.allowed()}, not {shown} "
                                           f"(see {PROGRAM} --help)\n")


def test_list_settings_prints_the_table_as_json_and_help_and_readme_name_every_setting():
    listed = run("--list-settings")
    assert listed.returncode == 0 and listed.stderr == "", listed.stderr
    assert json.loads(listed.stdout) == [setting.listed() for setting in SETTINGS]
    assert [entry["name"] for entry in json.loads(listed.stdout)] == [setting.name for setting in SETTINGS]
    shown = run("--help")
    assert shown.returncode == 0, shown.stderr
    words = " ".join(shown.stdout.split())
    assert "--list-settings print the rescue settings above as JSON" in words
    readme = " ".join(README_COHORT.split())
    assert "`--list-settings` prints them as JSON" in readme
    # The defaults, the checks and the workflow's config, as the README gives them.
    defaults = re.search(r"The rescue settings default to the demo's \(`([^`]*)`((?:, no `--[a-z-]+`)*)\)", readme)
    assert defaults is not None, "the README's sentence on the defaults"
    pairs = defaults.group(1).split()
    assert dict(zip(pairs[::2], pairs[1::2])) == {s.option: str(s.default) for s in SETTINGS if s.default is not None}
    assert re.findall(r"no `(--[a-z-]+)`", defaults.group(2)) == [s.option for s in SETTINGS if s.default is None]
    checks = re.search(r"- The settings: (.*?)\. ", readme).group(1)
    config = re.search(r"The settings change with `--config ([^`]*)`", readme).group(1)
    assert {item.split("=", 1)[0] for item in config.split()} == {setting.name for setting in SETTINGS}
    for setting in SETTINGS:
        assert f"{setting.option} {setting.name.upper()} {setting.help_text()}" in words, setting.name
        assert f"`{setting.option}`" in checks, setting.name
