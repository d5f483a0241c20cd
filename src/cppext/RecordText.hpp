// A record's bases and CIGAR as text, written into buffers the caller sizes:
// the Iterator's accessors, the Python binding (straight into a str's own
// buffer) and the batch read share them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cppext {

// Writes the letters of bases [start, start + count) of a packed sequence
// (two 4-bit codes a byte, the high half first) to `out`, htslib's
// seq_nt16_str letter for each code.
void decode_bases(const uint8_t *packed, uint32_t start, uint32_t count, char *out);

// The most characters one CIGAR element takes as text: a length below 2**28
// has at most 9 digits, then its operation letter.
inline constexpr std::size_t kCigarElementTextMax = 10;

// Writes the SAM text of `count` CIGAR elements (4 bytes each, in this
// machine's byte order, aligned or not) to `out`, which has room for
// kCigarElementTextMax * count characters; returns how many it wrote.
std::size_t write_cigar_text(const uint8_t *elements, uint32_t count, char *out);

}  // namespace cppext
