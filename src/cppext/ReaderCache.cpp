#include "ReaderCache.hpp"

#include <algorithm>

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

void ReaderCache::forget_parents_readers() {
    if (forks_ == fork_count()) return;
    for (Kept &kept : kept_) static_cast<void>(kept.reader.release());
    kept_.clear();
    forks_ = fork_count();
}

std::unique_ptr<BamReader> ReaderCache::take(std::uint64_t owner, std::size_t slot, const BamReader &main) {
    {
        // The fork guard: a child finds the list whole.
        const auto guard = hold_off_forks();
        forget_parents_readers();
        auto found = std::find_if(kept_.rbegin(), kept_.rend(),
                                  [&](const Kept &kept) { return kept.owner == owner && kept.slot == slot; });
        if (found == kept_.rend())
            found = std::find_if(kept_.rbegin(), kept_.rend(), [&](const Kept &kept) { return kept.owner == owner; });
        if (found != kept_.rend()) {
            std::unique_ptr<BamReader> reader = std::move(found->reader);
            kept_.erase(std::next(found).base());
            reader->set_cache_size(main.cache_size_);
            return reader;
        }
    }
    auto reader = std::make_unique<BamReader>(main, BamReader::SameFile{});
    return reader;
}

void ReaderCache::give_back(std::uint64_t owner, std::size_t slot, std::unique_ptr<BamReader> reader) {
    if (!reader) return;
    std::vector<std::unique_ptr<BamReader>> let_go;  // closed outside the lock
    const std::size_t most = cap();
    {
        // The fork guard: a child finds the list whole.
        const auto guard = hold_off_forks();
        forget_parents_readers();
        kept_.push_back({owner, slot, std::move(reader)});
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
