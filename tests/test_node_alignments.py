"""Rescuer.find_node_alignments against cppext_tools.node_reads.from_reads,
which takes a node's break point and CIGAR tuples from its first node read
in Python: the same for every node, on one thread and on many, and the node
reads that are not found named instead; progress, errors and bad nodes as
calculate_sr_many has them. Rescuer.calculate_sr_many_by_node_reads, the
lookup and the count in one pass, against the two calls one after the other."""
import json
import random
from pathlib import Path

import pytest

from _cppext import cppext
from cohort import make_cohort
from cppext_tools.node_reads import NodeReadsNotFound, from_reads
from helpers import NODE_READS, bgzf_blocks, names_list, native_output, rescuer_for, sam_line, write_bam
from varied_reads import REFERENCES, varied_records


def described_nodes(path, seed, count=150, reference=None):
    """Nodes over the reads of a file, as a package would describe them: a
    region around a read, the read's name first among the node reads, then
    other names of the region, names the region does not hold, repeats."""
    rng = random.Random(seed)
    with cppext.BamReader(str(path), reference=reference) as reader:
        references = list(zip(reader.references, reader.lengths))
        nodes = []
        while len(nodes) < count:
            chrom, length = rng.choice(references)
            start = rng.randint(1, max(1, length - 400))
            region = cppext.Region(chrom, start, start + rng.choice([50, 300, 2_000]))
            names = [it.read_name() for it in reader.query(region)]
            if not names and rng.random() < 0.8:
                continue
            chosen = rng.sample(names, min(len(names), rng.randint(1, 12)))
            if rng.random() < 0.2:
                chosen.insert(rng.randint(0, len(chosen)), f"absent.{len(nodes)}")
            if chosen and rng.random() < 0.2:
                chosen.append(chosen[0])
            if not chosen:
                chosen = ["absent"]
            nodes.append((region, rng.choice([1, 2]), rng.random() < 0.5, chosen))
    return nodes


def as_from_reads_finds_them(path, nodes, reference=None):
    """What from_reads gives for each node, or the node reads it does not find (in the order given, each once)."""
    found = []
    with cppext.BamReader(str(path), reference=reference) as reader:
        for region, mode, is_reverse, names in nodes:
            try:
                found.append(from_reads(reader, region, mode, is_reverse, names))
            except NodeReadsNotFound:
                held = {it.read_name() for it in reader.query(region)}
                found.append([name for name in dict.fromkeys(names) if name not in held])
    return found


def comparable(results):
    return [result if isinstance(result, list) else (repr(result[0]), result[1]) for result in results]


# The two calls that look nodes up: find_node_alignments, and the one pass
# that counts them too (its alignments).
LOOKUPS = {
    "find_node_alignments": lambda rescuer, *args, **kwargs: rescuer.find_node_alignments(*args, **kwargs),
    "calculate_sr_many_by_node_reads":
        lambda rescuer, *args, **kwargs: rescuer.calculate_sr_many_by_node_reads(*args, **kwargs)[0],
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The fixtures to look in: varied records (every CIGAR operation, records
    without CIGAR or sequence, secondary and supplementary ones, several
    references), the nodes of NODE_READS over many blocks, the sample data,
    and a CRAM file of the cohort with its reference."""
    folder = tmp_path_factory.mktemp("node-alignments")
    (folder / "cohort").mkdir()
    cohort = make_cohort(folder / "cohort")
    # Each name twice in a few hundred bases, aligned otherwise the second
    # time (a read and its supplementary alignment): the last one counts.
    rng = random.Random(8)
    repeated = []
    for i in range(400):
        pos = rng.randint(1, 20_000)
        repeated.append(sam_line(f"twice.{i}", 0, "chr1", pos, 60, "30M20S", "A" * 50))
        repeated.append(sam_line(f"twice.{i}", 0x800, "chr1", pos + rng.randint(1, 200), 60, "10S35M2D5M",
                                 "C" * 50))
    return {
        "repeated": (write_bam(folder / "repeated.bam", repeated, refs=(("chr1", 25_000),)), None),
        "varied": (write_bam(folder / "varied.bam", varied_records(), refs=REFERENCES), None),
        "node-reads": (NODE_READS.write(folder / "node_reads.bam"), None),
        "sample": (str(Path(__file__).parent.parent / "examples" / "sample.bam"), None),
        "cram": (cohort["gamma"]["bam"], cohort["gamma"]["reference"]),
    }


@pytest.mark.parametrize("threads", [1, 4, 0])
@pytest.mark.parametrize("name", ["repeated", "varied", "node-reads", "sample", "cram"])
def test_each_node_gets_what_from_reads_gives(files, name, threads, capfd, monkeypatch):
    path, reference = files[name]
    monkeypatch.setenv("REF_PATH", str(Path(path).parent / "no-reference-cache" / "%s"))
    nodes = described_nodes(path, seed=len(name) * 7 + threads, reference=reference)
    expected = as_from_reads_finds_them(path, nodes, reference)
    assert any(isinstance(result, list) for result in expected) and any(isinstance(r, tuple) for r in expected)
    if name == "repeated":  # some first node reads are met twice, aligned otherwise the second time
        assert any(isinstance(r, tuple) and r[1] != [0, 30] for r in expected)
    options = cppext.Options().file(path)
    if reference is not None:
        options.reference(reference)
    rescuer = cppext.Rescuer(options)
    rescuer.reset_names_list(["listed"])
    found = rescuer.find_node_alignments(nodes, threads)
    assert comparable(found) == comparable(expected)
    assert names_list(rescuer) == ["listed"]
    # The same again, through the readers the first call kept.
    assert comparable(rescuer.find_node_alignments(nodes, threads)) == comparable(expected)


def test_the_alignments_count_as_from_reads_ones(files):
    """calculate_sr_many over what find_node_alignments gives counts as over what from_reads gives."""
    path, _ = files["sample"]
    nodes = [node for node in described_nodes(path, seed=3, count=60)]
    found = rescuer_for(path).find_node_alignments(nodes, 4)
    expected = as_from_reads_finds_them(path, nodes)
    calls = [(node[0], result[0], node[3], result[1]) for node, result in zip(nodes, found) if isinstance(result, tuple)]
    reference = [(node[0], result[0], node[3], result[1]) for node, result in zip(nodes, expected)
                 if isinstance(result, tuple)]
    assert rescuer_for(path).calculate_sr_many(calls, 4) == rescuer_for(path).calculate_sr_many(reference, 4)


@pytest.mark.parametrize("call", LOOKUPS)
@pytest.mark.parametrize("threads", [1, 4])
def test_progress_is_reported_and_can_stop_the_call(files, threads, call):
    path, _ = files["node-reads"]
    nodes = described_nodes(path, seed=5, count=40)
    rescuer = rescuer_for(path)
    look_up = LOOKUPS[call]
    reported = []
    look_up(rescuer, nodes, threads, progress=lambda done, total: reported.append((done, total)))
    assert reported and reported[-1] == (40, 40)
    assert all(total == 40 and 0 <= done <= 40 for done, total in reported)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop()

    with pytest.raises(Stop):
        look_up(rescuer, nodes, threads, progress=stop)
    # The Rescuer goes on as before.
    assert comparable(look_up(rescuer, nodes, threads)) == comparable(as_from_reads_finds_them(path, nodes))


@pytest.mark.parametrize("call", LOOKUPS)
@pytest.mark.parametrize("threads", [1, 4])
def test_a_read_error_in_any_region_raises(files, tmp_path, threads, call):
    path, _ = files["node-reads"]
    data = Path(path).read_bytes()
    blocks = bgzf_blocks(data)
    damaged = tmp_path / "damaged.bam"
    # Cut in the middle of a block halfway through: the later nodes' regions cannot be read.
    middle = blocks[len(blocks) // 2]
    damaged.write_bytes(data[:middle[0] + middle[1] // 2])
    (tmp_path / "damaged.bam.bai").write_bytes(Path(path + ".bai").read_bytes())
    nodes = [(NODE_READS.arguments(k)[0], 1, False, [f"node.{k}"]) for k in range(NODE_READS.nodes)]
    rescuer = rescuer_for(str(damaged))
    rescuer.reset_names_list(["listed"])
    with pytest.raises(RuntimeError, match="reading a record failed"):
        LOOKUPS[call](rescuer, nodes, threads)
    assert names_list(rescuer) == ["listed"]


def test_no_nodes_a_closed_rescuer_and_regions_that_hold_no_reads(files):
    path, _ = files["node-reads"]
    rescuer = rescuer_for(path)
    assert rescuer.find_node_alignments([], 4) == []
    nowhere = [(cppext.Region("chrUn", 1, 100), 1, False, ["node.0"]),
               (cppext.Region("chr1", 3000, 2000), 2, True, ["node.0", "node.0", "b"]),
               (cppext.Region("chr1", 1, 10), 1, False, ["node.0"])]
    assert rescuer.find_node_alignments(nowhere, 2) == [["node.0"], ["node.0", "b"], ["node.0"]]
    nodes = [(NODE_READS.arguments(k)[0], 1, False, [f"node.{k}"]) for k in range(4)]
    assert all(isinstance(result, tuple) for result in rescuer.find_node_alignments(nodes, 2))
    rescuer.close()
    assert rescuer.find_node_alignments(nodes, 2) == [[f"node.{k}"] for k in range(4)]


@pytest.mark.parametrize("call", LOOKUPS)
@pytest.mark.parametrize("node, error, message", [
    ((cppext.Region("chr1", 1, 100), 1, False, []), ValueError,
     r"{call}: node 1 \(chr1:1-100\) has no node reads to take its position from"),
    ((cppext.Region("chr1", 1, 100), 1, False, "node.1"), TypeError, "incompatible function arguments"),
    ((cppext.Region("chr1", 1, 100), 2**31, False, ["node.1"]), TypeError, "incompatible function arguments"),
    ((cppext.Region("chr1", 1, 100), 1, False), TypeError, "incompatible function arguments"),
    (("chr1", 1, False, ["node.1"]), TypeError, "incompatible function arguments"),
])
def test_a_bad_node_is_refused_before_any_region_is_walked(files, node, error, message, call):
    path, _ = files["node-reads"]
    rescuer = rescuer_for(path)
    reported = []
    with pytest.raises(error, match=message.format(call=call)):
        LOOKUPS[call](rescuer, [(cppext.Region("chr1", 1, 100), 1, False, ["node.0"]), node], 2,
                      progress=lambda done, total: reported.append(done))
    assert reported == []


def rescuing_nodes(name):
    """Nodes whose reads are rescued: the sample data's, and those of NODE_READS."""
    if name == "sample":
        described = json.loads((Path(__file__).parent.parent / "examples" / "sample_nodes.json").read_text())
        return [(cppext.Region(*node["region"]), node["mode"], node["is_reverse"], node["node_reads"])
                for node in described["nodes"]]
    if name == "node-reads":
        return [(NODE_READS.arguments(k)[0], 1, False, [f"node.{k}"]) for k in range(NODE_READS.nodes)]
    return []


@pytest.mark.parametrize("threads", [1, 4, 0])
@pytest.mark.parametrize("name", ["varied", "node-reads", "sample", "cram"])
def test_one_pass_counts_as_the_lookup_and_then_calculate_sr_many(files, name, threads, capfd, monkeypatch):
    """The alignments, counts, names list and early-stopping messages of
    calculate_sr_many_by_node_reads are those of find_node_alignments and
    then calculate_sr_many over the alignments found."""
    path, reference = files[name]
    monkeypatch.setenv("REF_PATH", str(Path(path).parent / "no-reference-cache" / "%s"))
    options = cppext.Options().file(path).mapq(20).identity(0.9).mismatch(3).min_seq_align_len(10)
    if reference is not None:
        options.reference(reference)
    if name == "sample":
        options.average_read_depth(4)  # stops early at some nodes
    every = [*rescuing_nodes(name),
             *described_nodes(path, seed=len(name) * 11 + threads, count=120, reference=reference)]
    listed = [node[3][-1] for node in every[::9]]  # names listed before the call, some of them node reads
    found_by_reads = as_from_reads_finds_them(path, every, reference)
    nodes = [node for node, found in zip(every, found_by_reads) if isinstance(found, tuple)]

    two_calls = cppext.Rescuer(options)
    two_calls.reset_names_list(listed)
    native_output(capfd)
    alignments = two_calls.find_node_alignments(nodes, threads)
    counts = two_calls.calculate_sr_many([(n[0], a[0], n[3], a[1]) for n, a in zip(nodes, alignments)], threads)
    messages = native_output(capfd)
    assert sum(counts) > 0 or name in ("varied", "cram")

    one_pass = cppext.Rescuer(options)
    one_pass.reset_names_list(listed)
    found, counted = one_pass.calculate_sr_many_by_node_reads(nodes, threads)
    assert (comparable(found), counted) == (comparable(alignments), counts)
    assert names_list(one_pass) == names_list(two_calls)
    assert native_output(capfd) == messages
    if name == "sample":
        assert "early stopping " in messages.out

    # Where some node reads are not found, every node is looked up still, nothing is counted and the names list
    # stays as it was.
    lacking = cppext.Rescuer(options)
    lacking.reset_names_list(listed)
    found, counted = lacking.calculate_sr_many_by_node_reads(every, threads)
    assert comparable(found) == comparable(found_by_reads) and counted is None
    assert names_list(lacking) == listed
    assert native_output(capfd) == ("", "")
