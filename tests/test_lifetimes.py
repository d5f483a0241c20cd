"""Lifetimes of the objects that borrow from one another, and one Rescuer
shared by several threads.

An Iterator borrows its reader's file, record and header, so the reader
must live as long as any of its Iterators. Iterators of one reader share
that reader's record and file position: a walk whose reader another call has
used since (a query, a count, a batch read, another Iterator) cannot go on,
and says so at its next step; it must never read freed memory (the sanitizer
run checks that)."""
import gc
import os
import threading
import weakref

import pytest

from _cppext import cppext
from helpers import USED_SINCE, open_descriptors, run_threads, sam_line

ALIGNED = "ACGTTGCAAGCTTAGCCGATCGGATCCTAG"
CLIP = "TTGACCGTAGGCATCAAGTC"
SPLIT_READ = ALIGNED + CLIP
RESCUABLE = ["cand1", "cand2", "cand3"]
REGION = ("chr1", 1, 10_000)


@pytest.fixture
def bam(make_bam):
    """A node read, three reads rescuable against it, and some others."""
    records = [sam_line(name, 0, "chr1", 100, 60, "30M20S", SPLIT_READ) for name in ["node"] + RESCUABLE]
    records += [sam_line(f"other{i}", 0, "chr1", 200 + 30 * i, 60, "50M", SPLIT_READ) for i in range(20)]
    return make_bam(records)


EXPECTED_NAMES = ["node"] + RESCUABLE + [f"other{i}" for i in range(20)]


def names_of(it, limit=1000):
    names = []
    while not it.is_end() and len(names) < limit:
        names.append(it.read_name())
        it.next()
    return names


def make_rescuer(path):
    return cppext.Rescuer(cppext.Options().file(path).min_seq_align_len(10).identity(0.9).mismatch(1))


def node_arguments():
    return (
        cppext.Region(*REGION),
        cppext.BreakPoint(99, 129, 1, False, False),
        ["node"],
        [0, 30],
    )


# ---- Iterators and their reader ----


@pytest.mark.parametrize("by_region", [False, True])
def test_iterator_outlives_its_reader(bam, by_region):
    reader = cppext.BamReader(bam)
    it = reader.query(cppext.Region(*REGION)) if by_region else reader.query(*REGION)
    del reader
    gc.collect()

    # The header, the record and the file are all still there.
    assert (it.chrom(), it.pos(), it.cigar_string(), it.sequence()) == ("chr1", 99, "30M20S", SPLIT_READ)
    assert names_of(it) == EXPECTED_NAMES
    it.next()
    assert it.is_end()
    # The reader, and so its file, goes with its last Iterator.
    assert open_descriptors(bam) == 1
    del it
    gc.collect()
    assert open_descriptors(bam) == 0


def test_reader_deleted_mid_walk(bam):
    reader = cppext.BamReader(bam)
    it = reader.query(*REGION)
    first = [it.read_name()]
    it.next()
    first.append(it.read_name())
    del reader
    gc.collect()
    it.next()
    assert first + names_of(it) == EXPECTED_NAMES


def test_files_removed_after_opening(bam):
    # The open file and the loaded index are all that queries need.
    reader = cppext.BamReader(bam)
    os.remove(bam)
    os.remove(bam + ".bai")
    assert reader.count(*REGION) == len(EXPECTED_NAMES)
    assert names_of(reader.query(*REGION)) == EXPECTED_NAMES


def step_with_next(it):
    it.next()


def step_as_python_iterates(it):
    next(it)


# Calls on the reader in the middle of a walk, each returning the Iterator it
# made (None for those that make none) and the names that one then walks.
OTHER_CALLS = {
    "count": lambda reader: (reader.count(*REGION), None)[1],
    "count of another region": lambda reader: (reader.count("chr1", 150, 10_000), None)[1],
    "count of an absent reference": lambda reader: (reader.count("chrUn", 1, 10), None)[1],
    "fetch_columns": lambda reader: (reader.fetch_columns(*REGION, ["pos", "read_name"]), None)[1],
    "query of the same region": lambda reader: reader.query(*REGION),
    "query of another region": lambda reader: reader.query("chr1", 150, 10_000),
    "query of a Region": lambda reader: reader.query(cppext.Region("chr1", 150, 10_000)),
}
OTHER_WALKS = {"query of the same region": EXPECTED_NAMES, "query of another region": EXPECTED_NAMES[4:],
               "query of a Region": EXPECTED_NAMES[4:]}


@pytest.mark.parametrize("step", [step_with_next, step_as_python_iterates], ids=["next", "__next__"])
@pytest.mark.parametrize("call", list(OTHER_CALLS))
def test_a_walk_whose_reader_was_used_since_raises_at_its_next_step(bam, call, step):
    reader = cppext.BamReader(bam)
    it = reader.query(*REGION)
    step(it)
    step(it)
    other = OTHER_CALLS[call](reader)
    shown = (it.read_name(), it.pos(), it.cigar_string())
    with pytest.raises(RuntimeError) as raised:
        step(it)
    assert str(raised.value) == USED_SINCE
    # It is at its end; its accessors show the reader's record as that call left it.
    assert it.is_end() and repr(it) == "Iterator(at end)"
    assert (it.read_name(), it.pos(), it.cigar_string()) == shown
    if other is not None:
        assert it.read_name() == other.read_name()
    it.next()
    assert it.is_end()
    with pytest.raises(StopIteration):
        next(it)
    # The call's own walk, and a new one, are whole.
    if other is not None:
        assert names_of(other) == OTHER_WALKS[call]
    assert names_of(reader.query(*REGION)) == EXPECTED_NAMES


def test_two_iterators_advanced_in_turn(bam):
    reader = cppext.BamReader(bam)
    first = reader.query(*REGION)
    second = reader.query("chr1", 150, 10_000)
    with pytest.raises(RuntimeError, match=USED_SINCE):
        first.next()
    for it in (second, first):
        for _ in it:
            pass
    assert names_of(reader.query(*REGION)) == EXPECTED_NAMES


def test_a_walk_that_ended_stays_at_its_end_whatever_the_reader_does(bam):
    reader = cppext.BamReader(bam)
    walked = reader.query(*REGION)
    assert [it.read_name() for it in walked] == EXPECTED_NAMES
    unused = reader.query(*REGION)
    assert reader.count(*REGION) == len(EXPECTED_NAMES)
    walked.next()
    assert walked.is_end() and list(walked) == []
    # A walk is the latest until another call: counting needs no new query.
    assert names_of(reader.query(*REGION)) == EXPECTED_NAMES
    with pytest.raises(RuntimeError, match=USED_SINCE):
        list(unused)


def test_many_iterators_dropped_in_any_order(bam):
    reader = cppext.BamReader(bam)
    iterators = [reader.query("chr1", 1 + 20 * i, 10_000) for i in range(20)]
    latest = names_of(cppext.BamReader(bam).query("chr1", 1 + 20 * 19, 10_000))
    del reader
    # Only the latest may walk on.
    for it in iterators[-2::-2]:
        with pytest.raises(RuntimeError, match=USED_SINCE):
            it.next()
    del iterators[::3]
    gc.collect()
    assert names_of(iterators[-1]) == latest
    for it in iterators[:-1]:
        if not it.is_end():
            with pytest.raises(RuntimeError, match=USED_SINCE):
                names_of(it)
        assert names_of(it) == []
    iterators.clear()
    gc.collect()


def test_iterator_accessors_after_the_end(bam):
    it = cppext.BamReader(bam).query(*REGION)
    names_of(it)
    assert it.is_end()
    # The record still holds the last read; reading it must be safe.
    assert it.read_name() == EXPECTED_NAMES[-1]
    it.sequence(), it.cigar_buffer(), it.to_string()


# ---- values obtained from a Rescuer ----


def test_values_outlive_their_rescuer(bam):
    options = cppext.Options().file(bam).min_seq_align_len(10)
    rescuer = cppext.Rescuer(options)
    del options
    gc.collect()
    it = cppext.BamReader(bam).query(*REGION)
    cigar = cppext.parseCigar(it.cigar_string())
    seqs = rescuer.get_align_sequences(it, cppext.BreakPoint(99, 129, 1, False, False), cigar)
    identity = rescuer.calculate_identity(CLIP, CLIP)
    text = rescuer.to_string()
    rescuer_ref = weakref.ref(rescuer)
    del rescuer, it
    gc.collect()

    assert rescuer_ref() is None
    assert (seqs.seq1, seqs.seq2) == (CLIP, None)
    assert str(seqs) == seqs.to_string()
    assert identity == 1.0
    assert text.startswith("Rescuer(\n")
    assert cigar.cigartuples == [0, 30, 4, 20]


def test_names_list_argument_is_copied(bam):
    rescuer = make_rescuer(bam)
    names = ["cand1"]
    rescuer.reset_names_list(names)
    names.clear()
    del names
    gc.collect()
    region, break_point, current, tuples = node_arguments()
    assert rescuer.calculate_sr(region, break_point, current, tuples) == len(RESCUABLE) - 1
    assert current == ["node"] and tuples == [0, 30]


# ---- one Rescuer, several threads ----


IDENTITY_PAIRS = [
    ("ACGTACGTAC", "ACGTACGTACGG"),
    ("ACGTACGTAC", "ACGTTCGTAC"),
    ("ACGTACGTAC", "ACGTACGTTC"),
    ("TTTACGTACGTACG", "ACGTACGTACG"),
    (CLIP, SPLIT_READ),
    ("", "ACGT"),
]


def identity_results(rescuer):
    return [
        (rescuer.calculate_identity(q, t), rescuer.check_rescue_condition(q, t), rescuer.check_identity(q, t, 0.9))
        for q, t in IDENTITY_PAIRS
    ]


def test_identity_from_several_threads(bam, fast_switching):
    rescuer = make_rescuer(bam)
    expected = identity_results(rescuer)
    results = {}

    def work(index):
        results[index] = [identity_results(rescuer) for _ in range(20)]

    run_threads(work)
    assert all(rounds == [expected] * 20 for rounds in results.values())


def test_split_reads_from_several_threads(bam, fast_switching):
    rescuer = make_rescuer(bam)
    single = rescuer.calculate_sr(*node_arguments())
    assert single == len(RESCUABLE)
    rescuer.reset_names_list([])

    # Each call runs whole: the reads are rescued once, by whichever call is first.
    counts = []
    run_threads(lambda index: counts.append(rescuer.calculate_sr(*node_arguments())))
    assert sorted(counts) == [0] * 5 + [single]

    # With the names list reset before each call, every call rescues them all.
    turn = threading.Lock()
    counts.clear()

    def reset_and_count(index):
        for _ in range(5):
            with turn:
                rescuer.reset_names_list([])
                counts.append(rescuer.calculate_sr(*node_arguments()))
            rescuer.count_reads(*REGION)
            rescuer.calculate_identity(CLIP, SPLIT_READ)

    run_threads(reset_and_count)
    assert counts == [single] * 30


NODE_CIGAR = cppext.parseCigar("30M20S")
NODE_BREAK_POINT = cppext.BreakPoint(99, 129, 1, False, False)
# Every call that reads an Iterator's record, with the GIL held.
RECORD_READS = {
    "repr": lambda it, rescuer: repr(it),
    "Rescuer.check_read_pos": lambda it, rescuer: cppext.Rescuer.check_read_pos(it, NODE_CIGAR, NODE_BREAK_POINT),
    "Rescuer.get_align_sequences": lambda it, rescuer: rescuer.get_align_sequences(it, NODE_BREAK_POINT, NODE_CIGAR),
    "to_string": lambda it, rescuer: it.to_string(),
    "read_name": lambda it, rescuer: it.read_name(),
    "sequence": lambda it, rescuer: it.sequence(),
    "cigar_buffer": lambda it, rescuer: it.cigar_buffer(),
    "end_pos": lambda it, rescuer: it.end_pos(),
    "same_strand_with": lambda it, rescuer: it.same_strand_with(False),
}


@pytest.mark.parametrize("read", list(RECORD_READS))
def test_what_reads_the_record_waits_for_a_count_of_its_reader(bam, fast_switching, read):
    """A count releases the GIL and loads each read into the reader's record; a
    call that reads the record of one of the reader's Iterators meanwhile takes
    the reader's lock (the sanitizer run reports any that reads it unlocked)."""
    reader = cppext.BamReader(bam)
    rescuer = make_rescuer(bam)
    it = reader.query(*REGION)

    def work(index):
        for _ in range(100):
            if index == 0:
                assert reader.count(*REGION) == len(EXPECTED_NAMES)
            else:
                RECORD_READS[read](it, rescuer)

    run_threads(work, 2)


def test_walks_of_separate_readers_in_threads(bam, fast_switching):
    def work(index):
        reader = cppext.BamReader(bam)
        for _ in range(10):
            assert names_of(reader.query(*REGION)) == EXPECTED_NAMES

    run_threads(work)
