#include "cppext/BamReader.hpp"

#include "cppext/ReadColumns.hpp"
#include "cppext/RemoteCall.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <htslib/cram.h>
#include <htslib/hfile.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>

#include "BlockStore.hpp"
#include "CramReference.hpp"
#include "process/Forks.hpp"
#include "HtslibInternals.hpp"
#include "OpenedFile.hpp"
#include "RecordText.hpp"
#include "RecordView.hpp"
#include "RegionStep.hpp"
#include "RemoteFailure.hpp"
#include "ShownName.hpp"

namespace cppext {

namespace {

// `error` is the errno that the failing step left, 0 when it left none. Only a
// file that could not be opened at all is a std::system_error (which the
// binding raises as the matching OSError); a file that opens but has no
// readable header or index is a std::runtime_error, the reason in its text.
[[noreturn]] void fail_open(const std::string &name, const std::string &what, int error = 0) {
    if (error != 0) throw_open_error(name, what, error);
    throw std::runtime_error("cannot open alignment file '" + shown_name(name) + "': " + what);
}

[[noreturn]] void fail_after_open(const std::string &name, const std::string &what, int error) {
    // Interrupted by a signal: an OpenError, so that the caller can tell.
    if (error == EINTR) throw_open_error(name, what, error);
    // A server that stalled, a file that changed between requests.
    if (is_remote_name(name)) {
        if (const std::string failed = remote_read_failure(shown_name(name), error); !failed.empty())
            throw_open_error(name, failed, error);
    }
    std::string message = "cannot open alignment file '" + shown_name(name) + "': " + what;
    if (error != 0) message += std::string(": ") + std::strerror(error);
    throw std::runtime_error(message);
}

[[noreturn]] void fail_read(const std::string &name, const std::string &what) {
    throw std::runtime_error("cannot read alignment file '" + shown_name(name) + "': " + what);
}

// Runs `read`, which may wait on a server when `remote`: meanwhile the
// caller of a call on a reading thread may give the call up (RemoteCall).
// The caller of this checks afterwards (RemoteCall::check), once what the
// read made is held.
template <typename Read>
auto waiting_read(bool remote, Read &&read) -> decltype(read()) {
    std::optional<RemoteCall::BlockingRead> blocking;
    if (remote) blocking.emplace();
    return read();
}

// htslib reads text it does not know (FASTA, VCF, plain text) without
// complaint until a record fails: refuse anything but alignments up front.
void check_alignment_format(htsFile &file, const std::string &name) {
    const htsFormat *format = hts_get_format(&file);
    if (format->format == bam || format->format == cram || format->format == sam) return;
    // Compressed data htslib cannot place (a BAM cut inside its first block)
    // is a damaged file: reading its header says so.
    const bool compressed = format->compression == bgzf || format->compression == gzip;
    if (format->format == empty_format ||
        (compressed && (format->format == unknown_format || format->format == binary_format)))
        return;
    std::string seen = "it is not a BAM, CRAM or SAM file";
    if (char *description = hts_format_description(format)) {
        if (format->format != unknown_format && format->format != text_format && format->format != binary_format)
            seen += std::string(" (it reads as ") + description + ")";
        std::free(description);
    }
    fail_open(name, seen);
}

// The file's first htsFile reads through the descriptor that OpenedFile
// holds (which it then owns); later ones open OpenedFile::path().
HtsFileHandle open_file(OpenedFile *first, const std::string &path, const std::string &name,
                        const std::string &reference, std::size_t cache_size) {
    errno = 0;
    HtsFileHandle file;
    if (first != nullptr && first->descriptor) {
        hFILE *handle = hdopen(first->descriptor.get(), "r");
        if (handle == nullptr) fail_open(name, "the file could not be opened", errno);
        first->descriptor.release();  // hclose() closes it now
        file.reset(hts_hopen(handle, name.c_str(), "r"));
        if (!file) {
            const int error = errno;
            // The open failed already: how closing the handle goes adds nothing.
            [[maybe_unused]] const int closed = hclose(handle);
            errno = error;
        }
    } else {
        file.reset(waiting_read(is_remote_name(path), [&] {
            forget_remote_failure();
            return hts_open(path.c_str(), "r");
        }));
        RemoteCall::check();
    }
    if (!file) {
        const RemoteFailure failure = is_remote_name(path) ? take_remote_failure() : RemoteFailure();
        const int error = failure_errno(failure, errno);
        // htslib's answer to a format it does not read at all.
        if (error == ENOEXEC) fail_open(name, "it is not a BAM, CRAM or SAM file");
        if (is_remote_name(path)) {
            if (const std::string failed = remote_read_failure(shown_name(name), error); !failed.empty())
                fail_open(name, failed, error);
            // What libcurl reported beyond the errno, when htslib had none for it.
            if (error == EIO || remote_checks().detailed_tls_reasons) {
                const std::string why = waiting_read(true, [&] { return explain_remote_failure(path, failure); });
                RemoteCall::check();
                if (!why.empty()) fail_open(name, why, error);
            }
        }
        fail_open(name, "the file could not be opened", error);
    }
    check_alignment_format(*file, name);
    if (!reference.empty()) {
        errno = 0;
        const int set = waiting_read(is_remote_name(reference),
                                     [&] { return hts_set_fai_filename(file.get(), reference.c_str()); });
        RemoteCall::check();
        if (set < 0) fail_after_open(name, "its reference '" + shown_name(reference) + "' could not be loaded", errno);
    }
    hts_set_cache_size(file.get(), static_cast<int>(cache_size));
    return file;
}

// A reference is a FASTA with its .fai beside it: htslib would otherwise
// write one, perhaps into the working directory. htslib opens them (and a
// bgzipped FASTA's .gzi) itself, where a FIFO would hold it for good.
void check_reference(const std::string &name, const std::string &reference) {
    if (reference.empty() || is_remote_name(reference)) return;
    if (access(reference.c_str(), R_OK) != 0)
        fail_after_open(name, "its reference '" + shown_name(reference) + "' could not be opened", errno);
    const std::string fai = reference + ".fai";
    if (access(fai.c_str(), R_OK) != 0)
        fail_open(name, "its reference '" + shown_name(reference) + "' has no index '" + shown_name(fai) +
                            "' beside it (samtools faidx makes one)");
    for (const std::string &part : {reference, fai, reference + ".gzi"}) {
        struct stat status {};
        if (stat(part.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            fail_open(name, "its reference file '" + shown_name(part) + "': " + not_seekable(status.st_mode));
    }
}

IndexHandle load_index(htsFile &file, const std::string &name, const std::string &index_path) {
    // No HTS_IDX_SAVE_REMOTE: a remote index is read into memory, never
    // written into the working directory.
    IndexHandle index(waiting_read(is_remote_name(name) || is_remote_name(index_path), [&] {
        return sam_index_load3(&file, name.c_str(), index_path.c_str(), HTS_IDX_SILENT_FAIL);
    }));
    RemoteCall::check();
    return index;
}

// The header of a file just opened; errno says why there is none.
HeaderHandle read_header(htsFile &file, bool remote) {
    int error = 0;
    HeaderHandle header(waiting_read(remote, [&] {
        if (remote) forget_remote_failure();
        sam_hdr_t *read = sam_hdr_read(&file);
        error = read == nullptr && remote ? failure_errno(take_remote_failure(), errno) : errno;
        return read;
    }));
    RemoteCall::check();
    errno = error;
    return header;
}

// The names htslib looks for beside a file, in its order: name.csi, then the
// name with its extension replaced (.csi), then .bai (.crai for CRAM) alike.
std::vector<std::string> default_index_names(const std::string &name, bool cram) {
    std::vector<std::string> names;
    kstring_t buffer = KS_INITIALIZE;
    for (const char *extension :
         cram ? std::vector<const char *>{".crai"} : std::vector<const char *>{".csi", ".bai"}) {
        for (const int replace : {0, 1}) {
            if (const char *candidate = haddextension(&buffer, name.c_str(), replace, extension)) {
                if (std::find(names.begin(), names.end(), candidate) == names.end()) names.emplace_back(candidate);
            }
        }
    }
    ks_free(&buffer);
    return names;
}

bool index_exists(const std::string &candidate, bool remote) {
    if (!remote) {
        struct stat status {};
        return stat(candidate.c_str(), &status) == 0;
    }
    const bool found = waiting_read(true, [&] {
        hFILE *probe = hopen(candidate.c_str(), "r");
        if (probe == nullptr) return false;
        // Only whether it opened matters, not how closing the probe went.
        [[maybe_unused]] const int closed = hclose(probe);
        return true;
    });
    RemoteCall::check();
    return found;
}

// A remote file opened again (by a worker reader, in a forked child, after
// an error) must be the one first opened: a file replaced on its server
// meanwhile would mix two files in one result.
void check_same_file(htsFile &file, const OpenedFile &source, const std::string &name) {
    if (!source.remote || source.validator.empty()) return;
    if (remote_validator(file) == source.validator) return;
    throw OpenError(
        ESTALE, name,
        "cannot read alignment file '" + shown_name(name) + "': " + remote_read_failure(shown_name(name), ESTALE));
}

// Converts the 1-based inclusive start to htslib's 0-based start without
// overflowing at the bottom of the range.
hts_pos_t zero_based_start(long start) { return start == std::numeric_limits<long>::min() ? start : start - 1; }

// Counts one call running on a reader's file or record.
class Busy {
public:
    explicit Busy(std::atomic<int> &busy) : busy_(busy) { busy_.fetch_add(1, std::memory_order_relaxed); }
    ~Busy() { busy_.fetch_sub(1, std::memory_order_relaxed); }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    std::atomic<int> &busy_;
};

}  // namespace

OpenError::OpenError(int error, const std::string &name, const std::string &what)
    : std::system_error(error, std::generic_category(), what), file_name(redact_url(name)) {}

void throw_open_error(const std::string &name, const std::string &what, int error) {
    throw OpenError(error, name, "cannot open alignment file '" + shown_name(name) + "': " + what);
}

void throw_index_open_error(const std::string &index, const std::string &name, const std::string &what, int error) {
    std::string message = "cannot open the index '" + shown_name(index) + "' of '" + shown_name(name) + "'";
    if (!what.empty()) message += ": " + what;
    throw OpenError(error, index, message);
}

// ---- BamReader ----

BamReader::BamReader() : record_(bam_init1()) {
    if (!record_) throw std::bad_alloc();
}

BamReader::BamReader(std::string_view bamFile) : BamReader(bamFile, {}, {}) {}

BamReader::BamReader(std::string_view bamFile, std::string_view reference, std::string_view index)
    : bam_file_(bamFile), reference_(reference), index_file_(index) {
    for (const std::string *text : {&bam_file_, &reference_, &index_file_}) {
        if (text->find('\0') != std::string::npos) fail_open(bam_file_, "a name holds a NUL character");
    }
    // htslib reads "-" as standard input, which has no index; refuse it before
    // anything reads from (or closes) descriptor 0.
    if (bam_file_ == "-") fail_open(bam_file_, "standard input cannot be indexed");
    // htslib's name##idx##index form.
    std::string name = bam_file_;
    if (const std::size_t delimiter = name.find(HTS_IDX_DELIM); delimiter != std::string::npos) {
        if (index_file_.empty()) index_file_ = name.substr(delimiter + std::strlen(HTS_IDX_DELIM));
        name.resize(delimiter);
    }
    absolute_reference_ = absolute_name(reference_);
    absolute_index_ = absolute_name(index_file_);
    remote_ = reads_remotely(name, reference_, index_file_);
    check_reference(bam_file_, reference_);

    opened_after_forks_ = fork_count();
    auto source = std::make_shared<OpenedFile>(OpenedFile::open(name));
    hts_file_ = open_file(source.get(), source->name, bam_file_, reference_, cache_size_);
    if (source->remote) source->validator = remote_validator(*hts_file_);
    source_ = std::move(source);
    absolute_file_ = source_->absolute;
    errno = 0;
    header_ = read_header(*hts_file_, remote_);
    if (!header_) fail_after_open(bam_file_, "its header could not be read", errno);
    open_index();
    record_.reset(bam_init1());
    if (!record_) throw std::bad_alloc();
}

void BamReader::open_index() {
    const bool is_cram = hts_get_format(hts_file_.get())->format == cram;
    const std::string &name = source_->name;
    // Only a CRAM index is read again (for each file handle) and kept open; a
    // BAM index is opened here only to see that it is a file htslib can read.
    const auto opened_index = [&](const std::string &index_name) {
        OpenedFile index = OpenedFile::open(index_name, bam_file_);
        return std::make_shared<const OpenedFile>(is_cram ? std::move(index) : OpenedFile::named(index_name));
    };
    if (!index_file_.empty()) {
        auto index = opened_index(index_file_);
        // The file's own name, so that htslib's messages (a stale index) name it.
        errno = 0;
        index_ = load_index(*hts_file_, name, index->remote ? index->name : index_file_);
        if (!index_) fail_after_open(bam_file_, "its index '" + shown_name(index_file_) + "' could not be read", errno);
        index_source_ = std::move(index);
        return;
    }
    for (const std::string &candidate : default_index_names(name, is_cram)) {
        if (!index_exists(candidate, source_->remote)) continue;
        auto index = opened_index(candidate);
        errno = 0;
        index_ = load_index(*hts_file_, name, candidate);
        if (!index_) fail_after_open(bam_file_, "its index '" + shown_name(candidate) + "' could not be read", errno);
        index_source_ = std::move(index);
        return;
    }
    fail_open(bam_file_, "no index was found for it");
}

BamReader::BamReader(const BamReader &other, SameFile)
    : bam_file_(other.bam_file_),
      reference_(other.reference_),
      index_file_(other.index_file_),
      source_(other.source_),
      index_source_(other.index_source_),
      cache_size_(other.cache_size_),
      remote_(other.remote_),
      absolute_file_(other.absolute_file_),
      absolute_reference_(other.absolute_reference_),
      absolute_index_(other.absolute_index_) {
    record_.reset(bam_init1());
    if (!record_) throw std::bad_alloc();
    if (!other.is_open()) return;
    // Everything taken from `other` before the first read that may wait (a
    // call given up meanwhile may have the reader opened again).
    index_ = other.index_;
    opened_after_forks_ = fork_count();
    hts_file_ = open_file(nullptr, source_->path(), bam_file_, reference_, cache_size_);
    check_same_file(*hts_file_, *source_, bam_file_);
    errno = 0;
    header_ = read_header(*hts_file_, remote_);
    if (!header_) fail_after_open(bam_file_, "its header could not be read again", errno);
    if (hts_get_format(hts_file_.get())->format == cram) {
        errno = 0;
        index_ = load_index(*hts_file_, source_->name, index_source_->path());
        if (!index_) fail_after_open(bam_file_, "its index could not be read again", errno);
    }
}

void BamReader::use_own_file() const {
    const unsigned long forks = fork_count();
    if (!hts_file_ && !interrupted_) return;
    if (forks == opened_after_forks_) {
        // A handle that met a read error may read nothing more (htslib 1.17
        // and later keep the error in it): the next query reads through a
        // new one, as a fresh reader would. One that went with a read given
        // up is gone.
        if (handle_failed_ || interrupted_) {
            reopen(interrupted_ ? Replaced::after_interrupt : Replaced::after_error);
            handle_failed_ = false;
            interrupted_ = false;
        }
        return;
    }
    if (busy_.exchange(0) != 0) {
        // Forked while another thread was reading: the file handle and the
        // record may be half-changed. Both are let go, never used or freed.
        static_cast<void>(hts_file_.release());
        static_cast<void>(block_store_.release());
        bam1_t &record = *record_;
        record.data = nullptr;
        record.m_data = 0;
        record.l_data = 0;
        record.core.l_qname = 0;
        record.core.n_cigar = 0;
        record.core.l_qseq = 0;
    }
    reopen(Replaced::in_child);
    opened_after_forks_ = forks;
    handle_failed_ = false;
    interrupted_ = false;
}

void BamReader::reopen(Replaced why) const {
    // The new handle takes over holding the descriptor that names the file
    // (the old one's closes with it). A new file starts with an empty cache.
    auto source = std::make_shared<OpenedFile>(source_->again());
    HtsFileHandle file = open_file(source.get(), source->path(), bam_file_, reference_, cache_size_);
    check_same_file(*file, *source, bam_file_);
    // The header and a BAM index in memory stay; CRAM also decodes with the
    // header that its file handle holds, which only reading it again sets up.
    errno = 0;
    const HeaderHandle header = read_header(*file, remote_);
    if (!header) fail_after_open(bam_file_, "its header could not be read again in this process", errno);
    if (hts_get_format(file.get())->format == cram) {
        errno = 0;
        std::shared_ptr<hts_idx_t> index = load_index(*file, source_->name, index_source_->path());
        if (!index) fail_after_open(bam_file_, "its index could not be read again in this process", errno);
        index_ = std::move(index);
    }
    HtsFileHandle old = std::exchange(hts_file_, std::move(file));
    source_ = std::move(source);
    if (block_store_) block_store_->serve_new_handle();
    ++file_generation_;
    replaced_ = why;
    // Closes this process's copy of the inherited descriptor; a remote
    // handle may wait on its server to close.
    waiting_read(remote_, [&] { old.reset(); });
    RemoteCall::check();
}

bool BamReader::reads_remotely(std::string_view file, std::string_view reference, std::string_view index) {
    return is_remote_name(file) || is_remote_name(reference) || is_remote_name(index);
}

BamReader::RemoteUse::RemoteUse(const BamReader &reader, Iterator *stepping)
    // The record's contents change under const calls; readers are never made const.
    : reader_(const_cast<BamReader &>(reader)), stepping_(stepping), kept_(bam_init1()) {
    if (!kept_) throw std::bad_alloc();
    std::swap(reader_.record_, kept_);
    if (stepping_ != nullptr) stepping_->record_ = reader_.record_.get();
}

BamReader::RemoteUse::~RemoteUse() {
    if (handed_off_) return;
    // The reader's own record object (which its Iterators point at) takes
    // what the call read; the call's goes with the old contents.
    std::swap(*kept_, *reader_.record_);
    std::swap(reader_.record_, kept_);
    if (stepping_ != nullptr) stepping_->record_ = reader_.record_.get();
}

void BamReader::RemoteUse::adopt(Iterator &made) const {
    if (made.record_ != nullptr) made.record_ = handed_off_ ? reader_.record_.get() : kept_.get();
}

void BamReader::RemoteUse::hand_off() {
    // Declared in the order they may go: the file before the block store it
    // may point into.
    struct Handed {
        RecordHandle record;
        BlockStoreHandle store;
        std::shared_ptr<hts_idx_t> index;  // a CRAM index belongs to its file handle
        HtsFileHandle file;
        std::unique_ptr<BlockHistory> history;
        RegionIteratorHandle itr;
    };
    auto handed = std::make_shared<Handed>();
    const bool was_open = reader_.is_open();
    handed->record = std::move(reader_.record_);
    reader_.record_ = std::move(kept_);
    handed->store = std::move(reader_.block_store_);
    handed->index = reader_.index_;
    handed->file = std::move(reader_.hts_file_);
    handed->history = std::exchange(reader_.block_history_, std::make_unique<BlockHistory>());
    if (stepping_ != nullptr) {
        handed->itr = std::move(stepping_->itr_);
        stepping_->record_ = reader_.record_.get();
        stepping_->interrupted_ = true;
        stepping_->is_end_ = true;
    }
    reader_.interrupted_ = was_open;
    handed_off_ = true;
    RemoteCall::hand_over(std::move(handed));
}

std::string BamReader::absolute_file() const { return absolute_file_; }

std::string BamReader::absolute_reference() const { return absolute_reference_; }

std::string BamReader::absolute_index() const { return absolute_index_; }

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

void BlockHistory::saw(int64_t block) {
    last = block;
    blocks[next] = block;
    next = (next + 1) % kBlocks;
}

void BlockHistory::began(int64_t block) {
    const bool seen = std::find(blocks.begin(), blocks.end(), block) != blocks.end();
    came_back = came_back << 1 | (seen ? 1u : 0u);
    ++walks;
}

void BlockStoreDeleter::operator()(BlockStore *store) const { std::default_delete<BlockStore>()(store); }

BlockStore &BamReader::block_store() const {
    if (!block_store_) block_store_.reset(std::make_unique<BlockStore>(cache_size_).release());
    return *block_store_;
}

void BamReader::close() {
    if (!is_open()) return;
    interrupted_ = false;
    index_.reset();
    hts_file_.reset();
    source_.reset();
    index_source_.reset();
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
    throw std::invalid_argument("unknown log level '" + shown_text(level) +
                                "': expected off, error, warning, info or debug");
}

void BamReader::set_cache_size(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("a block cache of " + std::to_string(bytes) +
                                    " bytes is beyond htslib's limit of " +
                                    std::to_string(std::numeric_limits<int>::max()));
    cache_size_ = bytes;
    if (hts_file_) hts_set_cache_size(hts_file_.get(), static_cast<int>(bytes));
    if (block_store_) block_store_->resize(bytes);
}

BamReader::Iterator BamReader::query(std::string_view chrom, long start, long end) const {
    return query(chrom, start, end, nullptr);
}

BamReader::Iterator BamReader::query(std::string_view chrom, long start, long end, const WantedReads *wanted,
                                     bool revisited) const {
    use_own_file();
    const Busy busy(busy_);
    Iterator it(nullptr, *this);
    it.walk_ = ++walks_;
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
    if (const auto chunks = htslib_internals::RegionIterator::of(*it.itr_); chunks.has_chunks() && chunks.chunks() > 0)
        block_history_->began(static_cast<int64_t>(chunks.chunk_start(0) >> 16));
    it.cache_size_ = revisited || block_history_->worth_caching() ? walk_cache_size(*it.itr_, cache_size_) : 0;
    if (wanted != nullptr) it.wanted_ = *wanted;
    it.is_end_ = false;
    it.next();
    return it;
}

BamReader::Iterator BamReader::query(const Region &region) const {
    return query(region.chrom, region.start, region.end);
}

BamReader::Iterator BamReader::query(const Region &region, const WantedReads &wanted) const {
    return query(region.chrom, region.start, region.end, &wanted);
}

BamReader::Iterator BamReader::query_to_revisit(const Region &region) const {
    return query(region.chrom, region.start, region.end, nullptr, true);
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

ReadColumns BamReader::fetch_columns(std::string_view chrom, long start, long end, const ReadFields &fields) const {
    ReadColumns columns(fields);
    Iterator it = query(chrom, start, end);
    if (it.is_end()) return columns;
    // The walk counts as one call running on the file and the record, not
    // one a read.
    const Busy busy(busy_);
    columns.append(RecordView::of(*record_));  // the first read, which query loaded
    const RecordSink sink{[](void *to, const RecordView &read) { static_cast<ReadColumns *>(to)->append(read); },
                          &columns};
    it.advance(&sink);
    return columns;
}

ReadColumns BamReader::fetch_columns(const Region &region, const ReadFields &fields) const {
    return fetch_columns(region.chrom, region.start, region.end, fields);
}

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

void BamReader::Iterator::next() { advance(); }

void BamReader::Iterator::advance(const RecordSink *sink) {
    handed_out_ = false;
    if (interrupted_) {
        is_end_ = true;
        fail_read(reader_ != nullptr ? reader_->bam_file_ : std::string(),
                  "a signal interrupted this walk while it read; query the region again");
    }
    // Without a handle, file or record there is nothing to read: htslib would
    // dereference the null file before it notices the missing iterator. A
    // walk that ended on an error has no handle left.
    if (!itr_ || !hts_file_ || !record_) {
        is_end_ = true;
        return;
    }
    if (reader_ != nullptr) {
        reader_->use_own_file();
        if (reader_->file_generation_ != file_generation_) {
            // The file this walk read through is gone: closed, or replaced in
            // a forked child or after a read error, where the walk cannot go on.
            is_end_ = true;
            itr_.reset();
            if (!reader_->is_open()) return;
            fail_read(reader_->bam_file_, reader_->replaced_ == Replaced::after_error
                                              ? "the file was opened again after a read error; query the region again"
                                              : "the walk began in another process; query the region again");
        }
        end_if_used_since();
        if (!itr_) return;  // it had ended before the reader was used again
    }
    int result = 0;
    int read_error = 0;
    {
        std::optional<Busy> busy;
        if (reader_ != nullptr) busy.emplace(reader_->busy_);
        const bool remote = reader_ != nullptr && reader_->remote_;
        // What the read uses, taken before it: a caller that gives the call
        // up meanwhile hands these very objects over (RemoteUse::hand_off).
        BlockHistory *history = reader_ != nullptr ? reader_->block_history_.get() : nullptr;
        BlockStore *store = reader_ != nullptr ? &reader_->block_store() : nullptr;
        htsFile *const file = hts_file_;
        hts_itr_t *const itr = itr_.get();
        bam1_t *const record = record_;
        const WantedReads *const wanted = wanted_ ? &*wanted_ : nullptr;
        if (!remote) {
            result = next_in_region(file, itr, record, cache_size_, history, store, wanted, sink);
        } else {
            result = waiting_read(true, [&] {
                errno = 0;
                forget_remote_failure();
                const int got = next_in_region(file, itr, record, cache_size_, history, store, wanted, sink);
                if (got < -1) read_error = failure_errno(take_remote_failure(), errno);
                return got;
            });
            RemoteCall::check();
        }
    }
    if (result >= 0) return;
    is_end_ = true;
    if (result < -1) {
        if (reader_ != nullptr) reader_->handle_failed_ = true;
        // Only the first step reports the failure; later ones stay at the end.
        const auto region = htslib_internals::RegionIterator::of(*itr_);
        const int tid = region.tid();
        const hts_pos_t begin = region.begin();
        const hts_pos_t end = region.end();
        empty_record();
        itr_.reset();
        if (reader_ == nullptr) fail_read(std::string(), "reading a record failed");
        // A server that stalled, a file that changed between requests.
        if (reader_->remote_) {
            const std::string shown = shown_name(reader_->bam_file_);
            if (const std::string failed = remote_read_failure(shown, read_error); !failed.empty())
                throw OpenError(read_error, reader_->bam_file_,
                                "cannot read alignment file '" + shown + "': " + failed);
        }
        std::string why;
        if (hts_get_format(hts_file_)->format == cram) why = explain_cram_failure(*reader_, tid, begin, end);
        fail_read(reader_->bam_file_, why.empty() ? "reading a record failed" : why);
    }
}

void BamReader::Iterator::end_if_used_since() {
    if (reader_ == nullptr || reader_->walks_ == walk_) return;
    const bool ended = is_end_;
    is_end_ = true;
    itr_.reset();
    if (!ended)
        throw std::runtime_error(
            "the reader has been used by another call since this Iterator was made; query the region again");
}

bool BamReader::Iterator::step() {
    if (handed_out_ || interrupted_)
        next();
    else
        end_if_used_since();  // the read to hand out is gone from the record
    // A default Iterator stands on no read: it has nothing to hand out.
    if (reader_ == nullptr && !itr_) is_end_ = true;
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

void BamReader::Iterator::sequence_into(char *out) const {
    if (const uint32_t stored = sequence_length(); stored != 0) decode_bases(bam_get_seq(record_), 0, stored, out);
}

std::string BamReader::Iterator::subsequence(uint32_t start, uint32_t length) const {
    const uint32_t stored = sequence_length();
    if (start >= stored) return {};
    const uint32_t count = std::min(length, stored - start);
    std::string bases(count, '\0');
    decode_bases(bam_get_seq(record_), start, count, bases.data());
    return bases;
}

static_assert(BamReader::Iterator::kCigarTextPerElement == kCigarElementTextMax);

std::size_t BamReader::Iterator::cigar_string_into(char *out) const {
    if (!has_read()) return 0;
    return write_cigar_text(reinterpret_cast<const uint8_t *>(bam_get_cigar(record_)), record_->core.n_cigar, out);
}

std::string BamReader::Iterator::cigar_string() const {
    std::string text(kCigarTextPerElement * cigar_length(), '\0');
    text.resize(cigar_string_into(text.data()));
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
