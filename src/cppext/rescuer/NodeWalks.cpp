#include "NodeWalks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include "cppext/RemoteCall.hpp"
#include "process/ReaderCache.hpp"
#include "process/WorkerPool.hpp"

namespace cppext {

namespace {

// Nodes in file order: a thread's run of neighbours then shares the blocks
// its reader caches. Ties keep the caller's order.
std::vector<std::size_t> file_order(const BamReader &reader, const std::vector<const Region *> &regions) {
    const std::vector<std::string> references = reader.references();
    auto tid_of = [&](const std::string &chrom) -> std::ptrdiff_t {
        const auto found = std::find(references.begin(), references.end(), chrom);
        return found - references.begin();
    };
    std::vector<std::ptrdiff_t> tids;
    tids.reserve(regions.size());
    // A linear search per distinct name: node lists hold few references in a row.
    std::string last_chrom;
    std::ptrdiff_t last_tid = -1;
    for (const Region *region : regions) {
        if (last_tid < 0 || region->chrom != last_chrom) {
            last_chrom = region->chrom;
            last_tid = tid_of(last_chrom);
        }
        tids.push_back(last_tid);
    }
    std::vector<std::size_t> order(regions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (tids[a] != tids[b]) return tids[a] < tids[b];
        return regions[a]->start < regions[b]->start;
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

unsigned int NodeWalks::threads_for(const Rescuer &rescuer, unsigned int threads, std::size_t nodes) {
    if (!rescuer.reader_.is_open()) return 1;
    const unsigned int usable = usable_processors();
    if (threads == 0 || threads > usable) threads = usable;
    return static_cast<unsigned int>(std::min<std::size_t>(threads, nodes));
}

void NodeWalks::run_here(std::size_t nodes, const Rescuer::Progress &progress,
                         const std::function<void(std::size_t node)> &visit) {
    using Clock = std::chrono::steady_clock;
    auto last_report = Clock::now();
    for (std::size_t i = 0; i < nodes; ++i) {
        RemoteCall::check();
        visit(i);
        if (progress && Clock::now() - last_report >= kProgressInterval) {
            progress(i + 1, nodes);
            last_report = Clock::now();
        }
    }
    if (progress) progress(nodes, nodes);
}

NodeWalks::NodeWalks(const Rescuer &rescuer, std::vector<const Region *> regions, const Rescuer::Progress &progress)
    : rescuer_(rescuer), regions_(std::move(regions)), progress_(progress) {}

void NodeWalks::run(unsigned int threads, const Visit &visit, const Done &done) const {
    const std::size_t total = regions_.size();
    const std::vector<std::size_t> order = file_order(rescuer_.reader_, regions_);
    NodeDealer dealer(total, threads);
    std::vector<std::exception_ptr> errors(total);
    std::exception_ptr open_error;
    std::mutex open_error_mutex;
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> stop{false};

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
    // A call on a remote file runs on a reading thread, which its caller may
    // give up: the pool's threads work for that call, as its own thread does.
    const std::shared_ptr<RemoteCall::State> call = RemoteCall::current();
    auto work = [&](std::size_t slot_number, WorkerPool::Clock::time_point until) {
        const RemoteCall::Joined joined(call);
        if (!joined.joined()) return true;
        Slot &slot = slots[slot_number];
        try {
            while (!stop) {
                RemoteCall::check();
                if (until != WorkerPool::Clock::time_point::max() && WorkerPool::Clock::now() >= until) return false;
                const std::size_t position = dealer.take(slot_number);
                if (position == NodeDealer::kNone) break;
                // A reader of the same file for this thread, where the cache
                // kept none from an earlier call.
                if (!slot.reader) slot.reader = std::make_unique<BamReader>(rescuer_.reader_, BamReader::SameFile{});
                const std::size_t node = order[position];
                try {
                    visit(node, *slot.reader, slot.alignment);
                } catch (...) {
                    errors[node] = std::current_exception();
                    stop = true;
                    // A reader that failed is not kept for the next call.
                    slot.reader.reset();
                }
                finished.fetch_add(1, std::memory_order_relaxed);
                if (!stop && done) done(node);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(open_error_mutex);
            if (!open_error) open_error = std::current_exception();
            stop = true;
        }
        return true;
    };

    auto wait_hook = [&]() {
        RemoteCall::check();
        if (progress_) progress_(std::min(finished.load(), total), total);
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
    if (progress_) progress_(total, total);
}

}  // namespace cppext
