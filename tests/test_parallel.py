"""Many nodes in one call, on several threads, exactly as in sequence; and
one Rescuer shared by Python threads that run without the GIL."""
import gc
import random
import threading
from pathlib import Path

import pytest

from _cppext import cppext
from helpers import bgzf_blocks, names_list, native_output, rescuer_for, run_threads, sam_line, shared, write_bam

rng = random.Random(14)


def bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


ANCHORS = [bases(40) for _ in range(12)]
CLIPS = [bases(30) for _ in range(12)]
SPACING = 2_000


def split_read(name, node, flag=0, pos_shift=0):
    """A read split after 40 aligned bases at node `node`'s position."""
    return sam_line(name, flag, "chr1", 1 + SPACING * (node + 1) + pos_shift, 60, "40M30S", ANCHORS[node] + CLIPS[node])


@pytest.fixture(scope="module")
def shared_names_bam(tmp_path_factory):
    """Twelve nodes; each has a node read and rescuable candidates, and the
    candidate names recur: `mate.k` at nodes k and k + 1 (a read and its
    supplementary alignment), `multi` at every node, `twin` twice at node 6
    (a primary and a secondary alignment). Splitting the nodes
    among workers naively would count them more than once."""
    records = []
    for node in range(12):
        records.append(split_read(f"node.{node}", node))
        records.append(split_read(f"own.{node}", node, pos_shift=2))
        records.append(split_read("multi", node, pos_shift=1))
        records.append(split_read(f"mate.{node}", node, pos_shift=3))
        if node > 0:
            records.append(split_read(f"mate.{node - 1}", node, flag=0x800, pos_shift=4))
        if node == 6:  # one name, two records of one node: both count
            records += [split_read("twin", node, pos_shift=5), split_read("twin", node, flag=0x100, pos_shift=6)]
        for i in range(40):  # reads of the region that are no candidates
            records.append(sam_line(f"bg.{node}.{i}", 16 * (i % 2), "chr1", SPACING * (node + 1) - 100 + 5 * i, 60,
                                    "50M", bases(50)))
    return write_bam(tmp_path_factory.mktemp("parallel") / "shared.bam", records, refs=(("chr1", 40_000),))


def node_arguments(node):
    start = SPACING * (node + 1)
    return (cppext.Region("chr1", start - 200, start + 200), cppext.BreakPoint(start, start + 40, 1, False, False),
            [f"node.{node}"], [0, 40])


NODES = [node_arguments(k) for k in range(12)] * 2  # the second round finds everything listed


def sequential(rescuer, nodes, capfd):
    native_output(capfd)
    counts = [rescuer.calculate_sr(*node) for node in nodes]
    return counts, names_list(rescuer), native_output(capfd).out


@pytest.mark.parametrize("threads", [0, 1, 2, 3, 8, 64])
@pytest.mark.parametrize("settings, listed", [
    ({}, []),
    ({"average_read_depth": 2}, []),  # early stopping
    ({}, ["multi", "own.3", "absent", "multi"]),  # names listed before the call
])
def test_many_nodes_count_exactly_as_in_sequence(shared_names_bam, capfd, threads, settings, listed):
    reference = rescuer_for(shared_names_bam, **settings)
    reference.reset_names_list(listed)
    counts, names, messages = sequential(reference, NODES, capfd)
    assert sum(counts) > 12
    if not settings:  # without early stopping the second round finds everything listed
        assert counts[12:] == [0] * 12
        assert names.count("twin") == 2
        assert names.count("multi") == (listed.count("multi") or 1)

    parallel = rescuer_for(shared_names_bam, **settings)
    parallel.reset_names_list(listed)
    native_output(capfd)
    assert parallel.calculate_sr_many(NODES, threads) == counts
    assert names_list(parallel) == names
    assert native_output(capfd).out == messages
    # Later calls, on the readers kept from the first, go on from the names list.
    assert parallel.calculate_sr_many(NODES[:12], threads=threads) == [0] * 12
    parallel.reset_names_list(listed)
    assert parallel.calculate_sr_many(nodes=NODES, threads=threads) == counts
    assert names_list(parallel) == names


@pytest.mark.parametrize("threads", [2, 3, 7])
def test_many_nodes_of_uneven_cost_in_any_order(shared_names_bam, threads):
    # Nodes in no file order, some of them with nothing to walk: the threads
    # end their shares at different times and take over parts of the others'.
    pick = random.Random(threads)
    empty = (cppext.Region("chr1", 39_000, 39_100), cppext.BreakPoint(39_000, 39_040, 1, False, False), ["x"], [0, 40])
    nodes = [pick.choice([empty, *NODES]) for _ in range(300)]
    reference = rescuer_for(shared_names_bam)
    counts = [reference.calculate_sr(*node) for node in nodes]
    parallel = rescuer_for(shared_names_bam)
    assert parallel.calculate_sr_many(nodes, threads) == counts
    assert names_list(parallel) == names_list(reference)


@pytest.mark.parametrize("index", ["bai", "csi"])
def test_the_worker_readers_share_the_index(shared_names_bam, tmp_path, index):
    # The threads' readers query the one index their Rescuer loaded, at once
    # (the ThreadSanitizer run checks that htslib only reads it).
    import shutil

    import pysam

    bam = tmp_path / f"with_{index}.bam"
    shutil.copy(shared_names_bam, bam)
    pysam.index(*(["-c"] if index == "csi" else []), str(bam))
    reference = rescuer_for(str(bam))
    counts = [reference.calculate_sr(*node) for node in NODES * 4]
    rescuer = cppext.Rescuer(cppext.Options().file(str(bam)).index(f"{bam}.{index}").mapq(20).identity(0.9)
                             .mismatch(1).min_seq_align_len(10))
    for threads in (8, 15):
        rescuer.reset_names_list([])
        assert rescuer.calculate_sr_many(NODES * 4, threads) == counts
        assert names_list(rescuer) == names_list(reference)


def test_a_shared_name_is_counted_at_its_first_node_only(shared_names_bam):
    rescuer = rescuer_for(shared_names_bam)
    nodes = [node_arguments(4), node_arguments(5)]
    counts = rescuer.calculate_sr_many(nodes, 2)
    listed = names_list(rescuer)
    # mate.4 lies at nodes 4 and 5: rescued (and listed) once, at node 4.
    assert listed.count("mate.4") == 1 and listed.index("mate.4") < listed.index("own.5")
    assert counts == [4, 2]  # own.4 multi mate.4 mate.3; own.5 mate.5 (mate.4 and multi are listed)


def test_no_nodes_and_odd_nodes(shared_names_bam):
    rescuer = rescuer_for(shared_names_bam)
    assert rescuer.calculate_sr_many([], 4) == []
    odd = [(cppext.Region("chrUnknown", 1, 100), cppext.BreakPoint(), [], []),
           (cppext.Region("chr1", 1, 40_000), cppext.BreakPoint(0, 0, 7, False, False), ["node.1"], [])]
    assert rescuer.calculate_sr_many(odd, 2) == [0, 0]
    for bad in ([(1, 2, 3, 4)], [(cppext.Region(),)], "nodes", None):
        with pytest.raises(TypeError):
            rescuer.calculate_sr_many(bad, 2)
    with pytest.raises(TypeError):
        rescuer.calculate_sr_many(NODES, -1)


class Name(str):
    pass


class Number(int):
    pass


# The forms of the nodes the conversion takes; the common one is read straight
# from the objects, the others the generic way, with the same results.
NODE_FORMS = {
    "list of tuples": lambda nodes: [tuple(n) for n in nodes],
    "tuple of lists": lambda nodes: tuple(list(n) for n in nodes),
    "names and numbers in tuples": lambda nodes: [(r, b, tuple(q), tuple(c)) for r, b, q, c in nodes],
    "subclasses of str and int": lambda nodes: [(r, b, [Name(x) for x in q], [Number(x) for x in c])
                                                for r, b, q, c in nodes],
    "a name of escaped bytes": lambda nodes: [(r, b, ["\udcff", *q], c) for r, b, q, c in nodes],
    "names as bytes": lambda nodes: [(r, b, [x.encode() for x in q], c) for r, b, q, c in nodes],
    "True for 1": lambda nodes: [(r, b, q, [True if x == 1 else x for x in c]) for r, b, q, c in nodes],
}


@pytest.mark.parametrize("form", NODE_FORMS)
def test_every_form_of_the_nodes_counts_the_same(shared_names_bam, form):
    nodes = NODE_FORMS[form](NODES)
    reference = rescuer_for(shared_names_bam)
    counts = [reference.calculate_sr(*node) for node in nodes]
    parallel = rescuer_for(shared_names_bam)
    assert parallel.calculate_sr_many(nodes, 3) == counts
    assert names_list(parallel) == names_list(reference)


@pytest.mark.parametrize("field, value, message", [
    (1, "not a break point", "incompatible function arguments"),
    (2, "node.1", "incompatible function arguments"),
    (3, [-1], "incompatible function arguments"),
    (3, [2**32], "incompatible function arguments"),
    (3, [1.0], "incompatible function arguments"),
    (0, cppext.Region.__new__(cppext.Region), "Region object is not initialised"),
])
def test_a_bad_field_in_any_node_is_refused(shared_names_bam, field, value, message):
    nodes = [list(n) for n in NODES]
    nodes[7][field] = value
    rescuer = rescuer_for(shared_names_bam)
    with pytest.raises(TypeError, match=message):
        rescuer.calculate_sr_many(nodes, 2)
    assert names_list(rescuer) == []


def test_a_closed_rescuer_counts_nothing(shared_names_bam):
    rescuer = rescuer_for(shared_names_bam)
    rescuer.calculate_sr_many(NODES[:2], 2)  # opens its threads' readers
    rescuer.close()
    assert rescuer.calculate_sr_many(NODES, 4) == [0] * len(NODES)


# ---- errors ----


@pytest.fixture
def damaged_bam(shared_names_bam, tmp_path):
    """The same file cut in the middle of its last data block: the last nodes'
    regions cannot be read."""
    data = Path(shared_names_bam).read_bytes()
    blocks = bgzf_blocks(data)
    cut_at = blocks[-2][0] + blocks[-2][1] // 2
    damaged = tmp_path / "damaged.bam"
    damaged.write_bytes(data[:cut_at])
    (tmp_path / "damaged.bam.bai").write_bytes(Path(shared_names_bam + ".bai").read_bytes())
    return str(damaged)


@pytest.mark.parametrize("threads", [1, 4])
def test_an_error_in_any_node_raises_and_leaves_the_names_list(damaged_bam, capfd, threads):
    rescuer = rescuer_for(damaged_bam, average_read_depth=1)
    rescuer.reset_names_list(["before"])
    native_output(capfd)
    with pytest.raises(RuntimeError, match="reading a record failed") as raised:
        rescuer.calculate_sr_many(NODES, threads)
    assert damaged_bam in str(raised.value)
    assert names_list(rescuer) == ["before"]
    assert native_output(capfd).out == ""  # no early stop was reported
    # The nodes before the damage still count.
    assert rescuer.calculate_sr_many(NODES[:2], threads) == [1, 1]


# ---- Python threads ----


def test_read_counts_from_eight_threads_sharing_a_rescuer(shared_names_bam):
    rescuer = rescuer_for(shared_names_bam)
    regions = [("chr1", start, start + rng.randrange(1, 5_000)) for start in range(1, 30_000, 97)]
    expected = [cppext.BamReader(shared_names_bam).count(*region) for region in regions]
    results = {}

    def work(index):
        results[index] = [rescuer.count_reads(*region) for region in regions]

    run_threads(work, 8)
    assert all(counts == expected for counts in results.values())


def test_threads_mixing_every_call_on_one_rescuer(shared_names_bam, capfd):
    rescuer = rescuer_for(shared_names_bam)
    counts, _, _ = sequential(rescuer_for(shared_names_bam), NODES[:12], capfd)
    turn = threading.Lock()
    totals = []

    def work(index):
        for _ in range(3):
            if index % 3 == 0:
                with turn:  # a whole pass, as one caller would make it
                    rescuer.reset_names_list([])
                    totals.append(rescuer.calculate_sr_many(NODES[:12], 3))
            elif index % 3 == 1:
                rescuer.calculate_sr(*NODES[index])
                rescuer.count_reads("chr1", 1, 40_000)
            else:
                assert rescuer.calculate_identity(CLIPS[0], CLIPS[0]) == 1.0
                assert rescuer.check_rescue(cppext.Seqs(CLIPS[1]), cppext.Seqs(CLIPS[1]))
                repr(rescuer), names_list(rescuer)

    run_threads(work, 9)
    assert len(totals) == 9 and all(sum(t) <= sum(counts) for t in totals)
    with turn:
        rescuer.reset_names_list([])
        assert rescuer.calculate_sr_many(NODES[:12], 3) == counts


# ---- processes ----


def many_in_child(threads):
    rescuer = shared["rescuer"]
    rescuer.reset_names_list([])
    return rescuer.calculate_sr_many(NODES, threads), names_list(rescuer)


def drop_in_child(_):
    # The child has the pool's memory but not its threads: letting the
    # Rescuer go must not wait for them.
    shared.pop("rescuer")
    gc.collect()
    return "gone"


def test_a_rescuer_dropped_in_a_forked_child(shared_names_bam, fork_pool):
    rescuer = rescuer_for(shared_names_bam)
    rescuer.calculate_sr_many(NODES, 4)  # starts its threads
    shared["rescuer"] = rescuer
    pool = fork_pool(2, maxtasksperchild=1)
    assert pool.map(drop_in_child, range(2), chunksize=1) == ["gone", "gone"]


def test_many_nodes_in_forked_children(shared_names_bam, fork_pool, capfd):
    rescuer = rescuer_for(shared_names_bam)
    expected = (rescuer.calculate_sr_many(NODES, 4), names_list(rescuer))  # its threads' readers are open
    shared["rescuer"] = rescuer
    assert fork_pool(3).map(many_in_child, [1, 2, 4, 0], chunksize=1) == [expected] * 4
