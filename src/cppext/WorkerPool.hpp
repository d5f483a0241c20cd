// The threads that every parallel call of the process shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cppext {

// The processors this process may use: its CPU affinity, lowered to the CPU
// quota of its cgroup where one is set; at least 1.
unsigned int usable_processors();

class WorkerPool {
public:
    // The process's pool: a thread for each usable processor, started on
    // first use and kept, so that idle threads never outnumber processors
    // whatever the number of callers. A forked child (which has none of the
    // parent's threads) starts its own. Never destroyed: a daemon thread may
    // still wait on it while the interpreter exits.
    static WorkerPool &shared();

    explicit WorkerPool(unsigned int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    unsigned int size() const { return static_cast<unsigned int>(threads_.size()); }

    // Calls task(slot) for slot 0 to n - 1 on the pool's threads and returns
    // once every call has returned; calls of several callers share the
    // threads. The caller only waits: about every `interval` it calls
    // wait_hook(), which may ask the tasks to stop by returning false. Either
    // way, or when wait_hook throws, `stop` is set (the tasks are to look at
    // it and return early), and run() still waits for every slot before it
    // returns or rethrows. The task must not throw.
    void run(unsigned int n, const std::function<void(std::size_t)> &task, std::atomic<bool> &stop,
             const std::function<bool()> &wait_hook, std::chrono::milliseconds interval);

private:
    struct Batch {
        const std::function<void(std::size_t)> *task;
        unsigned int slots;
        unsigned int started = 0;
        unsigned int finished = 0;
    };

    void serve();
    void wait_for(Batch &batch);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<Batch *> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cppext
