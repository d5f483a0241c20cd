"""A tour of _cppext over the sample data in examples/.

Run it as `python docs/walkthrough.py` from the repository (or give the path
of examples/sample.bam as its argument). The comments show what it prints;
a test checks that it still does.
"""
import pickle
import sys
from pathlib import Path

from _cppext import cppext

bam_path = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parent.parent / "examples" / "sample.bam")

# %% Open a file and count a region
# A BamReader opens the file together with its index (`sample.bam.bai`).
# Regions are 1-based with an inclusive end, as in samtools. `references`
# lists the names a query may use.
reader = cppext.BamReader(bam_path)
print("references:", reader.references, reader.lengths)  # ('chr1', 'chr2', 'chr3') (40000, 30000, 20000)
print("reads in chr1:9850-10150:", reader.count("chr1", 9850, 10150))  # 215
print("reads in the Region:", reader.count(cppext.Region("chr1", 9850, 10150)))  # 215

# %% Walk the reads of a region
# `query` returns an Iterator that already stands on the first read. A for
# loop steps it read by read and hands out the Iterator itself, a cursor on
# the current read (`while not it.is_end(): ...; it.next()` does the same).
# Positions are htslib's: `pos()` is 0-based, `end_pos()` is one past the
# last reference base. All Iterators of one reader share its record, so walk
# one region at a time per reader. `close()` (or a `with` block) releases the
# file.
for it in reader.query("chr1", 9897, 9897):
    if it.pos() == 9896:  # the reads that start where the node's read starts
        strand = "-" if it.is_reverse() else "+"
        print(it.read_name(), strand, it.pos(), it.end_pos(), it.quality(), it.cigar_string())
        # dna.002130 - 9896 10000 60 104M46S
        # dna.002863 + 9896 10000 60 104M46S
reader.close()

# %% Parse a CIGAR
# parseCigar gives the soft-clip lengths, the covered lengths and the
# operations as flat (code, length) pairs.
cigar = cppext.parseCigar("104M46S")
print("clips:", cigar.lt_soft_len, cigar.rt_soft_len)  # 0 46
print("without soft clips:", cigar.cigartuples_without_soft)  # [0, 104]

# %% Compute the identity of two sequences
# A Rescuer is built from Options; the setters chain on one object. The
# identity is the share of the query covered by its best local alignment
# with the target, or None for an empty query.
options = cppext.Options().file(bam_path).mapq(20).identity(0.9).mismatch(3).min_seq_align_len(20)
rescuer = cppext.Rescuer(options)
print("identity:", rescuer.calculate_identity("ACGTACGTAC", "ACGTACGTTC"))  # 0.8
print("empty query:", rescuer.calculate_identity("", "ACGT"))  # None

# %% Count the split reads of a node
# The node is described by its region, its break point (the node read's 0-based
# start and end, mode 1 for a clip after the aligned part, the strand) and the
# names of its own reads. Other reads whose clipped bases align to a node read's
# are counted and their names remembered, so a second call does not count them
# again.
region = cppext.Region("chr1", 9850, 10150)
break_point = cppext.BreakPoint(9896, 10000, 1, False, False)
node_reads = ["dna.002863", "dna.002737", "dna.002721"]
print("split reads:", rescuer.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 10
print("again:", rescuer.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 0

# %% Hand a Rescuer on, and reset its names list
# A Rescuer pickles with its settings and its names list (a worker process
# gets an equal one); after reset_names_list the remembered names are
# replaced (here by none), and the same reads count again.
copied = pickle.loads(pickle.dumps(rescuer))
print(copied)  # Rescuer(Options().file(...).mapq(20).mismatch(3).identity(0.9).min_seq_align_len(20))
print("copy, again:", copied.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 0
rescuer.reset_names_list([])
print("after reset:", rescuer.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 10
