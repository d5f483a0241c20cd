/*
 * Stores one or two sequences and prints them as a labelled block, with operator<< streaming what
 * to_string builds.
 */
#include "cppext/Seqs.hpp"

#include <sstream>

namespace cppext {

Seqs::Seqs(std::string_view seq1_) : seq1(seq1_) {}

Seqs::Seqs(std::string_view seq1_, std::string_view seq2_) : seq1(seq1_), seq2(std::string(seq2_)) {}

std::string Seqs::to_string() const {
    std::ostringstream out;
    // An absent seq2 prints as one space, an empty one as nothing.
    out << "Seqs(\n"
        << "  seq1: " << seq1 << '\n'
        << "  seq2: " << (seq2 ? *seq2 : std::string(" ")) << '\n'
        << ")\n";
    return out.str();
}

std::ostream &operator<<(std::ostream &out, const Seqs &seqs) { return out << seqs.to_string(); }

}  // namespace cppext
