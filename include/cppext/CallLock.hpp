#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace cppext {

// The lock that serialises the calls made on one object from several threads.
//
// A forked child has only the thread that forked: a lock that another thread
// held at that moment would stay locked there for good. So each process takes
// a lock of its own: a child starts with a new, unlocked one. Its code is in
// src/cppext/process/CallLock.cpp; the order of the locks and what a child
// does with each are in docs/concurrency.md.
class CallLock {
public:
    CallLock();
    CallLock(const CallLock &) = delete;
    CallLock &operator=(const CallLock &) = delete;
    ~CallLock();

    // Throws std::runtime_error when this thread holds the lock already (a
    // callback of the call that holds it, calling back into the object).
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex &current();

    // Replaced in a forked child; the parent's copy is let go, never
    // destroyed, since it may be locked by a thread that the child lacks.
    std::unique_ptr<std::mutex> mutex_;
    std::atomic<unsigned long> forks_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace cppext
