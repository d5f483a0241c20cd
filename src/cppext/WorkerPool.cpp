/*
 * Runs a task in numbered rounds: the caller takes slot 0 itself, the workers take slots from 1,
 * and the round ends once every worker has reported back.
 */
#include "WorkerPool.hpp"

namespace cppext {

WorkerPool::WorkerPool(unsigned int threads) {
    // Without the test, 0 - 1 would wrap to a huge unsigned count.
    threads_.reserve(threads > 0 ? threads - 1 : 0);
    try {
        for (unsigned int slot = 1; slot < threads; ++slot) threads_.emplace_back(&WorkerPool::serve, this, slot);
    } catch (...) {
        // No destructor runs after a throwing constructor, and destroying a joinable std::thread
        // terminates the process.
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) thread.join();
    threads_.clear();
}

void WorkerPool::run(unsigned int n, const std::function<void(std::size_t)> &task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        active_ = n;
        // Counts idle workers too: with 3 workers and n = 2, slots 2 and 3 run nothing but still
        // count down.
        remaining_ = static_cast<unsigned int>(threads_.size());
        ++round_;
    }
    wake_.notify_all();
    if (n > 0) task(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    task_ = nullptr;
}

void WorkerPool::serve(std::size_t slot) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(std::size_t)> *task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing rounds ignores spurious wakes and catches a notify sent before this wait.
            wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) return;
            seen = round_;
            if (slot < active_) task = task_;
        }
        if (task != nullptr) (*task)(slot);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--remaining_ == 0) done_.notify_one();
    }
}

}  // namespace cppext
