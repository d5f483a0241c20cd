"""CRAM files with their reference, index files named by the caller, and
files read over HTTP: as cohorts are stored."""
import contextlib
import hashlib
import http.server
import pickle
import re
import shutil
import threading
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import sam_line, write_bam

ALIGNED = "ACGTTGCAAGCTTAGCCGATCGGATCCTAG"
CLIP = "TTGACCGTAGGCATCAAGTC"
NODE = (cppext.Region("chr1", 900, 1100), cppext.BreakPoint(999, 1029, 1, False, False), ["node"], [0, 30])


def random_bases(seed, n):
    import random

    rnd = random.Random(seed)
    return "".join(rnd.choice("ACGT") for _ in range(n))


def write_fasta(path, sequence):
    path.write_text(">chr1\n" + "\n".join(sequence[i:i + 60] for i in range(0, len(sequence), 60)) + "\n")
    pysam.faidx(str(path))
    return str(path)


def split_reads(reference, count, background=300):
    """`background` reads of the reference, and at 1000 (1-based) a node read
    and `count` reads with its clip."""
    reads = [sam_line(f"r{i}", 0, "chr1", 100 + 7 * i, 60, "50M", reference[99 + 7 * i:149 + 7 * i])
             for i in range(background)]
    for name in ["node"] + [f"cand{k}" for k in range(count)]:
        reads.append(sam_line(name, 0, "chr1", 1000, 60, "30M20S", reference[999:1029] + CLIP))
    return reads


@pytest.fixture(scope="module")
def cram_sample(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cram")
    reference = random_bases(5, 4000)
    fasta = write_fasta(folder / "ref.fa", reference)
    bam = write_bam(folder / "reads.bam", split_reads(reference, 3), refs=(("chr1", 4000),))
    cram = str(folder / "reads.cram")
    pysam.view("-C", "-T", fasta, "-o", cram, bam, catch_stdout=False)
    pysam.index(cram)
    # Elsewhere, so that the CRAM header's UR: does not find it.
    moved = folder / "elsewhere"
    moved.mkdir()
    for name in ("ref.fa", "ref.fa.fai"):
        shutil.move(str(folder / name), str(moved / name))
    wrong = write_fasta(folder / "wrong.fa", random_bases(6, 4000))
    md5 = hashlib.md5(reference.encode()).hexdigest()
    return {"folder": folder, "bam": bam, "cram": cram, "fasta": str(moved / "ref.fa"), "wrong": wrong, "md5": md5}


@pytest.fixture
def no_reference_search(tmp_path, monkeypatch):
    """htslib finds no reference by REF_PATH, by cache or from the network."""
    empty = tmp_path / "no_references"
    empty.mkdir()
    monkeypatch.setenv("REF_PATH", str(empty))
    monkeypatch.setenv("REF_CACHE", str(empty / "%s"))


def rescuer_options(path):
    return cppext.Options().file(path).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)


# ---- CRAM and its reference ----


def test_a_cram_reads_with_the_reference_given(cram_sample, no_reference_search):
    reader = cppext.BamReader(cram_sample["cram"], reference=cram_sample["fasta"])
    assert reader.count("chr1", 1, 4000) == 304
    assert [it.sequence() for it in reader.query("chr1", 1000, 1000)][-1].endswith(CLIP)
    options = rescuer_options(cram_sample["cram"]).reference(cram_sample["fasta"])
    rescuer = cppext.Rescuer(options)
    assert rescuer.calculate_sr(*NODE) == 3
    rescuer.reset_names_list([])
    assert rescuer.calculate_sr_many([NODE] * 8, 4) == [3] + [0] * 7
    assert f"reference={cram_sample['fasta']!r}" in repr(reader)
    assert f".reference({cram_sample['fasta']!r})" in repr(rescuer)
    # Pickles keep the reference.
    assert pickle.loads(pickle.dumps(reader)).count("chr1", 1, 4000) == 304
    copied = pickle.loads(pickle.dumps(rescuer))
    copied.reset_names_list([])
    assert copied.calculate_sr(*NODE) == 3


def test_a_missing_reference_is_named(cram_sample, no_reference_search):
    cram = cram_sample["cram"]
    reader = cppext.BamReader(cram)  # opening needs no reference
    expected = (f"cannot read alignment file '{cram}': the reference sequence of 'chr1' "
                f"(MD5 {cram_sample['md5']}) was not found: give it with reference= or set REF_PATH")
    for call in (lambda: reader.count("chr1", 1, 4000), lambda: cppext.Rescuer(rescuer_options(cram)).calculate_sr(*NODE),
                 lambda: cppext.Rescuer(rescuer_options(cram)).calculate_sr_many([NODE] * 4, 2)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == expected


def test_a_reference_that_does_not_match_says_so(cram_sample, no_reference_search):
    cram, wrong = cram_sample["cram"], cram_sample["wrong"]
    reader = cppext.BamReader(cram, reference=wrong)
    with pytest.raises(RuntimeError) as raised:
        reader.count("chr1", 1, 4000)
    found = hashlib.md5(Path(wrong).read_text().split("\n", 1)[1].replace("\n", "").encode()).hexdigest()
    assert str(raised.value) == (f"cannot read alignment file '{cram}': the reference '{wrong}' does not match it: "
                                 f"'chr1' there has MD5 {found}, the file expects {cram_sample['md5']}")


def test_a_reference_must_be_readable_with_its_fai(cram_sample, tmp_path):
    cram = cram_sample["cram"]
    with pytest.raises(RuntimeError, match="its reference '.*missing.fa' could not be opened"):
        cppext.BamReader(cram, reference=str(tmp_path / "missing.fa"))
    bare = tmp_path / "bare.fa"
    bare.write_text(">chr1\nACGT\n")
    with pytest.raises(RuntimeError, match=r"has no index '.*bare.fa.fai' beside it \(samtools faidx makes one\)"):
        cppext.BamReader(cram, reference=str(bare))
    assert not (tmp_path / "bare.fa.fai").exists()


# ---- index files ----


def test_an_index_can_be_named(cram_sample, tmp_path, no_reference_search):
    elsewhere = tmp_path / "indexes"
    elsewhere.mkdir()
    bam = tmp_path / "reads.bam"
    shutil.copy(cram_sample["bam"], bam)
    with pytest.raises(RuntimeError, match="no index was found for it"):
        cppext.BamReader(str(bam))
    shutil.copy(cram_sample["bam"] + ".bai", elsewhere / "any name.bai")
    reader = cppext.BamReader(str(bam), index=str(elsewhere / "any name.bai"))
    assert reader.count("chr1", 1, 4000) == 304
    rescuer = cppext.Rescuer(rescuer_options(str(bam)).index(str(elsewhere / "any name.bai")))
    assert rescuer.calculate_sr_many([NODE] * 4, 2) == [3, 0, 0, 0]
    assert pickle.loads(pickle.dumps(reader)).count("chr1", 1, 4000) == 304
    # A CRAM index likewise.
    cram = tmp_path / "reads.cram"
    shutil.copy(cram_sample["cram"], cram)
    shutil.copy(cram_sample["cram"] + ".crai", elsewhere / "reads.crai")
    reader = cppext.BamReader(str(cram), reference=cram_sample["fasta"], index=str(elsewhere / "reads.crai"))
    assert reader.count("chr1", 1, 4000) == 304
    # One that is not there is named as the index, and is a FileNotFoundError of its name.
    missing = {"bam": (str(bam), None), "cram": (str(cram), cram_sample["fasta"])}
    for kind, (name, reference) in missing.items():
        index = str(elsewhere / f"nothing.{kind}.index")
        with pytest.raises(FileNotFoundError) as refused:
            cppext.BamReader(name, reference=reference, index=index)
        assert str(refused.value) == f"cannot open the index '{index}' of '{name}': No such file or directory"
        assert refused.value.filename == index


# ---- files over HTTP ----


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Serves a folder, honouring Range requests as htslib makes them."""

    def log_message(self, *args):
        pass

    def send_head(self):
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if not match:
            return super().send_head()
        path = Path(self.translate_path(self.path))
        if not path.is_file():
            self.send_error(404)
            return None
        size = path.stat().st_size
        first = int(match.group(1))
        last = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
        if first >= size:
            self.send_error(416)
            return None
        handle = path.open("rb")
        handle.seek(first)
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        return _Limited(handle, last - first + 1)


class _Limited:
    def __init__(self, handle, length):
        self.handle, self.left = handle, length

    def read(self, size=-1):
        size = self.left if size < 0 else min(size, self.left)
        data = self.handle.read(size)
        self.left -= len(data)
        return data

    def close(self):
        self.handle.close()


@contextlib.contextmanager
def http_server(folder):
    """An HTTP server for `folder` on 127.0.0.1, in a thread of this very
    process (so the module must let Python run while it waits)."""
    handler = lambda *args, **kwargs: RangeHandler(*args, directory=str(folder), **kwargs)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


def remote_reading_available():
    """Whether this build's htslib has a handler for http:// (the wheel's has none)."""
    try:
        cppext.BamReader("http://127.0.0.1:9/probe.bam")
    except RuntimeError as error:
        return "Protocol not supported" not in str(error) and "could not be opened" in str(error)
    return True


needs_remote = pytest.mark.skipif(not remote_reading_available(),
                                  reason="this build's htslib reads no http:// names")


@pytest.fixture(scope="module")
def served(tmp_path_factory, cram_sample):
    """Two different BAMs named final.bam in two folders, and the CRAM."""
    root = tmp_path_factory.mktemp("served")
    counts = {}
    for sample, seed, extra in (("P1", 7, 5), ("P2", 8, 1)):
        (root / sample).mkdir()
        reference = random_bases(seed, 4000)
        reads = split_reads(reference, extra, background=25)
        path = write_bam(root / sample / "final.bam", reads, refs=(("chr1", 4000),))
        counts[sample] = pysam.AlignmentFile(path).count("chr1", 0, 4000)
    shutil.copy(cram_sample["cram"], root / "reads.cram")
    shutil.copy(cram_sample["cram"] + ".crai", root / "reads.cram.crai")
    with http_server(root) as url:
        yield {"url": url, "counts": counts}


@needs_remote
def test_remote_files_of_one_name_never_share_an_index(served, tmp_path, monkeypatch):
    workdir = tmp_path / "work"
    workdir.mkdir()
    monkeypatch.chdir(workdir)
    for sample in ("P1", "P2"):
        reader = cppext.BamReader(f"{served['url']}/{sample}/final.bam")
        assert reader.count("chr1", 1, 4000) == served["counts"][sample]
        assert repr(reader) == f"BamReader('{served['url']}/{sample}/final.bam')"
    assert list(workdir.iterdir()) == []


@needs_remote
def test_remote_files_in_threads_and_with_a_named_index(served, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    url = f"{served['url']}/P1/final.bam"
    rescuer = cppext.Rescuer(rescuer_options(url))
    assert rescuer.calculate_sr_many([NODE] * 8, 4) == [5] + [0] * 7
    reader = cppext.BamReader(url, index=f"{served['url']}/P1/final.bam.bai")
    assert reader.count("chr1", 1, 4000) == served["counts"]["P1"]
    # The batch read too waits on the server (a thread of this process) without the GIL.
    assert len(reader.fetch_columns("chr1", 1, 4000, ["pos", "sequence"])["sequence"]) == served["counts"]["P1"]
    assert pickle.loads(pickle.dumps(reader)).count("chr1", 1, 4000) == served["counts"]["P1"]
    assert list(tmp_path.iterdir()) == []


@needs_remote
def test_a_remote_cram_with_a_local_reference(served, cram_sample, tmp_path, monkeypatch, no_reference_search):
    monkeypatch.chdir(tmp_path)
    reader = cppext.BamReader(f"{served['url']}/reads.cram", reference=cram_sample["fasta"])
    assert reader.count("chr1", 1, 4000) == 304
    assert sorted(p.name for p in tmp_path.iterdir()) == ["no_references"]


@needs_remote
def test_a_missing_remote_file_is_not_found(served):
    with pytest.raises(FileNotFoundError):
        cppext.BamReader(f"{served['url']}/P3/final.bam")
