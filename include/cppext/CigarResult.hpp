#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace cppext {

// What one alignment's CIGAR says: soft-clip lengths, covered lengths and the
// operations themselves. Both operation lists are flat: code, length, code,
// length, ... (codes in htslib's order M I D N S H P = X B).
struct CigarResult {
    uint32_t lt_soft_len = 0;                        // first operation when it is S
    uint32_t rt_soft_len = 0;                        // last operation when it is S
    uint32_t read_match = 0;                         // M + I (= and X count as M throughout)
    uint32_t ref_match = 0;                          // M + D + N
    int32_t indel_len = 0;                           // D + N - I
    uint32_t query_len = 0;                          // M + I + S
    std::vector<uint32_t> cigartuples_without_soft;  // M, =, X, I, D and N only
    std::vector<uint32_t> cigartuples;               // every operation

    std::string to_string() const;
    bool both_soft_clipped() const;
    bool is_right_soft_clipped() const;
    bool is_left_soft_clipped() const;
};

std::ostream &operator<<(std::ostream &out, const CigarResult &result);

// Builds the record from `count` packed elements (length << 4 | code), the form
// htslib stores in a record. Reads the elements only; the caller keeps them.
CigarResult cigar_result_from_elements(const uint32_t *elements, std::size_t count);
// The same into `result`, whose lists keep their storage: for a loop over reads.
void fill_cigar_result(const uint32_t *elements, std::size_t count, CigarResult &result);

// Parses CIGAR text with htslib. Text that htslib rejects (or a null pointer)
// writes "Error: Cannot parse Cigar  <text>" to std::cerr and gives the
// default record; no exception for bad text.
CigarResult parseCigar(const char *cigar);

}  // namespace cppext
