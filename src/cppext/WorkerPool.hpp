// Threads kept for the parallel calls of one Rescuer: starting a thread costs
// tens of microseconds, a good part of a call over a few hundred nodes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cppext {

class WorkerPool {
public:
    // Keeps `threads` - 1 threads; the caller of run() is the first.
    explicit WorkerPool(unsigned int threads);
    // Stops and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    unsigned int size() const { return static_cast<unsigned int>(threads_.size()) + 1; }

    // Calls task(slot) for slot 0 to n - 1 (n at most size()), slot 0 on the
    // calling thread, and returns once every call has returned. The task must
    // not throw.
    void run(unsigned int n, const std::function<void(std::size_t)> &task);

private:
    void serve(std::size_t slot);
    void stop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)> *task_ = nullptr;
    unsigned int active_ = 0;     // slots of the current round
    unsigned int remaining_ = 0;  // kept threads still in the current round
    std::uint64_t round_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cppext
