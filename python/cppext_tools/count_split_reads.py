"""Counts the split reads of one sample's nodes and writes one row per node.

    cppext-count-split-reads --bam s1.bam --nodes s1.nodes.tsv --out s1.sr.tsv --threads 4
    python -m cppext_tools --bam s1.cram --reference ref.fa --nodes s1.json --out s1.sr.tsv

The alignment file is a BAM or CRAM file with its index, or a URL (http://,
https://, ftp://, s3://, gs://) where the module's htslib reads them. A local
one must be a regular file, as must its index and reference: the reader needs
a seekable file (not a FIFO, socket, device or folder). A CRAM file needs its
reference (--reference, a FASTA file with its .fai) unless htslib finds it
through REF_PATH or REF_CACHE; --index names an index that is not beside the
file under the usual name.

URLs: a URL's user and password and every value of its query (a presigned
URL's signature and token) are shown as *** in every message and in the
record (https://***@host/s1.bam?X-Amz-Signature=***); the file is opened with
the URL as given. The command line itself, which any user of the machine sees
(ps), holds it in the clear: --bam-from-env VAR (and --index-from-env,
--reference-from-env) takes it from the environment variable VAR instead.
htslib's own messages, shown with --verbose only, may carry it as given.

The node table is JSON when its name ends in .json, a tab-separated table
with a header otherwise, in UTF-8 (a byte order mark is skipped). It may be
a pipe (--nodes - for the standard input, or <(...)), which is JSON when it
starts with { or [; it may not be a device.

JSON: the demo's form (examples/sample_nodes.json), an object whose "nodes"
list holds objects with "name", "region" ([chrom, start, end]), "mode",
"is_reverse" and "node_reads" (a list); other keys are ignored. A bare list of
such objects also works.

TSV columns (any order, more columns are ignored; blank lines and lines
starting with # are skipped; fields are split at tabs, without quoting):
  name        node name, unique in the table
  chrom       reference name of the node's region, as in the BAM header
  start, end  the region, 1-based and inclusive, within the reference
  mode        1: the reads are clipped after their aligned part; 2: before it
  is_reverse  strand of the node reads: true/false (or 1/0)
  node_reads  the node's own read names, comma-separated
  read_start, read_end, cigar
              optional: the alignment the node is described by, 0-based start
              and end one past the last reference base (as pysam and the
              module's Iterator give them) and its CIGAR (operations MIDNSHP=X,
              each length below 2^28). Left out or blank, it is the first node
              read's as found in the region, as the demo does.

The same keys read_start, read_end and cigar may be given in the JSON form.
Numbers are integers (in JSON, numbers without a fraction or exponent); a
JSON object names each key once. Names (name, chrom, and --sample) go into
tab-separated tables, one row a line: they hold no tab or line break, no other
control or format character (Unicode categories Cc and Cf, such as NUL, U+0085,
U+FEFF and U+202E), no line or paragraph separator (Zl, Zp), no '"', and
nothing that is not UTF-8. All nodes are counted by one Rescuer, in the
table's order: a read rescued for one node is not counted again for a later
one.

Output columns: sample, node, region (chrom:start-end), mode, strand (+ or -),
split_reads. Beside the table, <out>.json records how it was made: the
command line, the settings, the inputs, the package's version and htslib's.
Both are written under temporary names beside --out and renamed when
complete, so an interrupted run leaves no partial table; a missing folder of
--out is made. With --out - the table goes to the standard output, and
nothing else does (the module's messages go to the standard error); there is
no record then.

Checked before anything is counted: the settings, the node table (every value,
with its file, line or JSON index, and column in the message), each node's
region against the reference lengths of the file's header, the node reads it
names, the file names (--bam, --index, --reference, --nodes and --out are
UTF-8), and --out (and its record <out>.json): it must not be any input (the
alignment file, its index or the indexes beside it, the node table, the
reference, its .fai and .gzi), nor any name under which htslib looks for the
alignment file's index (.bai, .csi, .crai, with or without the file's
extension), whether or not such a file exists, nor a folder or a device, and
its folder must be writable. The table and its record are written into the
folder that was checked, whatever becomes of the path meanwhile, and are not
put in place if either would now replace an input.

On a terminal a progress bar shows the nodes counted (first the nodes whose
reads are looked up, for a table where only some nodes give their alignment). On success one line goes to the standard error: the
sample, nodes, reads rescued, seconds, nodes per second and threads. Every failure is one line on the standard error.
htslib's own messages are shown with --verbose only.

Exit status:
  0    the table was written
  2    refused before counting: a usage error, an input that cannot be used
       (node table, alignment file, index, reference) or an unusable --out;
       nothing was written
  1    an error while reading or counting (a damaged file, a reference that
       does not match); no table was written
  130  interrupted (Ctrl-C, SIGINT); no table was written
  143  terminated (SIGTERM, as a batch system sends at a time limit); no
       table was written
"""
from __future__ import annotations

import argparse
import contextlib
import errno
import json
import os
import re
import secrets
import signal
import stat
import sys
import time
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlparse

from tqdm import tqdm

from _cppext import cppext
from cppext_tools import __version__
from cppext_tools.node_reads import from_alignment
from cppext_tools.settings import INT32_MAX, INT32_MIN, SETTINGS, Range, listing

PROGRAM = "cppext-count-split-reads"
REQUIRED_COLUMNS = ("name", "chrom", "start", "end", "mode", "is_reverse", "node_reads")
ALIGNMENT_COLUMNS = ("read_start", "read_end", "cigar")
OUTPUT_COLUMNS = ("sample", "node", "region", "mode", "strand", "split_reads")
TRUE_WORDS, FALSE_WORDS = ("true", "1"), ("false", "0")
# parseCigar only reports a bad CIGAR on the native error stream: the command
# checks it first. BAM keeps each length in 28 bits.
CIGAR = re.compile(r"(?:[0-9]+[MIDNSHP=X])+")
CIGAR_LENGTHS = re.compile(r"([0-9]+)[MIDNSHP=X]")
CIGAR_LENGTH_LIMIT = 1 << 28
INTEGER = re.compile(r"[+-]?[0-9]+")
# What the module's arguments take: positions are 64-bit, settings C ints.
INT64 = (-(1 << 63), (1 << 63) - 1)
INT32 = (INT32_MIN, INT32_MAX)
UINT32_MAX = (1 << 32) - 1
# Module messages that name a Python argument, as the command line says it.
COMMAND_WORDING = {"give it with reference=": "give it with --reference"}
INDEX_DELIMITER = "##idx##"
# The Unicode categories a name must not hold (name_fault), by what a message calls them.
REFUSED_IN_NAMES = {"Cc": "a control character", "Cf": "a format character", "Zl": "a line separator",
                    "Zp": "a paragraph separator"}
# What --nodes - reads.
STANDARD_INPUT = "the standard input"


class NodeTableError(ValueError):
    """A node table that cannot be read as described above."""


class Refused(Exception):
    """An argument, input or output the command will not use: nothing is counted or written (exit status 2)."""


class Failed(Exception):
    """An error while reading or counting (exit status 1)."""


@dataclass
class NodeRow:
    name: str
    chrom: str
    start: int
    end: int
    mode: int
    is_reverse: bool
    node_reads: list[str]
    alignment: tuple[int, int, str] | None  # read_start, read_end, cigar
    # Where the row is ("nodes.tsv: line 3") and how a message names each field there.
    where: str = ""
    labels: dict[str, str] = field(default_factory=dict)

    def at(self, key: str) -> str:
        """The place of one of the row's values, for a message."""
        return f"{self.where}, {self.labels.get(key, key)}"

    @property
    def region_text(self) -> str:
        return f"{self.chrom}:{self.start}-{self.end}"

    def region(self) -> cppext.Region:
        return cppext.Region(self.chrom, self.start, self.end)

    def looked_up(self) -> tuple:
        """The node as Rescuer.find_node_alignments takes it."""
        return self.region(), self.mode, self.is_reverse, self.node_reads


class JsonFloat(str):
    """A JSON number with a fraction or an exponent, kept as written."""


def _integer(value, where: str, lowest: int, highest: int) -> int:
    if _is_text(value):
        text = value.strip()
        if not INTEGER.fullmatch(text):
            raise NodeTableError(f"{where}: must be an integer, not {value!r}")
        # Far beyond any range, and beyond what int() converts at once.
        if len(text.lstrip("+-").lstrip("0")) > 20:
            raise NodeTableError(f"{where}: {_shown_number(text)} is out of range ({lowest} to {highest})")
        value = int(text)
    elif isinstance(value, bool) or not isinstance(value, int):
        shown = value if isinstance(value, JsonFloat) else json.dumps(value)
        raise NodeTableError(f"{where}: must be an integer, not {shown}")
    if not lowest <= value <= highest:
        raise NodeTableError(f"{where}: {_shown_number(str(value))} is out of range ({lowest} to {highest})")
    return value


def _shown_number(digits: str) -> str:
    return digits if len(digits) <= 40 else f"{digits[:20]}... ({len(digits)} characters)"


def _flag(value, where: str) -> bool:
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower() if isinstance(value, (str, int)) else None
    if text in TRUE_WORDS:
        return True
    if text in FALSE_WORDS:
        return False
    raise NodeTableError(f"{where}: must be true or false, not {value!r}")


def _is_text(value) -> bool:
    return isinstance(value, str) and not isinstance(value, JsonFloat)


def name_fault(text: str, from_command_line: bool = False) -> str | None:
    """What keeps `text` from being a name in the tables, or None. The tables
    are tab-separated, one row a line, and the workflow reads them without
    quoting: a name holds no tab or line break, no other control or format
    character (Unicode's Cc and Cf: NUL, U+0085, U+FEFF, U+202E ...), no line
    or paragraph separator (Zl, Zp), no '"', and nothing that is not UTF-8 (a
    lone surrogate of JSON; a byte of the command line, which Python keeps as
    one)."""
    if any(c in text for c in "\t\r\n"):
        return "a tab or a line break"
    # Most names are printable: checked at C speed, one character at a time only when not.
    if text.isprintable() and '"' not in text:
        return None
    for c in text:
        if c == '"':
            return "a double quote (\")"
        category = unicodedata.category(c)
        if category == "Cs":
            if from_command_line and 0xDC80 <= ord(c) <= 0xDCFF:
                return f"the byte 0x{ord(c) - 0xDC00:02x}, which is not UTF-8"
            return f"a lone surrogate (U+{ord(c):04X}), which is not UTF-8"
        if category in REFUSED_IN_NAMES:
            return f"{REFUSED_IN_NAMES[category]} (U+{ord(c):04X})"
    return None


def shown_argument(text: str) -> str:
    """A text of the command line as a message shows it: quoted, escaped, a
    byte that is not UTF-8 as \\xff."""
    return re.sub(r"\\udc([89a-f][0-9a-f])", r"\\x\1", repr(text))


def _text(value, where: str) -> str:
    if not _is_text(value) or not value.strip():
        raise NodeTableError(f"{where}: must be a non-empty name, not {value!r}")
    if (fault := name_fault(value)) is not None:
        raise NodeTableError(f"{where}: {value!r} holds {fault}")
    return value.strip()


def _cigar(value, where: str) -> str:
    text = value.strip() if isinstance(value, str) else None
    if text is None or not CIGAR.fullmatch(text):
        shown = value if isinstance(value, str) else json.dumps(value)
        raise NodeTableError(f"{where}: {shown!r} is not a CIGAR (lengths with operations M, I, D, N, S, H, P, =, X)")
    for number, length in enumerate(CIGAR_LENGTHS.findall(text), 1):
        if len(length.lstrip("0")) > 9 or int(length) >= CIGAR_LENGTH_LIMIT:
            raise NodeTableError(f"{where}: {text!r}: the length {length} of operation {number} is not below 2^28 "
                                 f"({CIGAR_LENGTH_LIMIT}), the most BAM can store")
    return text


def _blank(value) -> bool:
    return value is None or (isinstance(value, str) and value.strip() == "")


def _row(fields: dict, where: str, labels: dict[str, str]) -> NodeRow:
    """A node from the fields of one table row (JSON or TSV), each checked."""

    def at(key: str) -> str:
        return f"{where}, {labels[key]}"

    mode = _integer(fields["mode"], at("mode"), *INT32)
    if mode not in (1, 2):
        raise NodeTableError(f"{at('mode')}: must be 1 or 2, not {mode}")
    given = [fields.get(key) for key in ALIGNMENT_COLUMNS]
    blank = [_blank(value) for value in given]
    if all(blank):
        alignment = None
    elif any(blank):
        missing = ", ".join(key for key, empty in zip(ALIGNMENT_COLUMNS, blank) if empty)
        raise NodeTableError(f"{where}: read_start, read_end and cigar go together (all given or all blank); "
                             f"{missing} missing")
    else:
        alignment = (_integer(given[0], at("read_start"), *INT64), _integer(given[1], at("read_end"), *INT64),
                     _cigar(given[2], at("cigar")))
    node_reads = fields["node_reads"]
    if alignment is None and not node_reads:
        raise NodeTableError(f"{at('node_reads')}: no node reads to take the node's position from "
                             "(name them, or give read_start, read_end and cigar)")
    return NodeRow(
        name=_text(fields["name"], at("name")),
        chrom=_text(fields["chrom"], at("chrom")),
        start=_integer(fields["start"], at("start"), *INT64),
        end=_integer(fields["end"], at("end"), *INT64),
        mode=mode,
        is_reverse=_flag(fields["is_reverse"], at("is_reverse")),
        node_reads=node_reads,
        alignment=alignment,
        where=where,
        labels=labels,
    )


@dataclass
class NodeTable:
    """A node table's text, with how messages name it and its form."""

    name: str  # as --nodes gives it
    label: str  # what a message puts before a place in it
    text: str
    is_json: bool


def shown_table(name: str) -> str:
    """The node table `name` as a message names it after "cannot read the node table"."""
    return f"from {STANDARD_INPUT}" if name == "-" else f"'{name}'"


def _read_bytes(name: str) -> tuple[bytes, os.stat_result]:
    """The whole of the node table `name` (- for the standard input): a file or a pipe."""
    where = shown_table(name)
    try:
        descriptor = os.dup(0) if name == "-" else os.open(name, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as error:
        raise NodeTableError(f"cannot read the node table {where}: {error.strerror}") from None
    status = os.fstat(descriptor)
    refusal = None
    if stat.S_ISDIR(status.st_mode):
        refusal = os.strerror(errno.EISDIR)
    elif stat.S_ISCHR(status.st_mode) or stat.S_ISBLK(status.st_mode):
        kind = "a character device" if stat.S_ISCHR(status.st_mode) else "a block device"
        refusal = f"it is {kind}; a node table is a file or a pipe"
    if refusal is not None:
        os.close(descriptor)
        raise NodeTableError(f"cannot read the node table {where}: {refusal}")
    with open(descriptor, "rb") as handle:
        try:
            return handle.read(), status
        except OSError as error:
            raise NodeTableError(f"cannot read the node table {where}: {error.strerror}") from None


def _read_table(name: str) -> NodeTable:
    """The table's text: UTF-8, a byte order mark skipped, no NUL. JSON when
    its name ends in .json, or, read from a pipe, when it starts with { or [."""
    data, status = _read_bytes(name)
    label = STANDARD_INPUT if name == "-" else name
    data = data.removeprefix(b"\xef\xbb\xbf")

    def place(offset: int) -> str:
        line = data.count(b"\n", 0, offset) + 1
        byte = offset - data.rfind(b"\n", 0, offset)
        return f"line {line}, byte {byte}"

    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise NodeTableError(f"{label}: {place(error.start)}: not UTF-8 text (0x{data[error.start]:02x}); "
                             "a node table is JSON or tab-separated text") from None
    if (nul := data.find(b"\0")) >= 0:
        raise NodeTableError(f"{label}: {place(nul)}: a NUL byte; a node table is JSON or tab-separated text")
    is_json = Path(name).suffix.lower() == ".json"
    if not stat.S_ISREG(status.st_mode):
        # A pipe's name says nothing of its form.
        is_json = is_json or text.lstrip()[:1] in ("{", "[")
    return NodeTable(name, label, text, is_json)


class _RepeatedKey(dict):
    """A JSON object that names a key more than once: `key`, the first one."""

    key: str


def _object(pairs: list[tuple]) -> dict:
    made = dict(pairs)
    if len(made) == len(pairs):
        return made
    repeated = _RepeatedKey(made)
    seen = set()
    repeated.key = next(key for key, _ in pairs if key in seen or seen.add(key))
    return repeated


def _first_repeated_key(document, where: str) -> tuple[str, str] | None:
    """Where the first object with a repeated key is (the JSON index, as the
    messages give it) and its key; None when no object repeats one."""
    pending = [(document, where)]
    while pending:
        value, at = pending.pop()
        if isinstance(value, _RepeatedKey):
            return at, value.key
        if isinstance(value, dict):
            pending += reversed([(item, f"{at}, {key}" if at else str(key)) for key, item in value.items()])
        elif isinstance(value, list):
            pending += reversed([(item, f"{at}[{i}]") for i, item in enumerate(value)])
    return None


def read_json_nodes(table: NodeTable) -> list[NodeRow]:
    path = table.label
    try:
        document = json.loads(table.text, parse_float=JsonFloat, parse_constant=JsonFloat, object_pairs_hook=_object)
    except ValueError as error:
        raise NodeTableError(f"{path}: not JSON: {error}") from None
    except RecursionError:
        raise NodeTableError(f"{path}: not JSON this command reads: nested too deeply") from None
    if (repeated := _first_repeated_key(document, "")) is not None:
        at, key = repeated
        raise NodeTableError(f"{path}: {at + ': ' if at else ''}the key {json.dumps(key)} appears more than once "
                             "in one object")
    nodes = document.get("nodes") if isinstance(document, dict) else document
    if not isinstance(nodes, list):
        raise NodeTableError(f"{path}: expected a list of nodes, or an object with one under \"nodes\"")
    listed = "nodes" if isinstance(document, dict) else ""
    labels = {key: key for key in REQUIRED_COLUMNS + ALIGNMENT_COLUMNS}
    labels.update(chrom="region[0] (chrom)", start="region[1] (start)", end="region[2] (end)")
    rows = []
    for index, node in enumerate(nodes):
        where = f"{path}: {listed}[{index}]"
        if not isinstance(node, dict):
            raise NodeTableError(f"{where}: expected an object")
        missing = [key for key in ("name", "region", "mode", "is_reverse", "node_reads") if key not in node]
        if missing:
            raise NodeTableError(f"{where}: missing {', '.join(missing)}")
        region, reads = node["region"], node["node_reads"]
        if not (isinstance(region, list) and len(region) == 3):
            raise NodeTableError(f"{where}, region: must be [chrom, start, end]")
        if not (isinstance(reads, list) and all(_is_text(r) and r for r in reads)):
            raise NodeTableError(f"{where}, node_reads: must be a list of read names")
        # JSON may escape half a surrogate pair, which is no text the module can take.
        for number, read in enumerate(reads):
            try:
                read.encode("utf-8")
            except UnicodeEncodeError as error:
                raise NodeTableError(f"{where}, node_reads[{number}]: {read!r} holds a lone surrogate "
                                     f"(U+{ord(read[error.start]):04X}), which is not UTF-8") from None
        fields = dict(node, chrom=region[0], start=region[1], end=region[2])
        rows.append(_row(fields, where, labels))
    return rows


def read_tsv_nodes(table: NodeTable) -> list[NodeRow]:
    path, header, header_line, rows = table.label, None, 0, []
    for number, line in enumerate(table.text.split("\n"), 1):
        line = line.removesuffix("\r")
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if header is None:
            header, header_line = [name.strip() for name in fields], number
            repeated = sorted({name for name in header if name and header.count(name) > 1})
            if repeated:
                raise NodeTableError(f"{path}: line {number} (the header): columns {', '.join(repeated)} "
                                     "appear more than once")
            missing = [column for column in REQUIRED_COLUMNS if column not in header]
            if missing:
                raise NodeTableError(f"{path}: line {number} (the header): missing columns: {', '.join(missing)}")
            labels = {name: f"column {name}" for name in header}
            continue
        where = f"{path}: line {number}"
        if len(fields) != len(header):
            raise NodeTableError(f"{where}: expected {len(header)} tab-separated fields as in the header "
                                 f"(line {header_line}), found {len(fields)}")
        values = dict(zip(header, fields))
        values["node_reads"] = [name.strip() for name in values["node_reads"].split(",") if name.strip()]
        rows.append(_row(values, where, labels))
    if header is None:
        raise NodeTableError(f"{path}: no header line (the columns {', '.join(REQUIRED_COLUMNS)})")
    return rows


def read_node_table(name: str | Path) -> list[NodeRow]:
    """The rows of the node table `name` (- for the standard input), each checked."""
    try:
        table = _read_table(str(name))
        rows = read_json_nodes(table) if table.is_json else read_tsv_nodes(table)
    except MemoryError:
        # Raised outside this handler, which holds what was read.
        rows = None
    if rows is None:
        raise Failed(f"cannot read the node table {shown_table(str(name))}: out of memory")
    seen = {}
    for row in rows:
        if row.name in seen:
            raise NodeTableError(f"{row.at('name')}: node name {row.name!r} appears more than once "
                                 f"(first at {seen[row.name].where.removeprefix(f'{table.label}: ')})")
        seen[row.name] = row
    return rows


def command_message(error: BaseException) -> str:
    """A module message as the command line says it."""
    message = str(error)
    for module_words, command_words in COMMAND_WORDING.items():
        message = message.replace(module_words, command_words)
    return message


def check_region(row: NodeRow, lengths: dict[str, int], bam: str) -> None:
    # An unknown name would silently find no reads (say "1" against "chr1").
    if row.chrom not in lengths:
        raise NodeTableError(f"{row.at('chrom')}: node {row.name}: {row.chrom!r} is not a reference of {bam}")
    length = lengths[row.chrom]
    if row.start < 1:
        raise NodeTableError(f"{row.at('start')}: node {row.name}: {row.start} is before the first position of "
                             f"{row.chrom} (1, positions are 1-based)")
    if row.end > length:
        raise NodeTableError(f"{row.at('end')}: node {row.name}: {row.end} is past the end of {row.chrom} "
                             f"({length} bases)")
    if row.start > row.end:
        raise NodeTableError(f"{row.at('start')}: node {row.name}: the region {row.region_text} "
                             "starts after its end")


def _opened(make, *args, **kwargs):
    """A reader or Rescuer of the module; Refused when its file cannot be opened."""
    try:
        return make(*args, **kwargs)
    except (OSError, RuntimeError) as error:
        raise Refused(command_message(error)) from None


def check_regions(bam: str, rows: list[NodeRow], reference: str | None = None, index: str | None = None) -> None:
    """Each node's region against the references of the file's header. Raises
    Refused for a file that cannot be opened, NodeTableError for a region."""
    with _opened(cppext.BamReader, bam, reference=reference, index=index) as reader:
        lengths = dict(zip(reader.references, reader.lengths))
    for row in rows:
        check_region(row, lengths, shown_name(bam))


def build_nodes(rescuer: cppext.Rescuer, rows: list[NodeRow], threads: int, bar: tqdm | None = None) -> list[tuple]:
    """The calculate_sr arguments of each node: region, break point, node read
    names, CIGAR tuples without soft clips; those of a node without its
    alignment from its first node read (Rescuer.find_node_alignments, on
    `threads` threads, shown on `bar`). Raises NodeTableError for a node read
    that is not found, Failed when reading fails."""
    looked_up = [i for i, row in enumerate(rows) if row.alignment is None]
    found = {}
    if looked_up:
        try:
            alignments = rescuer.find_node_alignments([rows[i].looked_up() for i in looked_up], threads,
                                                      progress=_progress(bar, "node reads", len(looked_up)))
        except RuntimeError as error:
            raise Failed(command_message(error)) from None
        _refuse_reads_not_found([rows[i] for i in looked_up], alignments)
        found = dict(zip(looked_up, alignments))
    nodes = []
    for i, row in enumerate(rows):
        break_point, tuples = found[i] if i in found else from_alignment(*row.alignment, row.mode, row.is_reverse)
        nodes.append((row.region(), break_point, row.node_reads, tuples))
    return nodes


def _refuse_reads_not_found(rows: list[NodeRow], alignments: list) -> None:
    """Raises for the first row whose lookup found only some of its node reads
    (its alignment is then the list of those not found)."""
    for row, alignment in zip(rows, alignments):
        if isinstance(alignment, list):
            raise _reads_not_found(row, alignment)


def _reads_not_found(row: NodeRow, missing: list[str]) -> NodeTableError:
    return NodeTableError(f"{row.at('node_reads')}: node {row.name}: node reads not found in "
                          f"{row.region_text}: {sorted(missing)}")


def count_looked_up(rescuer: cppext.Rescuer, rows: list[NodeRow], threads: int, bar: tqdm | None = None) -> list[int]:
    """The counts of nodes none of which gives its alignment: each looked up
    from its first node read and counted right after, in one pass
    (Rescuer.calculate_sr_many_by_node_reads, on `threads` threads, shown on
    `bar`); the same counts as build_nodes and count_nodes give. Raises
    NodeTableError for the first node whose node reads are not all found,
    Failed when reading fails."""
    try:
        alignments, counts = rescuer.calculate_sr_many_by_node_reads([row.looked_up() for row in rows], threads,
                                                                     progress=_progress(bar, "counting", len(rows)))
    except RuntimeError as error:
        raise Failed(command_message(error)) from None
    _refuse_reads_not_found(rows, alignments)
    return list(counts)


def _progress(bar: tqdm | None, what: str, total: int):
    """A progress callback that shows `what` on the bar, from 0 to `total`."""
    if bar is None:
        return None
    bar.reset(total=total)
    bar.set_description(what, refresh=False)

    def progress(done: int, total: int) -> None:
        bar.update(done - bar.n)

    return progress


def progress_bar(show: bool) -> tqdm:
    """The bar on the standard error, shown when `show`."""
    return tqdm(total=0, unit="node", disable=not show, file=sys.stderr, dynamic_ncols=True)


def count_nodes(rescuer: cppext.Rescuer, nodes: list[tuple], threads: int, bar: tqdm | None = None) -> list[int]:
    """Counts as calculate_sr called on each node in turn, on `threads`
    threads; shown on `bar`. Raises Failed when reading fails."""
    try:
        return list(rescuer.calculate_sr_many(nodes, threads, progress=_progress(bar, "counting", len(nodes))))
    except RuntimeError as error:
        raise Failed(command_message(error)) from None


def rescuer_options(args: argparse.Namespace) -> cppext.Options:
    options = cppext.Options().file(args.bam)
    if args.reference is not None:
        options.reference(args.reference)
    if args.index is not None:
        options.index(args.index)
    # Each setting through the Options setter of its name; one without a value is not set.
    for setting in SETTINGS:
        if (value := getattr(args, setting.name)) is not None:
            getattr(options, setting.name)(value)
    return options


def _is_remote(name: str) -> bool:
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", name) is not None


def _local_alignment_file(args: argparse.Namespace) -> tuple[str, str | None]:
    """The alignment file and the index named with it (name##idx##index), or None."""
    if INDEX_DELIMITER in args.bam:
        bam, named = args.bam.split(INDEX_DELIMITER, 1)
        return bam, named
    return args.bam, None


def default_index_names(bam: str) -> list[str]:
    """Where htslib looks for the index of a local alignment file when it is
    not named: beside it, with and without the file's own extension."""
    if not bam or _is_remote(bam):
        return []
    stem = str(Path(bam).with_suffix("")) if Path(bam).suffix else bam
    return list(dict.fromkeys(bam + extension if own else stem + extension
                              for extension in (".bai", ".csi", ".crai") for own in (True, False)))


def input_files(args: argparse.Namespace) -> list[tuple[str, str]]:
    """The local files the command reads, each with what it is: the alignment
    file, the index it uses (the one given, or each default one beside it), the
    node table, the reference with its .fai and .gzi."""
    bam, named = _local_alignment_file(args)
    index = args.index if args.index is not None else named
    files = [("the alignment file (--bam {})", bam)]
    if index is not None:
        files.append(("its index (--index {})", index))
    else:
        files += [("the index {} beside the alignment file", name) for name in default_index_names(bam)]
    if args.nodes == "-":
        # What the standard input is, by device and inode.
        files.append(("the node table (--nodes -, the standard input)", "/dev/stdin"))
    else:
        files.append(("the node table (--nodes {})", args.nodes))
    if args.reference is not None:
        files += [("the reference (--reference {})", args.reference),
                  ("the reference's index {}", args.reference + ".fai"),
                  ("the reference's index {}", args.reference + ".gzi")]
    return [(what.format(name), name) for what, name in files if name and not _is_remote(name)]


def _identity(status: os.stat_result) -> tuple[int, int]:
    return status.st_dev, status.st_ino


@contextlib.contextmanager
def _signals_held():
    """SIGINT and SIGTERM wait (and then come) until the block is done: for cleaning up."""
    held = {signal.SIGINT, signal.SIGTERM}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


class Output:
    """Where the table goes: checked before any work, opened before counting
    (under a temporary name beside it), and in place once complete.

    The folder checked (the nearest that exists) is opened then, and the
    missing folders, the temporary files and the renames are all made
    through that descriptor: a folder of --out that is replaced meanwhile
    (say a link that now points to the alignment file's folder) changes
    nothing of where the table goes."""

    def __init__(self, name: str):
        self.name = name
        self.to_stdout = name == "-"
        self.target = None if self.to_stdout else Path(name)
        # The record of how the table was made, beside it: <table>.json.
        self.sidecar = None if self.to_stdout else Path(f"{name}.json")
        self.handle = None
        self.sidecar_handle = None
        # The temporary files' names in the table's folder.
        self.temporary: str | None = None
        self.sidecar_temporary: str | None = None
        # The folder checked, and the names of the folders to make in it, the outermost first.
        self.checked_folder: int | None = None
        self.to_make: list[str] = []
        # The folders made: the descriptor of the folder each was made in, its name, its own descriptor.
        self.made_folders: list[tuple[int, str, int | None]] = []
        self.done = False

    def shown(self) -> str:
        return "the standard output" if self.to_stdout else str(self.target)

    @property
    def folder(self) -> int:
        """The table's folder, once checked and made."""
        return self.made_folders[-1][2] if self.made_folders else self.checked_folder

    def _shown_temporary(self, temporary: str) -> str:
        return str(self.target.parent / temporary)

    def _not_an_input(self, status: os.stat_result, inputs: list[tuple[str, str]], what: str) -> None:
        for role, name in inputs:
            try:
                if _identity(os.stat(name)) == _identity(status):
                    raise Refused(f"--out {self.name}: {what} is {role}; the table must not replace an input")
            except OSError:
                continue

    def _not_an_index_name(self, index_names: list[str]) -> None:
        """Refuses a name under which htslib looks for the alignment file's
        index, whether or not that file exists: every later open of the file
        would take the table for its index."""
        try:
            folder = _identity(os.stat(self.target.parent))
        except OSError:
            return
        for index in index_names:
            if Path(index).name != self.target.name:
                continue
            with contextlib.suppress(OSError):
                if _identity(os.stat(Path(index).parent)) == folder:
                    raise Refused(f"--out {self.name}: that is a name under which htslib looks for the index of "
                                  f"the alignment file ({index}); the table would be taken for its index")

    def check(self, inputs: list[tuple[str, str]], index_names: list[str]) -> None:
        """Refuses an output that would replace an input, be taken for the
        index of the alignment file, or could not be written; opens the
        folder it will be written in."""
        if self.name == "":
            raise Refused("--out '': the name is empty; give the name of the table to write, or - for the "
                          "standard output")
        if self.to_stdout:
            try:
                status = os.fstat(sys.stdout.fileno())
            except (OSError, ValueError, AttributeError):
                raise Refused("--out -: the standard output is closed") from None
            self._not_an_input(status, inputs, "the standard output")
            return
        for path, what in ((self.target, "that"), (self.sidecar, f"its record {self.sidecar}")):
            try:
                status = os.stat(path)
            except (FileNotFoundError, NotADirectoryError):
                continue
            except OSError as error:
                raise Refused(f"--out {self.name}: {error.strerror}") from None
            self._not_an_input(status, inputs, what)
            if stat.S_ISDIR(status.st_mode):
                raise Refused(f"--out {self.name}: {'it' if path == self.target else what} is a folder; "
                              "give the name of the table to write")
            if not stat.S_ISREG(status.st_mode):
                raise Refused(f"--out {self.name}: {'it' if path == self.target else what} is not a regular file "
                              "(the table and its record replace it); give a file name, or - for the standard output")
        self._not_an_index_name(index_names)
        # The nearest folder that exists must be one that can be written.
        missing = _missing_folders(self.target)
        folder = missing[-1].parent if missing else self.target.parent
        try:
            self.checked_folder = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except NotADirectoryError:
            raise Refused(f"--out {self.name}: '{folder}' is not a folder") from None
        except OSError as error:
            raise Refused(f"--out {self.name}: the folder '{folder}' cannot be opened: {error.strerror}") from None
        self.to_make = [path.name for path in reversed(missing)]
        if not os.access(".", os.W_OK | os.X_OK, dir_fd=self.checked_folder):
            raise Refused(f"--out {self.name}: the folder '{folder}' cannot be written")

    def _temporary_file(self, name: str) -> tuple[int, str]:
        """A new file in the table's folder, under a name no other file has: its descriptor and name."""
        for _ in range(100):
            temporary = f".{name}.{secrets.token_hex(4)}.part"
            try:
                flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
                return os.open(temporary, flags, 0o600, dir_fd=self.folder), temporary
            except FileExistsError:
                continue
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))

    def open(self, inputs: list[tuple[str, str]]) -> None:
        """Makes the missing folders and the temporary files, before counting."""
        if self.to_stdout:
            self.handle = os.fdopen(os.dup(sys.stdout.fileno()), "w", newline="")
            # The module writes its messages ("early stopping ") to the native
            # standard output: they go where the other messages go.
            sys.stdout.flush()
            os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
            return
        try:
            for name in self.to_make:
                parent = self.folder
                os.mkdir(name, dir_fd=parent)
                self.made_folders.append((parent, name, None))
                made = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
                self.made_folders[-1] = (parent, name, made)
            self.to_make = []
            descriptor, self.temporary = self._temporary_file(self.target.name)
            self.handle = os.fdopen(descriptor, "w", newline="")
            descriptor, self.sidecar_temporary = self._temporary_file(self.sidecar.name)
            self.sidecar_handle = os.fdopen(descriptor, "w")
        except OSError as error:
            self.discard()
            raise Refused(f"--out {self.name}: cannot write there: {error.strerror}") from None
        self._not_an_input(os.fstat(self.handle.fileno()), inputs, "its temporary file")
        self._not_an_input(os.fstat(self.sidecar_handle.fileno()), inputs, "its record's temporary file")

    def _not_replacing_an_input(self, inputs: list[tuple[str, str]]) -> None:
        """The check of the start again, on what the table and its record would now replace."""
        for name, what in ((self.target.name, "that"), (self.sidecar.name, f"its record {self.sidecar}")):
            try:
                status = os.stat(name, dir_fd=self.folder)
            except (FileNotFoundError, NotADirectoryError):
                continue
            self._not_an_input(status, inputs, what)

    def write(self, sample: str, rows: list[NodeRow], counts: list[int], record: dict,
              inputs: list[tuple[str, str]]) -> None:
        """Writes the table and, beside a file, its record (the sidecar <table>.json); both are put in
        place together, the record first, unless either would now replace an input."""
        lines = [OUTPUT_COLUMNS] + [
            (sample, row.name, row.region_text, row.mode, "-" if row.is_reverse else "+", count)
            for row, count in zip(rows, counts)]
        what = "the standard output" if self.to_stdout else f"'{self._shown_temporary(self.temporary)}'"
        try:
            self.handle.write("".join("\t".join(map(str, line)) + "\n" for line in lines))
            self.handle.flush()
            if not self.to_stdout:
                what = f"'{self._shown_temporary(self.sidecar_temporary)}'"
                json.dump(record, self.sidecar_handle, indent=2)
                self.sidecar_handle.write("\n")
                self.sidecar_handle.flush()
                mode = 0o666 & ~_umask()
                for handle, temporary in ((self.handle, self.temporary), (self.sidecar_handle, self.sidecar_temporary)):
                    what = f"'{self._shown_temporary(temporary)}'"
                    os.fchmod(handle.fileno(), mode)
                    os.fsync(handle.fileno())
                    handle.close()
                what = "the table and its record"
                with _signals_held():
                    self._not_replacing_an_input(inputs)
                    folder = self.folder
                    os.replace(self.sidecar_temporary, self.sidecar.name, src_dir_fd=folder, dst_dir_fd=folder)
                    self.sidecar_temporary = None
                    os.replace(self.temporary, self.target.name, src_dir_fd=folder, dst_dir_fd=folder)
                    self.temporary = None
                    # The renames themselves on disk; the table is in place whatever this says.
                    with contextlib.suppress(OSError):
                        os.fsync(folder)
                self._close_folders()
            self.done = True
        except OSError as error:
            raise Failed(f"--out {self.name}: writing {what} failed: {error.strerror}") from None

    def _close_folders(self) -> None:
        for _, _, made in self.made_folders:
            if made is not None:
                os.close(made)
        if self.checked_folder is not None:
            os.close(self.checked_folder)
        self.made_folders, self.checked_folder = [], None

    def discard(self) -> None:
        """Removes what an unfinished run made: the temporary files and the folders."""
        with _signals_held():
            for handle in (self.handle, self.sidecar_handle):
                if handle is not None and not self.to_stdout:
                    with contextlib.suppress(OSError):
                        handle.close()
            for temporary in (self.temporary, self.sidecar_temporary):
                if temporary is not None:
                    with contextlib.suppress(OSError):
                        os.unlink(temporary, dir_fd=self.folder)
            self.temporary = self.sidecar_temporary = None
            for parent, name, made in reversed(self.made_folders):
                if made is not None:
                    os.close(made)
                with contextlib.suppress(OSError):
                    os.rmdir(name, dir_fd=parent)
            self.made_folders = []
            self._close_folders()


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def default_sample(bam: str) -> str:
    """The file's name without its extension, for a URL too."""
    return Path(urlparse(bam).path if "://" in bam else bam).stem


def thread_count(threads: int) -> int:
    """The threads asked for: `threads`, or for 0 the processors this process
    may run on (calculate_sr_many also heeds a cgroup's CPU quota)."""
    return threads or len(os.sched_getaffinity(0))


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors as one line, with the exit status 2 of every refusal."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


# What calculate_sr_many takes: an unsigned C int.
THREADS = Range(0, UINT32_MAX)


class ListSettings(argparse.Action):
    """--list-settings: prints the rescue settings as JSON and exits, as --version does."""

    def __init__(self, option_strings, dest, help=None):
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(listing(), flush=True)
        parser.exit(0)


# The options that name a file the module opens, each also taken from the environment.
FILE_OPTIONS = ("bam", "index", "reference")


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = ArgumentParser(prog=PROGRAM, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    bam = parser.add_mutually_exclusive_group(required=True)
    bam.add_argument("--bam", help="the sample's indexed BAM or CRAM file, or its URL")
    bam.add_argument("--bam-from-env", metavar="VAR",
                     help="the same, from the environment variable VAR: a URL kept off the command line")
    parser.add_argument("--nodes", required=True,
                        help="node table: JSON (.json) or TSV with a header; -: the standard input")
    parser.add_argument("--out", required=True,
                        help="TSV to write, one row per node (its folder is made); -: the standard output")
    parser.add_argument("--sample", help="sample name for the table (default: the file's name without its extension)")
    reference = parser.add_mutually_exclusive_group()
    reference.add_argument("--reference", help="reference FASTA of a CRAM file (default: as htslib finds it)")
    reference.add_argument("--reference-from-env", metavar="VAR", help="the same, from the environment variable VAR")
    index = parser.add_mutually_exclusive_group()
    index.add_argument("--index", help="index of the alignment file (default: beside it, as htslib finds it)")
    index.add_argument("--index-from-env", metavar="VAR", help="the same, from the environment variable VAR")
    for setting in SETTINGS:
        parser.add_argument(setting.option, type=setting.type, default=setting.default, help=setting.help_text())
    parser.add_argument("--threads", type=int, default=1, help="threads for counting (default 1; 0: all cores)")
    parser.add_argument("--verbose", action="store_true", help="also show htslib's own messages")
    parser.add_argument("--version", action="version",
                        version=f"{PROGRAM} {__version__} (htslib {cppext.htslib_version()})",
                        help="show the package's and htslib's versions and exit")
    parser.add_argument("--list-settings", action=ListSettings,
                        help="print the rescue settings above as JSON (a list of objects with name, option, type, "
                             "default, lowest, highest and help) and exit")
    args = parser.parse_args(argv)
    args.command_line = [PROGRAM, *(sys.argv[1:] if argv is None else argv)]
    for setting in SETTINGS:
        if (refusal := setting.refusal(getattr(args, setting.name))) is not None:
            parser.error(refusal)
    if not THREADS.allows(args.threads):
        parser.error(f"--threads must be {THREADS.allowed()}, not {args.threads}")
    for option in FILE_OPTIONS:
        variable = getattr(args, f"{option}_from_env")
        if variable is not None:
            value = os.environ.get(variable, "") if variable and "=" not in variable else ""
            if not value:
                parser.error(f"--{option}-from-env {shown_argument(variable)}: the environment has no variable of "
                             "that name, or it is empty")
            setattr(args, option, value)
    for option in (*FILE_OPTIONS, "nodes", "out"):
        name = getattr(args, option)
        if name is not None and (byte := _not_utf8(name)) is not None:
            variable = getattr(args, f"{option}_from_env", None)
            given = f"--{option}-from-env {variable}" if variable is not None else f"--{option} {_shown_bytes(name)}"
            parser.error(f"{given}: the name is not UTF-8 ({byte}); a file name here must be UTF-8 text")
    if args.sample is not None:
        fault = name_fault(args.sample, from_command_line=True)
        if not args.sample.strip() or fault == "a tab or a line break":
            parser.error(f"--sample {shown_argument(args.sample)}: a sample name is not blank and holds no tab or "
                         "line break")
        if fault is not None:
            parser.error(f"--sample {shown_argument(args.sample)}: a sample name holds no control or format "
                         f"character, line or paragraph separator, '\"' or byte that is not UTF-8; this one holds "
                         f"{fault}")
    return args


def _not_utf8(name: str) -> str | None:
    """What in a name of the command line is not UTF-8 (Python keeps such a byte as a lone surrogate), or None."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError as error:
        code = ord(name[error.start])
        return f"the byte 0x{code - 0xDC00:02x}" if 0xDC80 <= code <= 0xDCFF else f"U+{code:04X}"
    return None


def _shown_bytes(name: str) -> str:
    """A name that is not UTF-8 as a message shows it: quoted, a byte that is not UTF-8 as \\xff, a URL's
    secrets hidden."""
    text = name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return f"'{cppext.redact_url(text)}'"


def shown_name(name: str | None) -> str | None:
    """A file name as the command shows and records it: a URL's user and
    password and every value of its query as ***, the URL itself otherwise
    (cppext.redact_url); the module opens the name as given."""
    return None if name is None else cppext.redact_url(name)


def shown_command_line(arguments: list[str]) -> list[str]:
    """The command line as the record keeps it: every argument as shown_name
    shows it, the value of an --option=value too."""
    shown = []
    for argument in arguments:
        option, equals, value = argument.partition("=")
        if argument.startswith("--") and equals:
            shown.append(f"{option}={shown_name(value)}")
        else:
            shown.append(shown_name(argument))
    return shown


def shown_message(message: str, args: argparse.Namespace | None) -> str:
    """A message with every file name the command was given as shown_name
    shows it, wherever it stands (the module's messages name them too)."""
    if args is None:
        return message
    names = set()
    for option in FILE_OPTIONS:
        if (name := getattr(args, option, None)) is not None:
            names.update((name, *name.split(INDEX_DELIMITER)))
    for name in sorted(names, key=len, reverse=True):
        if name and (shown := shown_name(name)) != name:
            message = message.replace(name, shown)
    return message


def _missing_folders(target: Path) -> list[Path]:
    """The folders above `target` that do not exist, the nearest first."""
    missing = []
    folder = target.parent
    while not folder.exists() and folder != folder.parent:
        missing.append(folder)
        folder = folder.parent
    return missing


class Terminated(KeyboardInterrupt):
    """SIGTERM, which a batch system sends before it kills a job; handled as Ctrl-C is."""


def _terminate(signum: int, frame: object) -> None:
    raise Terminated()


def _count(args: argparse.Namespace, output: Output) -> tuple[str, int, int, float]:
    """The whole run: (sample, nodes, reads rescued, seconds)."""
    started = time.monotonic()
    cppext.set_log_level("warning" if args.verbose else "off")
    sample = args.sample if args.sample is not None else default_sample(args.bam)
    if args.sample is None and (fault := name_fault(sample)) is not None:
        raise Refused(f"the sample name {sample!r}, the alignment file's name without its extension, holds {fault}; "
                      "give the sample's name with --sample")
    inputs = input_files(args)
    output.check(inputs, default_index_names(_local_alignment_file(args)[0]))
    rows = read_node_table(args.nodes)
    check_regions(args.bam, rows, args.reference, args.index)
    rescuer = _opened(cppext.Rescuer, rescuer_options(args))
    with rescuer, progress_bar(sys.stderr.isatty()) as bar:
        if all(row.alignment is None for row in rows):
            # One pass looks each node up and counts it from the blocks of
            # its lookup; a node read not found discards the table opened.
            output.open(inputs)
            counts = count_looked_up(rescuer, rows, args.threads, bar)
        else:
            nodes = build_nodes(rescuer, rows, args.threads, bar)
            output.open(inputs)
            counts = count_nodes(rescuer, nodes, args.threads, bar)
    output.write(sample, rows, counts, table_record(args, sample, len(rows), sum(counts)), inputs)
    return sample, len(rows), sum(counts), time.monotonic() - started


def table_record(args: argparse.Namespace, sample: str, nodes: int, rescued: int) -> dict:
    """What the sidecar <table>.json says of how the table was made."""
    return {
        "table": args.out,
        "sample": sample,
        "command_line": shown_command_line(args.command_line),
        "settings": {**{setting.name: getattr(args, setting.name) for setting in SETTINGS},
                     "threads": thread_count(args.threads)},
        "inputs": {"bam": shown_name(args.bam), "nodes": args.nodes, "reference": shown_name(args.reference),
                   "index": shown_name(args.index)},
        "version": __version__,
        "htslib_version": cppext.htslib_version(),
        "nodes": nodes,
        "reads_rescued": rescued,
    }


def main(argv: list[str] | None = None) -> None:
    previous = {signal.SIGTERM: signal.signal(signal.SIGTERM, _terminate), signal.SIGINT: signal.getsignal(signal.SIGINT)}
    output = args = None
    try:
        args = parse_arguments(argv)
        output = Output(args.out)
        sample, nodes, rescued, seconds = _count(args, output)
    except KeyboardInterrupt as interrupt:
        # A second signal must not cut the cleanup short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        terminated = isinstance(interrupt, Terminated)
        what = "terminated (SIGTERM)" if terminated else "interrupted"
        if output is None:
            table = "no table written"
        elif output.done:
            table = f"the table was written to {output.shown()}"
        else:
            output.discard()
            table = f"no table written to {output.shown()}"
        print(f"{PROGRAM}: {what}; {table}", file=sys.stderr, flush=True)
        raise SystemExit(143 if terminated else 130) from None
    except (Refused, NodeTableError, Failed) as error:
        # A node table that cannot be used is refused as any other input.
        if output is not None:
            output.discard()
        print(f"{PROGRAM}: {shown_message(str(error), args)}", file=sys.stderr, flush=True)
        raise SystemExit(1 if isinstance(error, Failed) else 2) from None
    except BaseException:
        if output is not None and not output.done:
            output.discard()
        raise
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    threads = thread_count(args.threads)
    print(f"{PROGRAM}: sample {sample}: {_counted(nodes, 'node')}, {_counted(rescued, 'read')} rescued, "
          f"{seconds:.2f} s, {nodes / seconds if seconds > 0 else 0:.1f} nodes/s, {_counted(threads, 'thread')}",
          file=sys.stderr, flush=True)


def _counted(number: int, thing: str) -> str:
    return f"{number} {thing}" if number == 1 else f"{number} {thing}s"


if __name__ == "__main__":
    main()
