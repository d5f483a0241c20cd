/*
 * Turns packed bases and binary CIGAR elements into text in the caller's buffer, with no NUL at
 * the end. Bases are copied two at a time from a table built at compile time, with odd ends
 * handled singly.
 */
#include "RecordText.hpp"

#include <array>
#include <cstring>

#include <htslib/sam.h>

namespace cppext {

namespace {

// htslib's seq_nt16_str: the letter of each 4-bit base code.
constexpr char kBaseLetters[] = "=ACMGRSVTWYHKDBN";

// The letters of both bases of every byte of a packed sequence: one table
// look-up a byte instead of one a base.
constexpr std::array<char, 512> base_pairs() {
    std::array<char, 512> letters{};
    for (int byte = 0; byte < 256; ++byte) {
        // The byte 0x12 holds codes 1 and 2, so entries 36 and 37 are A and C.
        letters[2 * byte] = kBaseLetters[byte >> 4];
        letters[2 * byte + 1] = kBaseLetters[byte & 0xF];
    }
    return letters;
}

constexpr std::array<char, 512> kBasePairs = base_pairs();

}  // namespace

void decode_bases(const uint8_t *packed, uint32_t start, uint32_t count, char *out) {
    // Without this, an odd start would take the count of 0 below zero and wrap it around.
    if (count == 0) return;
    const uint8_t *byte = packed + start / 2;
    // From start 3, four bases are the low half of byte 1, both halves of byte 2 and the high half
    // of byte 3.
    if (start % 2 != 0) {
        *out++ = kBaseLetters[*byte++ & 0xF];
        --count;
    }
    const char *pairs = kBasePairs.data();
    for (uint32_t whole = count / 2; whole != 0; --whole) {
        std::memcpy(out, pairs + 2 * *byte++, 2);
        out += 2;
    }
    if (count % 2 != 0) *out = kBaseLetters[*byte >> 4];
}

std::size_t write_cigar_text(const uint8_t *elements, uint32_t count, char *out) {
    char *const begin = out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t element;
        // Copied out because the elements may not be aligned for a uint32_t.
        std::memcpy(&element, elements + 4 * static_cast<std::size_t>(i), sizeof element);
        uint32_t length = bam_cigar_oplen(element);
        char digits[kCigarElementTextMax];
        char *end = digits + sizeof digits;
        char *p = end;
        // Digits come out last first, so they are filled in from the end of the buffer. The loop
        // runs at least once, so a length of 0 is written as 0.
        do {
            *--p = static_cast<char>('0' + length % 10);
            length /= 10;
        } while (length != 0);
        const auto written = static_cast<std::size_t>(end - p);
        std::memcpy(out, p, written);
        out += written;
        *out++ = bam_cigar_opchr(element);
    }
    return static_cast<std::size_t>(out - begin);
}

}  // namespace cppext
