#include "Forks.hpp"

#include <atomic>
#include <type_traits>

#include <pthread.h>

namespace cppext {

namespace {

// The fork count and the fork guard: what fork itself must see. The rest of
// the process-wide state, most of it in this folder, is listed in
// docs/concurrency.md.
struct ForkState {
    std::atomic<unsigned long> forks{0};
    std::mutex guard;

    ForkState() {
        pthread_atfork([] { instance().guard.lock(); }, [] { instance().guard.unlock(); },
                       [] {
                           instance().forks.fetch_add(1);
                           instance().guard.unlock();
                       });
    }

    static ForkState &instance() {
        static ForkState state;
        return state;
    }
};

// Nothing of it is undone at exit: the handlers work to the end.
static_assert(std::is_trivially_destructible_v<ForkState>);

}  // namespace

unsigned long fork_count() { return ForkState::instance().forks.load(std::memory_order_relaxed); }

std::unique_lock<std::mutex> hold_off_forks() { return std::unique_lock<std::mutex>(ForkState::instance().guard); }

}  // namespace cppext
