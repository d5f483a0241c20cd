// Rescue sequence selection, read filters, the walk of a node's region and
// its split-read count.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "cppext/RemoteCall.hpp"
#include "cppext/Rescuer.hpp"

#include "AlignmentMemo.hpp"
#include "NodeNames.hpp"
#include "PendingNames.hpp"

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

// Where the bases to align lie in a read: `length` bases from `start`, read
// backwards for a leading clip so that they start at the clip boundary.
struct ClipWindow {
    uint32_t start;
    uint32_t length;
    bool reversed;
};

std::optional<ClipWindow> clip_window(const BreakPoint &break_point, const CigarResult &cigar,
                                      unsigned int min_length) {
    if (break_point.mode == BreakPoint::kTrailingClip) {
        const uint32_t clip = cigar.rt_soft_len;
        const std::optional<int> length = Rescuer::get_align_seq_len(clip, min_length);
        if (!length) return std::nullopt;
        return ClipWindow{cigar.query_len - clip, static_cast<uint32_t>(*length), false};
    }
    if (break_point.mode == BreakPoint::kLeadingClip) {
        const uint32_t clip = cigar.lt_soft_len;
        const std::optional<int> length = Rescuer::get_align_seq_len(clip, min_length);
        if (!length) return std::nullopt;
        return ClipWindow{clip - static_cast<uint32_t>(*length), static_cast<uint32_t>(*length), true};
    }
    return std::nullopt;
}

Seqs seqs_of(std::string bases, const ClipWindow &window) {
    // Reversed, not complemented.
    if (window.reversed) std::reverse(bases.begin(), bases.end());
    Seqs seqs;
    seqs.seq1 = std::move(bases);
    return seqs;
}

}  // namespace

std::optional<int> Rescuer::get_align_seq_len(unsigned int seq_size, unsigned int min_align_len) {
    if (seq_size > kLongestAlignedClip - 1) return static_cast<int>(kLongestAlignedClip);
    if (seq_size < min_align_len) return std::nullopt;
    return static_cast<int>(seq_size);
}

std::optional<Seqs> Rescuer::get_align_sequences(const BamReader::Iterator &iterator, const BreakPoint &break_point,
                                                 const CigarResult &cigar_result) const {
    const std::optional<ClipWindow> window =
        clip_window(break_point, cigar_result, static_cast<unsigned int>(min_seq_align_len_));
    if (!window) return std::nullopt;
    // substr throws std::out_of_range when the window starts beyond the sequence.
    return seqs_of(iterator.sequence().substr(window->start, window->length), *window);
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

void Rescuer::walk_node_region(const BamReader &reader, const Node &node,
                               const std::function<void(std::string_view, Seqs &&)> &on_read) const {
    const BreakPoint &break_point = node.break_point;
    // The node's side of the structure test is the same for every read.
    const std::vector<unsigned int> node_skips = skip_lengths(node.cigartuples_without_soft);
    const auto min_length = static_cast<unsigned int>(min_seq_align_len_);
    CigarResult cigar;  // reused, so that its lists are allocated once per walk

    // The walk may pass over the reads of the other strand or of lower quality
    // unread; those it hands out are tested all the same.
    const BamReader::WantedReads wanted{break_point.is_reverse, mapq_};
    for (BamReader::Iterator it = reader.query(node.region, wanted); !it.is_end(); it.next()) {
        if (!it.same_strand_with(break_point.is_reverse)) continue;
        if (!it.quality_eq_than(mapq_)) continue;
        fill_cigar_result(it.cigar_buffer(), it.cigar_length(), cigar);
        if (!check_read_pos(it, cigar, break_point)) continue;
        if (!has_skip_lengths(cigar.cigartuples_without_soft, node_skips)) continue;  // as check_if_same_isform
        // A record stored without its bases (SEQ *) has nothing to align.
        if (it.sequence_length() < cigar.query_len) continue;
        const std::optional<ClipWindow> window = clip_window(break_point, cigar, min_length);
        if (!window) continue;
        // As get_align_sequences, decoding only the window. A start beyond the
        // bases (a query length that wrapped) fails there as it fails in it.
        Seqs seqs = window->start <= it.sequence_length()
                        ? seqs_of(it.subsequence(window->start, window->length), *window)
                        : *get_align_sequences(it, break_point, cigar);
        on_read(it.read_name_view(), std::move(seqs));
    }
}

Rescuer::NodeReads Rescuer::collect_node_reads(const BamReader &reader, const Node &node,
                                               const PendingNames &names) const {
    NodeReads reads;
    const NodeNames node_names(node.current_query_name);
    std::string listed_key;  // reused: the names are looked up by std::string
    walk_node_region(reader, node, [&](std::string_view name, Seqs &&seqs) {
        if (node_names.contains(name)) {
            reads.node_seqs.push_back(std::move(seqs));
            return;
        }
        listed_key.assign(name);
        if (names.contains(listed_key)) return;
        reads.other_names.push_back(listed_key);
        reads.other_seqs.push_back(std::move(seqs));
    });
    return reads;
}

bool Rescuer::node_rescues(const NodeReads &reads, std::size_t candidate, Alignment &alignment,
                           AlignmentMemo &memo) const {
    // A candidate is rescued by the first node read that rescues it.
    return std::any_of(reads.node_seqs.begin(), reads.node_seqs.end(), [&](const Seqs &node_read) {
        return rescues(reads.other_seqs[candidate], node_read, alignment, &memo);
    });
}

Rescuer::Tally Rescuer::count_node(const Node &node, PendingNames &names) const {
    const NodeReads reads = collect_node_reads(reader_, node, names);
    Tally tally;
    if (reads.other_seqs.empty() || reads.node_seqs.empty()) return tally;
    Alignment &alignment = alignment_;
    AlignmentMemo memo;
    for (std::size_t i = 0; i < reads.other_names.size(); ++i) {
        RemoteCall::check();  // a call given up stops before it changes more
        if (!node_rescues(reads, i, alignment, memo)) continue;
        ++tally.count;
        names.add(reads.other_names[i]);
        if (average_read_depth_ && tally.count >= *average_read_depth_) {
            tally.stopped_early = true;
            break;
        }
    }
    return tally;
}

int Rescuer::calculate_sr(const Region &region, const BreakPoint &break_point,
                          std::vector<std::string> &current_query_name,
                          const std::vector<unsigned int> &cigartuples_without_soft) const {
    PendingNames names(*this);
    Tally tally;
    try {
        tally = count_node(Node{region, break_point, current_query_name, cigartuples_without_soft}, names);
    } catch (const CallAbandoned &) {
        throw;  // its caller has gone on: nothing of the call is kept
    } catch (...) {
        // The names rescued before the error stay listed.
        commit(std::move(names));
        throw;
    }
    commit(std::move(names), tally.stopped_early ? 1 : 0);
    return tally.count;
}

}  // namespace cppext
