// CIGAR text into parseCigar. The record must agree with itself: a text that
// parsed is rebuilt from the record's own tuples and must parse to the same
// record again. The input read as packed elements must give the same record
// as its text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cppext/CigarResult.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr char kOpLetters[] = "MIDNSHP=XB";

bool same_record(const cppext::CigarResult &a, const cppext::CigarResult &b) {
    return a.lt_soft_len == b.lt_soft_len && a.rt_soft_len == b.rt_soft_len && a.read_match == b.read_match &&
           a.ref_match == b.ref_match && a.indel_len == b.indel_len && a.query_len == b.query_len &&
           a.cigartuples_without_soft == b.cigartuples_without_soft && a.cigartuples == b.cigartuples;
}

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_native_output();
    (void)cppext::parseCigar(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    const cppext::CigarResult result = cppext::parseCigar(text.c_str());
    (void)result.to_string();
    (void)result.both_soft_clipped();

    check(result.cigartuples.size() % 2 == 0, "cigartuples holds whole pairs");
    check(result.cigartuples_without_soft.size() % 2 == 0, "cigartuples_without_soft holds whole pairs");
    check(result.cigartuples_without_soft.size() <= result.cigartuples.size(), "without_soft is a subset");

    std::string rebuilt;
    for (std::size_t i = 0; i + 1 < result.cigartuples.size(); i += 2) {
        const uint32_t op = result.cigartuples[i];
        check(op <= 9, "operation codes are M to B");
        rebuilt += std::to_string(result.cigartuples[i + 1]);
        rebuilt += kOpLetters[op];
    }
    if (!rebuilt.empty()) check(same_record(result, cppext::parseCigar(rebuilt.c_str())), "round trip");

    // The same bytes as packed elements, the form a BAM record stores: when
    // every code has a letter, the text form must parse to the same record.
    std::vector<uint32_t> elements(size / sizeof(uint32_t));
    if (!elements.empty()) std::memcpy(elements.data(), data, elements.size() * sizeof(uint32_t));
    const cppext::CigarResult packed = cppext::cigar_result_from_elements(elements.data(), elements.size());
    std::string packed_text;
    bool all_letters = true;
    for (const uint32_t element : elements) {
        all_letters = all_letters && (element & 0xFu) <= 9;
        packed_text += std::to_string(element >> 4);
        packed_text += kOpLetters[(element & 0xFu) <= 9 ? element & 0xFu : 0];
    }
    if (all_letters && !elements.empty())
        check(same_record(packed, cppext::parseCigar(packed_text.c_str())), "elements and text agree");
    return 0;
}
