// The step to a region's next read in a BAM file.
//
// htslib's own step (hts_itr_next with bam_read1) decodes every record from
// the start of the index's 16 kb window, and most of them end before the
// region begins. This one mirrors htslib's hts_itr_next loop and its record
// checks (bam_read1's, and sam_read1's where the file keeps its header) over
// the same chunks, with differences that change no result: a record that lies whole in the loaded block, ends
// before the region and would decode without an error is stepped over in place; a batch read (a sink) reads such a
// record in place also where it overlaps the region, instead of loading it into the record; and a seek into the block
// already loaded moves within it instead of loading it again. Anything else goes through bam_read1 as in htslib. Blocks
// come from and go to the reader's BlockStore where it has one, in place of htslib's cache (the same blocks, without
// copying them); a record that runs on into a kept block is read by bam_read1 from a buffer holding its bytes.
//
// It reads and writes BGZF and iterator fields (through HtslibInternals.hpp,
// which names the htslib releases they were compared with), so it is used
// only when the module was built on and runs on one of those releases;
// elsewhere, or when built with CPPEXT_HTSLIB_REGION_STEP, every step is
// htslib's sam_itr_next.
#pragma once

#include <cstddef>

#include <htslib/hts.h>
#include <htslib/sam.h>

#include "cppext/BamReader.hpp"

namespace cppext {

class BlockStore;
struct RecordSink;

// The next read of a region into `record`: >= 0 on a read, -1 at the end,
// below -1 on an error (as sam_itr_next). The blocks it reads are kept only
// when `cache_size` is not 0: in `store` on the own step where there is one,
// else in htslib's BGZF cache; they go to `history` when there is one. With
// `wanted`, the own step may pass over reads it does not want without
// loading them; every read loaded is returned, wanted or not.
//
// With `sink` (and no `wanted`), every further read of the region goes to the
// sink, the same reads in the same order as step after step would give,
// until the step that ends the region, whose result it returns; the own step
// then reads in place, without loading them into `record`, the reads that lie
// whole in a block and pass every check bam_read1 makes.
int next_in_region(htsFile *file, hts_itr_t *itr, bam1_t *record, std::size_t cache_size, BlockHistory *history,
                   BlockStore *store, const BamReader::WantedReads *wanted, const RecordSink *sink = nullptr);

// The cache a walk of these chunks may fill: none when they hold more of the
// file than the cache could.
std::size_t walk_cache_size(const hts_itr_t &itr, std::size_t cache_size);

}  // namespace cppext
