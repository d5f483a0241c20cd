#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace cppext {

// Thrown on a thread of a call whose caller has given it up (a signal's
// handler raised while the call waited on a server): it unwinds that thread's
// work, which from then on touches nothing that the caller shares.
struct CallAbandoned : std::exception {
    const char *what() const noexcept override { return "the call was given up by its caller"; }
};

// A call that reads a remote file, run on a thread of its own so that its
// caller can answer signals while a read waits on a server, and return while
// that read still waits.
//
// The protocol between the caller and the threads of the call (the one that
// runs it and the worker pool's threads that work for it): a thread of the
// call touches what the caller shares (the reader's file handle, record and
// block store, a Rescuer's names list) only while it is running, never while
// it is inside a blocking read (BlockingRead). When the caller gives the
// call up, it waits until every thread of the call is inside a blocking read
// or has stopped (threads that are running reach a check soon: the next read,
// the next node), hands those reads what they use (`hand_off`, run while no
// thread of the call can leave its read), and returns. A thread that leaves
// its read then finds the call given up and unwinds (CallAbandoned), freeing
// what was handed to it, without touching anything else.
class RemoteCall {
public:
    // How often the caller's thread calls its wait hook.
    static constexpr std::chrono::milliseconds kCheckInterval{50};

    struct State;

    // Runs `work` on a reading thread and waits for it, calling `wait_hook`
    // on this thread about every kCheckInterval. What `work` throws is
    // rethrown here. When `wait_hook` throws, the call is given up as above
    // (`hand_off` runs once no thread of the call runs) and its exception is
    // rethrown. `work` keeps alive what it uses: it may outlive this call.
    static void run(std::function<void()> work, const std::function<void()> &wait_hook,
                    const std::function<void()> &hand_off);

    // On the threads of a call (no-ops elsewhere):

    // Throws CallAbandoned once the caller has given the call up.
    static void check();
    // Keeps `held` alive until the call's last thread is done with it (what
    // hand_off gives the reads it interrupts). Only within hand_off.
    static void hand_over(std::shared_ptr<void> held);

    // Marks the lifetime of a read that may wait on a server: the caller may
    // give the call up meanwhile. The constructor throws CallAbandoned when
    // the call is given up already; after the read, RemoteCall::check() says
    // whether it was given up during it.
    class BlockingRead {
    public:
        BlockingRead();
        ~BlockingRead();
        BlockingRead(const BlockingRead &) = delete;
        BlockingRead &operator=(const BlockingRead &) = delete;

    private:
        State *state_;
    };

    // The call this thread works for (none: null), for the threads it hands
    // work to.
    static std::shared_ptr<State> current();

    // A worker thread working for `call` (null: none) while it lives:
    // joined() is false when the call is given up already (the work is then
    // not to be done).
    class Joined {
    public:
        explicit Joined(std::shared_ptr<State> call);
        ~Joined();
        Joined(const Joined &) = delete;
        Joined &operator=(const Joined &) = delete;
        bool joined() const { return joined_; }

    private:
        std::shared_ptr<State> call_;
        State *previous_ = nullptr;
        bool joined_ = true;
    };
};

}  // namespace cppext
