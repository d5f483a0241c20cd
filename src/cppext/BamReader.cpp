#include "cppext/BamReader.hpp"

#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

namespace cppext {

namespace {

// The message reaches Python as a C string, so a NUL in the name is written as \0.
[[noreturn]] void fail_open(const std::string &name, const char *what) {
    std::string shown;
    for (const char c : name) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    throw std::runtime_error("cannot open alignment file '" + shown + "': " + what);
}

// Converts the 1-based inclusive start to htslib's 0-based start without
// overflowing at the bottom of the range.
hts_pos_t zero_based_start(long start) {
    return start == std::numeric_limits<long>::min() ? start : start - 1;
}

}  // namespace

// ---- BamReader ----

BamReader::BamReader() : record_(bam_init1()) {
    if (!record_) throw std::bad_alloc();
}

BamReader::BamReader(std::string_view bamFile) : bam_file_(bamFile) {
    if (bam_file_.find('\0') != std::string::npos) fail_open(bam_file_, "the name holds a NUL character");
    hts_file_.reset(hts_open(bam_file_.c_str(), "r"));
    if (!hts_file_) fail_open(bam_file_, "the file could not be opened");
    header_.reset(sam_hdr_read(hts_file_.get()));
    if (!header_) fail_open(bam_file_, "its header could not be read");
    index_.reset(sam_index_load(hts_file_.get(), bam_file_.c_str()));
    if (!index_) fail_open(bam_file_, "no index was found for it");
    record_.reset(bam_init1());
    if (!record_) throw std::bad_alloc();
}

BamReader::Iterator BamReader::query(std::string_view chrom, long start, long end) const {
    Iterator it(nullptr, hts_file_.get(), record_.get(), header_.get());
    if (!header_ || !index_) {
        it.is_end_ = true;
        return it;
    }
    const std::string name(chrom);
    const int tid = sam_hdr_name2tid(header_.get(), name.c_str());
    // Negative ids are htslib's special whole-file iterators, never a region.
    if (tid < 0) {
        it.is_end_ = true;
        return it;
    }
    it.itr_.reset(sam_itr_queryi(index_.get(), tid, zero_based_start(start), end));
    if (!it.itr_) {
        it.is_end_ = true;
        return it;
    }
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
    if (!header_) return;
    for (int i = 0; i < header_->n_targets; ++i) std::cout << header_->target_name[i] << '\n';
}

// ---- BamReader::Iterator ----

BamReader::Iterator::Iterator(RegionIteratorHandle itr, htsFile *hts_file, bam1_t *record,
                              sam_hdr_t *header)
    : itr_(std::move(itr)), hts_file_(hts_file), record_(record), header_(header) {}

void BamReader::Iterator::next() {
    // Without a handle, file or record there is nothing to read: htslib would
    // dereference the null file before it notices the missing iterator.
    if (!itr_ || !hts_file_ || !record_) {
        is_end_ = true;
        return;
    }
    const int result = sam_itr_next(hts_file_, itr_.get(), record_);
    if (result >= 0) return;
    is_end_ = true;
    if (result < -1) empty_record();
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

std::string BamReader::Iterator::sequence() const {
    if (!has_read()) return {};
    const int32_t length = record_->core.l_qseq;
    if (length <= 0) return {};
    std::string bases(static_cast<std::size_t>(length), '\0');
    const uint8_t *packed = bam_get_seq(record_);
    for (int32_t i = 0; i < length; ++i) bases[static_cast<std::size_t>(i)] = seq_nt16_str[bam_seqi(packed, i)];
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
