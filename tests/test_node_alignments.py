"""Rescuer.find_node_alignments against cppext_tools.node_reads.from_reads,
which takes a node's break point and CIGAR tuples from its first node read
in Python: the same for every node, on one thread and on many, and the node
reads that are not found named instead; progress, errors and bad nodes as
calculate_sr_many has them."""
import random
from pathlib import Path

import pytest

from _cppext import cppext
from cohort import make_cohort
from cppext_tools.node_reads import NodeReadsNotFound, from_reads
from helpers import NODE_READS, names_list, rescuer_for, sam_line, write_bam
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


@pytest.mark.parametrize("threads", [1, 4])
def test_progress_is_reported_and_can_stop_the_call(files, threads):
    path, _ = files["node-reads"]
    nodes = described_nodes(path, seed=5, count=40)
    rescuer = rescuer_for(path)
    reported = []
    rescuer.find_node_alignments(nodes, threads, progress=lambda done, total: reported.append((done, total)))
    assert reported and reported[-1] == (40, 40)
    assert all(total == 40 and 0 <= done <= 40 for done, total in reported)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop()

    with pytest.raises(Stop):
        rescuer.find_node_alignments(nodes, threads, progress=stop)
    # The Rescuer goes on as before.
    assert comparable(rescuer.find_node_alignments(nodes, threads)) == comparable(as_from_reads_finds_them(path, nodes))


@pytest.mark.parametrize("threads", [1, 4])
def test_a_read_error_in_any_region_raises(files, tmp_path, threads):
    path, _ = files["node-reads"]
    data = Path(path).read_bytes()
    blocks, offset = [], 0
    while offset < len(data):
        size = int.from_bytes(data[offset + 16:offset + 18], "little") + 1
        blocks.append((offset, size))
        offset += size
    damaged = tmp_path / "damaged.bam"
    # Cut in the middle of a block halfway through: the later nodes' regions cannot be read.
    middle = blocks[len(blocks) // 2]
    damaged.write_bytes(data[:middle[0] + middle[1] // 2])
    (tmp_path / "damaged.bam.bai").write_bytes(Path(path + ".bai").read_bytes())
    nodes = [(NODE_READS.arguments(k)[0], 1, False, [f"node.{k}"]) for k in range(NODE_READS.nodes)]
    with pytest.raises(RuntimeError, match="reading a record failed"):
        rescuer_for(str(damaged)).find_node_alignments(nodes, threads)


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


@pytest.mark.parametrize("node, error, message", [
    ((cppext.Region("chr1", 1, 100), 1, False, []), ValueError,
     r"find_node_alignments: node 1 \(chr1:1-100\) has no node reads to take its position from"),
    ((cppext.Region("chr1", 1, 100), 1, False, "node.1"), TypeError, "incompatible function arguments"),
    ((cppext.Region("chr1", 1, 100), 2**31, False, ["node.1"]), TypeError, "incompatible function arguments"),
    ((cppext.Region("chr1", 1, 100), 1, False), TypeError, "incompatible function arguments"),
    (("chr1", 1, False, ["node.1"]), TypeError, "incompatible function arguments"),
])
def test_a_bad_node_is_refused_before_any_region_is_walked(files, node, error, message):
    path, _ = files["node-reads"]
    rescuer = rescuer_for(path)
    reported = []
    with pytest.raises(error, match=message):
        rescuer.find_node_alignments([(cppext.Region("chr1", 1, 100), 1, False, ["node.0"]), node], 2,
                                     progress=lambda done, total: reported.append(done))
    assert reported == []
