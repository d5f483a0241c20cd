// The threads that every parallel call of the process shares (process-wide
// state: docs/concurrency.md).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>

namespace cppext {

// While it lives, threads started by this thread block the signals that
// the process is sent (SIGINT, SIGTERM, ...), so that those reach the
// thread that runs Python's handlers and never interrupt a read of theirs;
// signals that a fault raises (SIGSEGV, ...) stay as they are.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t previous_;
};

// The processors this process may use: its CPU affinity, lowered to the CPU
// quota of its cgroup where one is set (read once a process); at least 1.
unsigned int usable_processors();

class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    // task(slot, until) does the work of `slot`. It may return false once
    // `until` has passed, to be called again for the rest; it returns true
    // when no work is left that any slot of its call could take.
    using Task = std::function<bool(std::size_t slot, Clock::time_point until)>;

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

    unsigned int size() const { return static_cast<unsigned int>(workers_.size()); }

    // Runs task for slots 0 to n - 1 and returns once every started call has
    // returned; calls of several callers share the threads. The caller takes
    // slot 0 itself, with an `until` of `interval` ahead, and calls
    // wait_hook() whenever its task returns false and, once its slot is
    // done, about every `interval` while it waits; wait_hook may ask the
    // tasks to stop by returning false. Either way, or when wait_hook throws,
    // `stop` is set (the tasks are to look at it and return early), and run()
    // still waits for every started slot before it returns or rethrows.
    // Slots that no thread has started when slot 0 is done are dropped: the
    // work is all taken then. The task must not throw. The threads of a run
    // that was stopped and whose tasks are still running (a read that waits
    // on a server) are replaced meanwhile, so that later calls find as many
    // threads as ever.
    void run(unsigned int n, const Task &task, std::atomic<bool> &stop, const std::function<bool()> &wait_hook,
             std::chrono::milliseconds interval);

private:
    struct Batch {
        const Task *task;
        unsigned int next_slot;  // slot 0 is the caller's
        unsigned int slots;
        unsigned int running = 0;
        bool stopped = false;  // its threads still running count as stuck
    };
    struct Worker {
        std::condition_variable wake;
        bool woken = false;
    };

    void serve(Worker &worker);
    void wait_for(Batch &batch, std::unique_lock<std::mutex> &lock);
    void drop_unstarted(Batch &batch);

    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<Batch *> queue_;
    // Idle threads, the one idle the shortest time last: it is woken first,
    // so that a few threads with warm caches serve small calls.
    std::vector<Worker *> idle_;
    bool stopping_ = false;
    unsigned int base_ = 0;   // the threads the pool keeps
    unsigned int stuck_ = 0;  // threads still running the task of a stopped run
    void add_worker();
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace cppext
