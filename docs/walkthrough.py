"""A tour of _cppext over one indexed BAM file.

Run it as `python docs/walkthrough.py reads.bam`. The numbers in the comments
are those of the small file that tests/test_packaging.py builds: three forward
reads at chr1:100 that end in a 20-base soft clip (two with the same clipped
bases, one with different ones) and one reverse read.
"""
import sys

from _cppext import cppext

bam_path = sys.argv[1] if len(sys.argv) > 1 else "reads.bam"

# %% Open a file and count a region
# A BamReader opens the file together with its index (`reads.bam.bai` or
# `reads.bam.csi`). Regions are 1-based with an inclusive end, as in samtools.
reader = cppext.BamReader(bam_path)
print("reads in chr1:1-1000:", reader.count("chr1", 1, 1000))  # 4
print("reads in the Region:", reader.count(cppext.Region("chr1", 1, 1000)))  # 4

# %% Walk the reads of a region
# `query` returns an Iterator that already stands on the first read; `next`
# moves on until `is_end()`. Positions are htslib's: `pos()` is 0-based,
# `end_pos()` is one past the last reference base. All Iterators of one reader
# share its record, so walk one region at a time per reader.
it = reader.query("chr1", 1, 1000)
while not it.is_end():
    strand = "-" if it.is_reverse() else "+"
    print(it.read_name(), strand, it.pos(), it.end_pos(), it.quality(), it.cigar_string())
    it.next()

# %% Parse a CIGAR
# parseCigar gives the soft-clip lengths, the covered lengths and the
# operations as flat (code, length) pairs.
cigar = cppext.parseCigar("30M20S")
print("clips:", cigar.lt_soft_len, cigar.rt_soft_len)  # 0 20
print("without soft clips:", cigar.cigartuples_without_soft)  # [0, 30]

# %% Compute the identity of two sequences
# A Rescuer is built from Options; the setters chain on one object. The
# identity is the share of the query covered by its best local alignment
# with the target, or None for an empty query.
options = cppext.Options().file(bam_path).mapq(20).mismatch(2).identity(0.9).min_seq_align_len(10)
rescuer = cppext.Rescuer(options)
print("identity:", rescuer.calculate_identity("ACGTTGCAAC", "ACGTTGCAAC"))  # 1.0
print("empty query:", rescuer.calculate_identity("", "ACGT"))  # None

# %% Count the split reads of a node
# The node is described by its region, its break point (the node read's 0-based
# start and end, mode 1 for a trailing clip, the strand) and the names of its
# own reads. Other reads whose clipped bases align to a node read's are counted
# and their names remembered, so a second call does not count them again.
region = cppext.Region("chr1", 1, 1000)
break_point = cppext.BreakPoint(99, 129, 1, False, False)
node_reads = ["node_read"]
print("split reads:", rescuer.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 1
print("again:", rescuer.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 0

# %% Reset the names list
# After reset_names_list the remembered names are replaced (here by none), and
# the same reads count again.
rescuer.reset_names_list([])
print("after reset:", rescuer.calculate_sr(region, break_point, node_reads, cigar.cigartuples_without_soft))  # 1
