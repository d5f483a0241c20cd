"""The reader against pysam on the alignment files of Debian's test-data
packages: BAM, CRAM and SAM written by other tools, holding records that our
own fixtures (all written by pysam) never make.

Per file, every reference is compared whole and on a few seeded random
regions, many of them starting or ending at a read's first or last base. A
region agrees when the module's count, its walk (read by read) and where a
read fails are those of pysam's count and fetch, and Rescuer.count_reads
gives the same count on a sample of them. SAM text is compared through two
copies: a BAM made from it (pysam fetches from BAM and CRAM only), which both
read, and the text in BGZF, which the module reads as SAM. No shipped file
fails part-way, so a file written by samtools is also compared cut short."""
import contextlib
import functools
import gzip
import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import warnings
import zlib
from dataclasses import dataclass
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import ALL_FIELDS, columns_difference

PACKAGES = ("htslib-test", "samtools-test", "python-pysam-tests")
ALIGNMENT_SUFFIXES = (".bam", ".cram", ".sam", ".sam.gz")
FASTA_SUFFIXES = (".fa", ".fa.gz", ".fasta")
# Random regions per reference. The sanitizer run is about three times slower: fewer there.
RANDOM_REGIONS = 3 if os.environ.get("CPPEXT_SANITIZED") else 8
SPANS = (0, 1, 2, 10, 100, 1000, 100_000)
# Rescuer.count_reads is checked on one region in this many.
RESCUER_SAMPLE = 4
READ_FAILED = "reading a record failed"


# ---- the packages' files ----

@functools.lru_cache(maxsize=None)
def shipped_files(package):
    """The regular files a Debian package installed; none when it is not installed."""
    try:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    except FileNotFoundError:
        return ()
    if listing.returncode != 0:
        return ()
    return tuple(sorted(p for p in listing.stdout.splitlines() if os.path.isfile(p)))


def alignment_files():
    """(package, path) of every alignment file; a file shipped twice is kept once."""
    seen = set()
    table = []
    for package in PACKAGES:
        for path in shipped_files(package):
            if path.endswith(ALIGNMENT_SUFFIXES):
                digest = hashlib.sha1(Path(path).read_bytes()).hexdigest()
                if digest not in seen:
                    seen.add(digest)
                    table.append((package, path))
    return table


FILES = alignment_files()


def file_id(path):
    return os.path.relpath(path, "/usr/share")


def kind(path):
    if path.endswith(".bam"):
        return "BAM"
    return "CRAM" if path.endswith(".cram") else "SAM"


# ---- references for CRAM ----

def cram_references(path):
    """(M5, UR) of every @SQ line of a CRAM, None for a tag it lacks."""
    with pysam.AlignmentFile(path, "rc", check_sq=False) as cram:
        return [(sq.get("M5"), sq.get("UR")) for sq in cram.header.to_dict().get("SQ", [])]


def unshipped_references(path, shipped):
    """What htslib would have to fetch to decode a CRAM: each M5 not among the
    shipped sequences, and each remote UR of a reference without an M5."""
    return sorted({md5 or url for md5, url in cram_references(path)
                   if (md5 and md5 not in shipped) or (not md5 and url and "://" in url)})


@pytest.fixture(scope="module")
def local_references(tmp_path_factory):
    """The shipped FASTA sequences that CRAM files name by MD5, in a folder that
    REF_PATH and REF_CACHE point at, so that htslib looks nowhere else (by
    default it would fetch a missing reference from the network). Yields the
    MD5 sums found."""
    folder = tmp_path_factory.mktemp("references")
    wanted = {md5 for _, path in FILES if kind(path) == "CRAM" for md5, _ in cram_references(path) if md5}
    found = set()
    for package in PACKAGES:
        for fasta in shipped_files(package):
            if not fasta.endswith(FASTA_SUFFIXES):
                continue
            for record in pysam.FastxFile(fasta):
                bases = record.sequence.upper().encode()
                md5 = hashlib.md5(bases).hexdigest()
                if md5 in wanted and md5 not in found:
                    (folder / md5).write_bytes(bases)
                    found.add(md5)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("REF_PATH", f"{folder}/%s")
        patch.setenv("REF_CACHE", f"{folder}/%s")
        yield found


# ---- making the files readable by region ----

class NotComparable(Exception):
    """The file cannot be read by region, or has no oracle; the message says why."""


@contextlib.contextmanager
def htslib_log():
    """Collects what htslib writes to file descriptor 2 meanwhile (its reasons
    for failing), as a list of lines filled in at the end."""
    lines = []
    saved = os.dup(2)
    with tempfile.TemporaryFile() as log:
        os.dup2(log.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            log.seek(0)
            lines.extend(line.strip() for line in log.read().decode(errors="replace").splitlines() if line.strip())


def run_tool(doing, command, *args):
    """A samtools command of pysam; raises NotComparable with htslib's first
    complaint when it fails."""
    with htslib_log() as log:
        try:
            getattr(pysam, command)(*args, catch_stdout=False)
            return
        except pysam.SamtoolsError as error:
            failure = error
    reason = next((line for line in log if line.startswith("[E::")), str(failure).strip())
    raise NotComparable(f"htslib cannot {doing} it: {reason}")


def index(path):
    """Indexes a file beside itself: BAI (CRAI for CRAM), else CSI, which also
    holds positions beyond 2**29."""
    try:
        run_tool("index", "index", path)
    except NotComparable:
        run_tool("index", "index", "-c", path)


def module_opens(path):
    try:
        cppext.BamReader(path)
        return True
    except RuntimeError:
        return False


def readable_by_region(path, folder):
    """The file itself when it opens with the index beside it, else a link to
    it in `folder`, indexed there."""
    if module_opens(path):
        return path
    link = folder / os.path.basename(path)
    link.symlink_to(path)
    index(str(link))
    return str(link)


def sam_copies(path, folder):
    """A BAM made from SAM text (for both readers) and the text in BGZF (for
    the module), each indexed."""
    opener = gzip.open if path.endswith(".gz") else open
    text = folder / os.path.basename(path).removesuffix(".gz")
    with opener(path, "rb") as source:
        text.write_bytes(source.read())
    bgzf = str(text) + ".gz"
    pysam.tabix_compress(str(text), bgzf)
    bam = str(text.with_suffix(".bam"))
    # pysam fetches from BAM and CRAM only: a SAM that makes no BAM has no oracle.
    run_tool("convert to BAM", "view", "-b", "-o", bam, str(text))
    index(bam)
    index(bgzf)
    return bam, {"its BAM copy": bam, "its BGZF copy": bgzf}


@dataclass
class Inputs:
    oracle: str  # what pysam reads
    module: dict  # what the module reads, each compared with the oracle, by what it is


def prepare(path, folder, references):
    """The files to compare for one shipped file; raises NotComparable."""
    if kind(path) == "SAM":
        oracle, module = sam_copies(path, folder)
        return Inputs(oracle, module)
    if kind(path) == "CRAM":
        if missing := unshipped_references(path, references):
            others = f" and {len(missing) - 1} more" if len(missing) > 1 else ""
            raise NotComparable(f"its reference is not shipped: {missing[0]}{others}")
    readable = readable_by_region(path, folder)
    return Inputs(readable, {"the file": readable})


# ---- what each reader gives ----

def open_pysam(path):
    # pysam alone refuses a BGZF file without its end-of-file block, which
    # htslib, and so the module, read with a warning (pysam's, expected here).
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "no BGZF EOF marker", UserWarning)
        return pysam.AlignmentFile(path, check_sq=False, ignore_truncation=True)


def close_pysam(file):
    with contextlib.suppress(OSError):  # pysam's close repeats a read error
        file.close()


class Oracle:
    """pysam on one file. pysam's own htslib keeps a read error for the rest of
    a handle, and the module's does not (test_a_walk_after_a_failed_read_reads_again):
    a handle that failed is replaced before the next query."""

    def __init__(self, path):
        self.path = path
        self.file = open_pysam(path)

    def failed(self):
        close_pysam(self.file)
        self.file = open_pysam(self.path)

    def close(self):
        close_pysam(self.file)


def module_read(it):
    return (it.read_name(), it.chrom(), it.pos(), it.end_pos(), it.quality(), it.is_reverse(), it.cigar_string(),
            it.sequence())


def pysam_read(read):
    # bam_endpos(): a read covering no reference base ends one past its start.
    end = read.reference_end if read.reference_end is not None else read.reference_start + 1
    return (read.query_name, read.reference_name, read.reference_start, end, read.mapping_quality, read.is_reverse,
            read.cigarstring or "", read.query_sequence or "")


def module_failed(error):
    assert READ_FAILED in str(error), error
    return READ_FAILED


def module_walk(reader, chrom, start, end):
    """The region's reads, READ_FAILED last where a read failed."""
    reads = []
    try:
        it = reader.query(chrom, start, end)
        while not it.is_end():
            reads.append(module_read(it))
            it.next()
    except RuntimeError as error:
        reads.append(module_failed(error))
    return reads


def fetch_reads(file, chrom, start, end):
    """What pysam's fetch gives on a handle, READ_FAILED last where a read failed."""
    reads = []
    try:
        for read in file.fetch(chrom, start - 1, end):
            reads.append(pysam_read(read))
    except OSError:
        reads.append(READ_FAILED)
    return reads


def pysam_walk(oracle, chrom, start, end):
    reads = fetch_reads(oracle.file, chrom, start, end)
    if reads[-1:] == [READ_FAILED]:
        oracle.failed()
    return reads


def module_count(count, chrom, start, end):
    try:
        return count(chrom, start, end)
    except RuntimeError as error:
        return module_failed(error)


def pysam_count(oracle, chrom, start, end):
    try:
        return oracle.file.count(chrom, start - 1, end)
    except OSError:
        oracle.failed()
        return READ_FAILED


# ---- regions ----

def regions(oracle, seed):
    """Per reference, the whole of it, then seeded random 1-based inclusive
    regions: most start or end at a read's first or last base, or one base
    beside it, where a region step may go one read too far or too short."""
    rng = random.Random(seed)
    for chrom, length in zip(oracle.file.references, oracle.file.lengths):
        if length < 1:
            continue
        yield chrom, 1, length
        reads = [read for read in pysam_walk(oracle, chrom, 1, length) if read != READ_FAILED]
        for _ in range(RANDOM_REGIONS):
            span = rng.choice(SPANS)
            if not reads or rng.random() < 0.25:
                start = rng.randint(1, length)
                end = start + span
            else:
                # The read's first base is pos + 1 and its last is end, 1-based.
                _, _, pos, read_end, *_ = rng.choice(reads)
                if rng.random() < 0.5:
                    start = rng.choice((pos, pos + 1, read_end, read_end + 1))
                    end = start + span
                else:
                    end = rng.choice((pos, pos + 1, read_end, read_end + 1))
                    start = end - span
            yield chrom, max(1, min(start, length)), max(1, min(end, length))


# ---- comparing ----

@dataclass
class Comparison:
    skipped: str = None  # why the file was not compared
    difference: str = None  # the first disagreement
    regions: int = 0  # (module input, region) pairs that agreed
    failed_regions: int = 0  # of which both readers failed at the same read
    reads: int = 0  # reads walked by the module


def first_difference(mine, theirs):
    for i, (a, b) in enumerate(zip(mine, theirs)):
        if a != b:
            return f"read {i}: module {a}, pysam {b}"
    return f"read {min(len(mine), len(theirs))}: module {mine[len(theirs):][:1]}, pysam {theirs[len(mine):][:1]}"


def compare_region(reader, rescuer, oracle, region):
    """The first disagreement on one region, and the module's walk."""
    expected = pysam_count(oracle, *region)
    if (count := module_count(reader.count, *region)) != expected:
        return f"count {count}, pysam {expected}", None
    if rescuer is not None and (count := module_count(rescuer.count_reads, *region)) != expected:
        return f"Rescuer.count_reads {count}, pysam {expected}", None
    mine = module_walk(reader, *region)
    theirs = pysam_walk(oracle, *region)
    if mine != theirs:
        return f"walk differs at {first_difference(mine, theirs)}", None
    if difference := compare_columns(reader, oracle, region, mine):
        return f"fetch_columns: {difference}", None
    return None, mine


def compare_columns(reader, oracle, region, walk):
    """How the batch read of a region differs from the module's walk of it (and from pysam's flag and
    query_length); where the walk failed, it must fail alike."""
    if walk[-1:] == [READ_FAILED]:
        try:
            reader.fetch_columns(*region, list(ALL_FIELDS))
        except RuntimeError as error:
            return None if READ_FAILED in str(error) else f"raised {error}"
        return "read the region whole where the walk failed"
    names, _, pos, end, quality, is_reverse, cigar, sequence = zip(*walk) if walk else ((),) * 8
    reads = list(oracle.file.fetch(region[0], region[1] - 1, region[2]))
    expected = {"pos": list(pos), "end_pos": list(end), "mapq": list(quality), "is_reverse": list(is_reverse),
                "flag": [read.flag for read in reads], "query_length": [read.query_length for read in reads],
                "read_name": list(names), "cigar_string": list(cigar), "sequence": list(sequence)}
    return columns_difference(reader, region, expected)


def compare_inputs(inputs, seed):
    """Every module input against pysam on the oracle, on the same regions."""
    try:
        oracle = Oracle(inputs.oracle)
    except (OSError, ValueError) as error:
        pysam_error = f"{type(error).__name__}: {error}"
        if not any(module_opens(p) for p in inputs.module.values()):
            return Comparison(skipped=f"neither reader opens it (pysam: {pysam_error})")
        return Comparison(difference=f"the module opens it, pysam does not: {pysam_error}")
    outcome = Comparison()
    try:
        if oracle.file.nreferences == 0:
            return Comparison(skipped="it has no reference sequences to query")
        for label, module_input in inputs.module.items():
            try:
                reader = cppext.BamReader(module_input)
                rescuer = cppext.Rescuer(cppext.Options().file(module_input))
            except RuntimeError as error:
                return Comparison(difference=f"pysam opens it, the module does not open {label}: {error}")
            for n, region in enumerate(regions(oracle, seed)):
                sampled = rescuer if n % RESCUER_SAMPLE == 0 else None
                difference, walk = compare_region(reader, sampled, oracle, region)
                if difference:
                    chrom, start, end = region
                    return Comparison(difference=f"{label}, {chrom}:{start}-{end}: {difference}")
                outcome.regions += 1
                outcome.failed_regions += walk[-1:] == [READ_FAILED]
                outcome.reads += len(walk)
    finally:
        oracle.close()
    return outcome


def seed_of(path):
    return zlib.crc32(file_id(path).encode())


@pytest.fixture(scope="module")
def compare(tmp_path_factory, local_references):
    """compare(path) -> Comparison, each file compared once in this run."""
    done = {}

    def compare_once(path):
        if path not in done:
            try:
                inputs = prepare(path, tmp_path_factory.mktemp("file"), local_references)
                done[path] = compare_inputs(inputs, seed_of(path))
            except NotComparable as reason:
                done[path] = Comparison(skipped=str(reason))
        return done[path]

    return compare_once


def assert_agrees(outcome):
    if outcome.skipped:
        pytest.skip(outcome.skipped)
    if outcome.difference:
        pytest.fail(outcome.difference, pytrace=False)


@pytest.mark.parametrize("path", [path for _, path in FILES], ids=[file_id(path) for _, path in FILES])
def test_reader_agrees_with_pysam(compare, path):
    assert_agrees(compare(path))


def test_every_package_and_format_was_compared(compare):
    outcomes = {path: compare(path) for _, path in FILES}
    compared = [(package, path) for package, path in FILES if not outcomes[path].skipped]
    regions = sum(outcomes[path].regions for _, path in compared)
    reads = sum(outcomes[path].reads for _, path in compared)
    print(f"\n{len(compared)} of {len(FILES)} files compared, {regions} regions, {reads} reads walked")
    for package in PACKAGES:
        assert any(p == package for p, _ in compared), f"no file of {package} was compared: is it installed?"
    for format_ in ("BAM", "CRAM", "SAM"):
        assert any(kind(path) == format_ for _, path in compared), f"no {format_} file was compared"


# No shipped file fails part-way, so one written by samtools is cut short:
# both readers must fail at the same read of every region the cut reaches.
CUT_SOURCE = "/usr/share/samtools/test/mpileup/mpileup.1.bam"


def cut_copy(folder, kept):
    """The first `kept` of CUT_SOURCE's bytes, with its index."""
    if not os.path.exists(CUT_SOURCE + ".bai"):
        pytest.skip(f"{CUT_SOURCE} and its index are not installed (samtools-test)")
    data = Path(CUT_SOURCE).read_bytes()
    cut = folder / "cut.bam"
    cut.write_bytes(data[: int(len(data) * kept)])
    shutil.copy(CUT_SOURCE + ".bai", str(cut) + ".bai")
    return str(cut)


@pytest.mark.parametrize("kept", [0.3, 0.5, 0.9, 0.999])
def test_a_cut_file_fails_at_the_same_read(tmp_path, kept):
    cut = cut_copy(tmp_path, kept)
    outcome = compare_inputs(Inputs(cut, {"the cut file": cut}), seed_of(CUT_SOURCE))
    assert_agrees(outcome)
    assert outcome.failed_regions > 0


@pytest.mark.xfail(raises=AssertionError, strict=True,
                   reason="pysam's own htslib (1.24 in pysam 0.24.1) keeps a BGZF read error for the rest of "
                          "the handle; htslib 1.16, which the module links here, reads again after a new seek")
def test_a_walk_after_a_failed_read_reads_again(tmp_path):
    cut = cut_copy(tmp_path, 0.5)
    reader = cppext.BamReader(cut)
    oracle = open_pysam(cut)
    try:
        # The cut lies in the reads of reference 17, after 178 of them.
        first = module_walk(reader, "17", 1, 81_195_210)
        if len(first) != 179 or first[-1] != READ_FAILED or fetch_reads(oracle, "17", 1, 81_195_210) != first:
            raise RuntimeError(f"the first walks do not reach the cut alike: {len(first)} reads")
        assert module_walk(reader, "17", 1, 81_195_210) == first
        assert fetch_reads(oracle, "17", 1, 81_195_210) == first
    finally:
        close_pysam(oracle)
