#include "SpareBlocks.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <htslib/bgzf.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CPPEXT_POISON(buffer) ASAN_POISON_MEMORY_REGION(buffer, BGZF_MAX_BLOCK_SIZE)
#define CPPEXT_UNPOISON(buffer) ASAN_UNPOISON_MEMORY_REGION(buffer, BGZF_MAX_BLOCK_SIZE)
#else
#define CPPEXT_POISON(buffer) static_cast<void>(buffer)
#define CPPEXT_UNPOISON(buffer) static_cast<void>(buffer)
#endif

#include "Forks.hpp"
#include "WorkerPool.hpp"

namespace cppext {

namespace {

// Never destroyed: stores may go while the process exits.
std::vector<void *> &kept_buffers() {
    static std::vector<void *> *const kept = std::make_unique<std::vector<void *>>().release();
    return *kept;
}

// 2 MB a processor: what the stores of one call on every core take for a few
// hundred nodes.
std::size_t most_kept() {
    static const std::size_t buffers = 32 * static_cast<std::size_t>(usable_processors());
    return buffers;
}

}  // namespace

void *SpareBlocks::take() {
    const auto guard = hold_off_forks();  // a forked child finds the list whole
    std::vector<void *> &kept = kept_buffers();
    if (kept.empty()) return nullptr;
    void *buffer = kept.back();
    kept.pop_back();
    CPPEXT_UNPOISON(buffer);
    return buffer;
}

void SpareBlocks::give(void *buffer) {
    if (buffer == nullptr) return;
    {
        const auto guard = hold_off_forks();
        std::vector<void *> &kept = kept_buffers();
        if (kept.size() < most_kept()) {
            CPPEXT_POISON(buffer);  // a pointer kept into a store gone shows
            kept.push_back(buffer);
            return;
        }
    }
    std::free(buffer);
}

}  // namespace cppext
