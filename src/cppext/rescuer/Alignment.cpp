// Sequence identity by SSW local alignment.
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <htslib/sam.h>
#include <ssw.h>

#include "cppext/Rescuer.hpp"

#include "AlignmentMemo.hpp"

namespace cppext {

namespace {

struct ProfileDestroyer {
    void operator()(s_profile *profile) const { init_destroy(profile); }
};
struct AlignmentDestroyer {
    void operator()(s_align *alignment) const { align_destroy(alignment); }
};
using ProfileHandle = std::unique_ptr<s_profile, ProfileDestroyer>;
using AlignmentHandle = std::unique_ptr<s_align, AlignmentDestroyer>;

// Base codes of a text: in place for the short sequences that rescue aligns,
// on the heap beyond that.
class Codes {
public:
    Codes(std::string_view text, const std::array<int8_t, 128> &codes) : size_(text.size()) {
        int8_t *out = size_ <= kInPlace ? in_place_.data() : (heap_.resize(size_), heap_.data());
        for (std::size_t i = 0; i < size_; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            out[i] = c < codes.size() ? codes[c] : kBaseCodeN;  // bytes above 127 (UTF-8) are N
        }
    }
    Codes(const Codes &) = delete;
    Codes &operator=(const Codes &) = delete;

    const int8_t *data() const { return size_ <= kInPlace ? in_place_.data() : heap_.data(); }
    std::size_t size() const { return size_; }
    int8_t operator[](std::size_t i) const { return data()[i]; }

private:
    static constexpr std::size_t kInPlace = 256;
    std::size_t size_;
    std::array<int8_t, kInPlace> in_place_;
    std::vector<int8_t> heap_;
};

// Mismatches along SSW's CIGAR, starting at the alignment's begin positions.
// SSW packs its CIGAR as htslib does (length << 4 | code) with the same codes
// (M 0, I 1, D 2), so htslib's names read it. Never reads outside either code
// array, whatever SSW reports.
int32_t count_mismatches(const s_align &result, const Codes &query, const Codes &target) {
    if (result.cigar == nullptr || result.ref_begin1 < 0 || result.read_begin1 < 0) return 0;
    std::size_t t = static_cast<std::size_t>(result.ref_begin1);
    std::size_t q = static_cast<std::size_t>(result.read_begin1);
    int64_t mismatches = 0;
    for (int32_t k = 0; k < result.cigarLen; ++k) {
        const uint32_t op = bam_cigar_op(result.cigar[k]);
        const uint32_t len = bam_cigar_oplen(result.cigar[k]);
        if (op == BAM_CMATCH) {
            for (uint32_t i = 0; i < len && q < query.size() && t < target.size(); ++i, ++q, ++t) {
                if (query[q] != target[t]) ++mismatches;
            }
        } else if (op == BAM_CINS) {
            mismatches += len;
            q += len;
        } else if (op == BAM_CDEL) {
            mismatches += len;
            t += len;
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(mismatches, std::numeric_limits<int32_t>::max()));
}

// SSW's 16-bit score saturates here: a score it reports at this value may
// stand for any higher one, and the positions it reports then end where the
// saturation began.
constexpr uint16_t kSaturatedScore = 32767;

// SSW aligns with its 8-bit profile first and with its 16-bit profile only
// when the 8-bit score overflows (at 255 less the matrix's bias). A query too
// short to reach that score never needs the 16-bit profile, so it is not
// built: the result is the same.
int8_t profile_score_size(int32_t query_length, const std::array<int8_t, 25> &matrix) {
    const auto [lowest, highest] = std::minmax_element(matrix.begin(), matrix.end());
    const int64_t best_score = static_cast<int64_t>(std::max<int>(0, *highest)) * query_length;
    constexpr int8_t kEightBitOnly = 0;
    constexpr int8_t kBoth = 2;
    return best_score + std::max(0, -*lowest) < 255 ? kEightBitOnly : kBoth;
}

int32_t checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("sequence too long to align");
    return static_cast<int32_t>(size);
}

}  // namespace

std::optional<double> Rescuer::align(std::string_view query, std::string_view target, bool with_cigar,
                                     Alignment &alignment, AlignmentMemo *memo) const {
    if (memo == nullptr) return align_once(query, target, with_cigar, alignment);
    if (const AlignmentMemo::Result *known = memo->find(query, target, with_cigar)) {
        alignment = known->alignment;
        return known->identity;
    }
    const std::optional<double> identity = align_once(query, target, with_cigar, alignment);
    // An empty query is not aligned and leaves the alignment as it was.
    if (identity) memo->add(query, target, with_cigar, AlignmentMemo::Result{identity, alignment});
    return identity;
}

std::optional<double> Rescuer::align_once(std::string_view query, std::string_view target, bool with_cigar,
                                          Alignment &alignment) const {
    const int32_t target_size = checked_length(target.size());
    const int32_t mask_length = std::max(15, target_size / 2);
    const std::string_view aligned_query = query.substr(0, std::min(query.find('\0'), query.size()));
    if (aligned_query.empty()) return std::nullopt;
    const int32_t query_length = checked_length(aligned_query.size());

    if (target.empty()) {
        // SSW reads out of bounds on an empty target; record what it reports
        // for any pair that scores nothing: no begin on the target, the first
        // query base, no mismatch.
        alignment = Alignment{-1, 0, 0, 0};
        return 0.0;
    }

    const Codes query_codes(aligned_query, base_codes_);
    const Codes target_codes(target, base_codes_);

    const ProfileHandle profile(ssw_init(query_codes.data(), query_length, score_matrix_.data(), alphabet_size_,
                                         profile_score_size(query_length, score_matrix_)));
    if (!profile) throw std::bad_alloc();
    // SSW finds both ends of the best alignment before it traces its CIGAR,
    // and the trace changes neither: without it the positions are the same.
    const uint8_t flag = with_cigar && report_cigar_ ? 15 : (report_begin_ ? 8 : 0);
    const AlignmentHandle result(ssw_align(profile.get(), target_codes.data(), target_size, gap_open_, gap_extend_,
                                           flag, score_filter_, distance_filter_, mask_length));
    if (!result) throw std::bad_alloc();
    if (result->score1 >= kSaturatedScore) throw std::range_error("alignment score exceeds the aligner's 16-bit range");

    alignment.ref_begin = result->ref_begin1;
    alignment.query_begin = result->read_begin1;
    alignment.query_end = result->read_end1;
    alignment.mismatches = count_mismatches(*result, query_codes, target_codes);

    // No base aligned (nothing in common, or only N): the alignment covers
    // nothing, whatever query positions SSW reports.
    if (result->ref_begin1 < 0) return 0.0;
    const double covered = static_cast<double>(alignment.query_end) - alignment.query_begin + 1;
    return covered / static_cast<double>(query.size());
}

bool Rescuer::meets_rescue_condition(std::string_view query, std::string_view target, Alignment &alignment,
                                     AlignmentMemo *memo) const {
    const std::optional<double> identity = align(query, target, true, alignment, memo);
    return identity.has_value() && *identity >= identity_ && alignment.mismatches <= mismatch_ &&
           static_cast<int64_t>(alignment.ref_begin) + alignment.query_begin <= 2;
}

bool Rescuer::rescues(const Seqs &query, const Seqs &target, Alignment &alignment, AlignmentMemo *memo) const {
    // A negative minimum, taken as an unsigned size, keeps the whole sequence.
    const auto screen_length = static_cast<std::size_t>(static_cast<unsigned int>(min_seq_align_len_));
    auto prefix = [screen_length](std::string_view s) { return s.substr(0, std::min(screen_length, s.size())); };
    // The screens need only the identity, which needs no CIGAR.
    auto passes_screen = [&](std::string_view q, std::string_view t) {
        const std::optional<double> identity = align(prefix(q), prefix(t), false, alignment, memo);
        return identity.has_value() && *identity >= identity_;
    };

    const bool first_screen = passes_screen(query.seq1, target.seq1);
    if (query.seq2 && target.seq2) {
        if (!passes_screen(*query.seq2, *target.seq2)) return false;
        if (!first_screen) return false;
        const bool first = meets_rescue_condition(query.seq1, target.seq1, alignment, memo);
        const bool second = meets_rescue_condition(*query.seq2, *target.seq2, alignment, memo);
        return first && second;
    }
    return first_screen && meets_rescue_condition(query.seq1, target.seq1, alignment, memo);
}

std::optional<double> Rescuer::calculate_identity(std::string_view query, std::string_view target) const {
    // Nothing reads the mismatch count of this alignment: only the rescue
    // condition does, which aligns with the trace itself.
    return align(query, target, false, alignment_);
}

bool Rescuer::check_identity(std::string_view query, std::string_view target, double threshold) const {
    const std::optional<double> identity = calculate_identity(query, target);
    return identity.has_value() && *identity >= threshold;
}

bool Rescuer::check_rescue_condition(std::string_view query, std::string_view target) const {
    return meets_rescue_condition(query, target, alignment_);
}

bool Rescuer::check_rescue(const Seqs &query, const Seqs &target) const { return rescues(query, target, alignment_); }

}  // namespace cppext
