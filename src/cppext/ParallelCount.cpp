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
        const bool rescued = std::any_of(reads.node_seqs.begin(), reads.node_seqs.end(), [&](const Seqs &node_read) {
            return rescuer_.rescues(reads.other_seqs[i], node_read, alignment, &memo);
        });
        if (rescued) found.rescuable.push_back(std::move(reads.other_names[i]));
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

    // Runs of neighbours in file order, short enough to even out the threads'
    // work; each thread takes the next run when it is done with one. A slot
    // starts with a run of its own, the same in every call of the same nodes,
    // whose blocks the reader it had then still caches.
    const std::vector<std::size_t> order = file_order(rescuer_.reader_, nodes_);
    const std::size_t run = std::max<std::size_t>(1, nodes_.size() / (std::size_t{threads} * 4));
    const std::size_t runs = (nodes_.size() + run - 1) / run;
    std::vector<std::atomic<bool>> taken(runs);
    std::vector<Findings> findings(nodes_.size());
    Replay replay(rescuer_, findings);
    std::vector<std::exception_ptr> errors(nodes_.size());
    std::exception_ptr open_error;
    std::mutex open_error_mutex;
    std::atomic<std::size_t> next_run{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    const PendingNames listed(rescuer_);  // the names listed before the call; read only

    // What a slot holds between the pieces of its work: the caller's slot
    // returns to look at signals and goes on where it stopped.
    struct Slot {
        std::unique_ptr<BamReader> reader;
        Alignment alignment;
        bool started = false;
        std::size_t next = 0, last = 0;  // the rest of its current run
    };
    std::vector<Slot> slots(threads);
    {
        std::vector<std::unique_ptr<BamReader>> kept =
            ReaderCache::shared().take(rescuer_.id_, threads, rescuer_.reader_);
        for (std::size_t i = 0; i < threads; ++i) slots[i].reader = std::move(kept[i]);
    }
    // The next run not taken yet, the slot's own first; `runs` when none is left.
    auto take_run = [&](std::size_t slot_number, bool first) {
        if (first && slot_number < runs && !taken[slot_number].exchange(true)) return slot_number;
        for (std::size_t k; (k = next_run++) < runs;) {
            if (!taken[k].exchange(true)) return k;
        }
        return runs;
    };

    auto work = [&](std::size_t slot_number, WorkerPool::Clock::time_point until) {
        Slot &slot = slots[slot_number];
        try {
            for (;;) {
                if (slot.next == slot.last) {
                    const std::size_t k = stop ? runs : take_run(slot_number, !slot.started);
                    slot.started = true;
                    if (k >= runs) break;
                    // A reader of the same file for this thread, where the
                    // cache kept none from an earlier call.
                    if (!slot.reader)
                        slot.reader = std::make_unique<BamReader>(rescuer_.reader_, BamReader::SameFile{});
                    slot.next = k * run;
                    slot.last = std::min(slot.next + run, nodes_.size());
                }
                for (; slot.next < slot.last && !stop; ++slot.next) {
                    if (until != WorkerPool::Clock::time_point::max() && WorkerPool::Clock::now() >= until)
                        return false;
                    const std::size_t node = order[slot.next];
                    try {
                        find(nodes_[node], *slot.reader, slot.alignment, findings[node], listed);
                    } catch (...) {
                        errors[node] = std::current_exception();
                        stop = true;
                    }
                    done.fetch_add(1, std::memory_order_relaxed);
                    if (!stop) replay.found(node);
                }
                if (stop) break;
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
