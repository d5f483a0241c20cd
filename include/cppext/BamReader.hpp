#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <htslib/hts.h>
#include <htslib/sam.h>

#include "cppext/CallLock.hpp"
#include "cppext/Region.hpp"

namespace cppext {

struct OpenedFile;
struct ReadColumns;
class ReadFields;
struct RecordSink;

// An alignment file (or its index) that could not be opened for a reason that
// the system gave: the code is that errno value, and file_name the file's
// name without the secrets of a URL (redact_url). Other open failures are
// plain std::runtime_error. EINTR means that a signal interrupted the open:
// the caller that handles signals decides whether to open again.
struct OpenError : std::system_error {
    OpenError(int error, const std::string &name, const std::string &what);
    std::string file_name;
};
// Throws it: "cannot open alignment file '<name>': <what>: <strerror>".
[[noreturn]] void throw_open_error(const std::string &name, const std::string &what, int error);
// The same for an index: "cannot open the index '<index>' of '<name>'[: <what>]: <strerror>".
[[noreturn]] void throw_index_open_error(const std::string &index, const std::string &name, const std::string &what,
                                         int error);

// Owning handles: each htslib object is released by its own function, and
// only when non-null.
struct HtsFileCloser {
    void operator()(htsFile *file) const { hts_close(file); }
};
struct HeaderDestroyer {
    void operator()(sam_hdr_t *header) const { sam_hdr_destroy(header); }
};
struct IndexDestroyer {
    void operator()(hts_idx_t *index) const { hts_idx_destroy(index); }
};
struct RecordDestroyer {
    void operator()(bam1_t *record) const { bam_destroy1(record); }
};
struct RegionIteratorDestroyer {
    void operator()(hts_itr_t *itr) const { hts_itr_destroy(itr); }
};

// The reader's store of inflated blocks (an internal type).
class BlockStore;
struct BlockStoreDeleter {
    void operator()(BlockStore *store) const;
};

using HtsFileHandle = std::unique_ptr<htsFile, HtsFileCloser>;
using BlockStoreHandle = std::unique_ptr<BlockStore, BlockStoreDeleter>;
using HeaderHandle = std::unique_ptr<sam_hdr_t, HeaderDestroyer>;
using IndexHandle = std::unique_ptr<hts_idx_t, IndexDestroyer>;
using RecordHandle = std::unique_ptr<bam1_t, RecordDestroyer>;
using RegionIteratorHandle = std::unique_ptr<hts_itr_t, RegionIteratorDestroyer>;

// The blocks that a reader's recent walks read, to tell whether walks come
// back to blocks read before: only then does keeping blocks pay; on scattered
// regions it saves nothing, and htslib's cache (where the BlockStore is not
// used) costs a copy of every block it keeps. An internal type of the reader.
struct BlockHistory {
    static constexpr std::size_t kBlocks = 128;  // what the default cache holds
    std::array<int64_t, kBlocks> blocks;
    std::size_t next = 0;
    int64_t last = -1;
    uint32_t came_back = 0;  // a bit a walk, the latest lowest: it began in a block read before
    uint32_t walks = 0;

    BlockHistory() { blocks.fill(-1); }
    void saw(int64_t block);
    void began(int64_t block);
    bool worth_caching() const { return walks < 8 || (came_back & 0xFFu) != 0; }
};

// What the Python binding reaches of the implementation of readers, their
// Iterators and Rescuers (src/module/bindings.hpp defines it).
struct BindingAccess;

// One open, indexed alignment file with its header, index and a single record
// buffer that every Iterator and count of this reader reads into.
//
// Each process reads through a file handle of its own: in a child forked after
// the file was opened, the first query (or step of an Iterator) opens the file
// again, keeping the header and a BAM index already in memory (a CRAM index
// belongs to its file handle and is loaded again). The inherited handle would
// share its file position with the parent and every other child. A local file
// is opened again through a descriptor the reader keeps, so the child reads
// the very file the parent opened, even if it was renamed, replaced or
// removed since (see OpenedFile).
//
// The fields of the reader and of its Iterators are public; the state of the
// implementation (file generations, the block store and history, the call
// lock and counters) is private, declared among them where the order in which
// the fields go needs it.
struct BamReader {
    class RemoteUse;

    // The reads a walk looks at: those on one strand with at least a mapping
    // quality. A walk told so may pass over the others where they lie in
    // their block, without loading them.
    struct WantedReads {
        bool is_reverse = false;
        int min_quality = 0;
        bool wants(uint16_t flag, uint8_t quality) const {
            return ((flag & BAM_FREVERSE) != 0) == is_reverse && static_cast<int>(quality) >= min_quality;
        }
    };

    // Walks the reads of one region. Owns only its htslib region iterator; the
    // file, record and header are borrowed from the reader that made it, which
    // must outlive it (and must not be moved while it lives). Every Iterator of
    // a reader shares that reader's record, so the current read is whatever the
    // reader loaded last.
    //
    // A default Iterator borrows nothing: next() puts it at its end and every
    // accessor gives an empty value. The same holds while the record has never
    // held a read.
    struct Iterator {
        RegionIteratorHandle itr_;     // owned; null when htslib gave none
        htsFile *hts_file_ = nullptr;  // borrowed
        bam1_t *record_ = nullptr;     // borrowed
        sam_hdr_t *header_ = nullptr;  // borrowed
        bool is_end_ = false;

        Iterator() = default;
        // Borrows the file, record and header of `reader`.
        Iterator(RegionIteratorHandle itr, const BamReader &reader);
        Iterator(Iterator &&) noexcept = default;
        Iterator &operator=(Iterator &&) noexcept = default;
        Iterator(const Iterator &) = delete;
        Iterator &operator=(const Iterator &) = delete;

        // Loads the region's next read, or reaches the end. A failed read (as
        // opposed to the end of the region) also puts the Iterator at its end,
        // with an empty record, and then throws std::runtime_error naming the
        // file; the reader's next query then reads through a new file handle.
        // A step after the reader has opened its file again (in a forked
        // child, or after a read error) throws too: the walk cannot go on
        // there. So does a step after another query, count or batch read of
        // the reader (another Iterator's included), which moved the file
        // position and loaded the record: the Iterator is then at its end and
        // its accessors show what that call left in the record. After the
        // reader was closed, the step ends the walk.
        void next();
        // A step of an iteration that hands out every read once, the current
        // one first (as Python's for loop does): moves on unless the current
        // read is still to be handed out; false at the end. next() moves to a
        // read that is still to be handed out. Throws where next() does, and
        // also where the read still to be handed out is no longer in the
        // record, the reader having been used since.
        bool step();
        bool is_end() const { return is_end_; }
        bool is_reverse() const { return has_read() && bam_is_rev(record_); }
        std::string read_name() const;
        std::string chrom() const;  // empty for a read without a reference
        long pos() const { return has_read() ? record_->core.pos : 0; }
        long end_pos() const;
        unsigned char quality() const { return has_read() ? record_->core.qual : 0; }
        std::string sequence() const;
        // Writes the sequence_length() letters of sequence() to `out`.
        void sequence_into(char *out) const;
        // Bases [start, start + length) of sequence(), fewer where it ends
        // first; empty when start lies at or beyond its end.
        std::string subsequence(uint32_t start, uint32_t length) const;
        std::string cigar_string() const;
        // The most characters one CIGAR element takes in cigar_string().
        static constexpr std::size_t kCigarTextPerElement = 10;
        // Writes cigar_string() to `out`, which has room for
        // kCigarTextPerElement * cigar_length() characters; returns its length.
        std::size_t cigar_string_into(char *out) const;
        unsigned int cigar_length() const { return has_read() ? record_->core.n_cigar : 0; }
        // Points into the reader's record, valid until the record is next
        // overwritten; the caller must not free it. Null when the read has no
        // CIGAR elements.
        unsigned int *cigar_buffer() const {
            return has_read() && record_->core.n_cigar != 0 ? bam_get_cigar(record_) : nullptr;
        }
        std::string to_string() const;
        void print() const;
        bool same_strand_with(bool is_reversed) const { return is_reverse() == is_reversed; }
        bool quality_eq_than(int quality_) const { return static_cast<int>(quality()) >= quality_; }

        // True when the borrowed record holds a read (it has a name).
        bool has_read() const { return record_ != nullptr && record_->data != nullptr && record_->core.l_qname > 0; }
        // The read name in place, valid until the record is next overwritten.
        std::string_view read_name_view() const {
            return has_read() ? std::string_view(bam_get_qname(record_)) : std::string_view();
        }
        // Bases stored in the record (0 for a read stored without its sequence).
        uint32_t sequence_length() const {
            return has_read() && record_->core.l_qseq > 0 ? static_cast<uint32_t>(record_->core.l_qseq) : 0;
        }

    private:
        friend struct BamReader;
        friend class RemoteUse;
        friend struct BindingAccess;  // reader_, for the reader's call lock

        bool handed_out_ = false;  // step() has handed out the current read
        // A signal interrupted a step of this walk, whose read was given up.
        bool interrupted_ = false;
        // The reader, to tell whether hts_file_ is still its file: a walk
        // never goes on through a file its reader has replaced.
        const BamReader *reader_ = nullptr;
        unsigned long file_generation_ = 0;
        // Bytes of block cache this walk may fill: the reader's, or none for
        // a region too long for its blocks to stay cached (caching them would
        // only cost time and push out the blocks of short queries).
        std::size_t cache_size_ = 0;
        // The reads this walk needs to see; every read when null.
        std::optional<WantedReads> wanted_;
        // Which of the reader's walks this is (BamReader::walks_).
        unsigned long walk_ = 0;

        // next(), counted as a call running on the reader's file and record.
        // With `sink`, every further read of the region goes to it, to the end
        // (RegionStep.hpp), and the Iterator is then at its end; reads read in
        // place never pass through the record.
        void advance(const RecordSink *sink = nullptr);
        void empty_record();
        // Ends the walk when a later walk of the reader has used its record and
        // file position since; throws then, unless the walk had ended anyway.
        void end_if_used_since();
    };

    std::string bam_file_;

private:
    std::string reference_;   // as given; empty: htslib's own search (UR:, REF_PATH, REF_CACHE)
    std::string index_file_;  // as given; empty: the default names beside the file
    // The file opened, shared with the readers made from this one.
    mutable std::shared_ptr<const OpenedFile> source_;
    // The index file that was loaded (found or given), and for a local CRAM
    // index a descriptor of it: each CRAM file handle loads its own index.
    std::shared_ptr<const OpenedFile> index_source_;
    // Inflated blocks of the file, made on the first walk: declared before
    // the file, which may point into it, so that it goes after the file.
    mutable BlockStoreHandle block_store_;

public:
    mutable HtsFileHandle hts_file_;  // replaced when a forked child first reads
    HeaderHandle header_;
    // A BAM or SAM index is read-only once loaded and shared by the readers
    // made from this one; a CRAM index points into its own file handle.
    mutable std::shared_ptr<hts_idx_t> index_;
    RecordHandle record_;

    // A reader without a file: queries give an Iterator at its end, counts 0.
    BamReader();
    // Opens the file, its header and its index; throws std::runtime_error
    // (OpenError where the system said why)
    // naming the file and the step that failed.
    explicit BamReader(std::string_view bamFile);
    // The same with a reference (a FASTA with its .fai, for CRAM) and an index
    // file (.bai, .csi or .crai, local or remote); empty texts: none given.
    // A remote index is read into memory: nothing is written anywhere.
    BamReader(std::string_view bamFile, std::string_view reference, std::string_view index);
    // Another reader of the same open file, with the same reference; it
    // shares the index where the format allows.
    struct SameFile {};
    BamReader(const BamReader &other, SameFile);

    BamReader(const BamReader &) = delete;
    BamReader &operator=(const BamReader &) = delete;
    // Iterators point at their reader, so it stays where it was made.
    BamReader(BamReader &&) = delete;
    BamReader &operator=(BamReader &&) = delete;

    // Regions are 1-based and inclusive; htslib gets [start - 1, end). A name
    // that is not in the header (one holding a NUL included) names no
    // reference: an Iterator at its end, a count of 0. A read error throws
    // std::runtime_error, as Iterator::next does.
    int count(std::string_view chrom, long start, long end) const;
    int count(const Region &region) const;
    Iterator query(std::string_view chrom, long start, long end) const;
    Iterator query(const Region &region) const;
    // A walk that may pass over reads that `wanted` does not want, unseen.
    // It still hands out each read it loads, wanted or not (where a read
    // cannot be judged in place it is loaded as ever): the caller tests the
    // reads it gets.
    Iterator query(const Region &region, const WantedReads &wanted) const;
    // A walk of a region that the caller walks again right after: its blocks
    // are kept (as far as the cache holds them) whatever the walks before it
    // did, so that the next walk of the region finds them inflated.
    Iterator query_to_revisit(const Region &region) const;
    // The fields of every read of a region, a column each, in the order the
    // reads come (a walk with query, the same checks and the same errors).
    ReadColumns fetch_columns(std::string_view chrom, long start, long end, const ReadFields &fields) const;
    ReadColumns fetch_columns(const Region &region, const ReadFields &fields) const;
    void print_chroms() const;
    // The header's reference names and lengths, in header order; none for a
    // reader without a file or a closed one.
    std::vector<std::string> references() const;
    std::vector<hts_pos_t> lengths() const;

    // Sets the bytes of the block cache (0 stops caching); kept when the file
    // is opened again. Throws std::invalid_argument beyond htslib's limit
    // (INT_MAX bytes). Files that are not BGZF (CRAM, SAM) have no cache.
    void set_cache_size(std::size_t bytes);
    std::size_t cache_size() const { return cache_size_; }

    // Opens the file again when this process is a child forked since it was
    // opened, or when a read failed on its handle (throws as the constructor
    // does when that fails).
    void use_own_file() const;

    // Releases the file and its index: the reader then behaves as one made
    // without a file (queries at their end, counts 0, no references), and its
    // Iterators end at their next step. The header and the record stay until
    // the reader goes, for Iterators still standing on a read. Closing again
    // does nothing.
    void close();
    bool is_open() const { return hts_file_ != nullptr || interrupted_; }

    // Whether the file, its index or its reference is remote (http://,
    // s3://, ...): the calls on such a reader may wait on a server, and run
    // where their caller can give them up (RemoteCall, RemoteUse).
    bool reads_remotely() const { return remote_; }
    static bool reads_remotely(std::string_view file, std::string_view reference, std::string_view index);

    // A call on this reader run on a reading thread (RemoteCall): while it
    // lives, the call's reads go to a record of its own, so that a read the
    // caller gives up never writes the record that the reader's Iterators
    // show. Made and destroyed on the caller's thread, under the reader's
    // call lock; `stepping` is the Iterator whose step the call is, if any.
    class RemoteUse {
    public:
        RemoteUse(const BamReader &reader, Iterator *stepping = nullptr);
        // The call is done: the reader's record holds what the call read.
        ~RemoteUse();
        RemoteUse(const RemoteUse &) = delete;
        RemoteUse &operator=(const RemoteUse &) = delete;
        // The call is given up, its threads inside their reads: the reads
        // are handed the file handle, the block store, the block history,
        // the record and the stepping Iterator's region iterator they use;
        // the reader opens its file again on its next call, and the
        // stepping Iterator's next step raises.
        void hand_off();
        // An Iterator the call made (query) reads the reader's record.
        void adopt(Iterator &made) const;

    private:
        BamReader &reader_;
        Iterator *stepping_;
        RecordHandle kept_;  // the reader's own record, while the call reads into another
        bool handed_off_ = false;
    };

    // The names to open the same file again from any working directory: the
    // file, the reference and the index from the root (remote names as given).
    std::string absolute_file() const;
    std::string absolute_reference() const;
    std::string absolute_index() const;
    // The reference and the index file as given (empty: none given).
    const std::string &reference() const { return reference_; }
    const std::string &index_file() const { return index_file_; }

private:
    friend struct BindingAccess;  // lock_ and calls_without_gil_
    friend std::string explain_cram_failure(const BamReader &reader, int tid, hts_pos_t begin, hts_pos_t end);

    // The process that opened hts_file_, as a count of forks, and how many
    // times the file has been replaced.
    mutable unsigned long opened_after_forks_ = 0;
    mutable unsigned long file_generation_ = 0;
    // How many walks have begun (each query, and so each count and batch
    // read, is one): only the latest may step, the record and the file
    // position being its own.
    mutable unsigned long walks_ = 0;
    // Decompressed BGZF blocks kept in memory, so that queries near one
    // another reuse the blocks they share instead of inflating them again.
    static constexpr std::size_t kDefaultCacheSize = 8u << 20;
    std::size_t cache_size_ = kDefaultCacheSize;
    // On the heap: a read given up keeps writing the one it was handed.
    mutable std::unique_ptr<BlockHistory> block_history_ = std::make_unique<BlockHistory>();
    bool remote_ = false;
    // A call was given up while its read waited: the file handle went with
    // that read, and the next call opens the file again.
    mutable bool interrupted_ = false;

    // Calls that reach one reader from several threads take this (the Python
    // binding does, around every call that reads the file or the record with
    // the GIL released, and then counts itself here; calls that keep the GIL
    // throughout take it only while that count is not 0). The order of the
    // locks: docs/concurrency.md.
    mutable CallLock lock_;
    mutable std::atomic<int> calls_without_gil_{0};
    // Calls running on the file or the record: a child forked while one ran
    // lets that file handle and record buffer go instead of using them.
    mutable std::atomic<int> busy_{0};
    // A read failed on the file handle: the next query opens the file again.
    mutable bool handle_failed_ = false;

    Iterator query(std::string_view chrom, long start, long end, const WantedReads *wanted,
                   bool revisited = false) const;
    // Why the file handle was last replaced, for the walks that it ends.
    enum class Replaced { never, in_child, after_error, after_interrupt };
    void open_index();
    void reopen(Replaced why) const;
    BlockStore &block_store() const;

    std::string absolute_file_;
    std::string absolute_reference_;
    std::string absolute_index_;
    mutable Replaced replaced_ = Replaced::never;
};

// Whether walks of BAM regions take the module's own step (which reads
// records in place and keeps blocks between queries) rather than htslib's
// sam_itr_next: true when the module was built on and runs on one of the
// htslib releases the step was compared with (1.16, 1.21 and 1.24), and was
// not built to step with htslib only. Either gives the same reads.
bool uses_own_region_step();

// What the htslib the module runs on checks of remote files: the wheel's
// (patched: packaging/patches/htslib-remote-checks.patch) all of it, a system
// htslib none of it, as far as the module can tell.
struct RemoteChecks {
    // The stall limit (bytes a second, seconds): a transfer that stays below
    // it that long fails. Unknown (empty) on a system htslib.
    std::optional<std::pair<long, long>> stall_limit;
    bool detects_changes = false;          // a file that changed between requests
    bool refuses_https_downgrade = false;  // a redirect from https:// to http://
    bool detailed_tls_reasons = false;     // libcurl's own reason for a certificate refused
};
RemoteChecks remote_checks();

// The name as the module shows it (in messages, reprs and an error's
// filename): a URL's user and password become "***", and so does every value
// of its query (the keys stay), so that no credential of a presigned or
// signed URL is shown; both halves of htslib's "file##idx##index" form are
// treated so. A name that is not a URL (no "scheme://" at its start) is
// returned as it is. Files are always opened with the name as given.
std::string redact_url(std::string_view name);

// Sets how much htslib itself reports on standard error: "off", "error",
// "warning" (htslib's default), "info" or "debug". Throws std::invalid_argument
// for any other text. The module's own messages are not affected.
void set_htslib_log_level(std::string_view level);

}  // namespace cppext
