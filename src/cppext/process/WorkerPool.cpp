#include "WorkerPool.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <sched.h>

#include "Forks.hpp"

namespace cppext {

namespace {

// The CPU quota of the cgroup v2 at `directory` and of each of its parents:
// the lowest "quota period" of their cpu.max, in processors; 0 when none.
double cgroup_v2_quota(std::string directory) {
    double lowest = 0;
    for (;;) {
        std::ifstream limits("/sys/fs/cgroup" + directory + "/cpu.max");
        std::string quota;
        double period = 0;
        if (limits >> quota >> period && quota != "max" && period > 0) {
            const double processors = std::stod(quota) / period;
            if (processors > 0 && (lowest == 0 || processors < lowest)) lowest = processors;
        }
        if (directory.empty() || directory == "/") break;
        directory.resize(directory.rfind('/'));
    }
    return lowest;
}

// The same for cgroup v1's cpu controller.
double cgroup_v1_quota(const std::string &directory) {
    for (const std::string &root : {std::string("/sys/fs/cgroup/cpu,cpuacct"), std::string("/sys/fs/cgroup/cpu")}) {
        std::ifstream quota_file(root + directory + "/cpu.cfs_quota_us");
        std::ifstream period_file(root + directory + "/cpu.cfs_period_us");
        double quota = 0, period = 0;
        if (quota_file >> quota && period_file >> period && quota > 0 && period > 0) return quota / period;
    }
    return 0;
}

double cgroup_quota() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        // hierarchy-id:controllers:path
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) return cgroup_v2_quota(path == "/" ? std::string() : path);
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "cpu") return cgroup_v1_quota(path == "/" ? std::string() : path);
        }
    }
    return 0;
}

}  // namespace

unsigned int usable_processors() {
    // The affinity may change while the process runs; asking for it is one
    // system call. (std::thread::hardware_concurrency reads a file, each time.)
    unsigned int processors = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        processors = static_cast<unsigned int>(CPU_COUNT(&allowed));
    if (processors == 0) processors = std::max(1u, std::thread::hardware_concurrency());
    // Read once: the files take longer to read than a small call to run. A
    // forked child keeps its parent's.
    static const double quota = cgroup_quota();
    if (quota > 0) processors = std::min(processors, static_cast<unsigned int>(std::max(1.0, std::ceil(quota))));
    return std::max(1u, processors);
}

WorkerPool &WorkerPool::shared() {
    static WorkerPool *pool = nullptr;
    static unsigned long pool_forks = 0;
    const auto guard = hold_off_forks();
    if (pool == nullptr || pool_forks != fork_count()) {
        // A forked child's copy of the parent's pool has no threads: it is
        // let go, never destroyed.
        pool = std::make_unique<WorkerPool>(usable_processors()).release();
        pool_forks = fork_count();
    }
    return *pool;
}

SignalsBlocked::SignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void WorkerPool::add_worker() {
    const SignalsBlocked blocked;
    workers_.push_back(std::make_unique<Worker>());
    threads_.emplace_back(&WorkerPool::serve, this, std::ref(*workers_.back()));
}

WorkerPool::WorkerPool(unsigned int threads) : base_(threads) {
    workers_.reserve(threads);
    threads_.reserve(threads);
    try {
        for (unsigned int i = 0; i < threads; ++i) add_worker();
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (const std::unique_ptr<Worker> &worker : workers_) worker->wake.notify_one();
        }
        for (std::thread &thread : threads_) thread.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const std::unique_ptr<Worker> &worker : workers_) worker->wake.notify_one();
    }
    for (std::thread &thread : threads_) thread.join();
}

void WorkerPool::serve(Worker &worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (queue_.empty()) {
            idle_.push_back(&worker);
            worker.wake.wait(lock, [&] { return worker.woken || stopping_; });
            worker.woken = false;
            continue;
        }
        Batch &batch = *queue_.front();
        const unsigned int slot = batch.next_slot++;
        if (batch.next_slot == batch.slots) queue_.pop_front();
        ++batch.running;
        lock.unlock();
        (*batch.task)(slot, Clock::time_point::max());
        lock.lock();
        if (batch.stopped) --stuck_;
        if (--batch.running == 0) finished_.notify_all();
    }
}

void WorkerPool::drop_unstarted(Batch &batch) {
    const auto queued = std::find(queue_.begin(), queue_.end(), &batch);
    if (queued != queue_.end()) queue_.erase(queued);
    batch.slots = batch.next_slot;
}

void WorkerPool::wait_for(Batch &batch, std::unique_lock<std::mutex> &lock) {
    drop_unstarted(batch);
    if (!batch.stopped) {
        batch.stopped = true;
        stuck_ += batch.running;
    }
    finished_.wait(lock, [&] { return batch.running == 0; });
}

void WorkerPool::run(unsigned int n, const Task &task, std::atomic<bool> &stop, const std::function<bool()> &wait_hook,
                     std::chrono::milliseconds interval) {
    if (n == 0) return;
    Batch batch{&task, 1, n};
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (n > 1) {
        // Wake only the threads the call can use, once the lock is free for them.
        std::vector<Worker *> woken;
        woken.reserve(n - 1);
        lock.lock();
        // Threads stuck in the tasks of stopped runs are made up for.
        while (threads_.size() < base_ + stuck_) {
            try {
                add_worker();
            } catch (...) {
                break;  // the threads there are serve the call
            }
        }
        queue_.push_back(&batch);
        for (unsigned int wanted = n - 1; wanted > 0 && !idle_.empty(); --wanted) {
            woken.push_back(idle_.back());
            idle_.pop_back();
            woken.back()->woken = true;
        }
        lock.unlock();
        for (Worker *worker : woken) worker->wake.notify_one();
    }
    bool go_on = true;
    try {
        // Slot 0 here, on a thread that is running already; the hook between
        // its pieces.
        while (go_on && !task(0, Clock::now() + interval)) go_on = !wait_hook || wait_hook();
        lock.lock();
        drop_unstarted(batch);
        while (go_on && batch.running > 0) {
            if (finished_.wait_for(lock, interval, [&] { return batch.running == 0; })) break;
            lock.unlock();
            go_on = !wait_hook || wait_hook();
            lock.lock();
        }
    } catch (...) {
        // A forced unwind (the thread ended at interpreter exit) as well:
        // the tasks use this thread's stack, so they end first.
        stop = true;
        if (!lock.owns_lock()) lock.lock();
        wait_for(batch, lock);
        throw;
    }
    if (!go_on) {
        stop = true;
        if (!lock.owns_lock()) lock.lock();
        wait_for(batch, lock);
    }
}

}  // namespace cppext
