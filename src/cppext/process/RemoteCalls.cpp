// The threads that run calls on remote files, and the protocol by which
// their callers give them up (include/cppext/RemoteCall.hpp; process-wide
// state: docs/concurrency.md).
#include "cppext/RemoteCall.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Forks.hpp"
#include "WorkerPool.hpp"

namespace cppext {

struct RemoteCall::State {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;  // threads of the call at work outside a blocking read
    bool abandoned = false;
    bool done = false;
    // Given up while a thread of it was still inside a read (ReadsInFlight).
    bool in_flight = false;
    std::exception_ptr error;
    // What the caller handed to the reads it interrupted: freed by the
    // call's thread once it is done.
    std::vector<std::shared_ptr<void>> handed;
};

namespace {

// The call this thread works for, and whether it has stopped working for it
// (it found the call given up: it is no longer counted as running).
thread_local RemoteCall::State *current_call = nullptr;
thread_local bool released = false;
// The call whose caller is handing off (RemoteCall::hand_over).
thread_local RemoteCall::State *handing_off = nullptr;

// Counts this thread out of a call it found given up. Under the call's mutex.
void release(RemoteCall::State &state) {
    if (released) return;
    released = true;
    --state.running;
    state.changed.notify_all();
}

// Threads for the calls on remote files: one a call at a time, kept idle
// between calls (a thread stuck in a given-up read is simply not idle), made
// as needed. Never destroyed; a forked child (which has none of them) lets
// its parent's list go and makes its own.
class ReadingThreads {
public:
    static ReadingThreads &shared() {
        static ReadingThreads *threads = nullptr;
        static unsigned long forks = 0;
        const auto guard = hold_off_forks();
        if (threads == nullptr || forks != fork_count()) {
            threads = std::make_unique<ReadingThreads>().release();
            forks = fork_count();
        }
        return *threads;
    }

    void start(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                Idle *idle = idle_.back();
                idle_.pop_back();
                idle->task = std::move(task);
                idle->wake.notify_one();
                return;
            }
        }
        const SignalsBlocked blocked;  // signals go to the caller's thread
        std::thread(&ReadingThreads::serve, this, std::move(task)).detach();
    }

private:
    struct Idle {
        std::condition_variable wake;
        std::function<void()> task;
    };

    void serve(std::function<void()> task) {
        Idle self;
        for (;;) {
            task();
            task = nullptr;
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.push_back(&self);
            self.wake.wait(lock, [&] { return static_cast<bool>(self.task); });
            task = std::move(self.task);
            self.task = nullptr;
        }
    }

    std::mutex mutex_;
    std::vector<Idle *> idle_;
};

// The calls given up while a thread of theirs was still inside a read. Such
// a thread wakes inside htslib (libcurl's state, the hFILE backends), and
// htslib's exit handler (hfile_exit, registered with atexit at its first
// open) frees all of that: a process that exits meanwhile would have the
// thread run into freed memory. So while one is in flight the process ends
// before that handler runs, once the C streams are flushed: a handler
// registered after htslib's runs before it. Never destroyed, for the exit.
class ReadsInFlight {
public:
    static ReadsInFlight &shared() {
        static ReadsInFlight *reads = std::make_unique<ReadsInFlight>().release();
        return *reads;
    }

    void add() {
        std::call_once(registered_, [] { on_exit(&ReadsInFlight::at_exit, nullptr); });
        const auto guard = hold_off_forks();
        // A child counts anew: its parent's threads are not in it.
        if (forks_ != fork_count()) count_ = 0;
        forks_ = fork_count();
        ++count_;
    }
    void remove() {
        const auto guard = hold_off_forks();
        if (forks_ == fork_count() && count_ > 0) --count_;
    }

private:
    static void at_exit(int status, void *) {
        ReadsInFlight &reads = shared();
        if (reads.forks_ != fork_count() || reads.count_ == 0) return;
        std::fflush(nullptr);
        std::_Exit(status);
    }

    std::once_flag registered_;
    std::atomic<unsigned long> forks_{0};
    std::atomic<int> count_{0};
};

void give_up(RemoteCall::State &state, const std::function<void()> &hand_off) {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.abandoned = true;
    // Threads at work reach a check soon; those inside a read stay there
    // until the mutex is free.
    state.changed.wait(lock, [&] { return state.running <= 0 || state.done; });
    if (state.done) return;
    handing_off = &state;
    try {
        hand_off();
    } catch (...) {
        handing_off = nullptr;
        throw;
    }
    handing_off = nullptr;
    state.in_flight = true;
    ReadsInFlight::shared().add();
}

}  // namespace

void RemoteCall::run(std::function<void()> work, const std::function<void()> &wait_hook,
                     const std::function<void()> &hand_off) {
    auto state = std::make_shared<State>();
    state->running = 1;
    ReadingThreads::shared().start([state, work = std::move(work)]() mutable {
        current_call = state.get();
        released = false;
        std::exception_ptr error;
        try {
            work();
        } catch (const CallAbandoned &) {
        } catch (...) {
            error = std::current_exception();
        }
        work = nullptr;  // what it held goes on this thread
        std::vector<std::shared_ptr<void>> handed;
        bool was_in_flight = false;
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            if (!released) --state->running;
            // Handed over whole: the caller alone holds the exception from now on.
            state->error = std::move(error);
            state->done = true;
            was_in_flight = state->in_flight;
            handed.swap(state->handed);
            state->changed.notify_all();
        }
        handed.clear();  // closes what the interrupted reads used, in htslib
        if (was_in_flight) ReadsInFlight::shared().remove();
        current_call = nullptr;
        released = false;
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        if (state->changed.wait_for(lock, kCheckInterval, [&] { return state->done; })) break;
        lock.unlock();
        try {
            wait_hook();
        } catch (...) {
            give_up(*state, hand_off);
            throw;
        }
        lock.lock();
    }
    // Taken from the state, so that the call's thread, which may let go of
    // the state last, never touches the exception again.
    const std::exception_ptr error = std::move(state->error);
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

void RemoteCall::check() {
    State *state = current_call;
    if (state == nullptr) return;
    if (released) throw CallAbandoned();
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->abandoned) return;
    release(*state);
    throw CallAbandoned();
}

void RemoteCall::hand_over(std::shared_ptr<void> held) {
    if (handing_off != nullptr && held) handing_off->handed.push_back(std::move(held));
}

RemoteCall::BlockingRead::BlockingRead() : state_(released ? nullptr : current_call) {
    if (state_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->abandoned) {
        release(*state_);
        throw CallAbandoned();
    }
    --state_->running;
    state_->changed.notify_all();
}

RemoteCall::BlockingRead::~BlockingRead() {
    if (state_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->abandoned) {
        // Not counted again: the next check throws.
        released = true;
        return;
    }
    ++state_->running;
}

std::shared_ptr<RemoteCall::State> RemoteCall::current() {
    if (current_call == nullptr) return nullptr;
    // Not owning: the call's thread holds the state, and waits for the
    // workers it hands work to before it lets go of it.
    return std::shared_ptr<State>(std::shared_ptr<State>{}, current_call);
}

RemoteCall::Joined::Joined(std::shared_ptr<State> call) : call_(std::move(call)) {
    // The call's own thread (taking a slot of the pool itself) is counted already.
    if (call_.get() == current_call) call_.reset();
    if (!call_) return;
    {
        const std::lock_guard<std::mutex> lock(call_->mutex);
        if (call_->abandoned) {
            joined_ = false;
            call_.reset();
            return;
        }
        ++call_->running;
    }
    previous_ = current_call;
    current_call = call_.get();
    released = false;
}

RemoteCall::Joined::~Joined() {
    if (!call_) return;
    {
        const std::lock_guard<std::mutex> lock(call_->mutex);
        if (!released) --call_->running;
        call_->changed.notify_all();
    }
    current_call = previous_;
    released = false;
}

}  // namespace cppext
