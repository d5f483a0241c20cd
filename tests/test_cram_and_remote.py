"""CRAM files with their reference, index files named by the caller, and
files read over HTTP, HTTPS and from an S3 bucket: as cohorts are stored."""
import contextlib
import hashlib
import http.server
import logging
import os
import pickle
import re
import shlex
import shutil
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pysam
import pytest

from _cppext import cppext
from helpers import ROOT, run_threads, sam_line, shared, write_bam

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


# ---- remote files: HTTP, HTTPS and S3 ----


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
def http_server(folder, certificate=None):
    """An HTTP server for `folder` on 127.0.0.1, in a thread of this very
    process (so the module must let Python run while it waits); HTTPS with
    `certificate` (a trustme LeafCert)."""
    handler = lambda *args, **kwargs: RangeHandler(*args, directory=str(folder), **kwargs)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    scheme = "http"
    if certificate is not None:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        certificate.configure_cert(context)
        # The handshake runs in the thread that serves the connection, not in accept().
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield f"{scheme}://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@contextlib.contextmanager
def s3_server(folder, bucket):
    """An S3-compatible server (moto's) on 127.0.0.1, in a thread of this
    process, with `bucket` holding the files of `folder` under their relative
    names; yields its host:port."""
    import boto3
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        client = boto3.client("s3", endpoint_url=f"http://{host}:{port}", region_name="us-east-1",
                              aws_access_key_id=S3_KEY, aws_secret_access_key=S3_SECRET)
        client.create_bucket(Bucket=bucket)
        for path in sorted(folder.rglob("*")):
            if path.is_file():
                client.upload_file(str(path), bucket, path.relative_to(folder).as_posix())
        yield f"{host}:{port}"
    finally:
        server.stop()


S3_KEY, S3_SECRET = "cppext-test-key", "cppext-test-secret"
IN_WHEEL_RUN = bool(os.environ.get("CPPEXT_WHEEL"))


def scheme_available(scheme):
    """Whether this build's htslib has a handler for `scheme`: a name whose
    host it cannot parse fails at once, without a connection, and a scheme it
    has no handler for says so."""
    try:
        cppext.BamReader(f"{scheme}://[unparsable/probe.bam")
    except RuntimeError as error:
        return "Protocol not supported" not in str(error)
    return True


def needs_scheme(scheme):
    # The wheel has its handlers linked in: there a missing one fails the
    # tests rather than skipping them.
    return pytest.mark.skipif(not IN_WHEEL_RUN and not scheme_available(scheme),
                              reason=f"this build's htslib reads no {scheme}:// names")


# Reading over HTTP, as the workflow's tests need it.
needs_remote = needs_scheme("http")

# How each kind of server is named: the scheme htslib must have for it.
TRANSPORTS = [pytest.param(kind, marks=needs_scheme(scheme), id=kind)
              for kind, scheme in (("http", "http"), ("https", "https"), ("s3", "s3+http"))]


@pytest.fixture(scope="module")
def served_files(tmp_path_factory, cram_sample):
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
    return {"root": root, "counts": counts}


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A CA of the test's own with a certificate for 127.0.0.1, and another
    CA that signed nothing here, each CA as a PEM file."""
    trustme = pytest.importorskip("trustme", reason="trustme is a test dependency (pip install '.[test]')")
    folder = tmp_path_factory.mktemp("certificates")
    authority, other = trustme.CA(), trustme.CA()
    authority.cert_pem.write_to_path(str(folder / "ca.pem"))
    other.cert_pem.write_to_path(str(folder / "other-ca.pem"))
    return {"leaf": authority.issue_cert("127.0.0.1"), "ca": str(folder / "ca.pem"),
            "other_ca": str(folder / "other-ca.pem"), "ca_pem": authority.cert_pem.bytes()}


@pytest.fixture(scope="module")
def https_url(served_files, certificates):
    with http_server(served_files["root"], certificates["leaf"]) as url:
        yield url


@pytest.fixture(scope="module")
def servers(served_files, https_url):
    """The files over HTTP, over HTTPS and in an S3 bucket, the servers
    stopped when the module's tests are done."""
    pytest.importorskip("moto", reason="moto is a test dependency (pip install '.[test]')")
    root = served_files["root"]
    with http_server(root) as http_url, s3_server(root, "cohort") as s3_host:
        yield {"http": http_url, "https": https_url, "s3": s3_host}


@pytest.fixture
def remote(request, servers, served_files, certificates, monkeypatch, tmp_path):
    """The base URL of the served files for the test's transport, with what
    htslib reads from the environment for it: CURL_CA_BUNDLE naming the
    test's CA for HTTPS; for S3 the keys, the endpoint and path-style
    addressing, and no credentials or configuration files of the user's."""
    kind = request.param
    for name in ("CURL_CA_BUNDLE", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "HTS_S3_V2"):
        monkeypatch.delenv(name, raising=False)
    if kind == "https":
        monkeypatch.setenv("CURL_CA_BUNDLE", certificates["ca"])
    if kind == "s3":
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", S3_KEY)
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", S3_SECRET)
        monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
        # htslib's other sources of keys are files under the home folder (~/.aws/credentials, ~/.s3cfg).
        monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-aws-credentials"))
        monkeypatch.setenv("HOME", str(tmp_path / "home"))
        monkeypatch.setenv("HTS_S3_HOST", servers["s3"])
        monkeypatch.setenv("HTS_S3_ADDRESS_STYLE", "path")
        return {"url": "s3+http://cohort", "counts": served_files["counts"]}
    return {"url": servers[kind], "counts": served_files["counts"]}


def in_empty_directory(path, monkeypatch):
    """Works in an empty `path`, to show that nothing is written there."""
    path.mkdir(exist_ok=True)
    monkeypatch.chdir(path)
    return path


@pytest.mark.parametrize("remote", TRANSPORTS, indirect=True)
def test_remote_files_of_one_name_never_share_an_index(remote, tmp_path, monkeypatch):
    workdir = in_empty_directory(tmp_path / "work", monkeypatch)
    for sample in ("P1", "P2"):
        reader = cppext.BamReader(f"{remote['url']}/{sample}/final.bam")
        assert reader.count("chr1", 1, 4000) == remote["counts"][sample]
        assert repr(reader) == f"BamReader('{remote['url']}/{sample}/final.bam')"
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("remote", TRANSPORTS, indirect=True)
def test_remote_files_in_threads_and_with_a_named_index(remote, tmp_path, monkeypatch):
    workdir = in_empty_directory(tmp_path / "work", monkeypatch)
    url = f"{remote['url']}/P1/final.bam"
    rescuer = cppext.Rescuer(rescuer_options(url))
    assert rescuer.calculate_sr_many([NODE] * 8, 4) == [5] + [0] * 7
    reader = cppext.BamReader(url, index=f"{remote['url']}/P1/final.bam.bai")
    assert reader.count("chr1", 1, 4000) == remote["counts"]["P1"]
    # The batch read too waits on the server (a thread of this process) without the GIL.
    assert len(reader.fetch_columns("chr1", 1, 4000, ["pos", "sequence"])["sequence"]) == remote["counts"]["P1"]
    assert pickle.loads(pickle.dumps(reader)).count("chr1", 1, 4000) == remote["counts"]["P1"]
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("remote", TRANSPORTS, indirect=True)
def test_a_remote_cram_with_a_local_reference(remote, cram_sample, tmp_path, monkeypatch, no_reference_search):
    workdir = in_empty_directory(tmp_path / "work", monkeypatch)
    reader = cppext.BamReader(f"{remote['url']}/reads.cram", reference=cram_sample["fasta"])
    assert reader.count("chr1", 1, 4000) == 304
    rescuer = cppext.Rescuer(rescuer_options(f"{remote['url']}/reads.cram").reference(cram_sample["fasta"]))
    assert rescuer.calculate_sr_many([NODE] * 4, 4) == [3, 0, 0, 0]
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("remote", TRANSPORTS, indirect=True)
def test_a_missing_remote_file_is_not_found(remote, tmp_path, monkeypatch):
    workdir = in_empty_directory(tmp_path / "work", monkeypatch)
    name = f"{remote['url']}/P3/final.bam"
    with pytest.raises(FileNotFoundError) as raised:
        cppext.BamReader(name)
    assert raised.value.filename == name
    assert list(workdir.iterdir()) == []


# ---- the secrets of a URL ----

USER, PASSWORD, SIGNATURE, TOKEN = "user-s3cr3t", "password-s3cr3t", "signature-s3cr3t", "token-s3cr3t"


def with_secrets(remote, path):
    """The URL of `path` among the served files, carrying what it must not
    show, and those texts: for HTTP(S) a user, a password and a query (which
    the server ignores); for S3 (where keys in the URL would send htslib to
    AWS itself) the name of the profile to take the keys from."""
    if remote["url"].startswith("s3"):
        return f"s3+http://{USER}@cohort/{path}", (USER,)
    scheme, address = remote["url"].split("://")
    url = f"{scheme}://{USER}:{PASSWORD}@{address}/{path}?X-Amz-Signature={SIGNATURE}&X-Amz-Security-Token={TOKEN}"
    return url, (USER, PASSWORD, SIGNATURE, TOKEN)


def texts_of(error):
    """Everything an exception shows: its message, repr, arguments and file names."""
    return [str(error), repr(error), repr(error.args), repr(getattr(error, "filename", None)),
            repr(getattr(error, "filename2", None)), repr(getattr(error, "message", None))]


def shown_secrets(texts, secrets):
    return [(secret, text) for text in texts for secret in secrets if secret in text]


@pytest.mark.parametrize("remote", TRANSPORTS, indirect=True)
def test_no_message_filename_or_repr_shows_a_urls_secrets(remote, cram_sample, certificates, tmp_path, monkeypatch,
                                                          no_reference_search):
    """The files open with the URL as given; what the module shows of it has
    every credential as ***: the reprs of readers, Rescuers and options, the
    messages and file names of every failure (a missing file, a missing
    index, a read failure and its explanation, a worker reader's, an
    insecure connection's)."""
    if remote["url"].startswith("s3"):
        # The keys and the server of the profile, in s3cmd's configuration.
        configuration = tmp_path / "s3cfg"
        configuration.write_text(f"[{USER}]\naccess_key = {S3_KEY}\nsecret_key = {S3_SECRET}\n"
                                 f"host_base = {os.environ['HTS_S3_HOST']}\nhost_bucket = {os.environ['HTS_S3_HOST']}\n")
        monkeypatch.setenv("HTS_S3_S3CFG", str(configuration))
    in_empty_directory(tmp_path / "work", monkeypatch)
    url, secrets = with_secrets(remote, "P1/final.bam")
    index, _ = with_secrets(remote, "P1/final.bam.bai")
    counts = remote["counts"]
    shown = []

    reader = cppext.BamReader(url)
    assert reader.count("chr1", 1, 4000) == counts["P1"]
    indexed = cppext.BamReader(url, index=index)
    assert indexed.count("chr1", 1, 4000) == counts["P1"]
    options = rescuer_options(url).index(index)
    rescuer = cppext.Rescuer(options)
    assert rescuer.calculate_sr_many([NODE] * 4, 2) == [5, 0, 0, 0]
    shown += [repr(reader), repr(indexed), repr(options), repr(rescuer), rescuer.to_string()]
    assert "***@" in repr(reader) and "***@" in repr(options) and "***@" in repr(rescuer)
    # A pickle keeps the URL as given, to open it again.
    assert pickle.loads(pickle.dumps(reader)).count("chr1", 1, 4000) == counts["P1"]
    copied = pickle.loads(pickle.dumps(rescuer))
    copied.reset_names_list([])
    assert copied.calculate_sr(*NODE) == 5
    assert all(secret.encode() in pickle.dumps(rescuer) for secret in secrets)

    missing, _ = with_secrets(remote, "P3/final.bam")
    missing_index, _ = with_secrets(remote, "P1/nothing.bai")
    cram, _ = with_secrets(remote, "reads.cram")
    failures = {
        "missing file": (lambda: cppext.BamReader(missing), FileNotFoundError),
        "missing file, Rescuer": (lambda: cppext.Rescuer(rescuer_options(missing)), FileNotFoundError),
        "missing index": (lambda: cppext.BamReader(url, index=missing_index), RuntimeError),
        "read failure": (lambda: cppext.BamReader(cram).count("chr1", 1, 4000), RuntimeError),
        "read failure, worker readers": (lambda: cppext.Rescuer(rescuer_options(cram)).calculate_sr_many([NODE] * 4, 2),
                                         RuntimeError),
    }
    for what, (call, kind) in failures.items():
        with pytest.raises(kind) as raised:
            call()
        assert "***" in str(raised.value), (what, str(raised.value))
        shown += texts_of(raised.value)
    if remote["url"].startswith("https"):
        monkeypatch.setenv("CURL_CA_BUNDLE", certificates["other_ca"])
        with pytest.raises(cppext.AlignmentFileError, match="could not be made securely") as raised:
            cppext.BamReader(url)
        shown += texts_of(raised.value)
    assert shown_secrets(shown, secrets) == []


def count_in_child(_):
    try:
        return str(shared["reader"].count("chr1", 1, 4000))
    except RuntimeError as error:
        return texts_of(error)


@pytest.mark.parametrize("remote", TRANSPORTS[:2], indirect=True)
def test_a_reopen_in_a_forked_child_shows_no_secret_either(remote, served_files, tmp_path, fork_pool):
    """A child forked after the file was opened opens it again; when it is gone by then, the failure hides the URL's secrets."""
    folder = served_files["root"] / f"gone-{tmp_path.name}"
    folder.mkdir()
    for suffix in ("", ".bai"):
        shutil.copy(served_files["root"] / "P1" / ("final.bam" + suffix), folder / ("final.bam" + suffix))
    url, secrets = with_secrets(remote, f"{folder.name}/final.bam")
    shared["reader"] = cppext.BamReader(url)
    shutil.rmtree(folder)
    texts = fork_pool(1).map(count_in_child, [0])[0]
    assert isinstance(texts, list) and "***" in texts[0], texts
    assert shown_secrets(texts, secrets) == []


@needs_scheme("https")
@pytest.mark.parametrize("bundle", [None, "other_ca"], ids=["system-CAs", "CURL_CA_BUNDLE-of-another-CA"])
def test_a_certificate_that_does_not_verify_is_refused_with_its_reason(bundle, https_url, certificates, monkeypatch,
                                                                       tmp_path):
    """The server's certificate is signed by a CA that neither the system's
    bundle nor the one CURL_CA_BUNDLE names holds."""
    if bundle is None:
        monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    else:
        monkeypatch.setenv("CURL_CA_BUNDLE", certificates[bundle])
    workdir = in_empty_directory(tmp_path / "work", monkeypatch)
    name = f"{https_url}/P1/final.bam"
    started = time.monotonic()
    with pytest.raises(cppext.AlignmentFileError) as raised:
        cppext.BamReader(name)
    assert time.monotonic() - started < 30
    assert not isinstance(raised.value, FileNotFoundError)
    message = str(raised.value)
    assert message.startswith(f"cannot open alignment file '{name}': the connection could not be made securely ("), message
    # The reason libcurl gave, then where the trusted certificates come from; errno's text last.
    assert message.endswith("; the CA certificates trusted are the system's, or those in the file that "
                            "CURL_CA_BUNDLE names): Input/output error"), message
    assert raised.value.filename == name
    with pytest.raises(cppext.AlignmentFileError, match="could not be made securely"):
        cppext.Rescuer(rescuer_options(name))

    # Opened from several threads at once, each open tells its own reason;
    # htslib logs libcurl's reason alike for each, and writes each line in
    # pieces. Other threads make htslib log meanwhile, lines that look like
    # libcurl's: none of them is taken for the reason.
    decoy = "nosuch://host/Libcurl reported error 60 (not this one).bam"
    opened = []

    def refused(index):
        if index >= 6:
            while len(opened) < 6:
                with pytest.raises(RuntimeError, match="Protocol not supported"):
                    cppext.BamReader(decoy)
            return
        try:
            for _ in range(3):
                with pytest.raises(cppext.AlignmentFileError) as raised:
                    cppext.BamReader(name)
                assert str(raised.value) == message
        finally:
            opened.append(index)

    run_threads(refused, 8)
    assert list(workdir.iterdir()) == []


# Where distributions keep their bundle of CA certificates, which the
# wheel's htslib looks for itself.
CA_BUNDLES = {
    "debian": "/etc/ssl/certs/ca-certificates.crt",
    "rhel": "/etc/pki/tls/certs/ca-bundle.crt",
    "suse": "/etc/ssl/ca-bundle.pem",
}
OPEN_AND_COUNT = """
import sys
from _cppext import cppext
print(cppext.BamReader(sys.argv[1]).count("chr1", 1, 4000))
"""


@needs_scheme("https")
@pytest.mark.parametrize("system", list(CA_BUNDLES))
def test_the_system_bundle_of_ca_certificates_is_found_without_curl_ca_bundle(system, https_url, certificates,
                                                                            served_files, tmp_path):
    """In a private mount namespace /etc is overlaid so that the test's CA is
    the system's bundle in the place `system` keeps it, the others absent."""
    if system != "debian" and not IN_WHEEL_RUN:
        pytest.skip("a build from source uses the system's libcurl, which looks where this distribution keeps them")
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare (util-linux) for a private view of /etc")
    if os.environ.get("CPPEXT_TSAN"):
        pytest.skip("the ThreadSanitizer runtime dies (SIGSEGV) in the private mount namespace; no thread is tested here")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        pytest.skip("unshare --mount is not permitted here (it needs root or CAP_SYS_ADMIN): " + probe.stderr.strip())
    upper, work = tmp_path / "upper", tmp_path / "work"
    upper.mkdir(), work.mkdir()
    bundle = Path(CA_BUNDLES[system])
    removed = " ".join(shlex.quote(path) for name, path in CA_BUNDLES.items() if name != system)
    script = (f"mount -t overlay overlay -o lowerdir=/etc,upperdir={shlex.quote(str(upper))},"
              f"workdir={shlex.quote(str(work))} /etc && rm -f {removed} && mkdir -p {shlex.quote(str(bundle.parent))} "
              f"&& cat {shlex.quote(certificates['ca'])} >{shlex.quote(str(bundle))} && exec \"$@\"")
    environment = {name: value for name, value in os.environ.items() if name != "CURL_CA_BUNDLE"}
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                             sys.executable, "-c", OPEN_AND_COUNT, f"{https_url}/P1/final.bam"],
                            cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{served_files['counts']['P1']}\n"


def readme_section(heading):
    """A section of the README, its lines joined."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index(heading):]
    return " ".join(section[:section.index("\n## ", 1)].split())


def readme_installation():
    return readme_section("## Installation")


def test_the_readme_says_what_is_hidden_of_a_url_and_where():
    section = readme_section("## CRAM, references and remote files")
    said = section[section.index("**Secrets of a URL.**"):]
    said = said[:said.index(" - **")]
    given, shown = re.search(r"`(\S+)` shows as `(\S+)`", said).groups()
    assert cppext.redact_url(given) == shown
    for place in ("every exception's message (but the `TypeError` of a call whose arguments have the wrong types, "
                  "which repeats them as given)", "an `AlignmentFileError`'s `filename`",
                  "the `repr()` of a `BamReader`, an `Options` and a `Rescuer`"):
        assert place in said, place
    assert "a pickled `BamReader`, `Options` or `Rescuer` keeps the real URL" in said
    assert "htslib's own `[E::...]` lines on the standard error may carry the URL as given" in said
    # As it says (with a server: test_no_message_filename_or_repr_shows_a_urls_secrets).
    options = cppext.Options().file(given).index(given + "##idx##" + given)
    assert repr(options) == f"Options().file({shown!r}).index({shown + '##idx##' + shown!r})"
    assert options.file_ == given and f"file: {given}\n" in options.to_string()
    assert pickle.loads(pickle.dumps(options)).file_ == given
    with pytest.raises(TypeError, match="incompatible constructor arguments") as refused:
        cppext.BamReader(given, reference=5)
    assert repr(given) in str(refused.value)


def test_the_wheel_reads_the_schemes_the_readme_names():
    """The wheel's htslib has them linked in (gs:// has no local server to
    read from, so only its handler is checked), and looks for the CA
    certificates where the README says."""
    section = readme_installation()
    listed = re.search(r"The wheel's htslib reads (.*?) names", section)
    assert listed, section
    schemes = re.findall(r"`([a-z0-9+]+)://`", listed.group(1))
    assert schemes == ["http", "https", "s3", "gs"]
    assert "`ftp://` is not built in" in section
    for system, path in CA_BUNDLES.items():
        assert f"`{path}`" in section, system
    if not IN_WHEEL_RUN:
        pytest.skip("the wheel run checks the wheel's handlers; elsewhere they are the system htslib's")
    available = {scheme: scheme_available(scheme) for scheme in [*schemes, "s3+http", "s3+https", "ftp"]}
    assert available == {**dict.fromkeys([*schemes, "s3+http", "s3+https"], True), "ftp": False}
