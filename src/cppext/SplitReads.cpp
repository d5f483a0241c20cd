// Rescue sequence selection, read filters and split-read counting.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string_view>

#include "cppext/Rescuer.hpp"

namespace cppext {

namespace {

constexpr int64_t kPositionTolerance = 10;
constexpr unsigned int kLongestAlignedClip = 100;

bool within_tolerance(int64_t a, int64_t b) {
    // The distance in unsigned arithmetic is exact for any two positions.
    const uint64_t distance = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                     : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return distance <= static_cast<uint64_t>(kPositionTolerance);
}

bool contains(const std::vector<std::string> &names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Lengths of the N operations of flat (code, length) tuples, in order; a
// trailing unpaired entry is ignored.
std::vector<unsigned int> skip_lengths(const std::vector<unsigned int> &tuples) {
    std::vector<unsigned int> skips;
    for (std::size_t i = 0; i + 1 < tuples.size(); i += 2) {
        if (tuples[i] == BAM_CREF_SKIP) skips.push_back(tuples[i + 1]);
    }
    return skips;
}

// Whether the N operations of `tuples` have exactly the lengths `skips`, in
// order; compares in place, so the per-read test allocates nothing.
bool has_skip_lengths(const std::vector<unsigned int> &tuples, const std::vector<unsigned int> &skips) {
    std::size_t matched = 0;
    for (std::size_t i = 0; i + 1 < tuples.size(); i += 2) {
        if (tuples[i] != BAM_CREF_SKIP) continue;
        if (matched == skips.size() || skips[matched] != tuples[i + 1]) return false;
        ++matched;
    }
    return matched == skips.size();
}

}  // namespace

std::optional<int> Rescuer::get_align_seq_len(unsigned int seq_size, unsigned int min_align_len) {
    if (seq_size > kLongestAlignedClip - 1) return static_cast<int>(kLongestAlignedClip);
    if (seq_size < min_align_len) return std::nullopt;
    return static_cast<int>(seq_size);
}

std::optional<Seqs> Rescuer::get_align_sequences(const BamReader::Iterator &iterator,
                                                 const BreakPoint &break_point,
                                                 const CigarResult &cigar_result) const {
    const auto min_length = static_cast<unsigned int>(min_seq_align_len_);
    if (break_point.mode == BreakPoint::kTrailingClip) {
        const uint32_t clip = cigar_result.rt_soft_len;
        const std::optional<int> length = get_align_seq_len(clip, min_length);
        if (!length) return std::nullopt;
        const uint32_t start = cigar_result.query_len - clip;
        // substr throws std::out_of_range when start lies beyond the sequence.
        return Seqs(iterator.sequence().substr(start, static_cast<std::size_t>(*length)));
    }
    if (break_point.mode == BreakPoint::kLeadingClip) {
        const uint32_t clip = cigar_result.lt_soft_len;
        const std::optional<int> length = get_align_seq_len(clip, min_length);
        if (!length) return std::nullopt;
        const uint32_t start = clip - static_cast<uint32_t>(*length);
        // Reversed (not complemented) so that it reads outward from the clip boundary.
        std::string bases = iterator.sequence().substr(start, static_cast<std::size_t>(*length));
        std::reverse(bases.begin(), bases.end());
        return Seqs(bases);
    }
    return std::nullopt;
}

bool Rescuer::check_read_pos(const BamReader::Iterator &iterator, const CigarResult & /*cigar_result*/,
                             const BreakPoint &break_point) {
    if (break_point.is_middle) {
        if (!within_tolerance(iterator.pos(), break_point.read_start)) return false;
        return within_tolerance(iterator.end_pos(), break_point.read_end);
    }
    if (break_point.mode == BreakPoint::kTrailingClip) return within_tolerance(iterator.pos(), break_point.read_start);
    if (break_point.mode == BreakPoint::kLeadingClip) return within_tolerance(iterator.end_pos(), break_point.read_end);
    return false;
}

bool Rescuer::check_if_same_isform(const std::vector<unsigned int> &left_cigartuples_without_soft,
                                   const std::vector<unsigned int> &right_cigartuples_without_soft) {
    return has_skip_lengths(right_cigartuples_without_soft, skip_lengths(left_cigartuples_without_soft));
}

int Rescuer::calculate_sr(const Region &region, const BreakPoint &break_point,
                          std::vector<std::string> &current_query_name,
                          const std::vector<unsigned int> &cigartuples_without_soft) const {
    std::vector<std::string> candidate_names;
    std::vector<Seqs> candidate_seqs;
    std::vector<Seqs> node_seqs;
    // The node's side of the structure test is the same for every read.
    const std::vector<unsigned int> node_skips = skip_lengths(cigartuples_without_soft);

    {
        BamReader::Iterator it = reader_.query(region);
        for (; !it.is_end(); it.next()) {
            if (!it.same_strand_with(break_point.is_reverse)) continue;
            if (!it.quality_eq_than(mapq_)) continue;
            const CigarResult cigar = cigar_result_from_elements(it.cigar_buffer(), it.cigar_length());
            if (!check_read_pos(it, cigar, break_point)) continue;
            if (!has_skip_lengths(cigar.cigartuples_without_soft, node_skips)) continue;  // as check_if_same_isform
            // A record stored without its bases (SEQ *) has nothing to align.
            if (it.sequence_length() < cigar.query_len) continue;
            std::optional<Seqs> seqs = get_align_sequences(it, break_point, cigar);
            if (!seqs) continue;
            const std::string_view name = it.read_name_view();
            if (contains(current_query_name, name)) {
                node_seqs.push_back(std::move(*seqs));
            } else if (!contains(names_list_, name)) {
                candidate_names.emplace_back(name);
                candidate_seqs.push_back(std::move(*seqs));
            }
        }
    }

    if (candidate_seqs.empty() || node_seqs.empty()) return 0;

    int count = 0;
    for (std::size_t i = 0; i < candidate_seqs.size(); ++i) {
        for (const Seqs &node : node_seqs) {
            if (!check_rescue(candidate_seqs[i], node)) continue;
            ++count;
            names_list_.push_back(candidate_names[i]);
            if (average_read_depth_ && count >= *average_read_depth_) {
                std::cout << "early stopping " << '\n';
                return count;
            }
            break;
        }
    }
    return count;
}

}  // namespace cppext
