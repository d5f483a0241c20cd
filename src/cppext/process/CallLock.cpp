// The code of CallLock (include/cppext/CallLock.hpp), which a forked child
// replaces on first use: see docs/concurrency.md.
#include "cppext/CallLock.hpp"

#include <stdexcept>

#include "Forks.hpp"

namespace cppext {

CallLock::CallLock() : mutex_(std::make_unique<std::mutex>()), forks_(fork_count()) {}

CallLock::~CallLock() {
    if (forks_.load(std::memory_order_acquire) != fork_count()) static_cast<void>(mutex_.release());
}

std::mutex &CallLock::current() {
    if (forks_.load(std::memory_order_acquire) != fork_count()) {
        // First use in a forked child; two of its threads may get here at once.
        const auto guard = hold_off_forks();
        if (forks_.load(std::memory_order_relaxed) != fork_count()) {
            static_cast<void>(mutex_.release());
            mutex_ = std::make_unique<std::mutex>();
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            forks_.store(fork_count(), std::memory_order_release);
        }
    }
    return *mutex_;
}

void CallLock::lock() {
    std::mutex &mutex = current();
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
        throw std::runtime_error("the object is already in a call on this thread");
    mutex.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool CallLock::try_lock() {
    if (!current().try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void CallLock::unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_->unlock();
}

}  // namespace cppext
