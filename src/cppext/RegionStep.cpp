#include "RegionStep.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <optional>

#include <htslib/hts_log.h>

#include "BlockStore.hpp"
#include "HtslibInternals.hpp"
#include "RecordView.hpp"

namespace cppext {

namespace {

using htslib_internals::Bgzf;
using htslib_internals::RegionIterator;

#if defined(CPPEXT_HTSLIB_REGION_STEP)
constexpr bool kBuiltForOwnStep = false;
#else
constexpr bool kBuiltForOwnStep = true;
#endif

uint32_t load_u32(const uint8_t *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Whether the record whose core is at `core` (block_len bytes from there,
// all of them in the loaded block) passes every check bam_read1 makes
// without repairing it, and its end as bam_endpos gives it. Records that
// bam_read1 would repair or refuse (a name without its NUL, a CIGAR perhaps
// held in a CG tag, lengths that disagree) do not.
bool decodes_in_place(const uint8_t *core, int32_t block_len, hts_pos_t &end) {
    const auto pos = static_cast<int32_t>(load_u32(core + 4));
    const uint32_t flag_nc = load_u32(core + 12);
    const auto flag = static_cast<uint16_t>(flag_nc >> 16);
    const uint32_t l_qname = core[8];
    const uint32_t n_cigar = flag_nc & 0xFFFFu;
    const auto l_qseq = static_cast<int32_t>(load_u32(core + 16));
    const uint32_t l_extranul = (4 - l_qname % 4) % 4;
    const uint64_t l_data = static_cast<uint64_t>(block_len) - 32 + l_extranul;
    if (l_data > INT_MAX || l_qseq < 0 || l_qname < 1) return false;
    if ((static_cast<uint64_t>(n_cigar) << 2) + l_qname + l_extranul + ((static_cast<uint64_t>(l_qseq) + 1) >> 1) +
            static_cast<uint64_t>(l_qseq) >
        l_data)
        return false;
    const uint8_t *name = core + 32;
    if (name[l_qname - 1] != '\0') return false;
    const uint8_t *cigar = name + l_qname;
    hts_pos_t reference_length = 0;
    hts_pos_t query_length = 0;
    for (uint32_t k = 0; k < n_cigar; ++k) {
        const uint32_t element = load_u32(cigar + 4 * k);
        const int type = bam_cigar_type(bam_cigar_op(element));
        if (type & 1) query_length += bam_cigar_oplen(element);
        if (type & 2) reference_length += bam_cigar_oplen(element);
    }
    if (n_cigar > 0) {
        const uint32_t first = load_u32(cigar);
        if (bam_cigar_op(first) == BAM_CSOFT_CLIP && bam_cigar_oplen(first) == static_cast<uint32_t>(l_qseq))
            return false;  // perhaps a CIGAR kept in a CG tag
        if (l_qseq > 0 && !(flag & BAM_FUNMAP) && query_length != l_qseq) return false;
    }
    // bam_endpos()
    hts_pos_t covered = (flag & BAM_FUNMAP) ? 0 : reference_length;
    if (covered == 0) covered = 1;
    end = pos + covered;
    return true;
}

// A record at an offset of the loaded block, as step_in_place and
// take_in_place first read it.
struct RecordInBlock {
    const uint8_t *core;
    int32_t block_len;
    int32_t pos;
};

// The record at `offset` when they may read it in place: whole within
// the block and not the one that ends it (htslib reads that one, moving on
// to the next block), on the region's reference and starting before its end
// (where htslib's walk stops), and naming a mate reference in a header that
// the file checks records against (htslib reports the record). Otherwise
// nothing, and htslib takes over.
std::optional<RecordInBlock> record_in_region(const uint8_t *block, int length, int offset, int32_t tid,
                                              hts_pos_t region_end, const sam_hdr_t *kept_header) {
    const uint8_t *record = block + offset;
    const auto block_len = static_cast<int32_t>(load_u32(record));
    if (block_len < 32 || block_len >= length - offset - 4) return std::nullopt;
    const uint8_t *core = record + 4;
    const auto pos = static_cast<int32_t>(load_u32(core + 4));
    if (static_cast<int32_t>(load_u32(core)) != tid || pos >= region_end) return std::nullopt;
    if (!Bgzf::references_in_header(tid, static_cast<int32_t>(load_u32(core + 20)), kept_header)) return std::nullopt;
    return RecordInBlock{core, block_len, pos};
}

// Steps over the records at fp's offset, read in place, that the walk would
// only pass over: on the region's reference and starting before its end, each
// either ending at or before the region's start or (with `wanted`) one the
// walk does not want; each passing every check bam_read1 makes. Stops at the
// first other record, at `limit` (the chunk's end within the block) and
// before a record that ends the block, which htslib then reads, moving on to
// the next block. Records that bam_read1 would repair or refuse (a name
// without its NUL, a CIGAR held in a CG tag, lengths that disagree) are left
// to it, so that a walk meets every error it met before. With a store, the
// records that an earlier step from the same offset found to end before its
// region, and that end before this one's, are stepped over at once. Returns
// the bytes stepped over.
int step_in_place(const Bgzf &fp, const RegionIterator &itr, int limit, const BamReader::WantedReads *wanted,
                  BlockStore *store, const sam_hdr_t *kept_header) {
    const uint8_t *block = fp.block();
    const int length = fp.length();
    int offset = fp.offset();
    const int32_t tid = itr.tid();
    const hts_pos_t region_begin = itr.begin();
    // The run of records from the entry that end by the region's start.
    BlockStore::StepMemo ended{fp.address(), length, offset, offset, tid, 0};
    bool ending = true;
    // A memo that serves starts with a record ending by the region's start:
    // standing on a record that starts later (as after each read it hands
    // out), a walk looks none up.
    if (store != nullptr && length - offset >= 36 &&
        static_cast<int32_t>(load_u32(block + offset + 8)) < region_begin) {
        const BlockStore::StepMemo *memo = store->step_memo(fp.address(), offset);
        if (memo != nullptr && memo->length == length && memo->tid == tid && memo->max_end <= region_begin &&
            memo->clean_end <= limit) {
            offset = ended.clean_end = memo->clean_end;
            ended.max_end = memo->max_end;
        }
    }
    while (offset < limit && length - offset >= 36) {
        const std::optional<RecordInBlock> in_block =
            record_in_region(block, length, offset, tid, itr.end(), kept_header);
        if (!in_block) break;
        const auto [core, block_len, pos] = *in_block;
        const uint32_t flag_nc = load_u32(core + 12);
        const auto flag = static_cast<uint16_t>(flag_nc >> 16);
        const bool passed_over = wanted != nullptr && !wanted->wants(flag, core[9]);
        // A record starting at or after the region's start ends after it.
        if (pos >= region_begin && !passed_over) break;
        hts_pos_t end = 0;
        if (!decodes_in_place(core, block_len, end)) break;
        if (!passed_over && end > region_begin) break;
        offset += 4 + block_len;
        ending = ending && end <= region_begin;
        if (ending) {
            ended.clean_end = offset;
            ended.max_end = std::max<int64_t>(ended.max_end, end);
        }
    }
    if (store != nullptr && ended.clean_end > ended.entry) store->note_step(ended);
    return offset - fp.offset();
}

// Hands `sink` the records at fp's offset that the walk would hand out, read
// in place: on the region's reference, starting before its end and ending
// after its start, each passing every check bam_read1 makes
// (decodes_in_place). Stops, as step_in_place does, at the first other
// record, at `limit` and before a record that ends the block; bam_read1 (or
// step_in_place) then takes over, so that the walk meets every record and
// every error it would meet read by read. Returns the bytes taken.
int take_in_place(const Bgzf &fp, RegionIterator &itr, int limit, const sam_hdr_t *kept_header,
                  const RecordSink &sink) {
    const uint8_t *block = fp.block();
    const int length = fp.length();
    int offset = fp.offset();
    const int32_t tid = itr.tid();
    while (offset < limit && length - offset >= 36) {
        const std::optional<RecordInBlock> in_block =
            record_in_region(block, length, offset, tid, itr.end(), kept_header);
        if (!in_block) break;
        const auto [core, block_len, pos] = *in_block;
        hts_pos_t end = 0;
        if (!decodes_in_place(core, block_len, end)) break;
        if (end <= itr.begin()) break;  // one to pass over
        const uint32_t flag_nc = load_u32(core + 12);
        RecordView read;
        read.pos = pos;
        read.end = end;
        read.flag = static_cast<uint16_t>(flag_nc >> 16);
        read.mapq = core[9];
        read.n_cigar = flag_nc & 0xFFFFu;
        read.l_qseq = static_cast<int32_t>(load_u32(core + 16));
        read.name = reinterpret_cast<const char *>(core + 32);
        read.name_length = std::strlen(read.name);  // the name ends in a NUL within it
        read.cigar = core + 32 + core[8];
        read.seq = read.cigar + 4 * static_cast<std::size_t>(read.n_cigar);
        sink(read);
        itr.stand_on(tid, pos, end);
        offset += 4 + block_len;
    }
    return offset - fp.offset();
}

// Where in fp's block the current chunk ends: records starting there or
// later belong to the next chunk.
int chunk_limit(const Bgzf &fp, const RegionIterator &itr) {
    const uint64_t chunk_end = itr.chunk_end(itr.chunk());
    const auto end_block = static_cast<int64_t>(chunk_end >> 16);
    if (end_block > fp.address()) return fp.length();
    if (end_block < fp.address()) return 0;
    return static_cast<int>(chunk_end & 0xFFFF);
}

// bgzf_seek(), except that a target inside the loaded block (or the one just
// read to its end) is reached in place, and one in a kept block is taken from
// the store (fp's own block kept in exchange); else fp's block is kept when
// `keep`.
int seek_chunk(BGZF &handle, uint64_t offset, BlockStore *store, bool keep) {
    Bgzf fp(handle);
    const auto block_address = static_cast<int64_t>(offset >> 16);
    const int block_offset = static_cast<int>(offset & 0xFFFF);
    if (fp.single_threaded() && !fp.failed() && fp.length() > 0 && block_address == fp.address() &&
        block_offset <= fp.length()) {
        fp.seek_within_block(block_offset, offset);
        return 0;
    }
    if (store != nullptr) {
        if (store->seek_in_place(fp, block_address, block_offset) || store->load(fp, block_address, block_offset)) {
            fp.note_seek(offset);
            return 0;
        }
        if (keep) store->keep_current(fp);
    }
    return bgzf_seek(&handle, static_cast<int64_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

// At the end of the loaded block: the next one from the store where it has
// it; else fp's block is kept (when `keep`) before htslib reads the next.
void next_block(Bgzf &fp, BlockStore &store, bool keep) {
    const int64_t next = fp.file_position();
    if (next >= 0 && store.load(fp, next, 0)) return;
    if (keep) store.keep_current(fp);
}

constexpr int kNotJoined = INT_MIN;

// Whether the record at fp's offset runs on past fp's block.
bool runs_past_block(const Bgzf &fp) {
    const int available = fp.length() - fp.offset();
    if (available <= 0) return false;
    if (available < 4) return true;
    const uint8_t *record = fp.block() + fp.offset();
    return 4 + static_cast<int64_t>(static_cast<int32_t>(load_u32(record))) > available;
}

// A record that begins in fp's block and ends in the next one, which the
// store keeps: bam_read1 reads it from a buffer holding its bytes, and fp is
// left in the next block after it, where htslib would have left it.
// kNotJoined, with fp unchanged, when the next block is not kept or the
// record does not end in it: bam_read1 then reads it from the file.
int read_joined(Bgzf &fp, bam1_t &record, BlockStore &store, const sam_hdr_t *kept_header) {
    const int available = fp.length() - fp.offset();
    const int64_t next = fp.file_position();
    int next_length = 0;
    const uint8_t *next_bytes = store.kept(next, next_length);
    if (available <= 0 || next_bytes == nullptr) return kNotJoined;
    const uint8_t *tail = fp.block() + fp.offset();
    uint8_t length_field[4];
    for (int i = 0; i < 4; ++i) {
        if (i < available) {
            length_field[i] = tail[i];
        } else if (i - available < next_length) {
            length_field[i] = next_bytes[i - available];
        } else {
            return kNotJoined;
        }
    }
    const auto block_len = static_cast<int32_t>(load_u32(length_field));
    if (block_len < 32) return kNotJoined;  // htslib says what is wrong
    const int64_t size = 4 + static_cast<int64_t>(block_len);
    const int64_t from_next = size - available;
    if (from_next <= 0 || from_next > next_length) return kNotJoined;

    uint8_t *joined = store.joining_buffer(static_cast<std::size_t>(size));
    std::memcpy(joined, tail, static_cast<std::size_t>(available));
    if (!store.load(fp, next, 0)) return kNotJoined;
    std::memcpy(joined + available, fp.block(), static_cast<std::size_t>(from_next));
    const int next_loaded = fp.length();
    void *const next_buffer = fp.exchange_buffer(joined);
    fp.show_block(fp.address(), static_cast<int>(size), 0);
    const int ret = fp.read_record(record, kept_header);
    // bgzf_read, having read to the end, leaves no block loaded.
    const int64_t consumed = fp.length() == 0 ? size : fp.offset();
    static_cast<void>(fp.exchange_buffer(next_buffer));
    const int offset_in_next = static_cast<int>(std::max<int64_t>(0, consumed - available));
    fp.show_block(next, next_loaded, offset_in_next);
    if (offset_in_next == next_loaded) {
        // The record ended the next block too: as bgzf_read leaves that.
        const BlockStore::Before whole{next_buffer, next, next_loaded, fp.file_position()};
        fp.unload(whole.end);
        store.note_read(fp, whole);
    }
    return ret;
}

// hts_itr_next() over a BAM file's region, with the shortcuts above; the
// blocks it reads are kept only when `cache_size` is not 0 (in `store` when
// there is one), and go to `history` when there is one. With `sink`, it goes
// on to the region's end, handing every read to it (read in place where
// take_in_place can), and returns what the step that ended it returned.
int region_step(BGZF &handle, hts_itr_t &iterator, const sam_hdr_t *kept_header, bam1_t &record, std::size_t cache_size,
                BlockHistory *history, BlockStore *store, const BamReader::WantedReads *wanted,
                const RecordSink *sink) {
    Bgzf fp(handle);
    RegionIterator itr(iterator);
    if (itr.finished()) return -1;
    if (!fp.exchanges_blocks()) store = nullptr;
    // Records are read in place only from a block loaded in fp, in the byte order of this machine.
    const bool steps_in_place = fp.reads_in_place();
    const bool keep = cache_size != 0;
    // The store takes the place of htslib's cache.
    fp.set_cache_size(store != nullptr ? 0 : static_cast<int>(cache_size));
    auto note_block = [&] {
        if (history != nullptr && fp.address() != history->last) history->saw(fp.address());
    };
    int ret = -1;
    for (;;) {
        if (itr.read_to() == 0 || itr.read_to() >= itr.chunk_end(itr.chunk())) {  // on to the next chunk
            if (itr.chunk() == itr.chunks() - 1) {                                // no more chunks
                ret = -1;
                break;
            }
            const int next = itr.chunk() + 1;
            if (itr.chunk() < 0 || itr.chunk_end(itr.chunk()) != itr.chunk_start(next)) {  // not adjacent: seek
                if (seek_chunk(handle, itr.chunk_start(next), store, keep) < 0) {
                    hts_log_error("Failed to seek to offset %" PRIu64 "%s%s", itr.chunk_start(next), errno ? ": " : "",
                                  strerror(errno));
                    return -2;
                }
                itr.set_read_to(fp.tell());
            }
            itr.enter_next_chunk();
        }
        if (store != nullptr && ((fp.length() > 0 && fp.offset() >= fp.length()) || store->holds_block_read_to_end(fp)))
            next_block(fp, *store, keep);
        if (steps_in_place && fp.offset() < fp.length()) {
            const int limit = chunk_limit(fp, itr);
            int moved = step_in_place(fp, itr, limit, wanted, store, kept_header);
            if (moved == 0 && sink != nullptr) moved = take_in_place(fp, itr, limit, kept_header, *sink);
            if (moved > 0) {
                fp.step(moved);
                itr.set_read_to(fp.tell());
                note_block();
                continue;
            }
        }
        if (store == nullptr) {
            ret = fp.read_record(record, kept_header);
        } else if (const bool runs_on = runs_past_block(fp);
                   !runs_on || (ret = read_joined(fp, record, *store, kept_header)) == kNotJoined) {
            if (keep && runs_on) store->keep_copy(fp);
            const BlockStore::Before before = BlockStore::before_read(fp);
            ret = fp.read_record(record, kept_header);
            store->note_read(fp, before);
        }
        if (ret < 0) break;  // end of file or error
        itr.set_read_to(fp.tell());
        note_block();
        const hts_pos_t begin = record.core.pos;
        const hts_pos_t end = bam_endpos(&record);
        if (record.core.tid != itr.tid() || begin >= itr.end()) {  // past the region
            ret = -1;
            break;
        }
        if (end > itr.begin() && itr.end() > begin) {
            itr.stand_on(record.core.tid, begin, end);
            if (sink == nullptr) return ret;
            (*sink)(RecordView::of(record));
        }
    }
    itr.finish();
    return ret;
}

}  // namespace

bool uses_own_region_step() {
    static const bool usable = kBuiltForOwnStep && htslib_internals::built_on_checked_release() &&
                               htslib_internals::running_on_checked_release();
    return usable;
}

int next_in_region(htsFile *file, hts_itr_t *itr, bam1_t *record, std::size_t cache_size, BlockHistory *history,
                   BlockStore *store, const BamReader::WantedReads *wanted, const RecordSink *sink) {
    if (uses_own_region_step()) {
        if (BGZF *handle = htslib_internals::bam_handle(*file); handle != nullptr && RegionIterator(*itr).has_chunks())
            return region_step(*handle, *itr, htslib_internals::kept_header(*file), *record, cache_size, history,
                               store != nullptr && store->keeps_any() ? store : nullptr, wanted, sink);
    }
    if (BGZF *bgzf = htslib_internals::bgzf_handle(*file)) bgzf_set_cache_size(bgzf, static_cast<int>(cache_size));
    int result = sam_itr_next(file, itr, record);
    if (sink == nullptr) return result;
    for (; result >= 0; result = sam_itr_next(file, itr, record)) (*sink)(RecordView::of(*record));
    return result;
}

// The cache a walk of these chunks may fill: none when they hold more of the
// file than the cache could (blocks are cached uncompressed, a few times their
// size on disk).
std::size_t walk_cache_size(const hts_itr_t &iterator, std::size_t cache_size) {
    const RegionIterator itr = RegionIterator::of(iterator);
    if (!itr.has_chunks()) return cache_size;
    constexpr uint64_t kExpansion = 4;
    uint64_t compressed = 0;
    for (int i = 0; i < itr.chunks(); ++i) compressed += (itr.chunk_end(i) >> 16) - (itr.chunk_start(i) >> 16);
    return compressed * kExpansion > cache_size ? 0 : cache_size;
}

}  // namespace cppext
