/*
 * Builds the small value records and turns them and the options into readable text. Constructors
 * and setters store what they are given without checking ranges or order. Each option setter
 * returns the same object, so calls can be chained, and a later call replaces the earlier value.
 * The text forms end in a newline.
 */
#include <sstream>

#include "cppext/BreakPoint.hpp"
#include "cppext/Options.hpp"
#include "cppext/Region.hpp"
#include "cppext/Seqs.hpp"

namespace cppext {

Region::Region(std::string_view chrom_, int64_t start_, int64_t end_) : chrom(chrom_), start(start_), end(end_) {}

// Chromosome "chr1" with 100 and 200 gives "Region(chr1:100-200)" and a newline; the coordinates
// are printed as stored, with no shift.
std::string Region::to_string() const {
    std::ostringstream out;
    out << "Region(" << chrom << ':' << start << '-' << end << ")\n";
    return out.str();
}

BreakPoint::BreakPoint(int64_t read_start_, int64_t read_end_, int32_t mode_, bool is_reverse_, bool is_middle_)
    : read_start(read_start_), read_end(read_end_), mode(mode_), is_reverse(is_reverse_), is_middle(is_middle_) {}

// The stream keeps its default format, so the two flags print as 1 or 0.
std::string BreakPoint::to_string() const {
    std::ostringstream out;
    out << "BreakPoint(\n"
        << "  read_start: " << read_start << '\n'
        << "  mode: " << mode << '\n'
        << "  is_reverse: " << is_reverse << '\n'
        << "  is_middle: " << is_middle << '\n'
        << ")\n";
    return out.str();
}

Seqs::Seqs(std::string_view seq1_) : seq1(seq1_) {}

Seqs::Seqs(std::string_view seq1_, std::string_view seq2_) : seq1(seq1_), seq2(std::string(seq2_)) {}

// An absent seq2 prints as a single blank, which keeps its line in place.
std::string Seqs::to_string() const {
    std::ostringstream out;
    out << "Seqs(\n"
        << "  seq1: " << seq1 << '\n'
        << "  seq2: " << (seq2 ? *seq2 : std::string(" ")) << '\n'
        << ")\n";
    return out.str();
}

std::ostream &operator<<(std::ostream &out, const Seqs &seqs) { return out << seqs.to_string(); }

// Copies the characters, so the caller's buffer need not outlive the call.
Options &Options::file(std::string_view file) {
    file_ = std::string(file);
    return *this;
}
Options &Options::mapq(int mapq) {
    mapq_ = mapq;
    return *this;
}
Options &Options::soft_len(int soft_len) {
    soft_len_ = soft_len;
    return *this;
}
Options &Options::mismatch(int mismatch) {
    mismatch_ = mismatch;
    return *this;
}
Options &Options::identity(double identity) {
    identity_ = identity;
    return *this;
}
Options &Options::min_seq_align_len(int min_seq_align_len) {
    min_seq_align_len_ = min_seq_align_len;
    return *this;
}
Options &Options::average_read_depth(int average_read_depth) {
    average_read_depth_ = average_read_depth;
    return *this;
}
Options &Options::reference(std::string_view reference) {
    reference_ = std::string(reference);
    return *this;
}
Options &Options::index(std::string_view index) {
    index_ = std::string(index);
    return *this;
}

// The stream's default precision rounds identity to six significant digits: 0.12345678 prints as
// 0.123457. A depth that was never set prints as -1, the same as one set to -1.
std::string Options::to_string() const {
    std::ostringstream out;
    out << "Options(\n"
        << "file: " << file_ << '\n'
        << "mapq: " << mapq_ << '\n'
        << "soft_len: " << soft_len_ << '\n'
        << "mismatch: " << mismatch_ << '\n'
        << "identity: " << identity_ << '\n'
        << "min_seq_align_len: " << min_seq_align_len_ << '\n'
        << "average_read_depth: " << average_read_depth_.value_or(-1) << '\n'
        << ")\n";
    return out.str();
}

}  // namespace cppext
