#include "RegionStep.hpp"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include <htslib/bgzf.h>
#include <htslib/hts_log.h>

namespace cppext {

namespace {

// The htslib releases whose hts_itr_next and bam_read1 the step below was
// compared with (HTS_VERSION numbers, both ends included).
constexpr int kFirstCheckedVersion = 101600;
constexpr int kLastCheckedVersion = 101600;

#if defined(CPPEXT_HTSLIB_REGION_STEP)
constexpr bool kBuiltForOwnStep = false;
#else
constexpr bool kBuiltForOwnStep = HTS_VERSION >= kFirstCheckedVersion && HTS_VERSION <= kLastCheckedVersion;
#endif

// The htslib loaded at run time, as HTS_VERSION counts: 1.16 is 101600.
bool runtime_version_checked() {
    unsigned major = 0, minor = 0;
    if (std::sscanf(hts_version(), "%u.%u", &major, &minor) != 2) return false;
    // Patch releases (1.16.1) change no field that the step reads.
    const long version = static_cast<long>(major) * 100000 + static_cast<long>(minor) * 100;
    return version >= kFirstCheckedVersion && version <= kLastCheckedVersion;
}

uint32_t load_u32(const uint8_t *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Whether the next record, read in place, can be stepped over: it is on the
// region's reference, starts before the region's end, ends at or before its
// start, and passes every check bam_read1 makes. Records that bam_read1 would
// repair or refuse (a name without its NUL, a CIGAR held in a CG tag, lengths
// that disagree) are left to it.
bool skips_before_region(const BGZF &fp, const hts_itr_t &itr, int32_t &record_size) {
    if (fp.is_be || fp.mt != nullptr || fp.block_length <= fp.block_offset) return false;
    const int available = fp.block_length - fp.block_offset;
    if (available < 36) return false;
    const auto *record = static_cast<const uint8_t *>(fp.uncompressed_block) + fp.block_offset;
    const auto block_len = static_cast<int32_t>(load_u32(record));
    // Leave a record that ends the block to htslib, which then moves to the next block.
    if (block_len < 32 || block_len >= available - 4) return false;
    const uint8_t *core = record + 4;
    const auto tid = static_cast<int32_t>(load_u32(core));
    const auto pos = static_cast<int32_t>(load_u32(core + 4));
    const uint32_t l_qname = core[8];
    const uint32_t n_cigar = load_u32(core + 12) & 0xFFFFu;
    const uint32_t flag = load_u32(core + 12) >> 16;
    const auto l_qseq = static_cast<int32_t>(load_u32(core + 16));
    if (tid != itr.tid || pos >= itr.end) return false;  // htslib stops there
    const uint32_t l_extranul = l_qname % 4 != 0 ? 4 - l_qname % 4 : 0;
    const uint64_t l_data = static_cast<uint64_t>(block_len) - 32 + l_extranul;
    if (l_data > INT_MAX || l_qseq < 0 || l_qname < 1) return false;
    if ((static_cast<uint64_t>(n_cigar) << 2) + l_qname + l_extranul + ((static_cast<uint64_t>(l_qseq) + 1) >> 1) +
            static_cast<uint64_t>(l_qseq) >
        l_data)
        return false;
    const uint8_t *name = core + 32;
    if (name[l_qname - 1] != '\0') return false;
    const uint8_t *cigar = name + l_qname;
    if (n_cigar > 0) {
        const uint32_t first = load_u32(cigar);
        if (bam_cigar_op(first) == BAM_CSOFT_CLIP && bam_cigar_oplen(first) == static_cast<uint32_t>(l_qseq))
            return false;  // perhaps a CIGAR kept in a CG tag
    }
    hts_pos_t reference_length = 0;
    hts_pos_t query_length = 0;
    for (uint32_t k = 0; k < n_cigar; ++k) {
        const uint32_t element = load_u32(cigar + 4 * k);
        const int type = bam_cigar_type(bam_cigar_op(element));
        if (type & 1) query_length += bam_cigar_oplen(element);
        if (type & 2) reference_length += bam_cigar_oplen(element);
    }
    if (n_cigar > 0 && l_qseq > 0 && !(flag & BAM_FUNMAP) && query_length != l_qseq) return false;
    // bam_endpos()
    hts_pos_t covered = (flag & BAM_FUNMAP) ? 0 : reference_length;
    if (covered == 0) covered = 1;
    if (pos + covered > itr.beg) return false;
    record_size = 4 + block_len;
    return true;
}

// bgzf_seek(), except that a target inside the loaded block is reached in place.
int seek_chunk(BGZF &fp, uint64_t offset) {
    const auto block_address = static_cast<int64_t>(offset >> 16);
    const int block_offset = static_cast<int>(offset & 0xFFFF);
    if (fp.mt == nullptr && fp.block_length > 0 && block_address == fp.block_address &&
        block_offset <= fp.block_length) {
        fp.block_offset = block_offset;
        fp.seeked = static_cast<int64_t>(offset);
        return 0;
    }
    return bgzf_seek(&fp, static_cast<int64_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

// hts_itr_next() over a BAM file's region, with the two shortcuts above; the
// blocks it reads go to the cache only when `cache_size` is not 0, and to
// `history` when there is one.
int region_step(BGZF &fp, hts_itr_t &itr, bam1_t &record, std::size_t cache_size, BamReader::BlockHistory *history) {
    if (itr.finished) return -1;
    bgzf_set_cache_size(&fp, static_cast<int>(cache_size));
    auto note_block = [&] {
        if (history != nullptr && fp.block_address != history->last) history->saw(fp.block_address);
    };
    int ret = -1;
    for (;;) {
        if (itr.curr_off == 0 || itr.curr_off >= itr.off[itr.i].v) {  // on to the next chunk
            if (itr.i == itr.n_off - 1) {                             // no more chunks
                ret = -1;
                break;
            }
            if (itr.i < 0 || itr.off[itr.i].v != itr.off[itr.i + 1].u) {  // not adjacent: seek
                if (seek_chunk(fp, itr.off[itr.i + 1].u) < 0) {
                    hts_log_error("Failed to seek to offset %" PRIu64 "%s%s", itr.off[itr.i + 1].u, errno ? ": " : "",
                                  strerror(errno));
                    return -2;
                }
                itr.curr_off = static_cast<uint64_t>(bgzf_tell(&fp));
            }
            ++itr.i;
        }
        int32_t skipped = 0;
        if (skips_before_region(fp, itr, skipped)) {
            fp.block_offset += skipped;
            fp.uncompressed_address += skipped;
            itr.curr_off = static_cast<uint64_t>(bgzf_tell(&fp));
            note_block();
            continue;
        }
        if ((ret = bam_read1(&fp, &record)) < 0) break;  // end of file or error
        itr.curr_off = static_cast<uint64_t>(bgzf_tell(&fp));
        note_block();
        const hts_pos_t begin = record.core.pos;
        const hts_pos_t end = bam_endpos(&record);
        if (record.core.tid != itr.tid || begin >= itr.end) {  // past the region
            ret = -1;
            break;
        }
        if (end > itr.beg && itr.end > begin) {
            itr.curr_tid = record.core.tid;
            itr.curr_beg = begin;
            itr.curr_end = end;
            return ret;
        }
    }
    itr.finished = 1;
    return ret;
}

}  // namespace

bool uses_own_region_step() {
    static const bool usable = kBuiltForOwnStep && runtime_version_checked();
    return usable;
}

int next_in_region(htsFile *file, hts_itr_t *itr, bam1_t *record, std::size_t cache_size,
                   BamReader::BlockHistory *history) {
    if (uses_own_region_step() && file->format.format == bam && file->is_bgzf && !itr->multi && !itr->read_rest &&
        itr->off != nullptr)
        return region_step(*file->fp.bgzf, *itr, *record, cache_size, history);
    if (file->is_bgzf) bgzf_set_cache_size(file->fp.bgzf, static_cast<int>(cache_size));
    return sam_itr_next(file, itr, record);
}

// The cache a walk of these chunks may fill: none when they hold more of the
// file than the cache could (blocks are cached uncompressed, a few times their
// size on disk).
std::size_t walk_cache_size(const hts_itr_t &itr, std::size_t cache_size) {
    if (itr.off == nullptr) return cache_size;
    constexpr uint64_t kExpansion = 4;
    uint64_t compressed = 0;
    for (int i = 0; i < itr.n_off; ++i) compressed += (itr.off[i].v >> 16) - (itr.off[i].u >> 16);
    return compressed * kExpansion > cache_size ? 0 : cache_size;
}

}  // namespace cppext
