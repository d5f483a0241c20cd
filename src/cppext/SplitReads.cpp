// Rescue sequence selection, read filters and split-read counting.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <string_view>
#include <unordered_set>

#include <sched.h>

#include "cppext/Rescuer.hpp"

#include "Forks.hpp"
#include "WorkerPool.hpp"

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

// Membership in the caller's names of one node: a linear search for a few
// names, a hash set of views into the list beyond that.
class NodeNames {
public:
    explicit NodeNames(const std::vector<std::string> &names) : names_(names) {
        if (names.size() > kLinearSearchLimit) indexed_.insert(names.begin(), names.end());
    }

    bool contains(std::string_view name) const {
        if (names_.size() > kLinearSearchLimit) return indexed_.count(name) != 0;
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    static constexpr std::size_t kLinearSearchLimit = 8;
    const std::vector<std::string> &names_;
    std::unordered_set<std::string_view> indexed_;
};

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
    return Seqs(bases);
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

void Rescuer::walk_node_region(const BamReader &reader, const Region &region, const BreakPoint &break_point,
                               const std::vector<unsigned int> &cigartuples_without_soft,
                               const std::function<void(std::string_view, Seqs &&)> &on_read) const {
    // The node's side of the structure test is the same for every read.
    const std::vector<unsigned int> node_skips = skip_lengths(cigartuples_without_soft);
    const auto min_length = static_cast<unsigned int>(min_seq_align_len_);
    CigarResult cigar;  // reused, so that its lists are allocated once per walk

    for (BamReader::Iterator it = reader.query(region); !it.is_end(); it.next()) {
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

Rescuer::Tally Rescuer::record_rescues(const std::vector<std::string> &candidate_names,
                                       const std::function<bool(std::size_t)> &rescued) const {
    Tally tally;
    for (std::size_t i = 0; i < candidate_names.size(); ++i) {
        if (!rescued(i)) continue;
        ++tally.count;
        names_list_.push_back(candidate_names[i]);
        names_set_.insert(candidate_names[i]);
        if (average_read_depth_ && tally.count >= *average_read_depth_) {
            tally.stopped_early = true;
            break;
        }
    }
    return tally;
}

namespace {

void write_early_stop() { std::cout << "early stopping " << '\n'; }

// The reads of a node's region that pass the tests of calculate_sr: the node's
// own, and the others whose names are not listed yet, in walk order.
struct NodeReads {
    std::vector<Seqs> node_seqs;
    std::vector<std::string> other_names;
    std::vector<Seqs> other_seqs;
};

NodeReads collect_node_reads(const Rescuer &rescuer, const BamReader &reader, const Rescuer::Node &node) {
    NodeReads reads;
    const NodeNames node_names(node.current_query_name);
    std::string listed_key;  // reused: the names set is looked up by std::string
    rescuer.walk_node_region(reader, node.region, node.break_point, node.cigartuples_without_soft,
                             [&](std::string_view name, Seqs &&seqs) {
                                 if (node_names.contains(name)) {
                                     reads.node_seqs.push_back(std::move(seqs));
                                     return;
                                 }
                                 listed_key.assign(name);
                                 if (rescuer.names_set_.count(listed_key) != 0) return;
                                 reads.other_names.push_back(listed_key);
                                 reads.other_seqs.push_back(std::move(seqs));
                             });
    return reads;
}

}  // namespace

Rescuer::Tally Rescuer::count_node(const Node &node) const {
    const NodeReads reads = collect_node_reads(*this, reader_, node);
    if (reads.other_seqs.empty() || reads.node_seqs.empty()) return {};
    // A candidate is rescued by the first node read that rescues it.
    return record_rescues(reads.other_names, [&](std::size_t i) {
        return std::any_of(reads.node_seqs.begin(), reads.node_seqs.end(),
                           [&](const Seqs &node_read) { return check_rescue(reads.other_seqs[i], node_read); });
    });
}

int Rescuer::calculate_sr(const Region &region, const BreakPoint &break_point,
                          std::vector<std::string> &current_query_name,
                          const std::vector<unsigned int> &cigartuples_without_soft) const {
    const Tally tally = count_node(Node{region, break_point, current_query_name, cigartuples_without_soft});
    if (tally.stopped_early) write_early_stop();
    return tally.count;
}

namespace {

// What a thread found for one node, before the names list is consulted.
struct NodeFindings {
    bool has_node_reads = false;
    // The other reads that are not listed already, in walk order, each with
    // whether a node read rescues it.
    std::vector<std::string> names;
    std::vector<bool> rescuable;
};

unsigned int usable_processors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<unsigned int>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::vector<int> Rescuer::calculate_sr_many(const std::vector<Node> &nodes, unsigned int threads) const {
    if (threads == 0) threads = usable_processors();
    threads = static_cast<unsigned int>(std::min<std::size_t>(threads, nodes.size()));
    if (threads <= 1 || !reader_.is_open()) {
        // One after another; the messages wait for the end, as with many threads.
        const std::vector<std::string> names_before = names_list_;
        std::vector<int> counts;
        std::size_t early_stops = 0;
        try {
            for (const Node &node : nodes) {
                const Tally tally = count_node(node);
                counts.push_back(tally.count);
                early_stops += tally.stopped_early ? 1 : 0;
            }
        } catch (...) {
            reset_names_list(names_before);
            throw;
        }
        for (std::size_t i = 0; i < early_stops; ++i) write_early_stop();
        return counts;
    }

    // The threads' readers, one each, opened by the threads themselves.
    if (worker_readers_.size() < threads) worker_readers_.resize(threads);
    std::vector<NodeFindings> findings(nodes.size());
    std::vector<std::exception_ptr> errors(nodes.size());
    std::exception_ptr open_error;
    std::mutex open_error_mutex;
    // Threads take the nodes in runs of neighbours, which tend to share the
    // blocks that a thread's reader keeps in its cache; runs are short enough
    // to even out the threads' work.
    const std::size_t run = std::max<std::size_t>(1, nodes.size() / (std::size_t{threads} * 2));
    std::atomic<std::size_t> next_run{0};
    std::atomic<bool> failed{false};

    // The walk of one node and the rescue test of each of its candidates,
    // without the names list (only names listed before the call are left out).
    auto find = [&](const Node &node, const BamReader &reader, Alignment &alignment, NodeFindings &found) {
        NodeReads reads = collect_node_reads(*this, reader, node);
        found.has_node_reads = !reads.node_seqs.empty();
        if (!found.has_node_reads) return;
        found.names = std::move(reads.other_names);
        found.rescuable.reserve(reads.other_seqs.size());
        for (const Seqs &candidate : reads.other_seqs) {
            found.rescuable.push_back(
                std::any_of(reads.node_seqs.begin(), reads.node_seqs.end(),
                            [&](const Seqs &node_read) { return rescues(candidate, node_read, alignment); }));
        }
    };

    auto work = [&](std::size_t slot) {
        try {
            std::unique_ptr<BamReader> &reader = worker_readers_[slot];
            if (!reader) {
                reader = std::make_unique<BamReader>(reader_.bam_file_);
                reader->set_cache_size(reader_.cache_size_);
            }
            Alignment alignment;
            for (std::size_t first; !failed && (first = next_run++ * run) < nodes.size();) {
                const std::size_t last = std::min(first + run, nodes.size());
                for (std::size_t k = first; k < last && !failed; ++k) {
                    try {
                        find(nodes[k], *reader, alignment, findings[k]);
                    } catch (...) {
                        errors[k] = std::current_exception();
                        failed = true;
                    }
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(open_error_mutex);
            if (!open_error) open_error = std::current_exception();
            failed = true;
        }
    };

    if (!workers_ || workers_->size() < threads || workers_forks_ != fork_count()) {
        drop_workers();
        workers_ = std::make_unique<WorkerPool>(threads);
        workers_forks_ = fork_count();
    }
    workers_->run(threads, work);
    for (const std::exception_ptr &error : errors) {
        if (error) std::rethrow_exception(error);
    }
    if (open_error) std::rethrow_exception(open_error);

    // The names list, node by node, as the calls one after another leave it.
    std::vector<int> counts;
    counts.reserve(nodes.size());
    std::size_t early_stops = 0;
    for (const NodeFindings &found : findings) {
        std::vector<std::string> candidate_names;
        std::vector<bool> rescuable;
        if (found.has_node_reads) {
            for (std::size_t i = 0; i < found.names.size(); ++i) {
                if (names_set_.count(found.names[i]) != 0) continue;  // rescued at an earlier node
                candidate_names.push_back(found.names[i]);
                rescuable.push_back(found.rescuable[i]);
            }
        }
        const Tally tally = record_rescues(candidate_names, [&](std::size_t i) { return rescuable[i]; });
        counts.push_back(tally.count);
        early_stops += tally.stopped_early ? 1 : 0;
    }
    for (std::size_t i = 0; i < early_stops; ++i) write_early_stop();
    return counts;
}

}  // namespace cppext
