#include "cppext/BamReader.hpp"

#include "Forks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

#include <htslib/bgzf.h>
#include <htslib/hts_log.h>

namespace cppext {

namespace {

// The name as a message can show it: it reaches Python as a C string, so a
// NUL is written as \0.
std::string shown_name(const std::string &name) {
    std::string shown;
    for (const char c : name) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

// `error` is the errno that the failing step left, 0 when it left none. Only a
// file that could not be opened at all is a std::system_error (which the
// binding raises as the matching OSError); a file that opens but has no
// readable header or index is a std::runtime_error, the reason in its text.
[[noreturn]] void fail_open(const std::string &name, const char *what, int error = 0) {
    const std::string message = "cannot open alignment file '" + shown_name(name) + "': " + what;
    if (error != 0) throw std::system_error(error, std::generic_category(), message);
    throw std::runtime_error(message);
}

[[noreturn]] void fail_after_open(const std::string &name, const char *what, int error) {
    std::string message = "cannot open alignment file '" + shown_name(name) + "': " + what;
    if (error != 0) message += std::string(": ") + std::strerror(error);
    throw std::runtime_error(message);
}

[[noreturn]] void fail_read(const std::string &name, const char *what) {
    throw std::runtime_error("cannot read alignment file '" + shown_name(name) + "': " + what);
}

HtsFileHandle open_file(const std::string &name, std::size_t cache_size) {
    errno = 0;
    HtsFileHandle file(hts_open(name.c_str(), "r"));
    if (!file) fail_open(name, "the file could not be opened", errno);
    hts_set_cache_size(file.get(), static_cast<int>(cache_size));
    return file;
}

// ---- stepping through a BAM region ----
//
// htslib's region step (hts_itr_next with bam_read1) decodes every record from
// the start of the index's 16 kb window, and most of them end before the
// region begins. region_step() walks the same chunks with two differences that
// change no result: a record that lies whole in the loaded block, ends before
// the region and would decode without an error is stepped over in place; and a
// seek into the block already loaded moves within it instead of loading it
// again. Anything else goes through bam_read1 as in htslib.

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
    if ((static_cast<uint64_t>(n_cigar) << 2) + l_qname + l_extranul +
            ((static_cast<uint64_t>(l_qseq) + 1) >> 1) + static_cast<uint64_t>(l_qseq) >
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
int region_step(BGZF &fp, hts_itr_t &itr, bam1_t &record, std::size_t cache_size,
                BamReader::BlockHistory *history) {
    if (itr.finished) return -1;
    bgzf_set_cache_size(&fp, static_cast<int>(cache_size));
    auto note_block = [&] {
        if (history != nullptr && fp.block_address != history->last) history->saw(fp.block_address);
    };
    int ret = -1;
    for (;;) {
        if (itr.curr_off == 0 || itr.curr_off >= itr.off[itr.i].v) {  // on to the next chunk
            if (itr.i == itr.n_off - 1) {  // no more chunks
                ret = -1;
                break;
            }
            if (itr.i < 0 || itr.off[itr.i].v != itr.off[itr.i + 1].u) {  // not adjacent: seek
                if (seek_chunk(fp, itr.off[itr.i + 1].u) < 0) {
                    hts_log_error("Failed to seek to offset %" PRIu64 "%s%s", itr.off[itr.i + 1].u,
                                  errno ? ": " : "", strerror(errno));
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

// The next read of a region: region_step for BAM, htslib's own step otherwise.
int next_in_region(htsFile *file, hts_itr_t *itr, bam1_t *record, std::size_t cache_size,
                   BamReader::BlockHistory *history) {
    if (file->format.format == bam && file->is_bgzf && !itr->multi && !itr->read_rest && itr->off != nullptr)
        return region_step(*file->fp.bgzf, *itr, *record, cache_size, history);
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

// Converts the 1-based inclusive start to htslib's 0-based start without
// overflowing at the bottom of the range.
hts_pos_t zero_based_start(long start) {
    return start == std::numeric_limits<long>::min() ? start : start - 1;
}

}  // namespace

unsigned long fork_count() {
    static std::atomic<unsigned long> forks{0};
    static const int registered = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
    (void)registered;
    return forks.load(std::memory_order_relaxed);
}

// ---- BamReader ----

BamReader::BamReader() : record_(bam_init1()) {
    if (!record_) throw std::bad_alloc();
}

BamReader::BamReader(std::string_view bamFile) : bam_file_(bamFile) {
    if (bam_file_.find('\0') != std::string::npos) fail_open(bam_file_, "the name holds a NUL character");
    // htslib reads "-" as standard input, which has no index; refuse it before
    // anything reads from (or closes) descriptor 0.
    if (bam_file_ == "-") fail_open(bam_file_, "standard input cannot be indexed");
    opened_after_forks_ = fork_count();
    hts_file_ = open_file(bam_file_, cache_size_);
    errno = 0;
    header_.reset(sam_hdr_read(hts_file_.get()));
    if (!header_) fail_after_open(bam_file_, "its header could not be read", errno);
    errno = 0;
    index_.reset(sam_index_load(hts_file_.get(), bam_file_.c_str()));
    if (!index_) {
        // A missing index leaves ENOENT behind, which says nothing more.
        const int error = errno == ENOENT ? 0 : errno;
        fail_after_open(bam_file_, "no index was found for it", error);
    }
    record_.reset(bam_init1());
    if (!record_) throw std::bad_alloc();
}

void BamReader::use_own_file() const {
    const unsigned long forks = fork_count();
    if (forks == opened_after_forks_ || !hts_file_) return;
    // A new file starts with an empty cache.
    HtsFileHandle file = open_file(bam_file_, cache_size_);
    // The header and index in memory stay; CRAM also decodes with the header
    // that its file handle holds, which only reading it again sets up.
    errno = 0;
    const HeaderHandle header(sam_hdr_read(file.get()));
    if (!header) fail_after_open(bam_file_, "its header could not be read again in this process", errno);
    hts_file_ = std::move(file);  // closes this process's copy of the inherited descriptor
    opened_after_forks_ = forks;
    ++file_generation_;
}

std::vector<std::string> BamReader::references() const {
    std::vector<std::string> names;
    if (!header_ || !is_open()) return names;
    names.reserve(static_cast<std::size_t>(header_->n_targets));
    for (int i = 0; i < header_->n_targets; ++i) names.emplace_back(header_->target_name[i]);
    return names;
}

std::vector<hts_pos_t> BamReader::lengths() const {
    std::vector<hts_pos_t> lengths;
    if (!header_ || !is_open()) return lengths;
    lengths.reserve(static_cast<std::size_t>(header_->n_targets));
    for (int i = 0; i < header_->n_targets; ++i) lengths.push_back(static_cast<hts_pos_t>(header_->target_len[i]));
    return lengths;
}

void BamReader::BlockHistory::saw(int64_t block) {
    last = block;
    blocks[next] = block;
    next = (next + 1) % kBlocks;
}

void BamReader::BlockHistory::began(int64_t block) {
    const bool seen = std::find(blocks.begin(), blocks.end(), block) != blocks.end();
    came_back = came_back << 1 | (seen ? 1u : 0u);
    ++walks;
}

void BamReader::close() {
    if (!is_open()) return;
    index_.reset();
    hts_file_.reset();
    ++file_generation_;
}

void set_htslib_log_level(std::string_view level) {
    static constexpr std::pair<std::string_view, htsLogLevel> kLevels[] = {
        {"off", HTS_LOG_OFF},   {"error", HTS_LOG_ERROR}, {"warning", HTS_LOG_WARNING},
        {"info", HTS_LOG_INFO}, {"debug", HTS_LOG_DEBUG},
    };
    for (const auto &[name, value] : kLevels) {
        if (name == level) {
            hts_set_log_level(value);
            return;
        }
    }
    throw std::invalid_argument("unknown log level '" + std::string(level) +
                                "': expected off, error, warning, info or debug");
}

void BamReader::set_cache_size(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("a block cache of " + std::to_string(bytes) + " bytes is beyond htslib's limit of " +
                                    std::to_string(std::numeric_limits<int>::max()));
    cache_size_ = bytes;
    if (hts_file_) hts_set_cache_size(hts_file_.get(), static_cast<int>(bytes));
}

BamReader::Iterator BamReader::query(std::string_view chrom, long start, long end) const {
    use_own_file();
    Iterator it(nullptr, *this);
    it.is_end_ = true;
    if (!header_ || !index_) return it;
    // htslib reads names as C strings: one holding a NUL would name its prefix.
    if (chrom.find('\0') != std::string_view::npos) return it;
    const std::string name(chrom);
    const int tid = sam_hdr_name2tid(header_.get(), name.c_str());
    // Negative ids are htslib's special whole-file iterators, never a region.
    if (tid < 0) return it;
    it.itr_.reset(sam_itr_queryi(index_.get(), tid, zero_based_start(start), end));
    if (!it.itr_) return it;
    if (it.itr_->n_off > 0 && it.itr_->off != nullptr)
        block_history_.began(static_cast<int64_t>(it.itr_->off[0].u >> 16));
    it.cache_size_ = block_history_.worth_caching() ? walk_cache_size(*it.itr_, cache_size_) : 0;
    it.is_end_ = false;
    it.next();
    return it;
}

BamReader::Iterator BamReader::query(const Region &region) const {
    return query(region.chrom, region.start, region.end);
}

int BamReader::count(std::string_view chrom, long start, long end) const {
    Iterator it = query(chrom, start, end);
    int n = 0;
    while (!it.is_end()) {
        ++n;
        it.next();
    }
    return n;
}

int BamReader::count(const Region &region) const { return count(region.chrom, region.start, region.end); }

void BamReader::print_chroms() const {
    if (!header_ || !is_open()) return;
    for (int i = 0; i < header_->n_targets; ++i) std::cout << header_->target_name[i] << '\n';
}

// ---- BamReader::Iterator ----

BamReader::Iterator::Iterator(RegionIteratorHandle itr, const BamReader &reader)
    : itr_(std::move(itr)),
      hts_file_(reader.hts_file_.get()),
      record_(reader.record_.get()),
      header_(reader.header_.get()),
      reader_(&reader),
      file_generation_(reader.file_generation_) {}

void BamReader::Iterator::next() {
    handed_out_ = false;
    if (reader_ != nullptr) {
        reader_->use_own_file();
        if (reader_->file_generation_ != file_generation_) {
            // The file this walk read through is gone: closed, or replaced in
            // a forked child, where the walk cannot go on.
            is_end_ = true;
            itr_.reset();
            if (!reader_->is_open()) return;
            fail_read(reader_->bam_file_, "the walk began in another process; query the region again");
        }
    }
    // Without a handle, file or record there is nothing to read: htslib would
    // dereference the null file before it notices the missing iterator.
    if (!itr_ || !hts_file_ || !record_) {
        is_end_ = true;
        return;
    }
    const int result = next_in_region(hts_file_, itr_.get(), record_, cache_size_,
                                      reader_ != nullptr ? &reader_->block_history_ : nullptr);
    if (result >= 0) return;
    is_end_ = true;
    if (result < -1) {
        // Only the first step reports the failure; later ones stay at the end.
        empty_record();
        itr_.reset();
        fail_read(reader_ != nullptr ? reader_->bam_file_ : std::string(), "reading a record failed");
    }
}

bool BamReader::Iterator::step() {
    if (handed_out_) next();
    if (is_end_) return false;
    handed_out_ = true;
    return true;
}

// After a failed read the record's lengths no longer describe its data; with
// no name, no CIGAR and no bases every accessor gives an empty value.
void BamReader::Iterator::empty_record() {
    record_->core.l_qname = 0;
    record_->core.n_cigar = 0;
    record_->core.l_qseq = 0;
    record_->l_data = 0;
}

std::string BamReader::Iterator::read_name() const { return std::string(read_name_view()); }

std::string BamReader::Iterator::chrom() const {
    if (!has_read() || !header_) return {};
    const int32_t tid = record_->core.tid;
    if (tid < 0 || tid >= header_->n_targets) return {};
    return header_->target_name[tid];
}

long BamReader::Iterator::end_pos() const { return has_read() ? bam_endpos(record_) : 0; }

std::string BamReader::Iterator::sequence() const { return subsequence(0, sequence_length()); }

std::string BamReader::Iterator::subsequence(uint32_t start, uint32_t length) const {
    const uint32_t stored = sequence_length();
    if (start >= stored) return {};
    const uint32_t count = std::min(length, stored - start);
    std::string bases(count, '\0');
    const uint8_t *packed = bam_get_seq(record_);
    for (uint32_t i = 0; i < count; ++i) bases[i] = seq_nt16_str[bam_seqi(packed, start + i)];
    return bases;
}

std::string BamReader::Iterator::cigar_string() const {
    std::string text;
    if (!has_read()) return text;
    const uint32_t count = record_->core.n_cigar;
    const uint32_t *elements = bam_get_cigar(record_);
    text.reserve(count * 4);
    char digits[16];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = bam_cigar_oplen(elements[i]);
        char *end = digits + sizeof digits;
        char *p = end;
        do {
            *--p = static_cast<char>('0' + len % 10);
            len /= 10;
        } while (len != 0);
        text.append(p, end);
        text.push_back(bam_cigar_opchr(elements[i]));
    }
    return text;
}

std::string BamReader::Iterator::to_string() const {
    std::ostringstream out;
    out << "chrom " << chrom() << " read name: " << read_name() << " is reverse :" << (is_reverse() ? '1' : '0')
        << " cigar:" << cigar_string() << " pos:" << pos() << " end pos:" << end_pos() << '\n';
    return out.str();
}

void BamReader::Iterator::print() const { std::cout << to_string(); }

}  // namespace cppext
