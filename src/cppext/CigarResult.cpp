/*
 * Turns a CIGAR, given as text or as htslib's packed elements, into totals and flat lists of
 * operations and lengths. Text first becomes packed elements through sam_parse_cigar, and both
 * kinds end in the one loop of fill_cigar_result, which overwrites every field it reports, so a
 * result object can be filled again. The clip tests and the printed form read only those fields.
 */
#include "cppext/CigarResult.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <htslib/sam.h>

namespace cppext {

namespace {

// sam_parse_cigar allocates its array with malloc, so it has to go back through free, not delete.
struct CFree {
    void operator()(uint32_t *buffer) const { std::free(buffer); }
};

void write_list(std::ostream &out, const std::vector<uint32_t> &values) {
    for (const uint32_t value : values) out << value << ' ';
}

}  // namespace

std::string CigarResult::to_string() const {
    std::ostringstream out;
    out << "parseCigarResult_t(\n"
        << "lt_soft_len: " << lt_soft_len << '\n'
        << "rt_soft_len: " << rt_soft_len << '\n'
        << "read_match: " << read_match << '\n'
        << "ref_match: " << ref_match << '\n'
        << "indel_len: " << indel_len << '\n'
        << "query_len: " << query_len << '\n'
        << "cigartuples_without_soft: ";
    write_list(out, cigartuples_without_soft);
    out << "\ncigartuples: ";
    write_list(out, cigartuples);
    out << ")\n";
    return out.str();
}

bool CigarResult::both_soft_clipped() const { return lt_soft_len != 0 && rt_soft_len != 0; }
bool CigarResult::is_right_soft_clipped() const { return rt_soft_len != 0; }
bool CigarResult::is_left_soft_clipped() const { return lt_soft_len != 0; }

std::ostream &operator<<(std::ostream &out, const CigarResult &result) { return out << result.to_string(); }

CigarResult cigar_result_from_elements(const uint32_t *elements, std::size_t count) {
    CigarResult result;
    fill_cigar_result(elements, count, result);
    return result;
}

void fill_cigar_result(const uint32_t *elements, std::size_t count, CigarResult &result) {
    // The totals are added to below, so a reused result must start from zero; indel_len is
    // assigned after the loop instead.
    result.lt_soft_len = result.rt_soft_len = result.read_match = result.ref_match = result.query_len = 0;
    result.cigartuples.clear();
    result.cigartuples_without_soft.clear();
    // Each element adds two numbers, the operation code and then its length: 10M2I becomes 0 10 1
    // 2.
    result.cigartuples.reserve(2 * count);
    result.cigartuples_without_soft.reserve(2 * count);
    // indel_len is kept in unsigned arithmetic so that it wraps instead of overflowing.
    uint32_t indel = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t op = bam_cigar_op(elements[i]);
        const uint32_t len = bam_cigar_oplen(elements[i]);
        result.cigartuples.push_back(op);
        result.cigartuples.push_back(len);
        // For 5S10M2D3I4S this gives read_match 13, ref_match 12, query_len 22 and an indel sum of
        // 2 - 3 = -1.
        switch (op) {
            case BAM_CMATCH:
            case BAM_CEQUAL:  // = and X consume read and reference bases as M does
            case BAM_CDIFF:
                result.read_match += len;
                result.ref_match += len;
                result.query_len += len;
                break;
            case BAM_CINS:
                result.read_match += len;
                result.query_len += len;
                indel -= len;
                break;
            case BAM_CDEL:
            case BAM_CREF_SKIP:
                result.ref_match += len;
                indel += len;
                break;
            case BAM_CSOFT_CLIP:
                result.query_len += len;
                // Going on to the next element here skips the two pushes after the switch, which
                // is what keeps clips out of cigartuples_without_soft.
                continue;
            default:
                continue;  // H, P and B change no counter
        }
        result.cigartuples_without_soft.push_back(op);
        result.cigartuples_without_soft.push_back(len);
    }
    result.indel_len = static_cast<int32_t>(indel);
    // An empty CIGAR has no first or last element to look at. With a single element both tests see
    // the same one, so 5S sets both clip lengths to 5.
    if (count > 0) {
        if (bam_cigar_op(elements[0]) == BAM_CSOFT_CLIP) result.lt_soft_len = bam_cigar_oplen(elements[0]);
        if (bam_cigar_op(elements[count - 1]) == BAM_CSOFT_CLIP)
            result.rt_soft_len = bam_cigar_oplen(elements[count - 1]);
    }
}

CigarResult parseCigar(const char *cigar) {
    uint32_t *raw = nullptr;
    std::size_t capacity = 0;
    const ssize_t parsed = sam_parse_cigar(cigar, nullptr, &raw, &capacity);
    // Owns the array before the result is checked, so a rejected CIGAR frees it too.
    const std::unique_ptr<uint32_t, CFree> buffer(raw);
    if (parsed < 0) {
        // After a rejection htslib's buffer may hold elements it never filled.
        std::cerr << "Error: Cannot parse Cigar  " << (cigar ? cigar : "") << "\n";
        return CigarResult{};
    }
    return cigar_result_from_elements(buffer.get(), static_cast<std::size_t>(parsed));
}

}  // namespace cppext
