"""Readers and Rescuers opened before a fork and used in the children.

A forked child inherits its parent's open file, and with it one file position
shared by the parent and every other child. Each process must read through a
file of its own, so that every count in a child equals the parent's."""
import random

from _cppext import cppext
from helpers import NODE_READS, shared, walked_names

# The reads of many nodes over many blocks (helpers.NodeReads).
CHROM_LENGTH, READS, NODES = NODE_READS.chrom_length, NODE_READS.background, NODE_READS.nodes
node_arguments = NODE_READS.arguments


def regions(count, seed):
    rnd = random.Random(seed)
    made = []
    for _ in range(count):
        start = rnd.randrange(1, CHROM_LENGTH)
        made.append(("chr1", start, start + rnd.randrange(1, 20_000)))
    return made


def count_in_child(region):
    return shared["reader"].count(*region)


def walk_in_child(region):
    return walked_names(shared["reader"].query(*region))


def rescue_in_child(node):
    rescuer = shared["rescuer"]
    rescuer.reset_names_list([])
    return rescuer.calculate_sr(*node_arguments(node)), rescuer.count_reads("chr1", 1, CHROM_LENGTH)


def step_inherited_iterator(_):
    try:
        shared["iterator"].next()
    except RuntimeError as error:
        return str(error)
    return None


def test_counts_in_forked_workers_equal_the_parents(node_reads_bam, fork_pool):
    reader = cppext.BamReader(node_reads_bam)
    shared["reader"] = reader
    work = regions(400, seed=1)
    expected = [reader.count(*region) for region in work]
    assert sum(expected) > 10 * READS

    # The parent walks on while its children read.
    walked = [walk_in_child(region) for region in work[:40]]
    it = reader.query("chr1", 1, CHROM_LENGTH)
    pool = fork_pool()
    assert pool.map(count_in_child, work, chunksize=5) == expected
    assert pool.map(walk_in_child, work[:40], chunksize=2) == walked
    assert len(walked_names(it)) == READS + 4 * NODES


def test_rescuers_in_forked_workers_equal_the_parents(node_reads_bam, fork_pool):
    options = cppext.Options().file(node_reads_bam).mapq(20).identity(0.9).mismatch(1).min_seq_align_len(10)
    rescuer = cppext.Rescuer(options)
    shared["rescuer"] = rescuer
    expected = []
    for node in range(NODES):
        rescuer.reset_names_list([])
        expected.append((rescuer.calculate_sr(*node_arguments(node)), rescuer.count_reads("chr1", 1, CHROM_LENGTH)))
    assert expected == [(3, READS + 4 * NODES)] * NODES
    assert fork_pool().map(rescue_in_child, range(NODES), chunksize=1) == expected


def test_an_iterator_does_not_walk_on_in_another_process(node_reads_bam, fork_pool):
    reader = cppext.BamReader(node_reads_bam)
    it = reader.query("chr1", 1, CHROM_LENGTH)
    shared["iterator"] = it
    # Each task in a new child, so each child steps the Iterator first.
    errors = fork_pool(maxtasksperchild=1).map(step_inherited_iterator, range(4), chunksize=1)
    assert errors == [f"cannot read alignment file '{node_reads_bam}': the walk began in another process; "
                      "query the region again"] * 4
    # In the parent the walk goes on.
    it.next()
    assert not it.is_end()
