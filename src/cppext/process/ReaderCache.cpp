#include "ReaderCache.hpp"

#include <algorithm>
#include <atomic>

#include "Forks.hpp"
#include "WorkerPool.hpp"

namespace cppext {

namespace {

// Two readers a processor: enough for two Rescuers in turn on every core.
std::size_t cap() { return 2 * static_cast<std::size_t>(usable_processors()); }

}  // namespace

ReaderCache &ReaderCache::shared() {
    // Never destroyed: a daemon thread may still give a reader back while the
    // process exits.
    static ReaderCache *const cache = std::make_unique<ReaderCache>().release();
    return *cache;
}

std::uint64_t ReaderCache::new_owner() {
    // A forked child counts on from its parent's count, so that its own
    // Rescuers and those it inherited never share one.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void ReaderCache::forget_parents_readers() {
    if (forks_ == fork_count()) return;
    for (Kept &kept : kept_) static_cast<void>(kept.reader.release());
    kept_.clear();
    forks_ = fork_count();
}

std::vector<std::unique_ptr<BamReader>> ReaderCache::take(std::uint64_t owner, std::size_t slots,
                                                          const BamReader &main) {
    std::vector<std::unique_ptr<BamReader>> readers(slots);
    {
        // The fork guard: a child finds the list whole.
        const auto guard = hold_off_forks();
        forget_parents_readers();
        // Each slot's own first, then the owner's others to the slots left.
        for (int pass = 0; pass < 2; ++pass) {
            for (Kept &kept : kept_) {
                if (kept.owner != owner || !kept.reader) continue;
                const std::size_t slot = kept.slot;
                if (pass == 0 && slot < slots && !readers[slot]) {
                    readers[slot] = std::move(kept.reader);
                } else if (pass == 1) {
                    const auto free_slot = std::find(readers.begin(), readers.end(), nullptr);
                    if (free_slot == readers.end()) break;
                    *free_slot = std::move(kept.reader);
                }
            }
        }
        kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [](const Kept &kept) { return !kept.reader; }),
                    kept_.end());
    }
    for (std::unique_ptr<BamReader> &reader : readers) {
        if (reader) reader->set_cache_size(main.cache_size());
    }
    return readers;
}

void ReaderCache::give_back(std::uint64_t owner, std::vector<std::unique_ptr<BamReader>> readers) {
    std::vector<std::unique_ptr<BamReader>> let_go;  // closed outside the lock
    const std::size_t most = cap();
    {
        // The fork guard: a child finds the list whole.
        const auto guard = hold_off_forks();
        forget_parents_readers();
        for (std::size_t slot = 0; slot < readers.size(); ++slot) {
            if (readers[slot]) kept_.push_back({owner, slot, std::move(readers[slot])});
        }
        while (kept_.size() > most) {
            let_go.push_back(std::move(kept_.front().reader));
            kept_.erase(kept_.begin());
        }
    }
}

void ReaderCache::forget(std::uint64_t owner) {
    std::vector<std::unique_ptr<BamReader>> let_go;
    {
        // The fork guard: a child finds the list whole.
        const auto guard = hold_off_forks();
        forget_parents_readers();
        for (Kept &kept : kept_) {
            if (kept.owner == owner) let_go.push_back(std::move(kept.reader));
        }
        kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [](const Kept &kept) { return !kept.reader; }),
                    kept_.end());
    }
}

}  // namespace cppext
