#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace cppext {

// The sequences of one read that a rescue compares. An empty seq2 is not the
// same as no seq2.
struct Seqs {
    std::string seq1;
    std::optional<std::string> seq2;

    Seqs() = default;
    explicit Seqs(std::string_view seq1_);
    Seqs(std::string_view seq1_, std::string_view seq2_);

    std::string to_string() const;
};

std::ostream &operator<<(std::ostream &out, const Seqs &seqs);

}  // namespace cppext
