#include "ParallelCount.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>

#include "AlignmentMemo.hpp"
#include "ReaderCache.hpp"
#include "WorkerPool.hpp"

namespace cppext {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kProgressInterval{100};

// Nodes in file order: a thread's run of neighbours then shares the blocks
// its reader caches. Ties keep the caller's order.
std::vector<std::size_t> file_order(const BamReader &reader, const std::vector<Rescuer::Node> &nodes) {
    const std::vector<std::string> references = reader.references();
    auto tid_of = [&](const std::string &chrom) -> std::ptrdiff_t {
        const auto found = std::find(references.begin(), references.end(), chrom);
        return found - references.begin();
    };
    std::vector<std::ptrdiff_t> tids;
    tids.reserve(nodes.size());
    // A linear search per distinct name: node lists hold few references in a row.
    std::string last_chrom;
    std::ptrdiff_t last_tid = -1;
    for (const Rescuer::Node &node : nodes) {
        if (last_tid < 0 || node.region.chrom != last_chrom) {
            last_chrom = node.region.chrom;
            last_tid = tid_of(last_chrom);
        }
        tids.push_back(last_tid);
    }
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (tids[a] != tids[b]) return tids[a] < tids[b];
        return nodes[a].region.start < nodes[b].region.start;
    });
    return order;
}

// The nodes in file order, dealt out in shares of neighbours, a share a
// slot. A slot takes its own share's nodes front to back, so that the blocks
// of one node serve the next, and starts with the same node in every call of
// the same nodes, whose blocks the reader it had then still caches. A slot
// whose share is done takes over the back half of the share with the most
// left, a new run of neighbours, so that the threads end together and few
// runs start cold.
class NodeDealer {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    NodeDealer(std::size_t nodes, std::size_t slots) : shares_(slots) {
        for (std::size_t slot = 0; slot < slots; ++slot) {
            shares_[slot].front = nodes * slot / slots;
            shares_[slot].back = nodes * (slot + 1) / slots;
        }
    }

    // The position in file order of the node slot `slot` counts next, or kNone.
    std::size_t take(std::size_t slot) {
        Share &own = shares_[slot];
        {
            const std::lock_guard<std::mutex> lock(own.mutex);
            if (own.front < own.back) return own.front++;
        }
        for (;;) {
            Share *most = nullptr;
            std::size_t most_left = 0;
            for (Share &share : shares_) {
                const std::lock_guard<std::mutex> lock(share.mutex);
                if (share.back - share.front > most_left) {
                    most_left = share.back - share.front;
                    most = &share;
                }
            }
            if (most == nullptr) return kNone;
            std::size_t first = 0, last = 0;
            {
                const std::lock_guard<std::mutex> lock(most->mutex);
                const std::size_t left = most->back - most->front;
                if (left == 0) continue;  // taken meanwhile
                first = most->back - left / 2 - (left == 1 ? 1 : 0);
                last = most->back;
                most->back = first;
            }
            const std::lock_guard<std::mutex> lock(own.mutex);
            own.front = first + 1;
            own.back = last;
            return first;
        }
    }

private:
    struct Share {
        std::mutex mutex;
        std::size_t front = 0, back = 0;  // the positions not taken yet
    };
    std::vector<Share> shares_;
};

}  // namespace

ParallelCount::ParallelCount(const Rescuer &rescuer, const std::vector<Rescuer::Node> &nodes,
                             const Rescuer::Progress &progress)
    : rescuer_(rescuer), nodes_(nodes), progress_(progress) {}

void ParallelCount::find(const Rescuer::Node &node, const BamReader &reader, Alignment &alignment, Findings &found,
                         const PendingNames &listed) const {
    Rescuer::NodeReads reads = rescuer_.collect_node_reads(reader, node, listed);
    found.has_node_reads = !reads.node_seqs.empty();
    if (!found.has_node_reads) return;
    AlignmentMemo memo;
    for (std::size_t i = 0; i < reads.other_seqs.size(); ++i) {
        if (rescuer_.node_rescues(reads, i, alignment, memo))
            found.rescuable.push_back(std::move(reads.other_names[i]));
    }
}

std::vector<int> ParallelCount::run_here() {
    // One after another on this thread; the messages wait for the end, as
    // with many threads.
    PendingNames names(rescuer_);
    std::vector<int> counts;
    counts.reserve(nodes_.size());
    std::size_t early_stops = 0;
    auto last_report = Clock::now();
    for (const Rescuer::Node &node : nodes_) {
        const Rescuer::Tally tally = rescuer_.count_node(node, names);
        counts.push_back(tally.count);
        early_stops += tally.stopped_early ? 1 : 0;
        if (progress_ && Clock::now() - last_report >= kProgressInterval) {
            progress_(counts.size(), nodes_.size());
            last_report = Clock::now();
        }
    }
    if (progress_) progress_(nodes_.size(), nodes_.size());
    rescuer_.commit(std::move(names));
    for (std::size_t i = 0; i < early_stops; ++i) Rescuer::write_early_stop();
    return counts;
}

std::vector<int> ParallelCount::run(unsigned int threads) {
    const unsigned int usable = usable_processors();
    if (threads == 0 || threads > usable) threads = usable;
    threads = static_cast<unsigned int>(std::min<std::size_t>(threads, nodes_.size()));
    if (threads <= 1 || !rescuer_.reader_.is_open()) return run_here();

    const std::vector<std::size_t> order = file_order(rescuer_.reader_, nodes_);
    NodeDealer dealer(nodes_.size(), threads);
    std::vector<Findings> findings(nodes_.size());
    Replay replay(rescuer_, findings);
    std::vector<std::exception_ptr> errors(nodes_.size());
    std::exception_ptr open_error;
    std::mutex open_error_mutex;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    const PendingNames listed(rescuer_);  // the names listed before the call; read only

    // What a slot holds between the pieces of its work: the caller's slot
    // returns to look at signals and goes on where it stopped.
    struct Slot {
        std::unique_ptr<BamReader> reader;
        Alignment alignment;
    };
    std::vector<Slot> slots(threads);
    {
        std::vector<std::unique_ptr<BamReader>> kept =
            ReaderCache::shared().take(rescuer_.id_, threads, rescuer_.reader_);
        for (std::size_t i = 0; i < threads; ++i) slots[i].reader = std::move(kept[i]);
    }
    auto work = [&](std::size_t slot_number, WorkerPool::Clock::time_point until) {
        Slot &slot = slots[slot_number];
        try {
            while (!stop) {
                if (until != WorkerPool::Clock::time_point::max() && WorkerPool::Clock::now() >= until) return false;
                const std::size_t position = dealer.take(slot_number);
                if (position == NodeDealer::kNone) break;
                // A reader of the same file for this thread, where the cache
                // kept none from an earlier call.
                if (!slot.reader) slot.reader = std::make_unique<BamReader>(rescuer_.reader_, BamReader::SameFile{});
                const std::size_t node = order[position];
                try {
                    find(nodes_[node], *slot.reader, slot.alignment, findings[node], listed);
                } catch (...) {
                    errors[node] = std::current_exception();
                    stop = true;
                    // A reader that failed is not kept for the next call.
                    slot.reader.reset();
                }
                done.fetch_add(1, std::memory_order_relaxed);
                if (!stop) replay.found(node);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(open_error_mutex);
            if (!open_error) open_error = std::current_exception();
            stop = true;
        }
        return true;
    };

    auto wait_hook = [&]() {
        if (progress_) progress_(std::min(done.load(), nodes_.size()), nodes_.size());
        return true;
    };
    auto give_back_readers = [&] {
        std::vector<std::unique_ptr<BamReader>> readers;
        readers.reserve(slots.size());
        for (Slot &slot : slots) readers.push_back(std::move(slot.reader));
        ReaderCache::shared().give_back(rescuer_.id_, std::move(readers));
    };
    try {
        WorkerPool::shared().run(threads, work, stop, wait_hook, kProgressInterval);
    } catch (...) {
        give_back_readers();
        throw;
    }
    give_back_readers();
    for (const std::exception_ptr &error : errors) {
        if (error) std::rethrow_exception(error);
    }
    if (open_error) std::rethrow_exception(open_error);
    if (progress_) progress_(nodes_.size(), nodes_.size());
    return replay.finish();
}

ParallelCount::Replay::Replay(const Rescuer &rescuer, std::vector<Findings> &findings)
    : rescuer_(rescuer), findings_(findings), ready_(findings.size()), names_(rescuer) {
    counts_.reserve(findings.size());
}

void ParallelCount::Replay::found(std::size_t i) {
    ready_[i].store(true, std::memory_order_release);
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) replay_found();
}

void ParallelCount::Replay::replay_found() {
    const std::optional<int32_t> &depth = rescuer_.average_read_depth_;
    for (; next_ < findings_.size() && ready_[next_].load(std::memory_order_acquire); ++next_) {
        Findings &found = findings_[next_];
        rescued_.clear();
        if (found.has_node_reads) {
            // Names rescued at an earlier node are no candidates; within the
            // node every record counts, a name met twice included.
            for (std::string &name : found.rescuable) {
                if (names_.contains(name)) continue;
                rescued_.push_back(&name);
                if (depth && static_cast<int>(rescued_.size()) >= *depth) {
                    ++early_stops_;
                    break;
                }
            }
        }
        for (std::string *name : rescued_) names_.add(std::move(*name));
        counts_.push_back(static_cast<int>(rescued_.size()));
        found.rescuable = {};
    }
}

std::vector<int> ParallelCount::Replay::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::atomic<bool> &ready : ready_) ready.store(true, std::memory_order_relaxed);
        replay_found();
    }
    rescuer_.commit(std::move(names_));
    for (std::size_t i = 0; i < early_stops_; ++i) Rescuer::write_early_stop();
    return std::move(counts_);
}

}  // namespace cppext

namespace cppext {

std::vector<int> Rescuer::calculate_sr_many(const std::vector<Node> &nodes, unsigned int threads,
                                            const Progress &progress) const {
    return ParallelCount(*this, nodes, progress).run(threads);
}

}  // namespace cppext
