// What every binding routine shares: the module lookup handed to it and the
// conventions all bound classes follow.
#pragma once

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cxxabi.h>
#include <thread>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "casters.hpp"
#include "cppext/BamReader.hpp"
#include "cppext/RemoteCall.hpp"

namespace cppext {

// What the binding reaches of the implementation of readers, Iterators and
// Rescuers: the call locks by which it orders the calls of several Python
// threads (docs/concurrency.md), and a reader's count of the calls that run
// on it with the GIL released.
struct BindingAccess {
    static CallLock &call_lock(const BamReader &reader) { return reader.lock_; }
    static CallLock &call_lock(const Rescuer &rescuer) { return rescuer.mutex_; }
    static std::atomic<int> &calls_without_gil(const BamReader &reader) { return reader.calls_without_gil_; }
    static const BamReader *reader_of(const BamReader::Iterator &iterator) { return iterator.reader_; }
};

}  // namespace cppext

namespace cppext_bindings {

namespace py = pybind11;

// The lock that a call on a reader or a Rescuer holds.
template <typename T>
cppext::CallLock &call_lock(const T &object) {
    return cppext::BindingAccess::call_lock(object);
}

// Returns the module registered for a namespace name ("" is the root).
using ModuleGetter = std::function<py::module_ &(const std::string &)>;

template <typename T>
using BoundClass = py::class_<T, std::shared_ptr<T>>;

// Every class lives in a shared holder and has an empty docstring.
template <typename T, typename Scope>
BoundClass<T> bind_class(const Scope &scope, const char *name) {
    return BoundClass<T>(scope, name, "");
}

// The Python text of a value, as repr() gives it.
template <typename T>
std::string python_repr(const T &value) {
    return py::repr(py::cast(value));
}

// __repr__ from `text(object)`; an object whose __init__ never ran shows as such.
template <typename T, typename Text>
void def_repr(BoundClass<T> &cls, Text text) {
    cls.def("__repr__", [text](const py::handle &self) -> std::string {
        if (!py::isinstance<T>(self)) throw py::type_error("__repr__ of another type");
        if (!holds_object(self.ptr())) {
            return "<" + std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
                   " object (not initialised)>";
        }
        return text(self.cast<const T &>());
    });
}

// Pickling and copying (every protocol) by the reduction `reduce(object)`:
// (class, arguments) or (class, arguments, state). Protocols 0 and 1 would
// otherwise build an object that pybind11 cannot allocate.
template <typename T, typename Reduce>
void def_reduce(BoundClass<T> &cls, Reduce reduce) {
    // Every protocol gets the same reduction.
    cls.def(
        "__reduce_ex__", [reduce](const T &self, const py::object & /*protocol*/) -> py::tuple { return reduce(self); },
        py::arg("protocol"));
    cls.def("__reduce__", [reduce](const T &self) -> py::tuple { return reduce(self); });
}

template <typename T>
void refuse_pickling(BoundClass<T> &cls, const std::string &why) {
    cls.def(
        "__reduce_ex__", [why](const T &, const py::object &) -> py::tuple { throw py::type_error(why); },
        py::arg("protocol"));
    cls.def("__reduce__", [why](const T &) -> py::tuple { throw py::type_error(why); });
}

// close(), and `with T(...) as x:` closing x at the end of the block.
template <typename T, typename Close>
void def_context_manager(BoundClass<T> &cls, Close close, const char *close_doc) {
    cls.def("close", close, close_doc)
        .def("__enter__", [](const std::shared_ptr<T> &self) { return self; })
        .def("__exit__", [close](T &self, const py::args &) { close(self); });
}

// Open failures that the system explained (cppext::OpenError, wherever they
// are thrown: a constructor, a worker thread, a reopen in a forked child)
// reach Python as an OSError of the matching kind (FileNotFoundError,
// PermissionError, ...) that is also a RuntimeError, as every open failure
// is; `str()` is the module's message.
void register_open_errors();

// The thread is ending (pthread_exit): there is no GIL to take back, and the
// unwind must go on. libstdc++ names it; libc++ sees a foreign exception.
#if defined(__GLIBCXX__)
#define CPPEXT_PASS_FORCED_UNWIND    \
    catch (abi::__forced_unwind &) { \
        throw;                       \
    }
#else
#define CPPEXT_PASS_FORCED_UNWIND
#endif

// At interpreter exit Python ends a daemon thread that asks for the GIL
// (pthread_exit). The forced unwind that starts there would run the module's
// cleanups without the GIL, and cannot even be unwound where the module links
// a C++ runtime of its own (the wheel) beside another one. So once the exit
// has begun (an atexit callback says so, before Python marks itself
// finalizing), a thread of the module that would ask for the GIL waits for
// the process to end instead, as it would have ended with it; the callback
// first lets the threads already asking have it (docs/concurrency.md).
struct ExitGuard {
    std::atomic<bool> exiting{false};
    std::atomic<std::thread::id> exiting_thread{};  // the one that exits: never held back
    std::atomic<int> asking{0};                     // threads of the module waiting for the GIL
};
ExitGuard &exit_guard();
// Registers the atexit callback (module body).
void register_exit_guard();

[[noreturn]] inline void wait_for_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Marks a thread that asks for the GIL, for as long as it asks.
class AskingForGil {
public:
    AskingForGil() {
        ExitGuard &guard = exit_guard();
        guard.asking.fetch_add(1);
        if ((guard.exiting.load() || _Py_IsFinalizing()) && guard.exiting_thread.load() != std::this_thread::get_id()) {
            guard.asking.fetch_sub(1);
            wait_for_exit();
        }
    }
    ~AskingForGil() { exit_guard().asking.fetch_sub(1); }
    AskingForGil(const AskingForGil &) = delete;
    AskingForGil &operator=(const AskingForGil &) = delete;
};

inline void take_gil_back(PyThreadState *state) {
    const AskingForGil asking;
    PyEval_RestoreThread(state);
}

// Runs `work` with the GIL released and takes it back after. Unlike
// pybind11's gil_scoped_release, no destructor takes the GIL: at interpreter
// exit Python ends a daemon thread right there (pthread_exit), and the forced
// unwind that starts must not pass through a noexcept destructor.
template <typename Work>
auto without_gil(Work &&work) -> decltype(work()) {
    using Result = decltype(work());
    PyThreadState *const state = PyEval_SaveThread();
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
        try {
            work();
        }
        CPPEXT_PASS_FORCED_UNWIND catch (...) {
            error = std::current_exception();
            if (!error) throw;  // a foreign exception: the forced unwind under libc++
        }
        take_gil_back(state);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work());
        }
        CPPEXT_PASS_FORCED_UNWIND catch (...) {
            error = std::current_exception();
            if (!error) throw;
        }
        take_gil_back(state);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Runs Python's signal handlers, from a thread that waits for a call
// without the GIL (RemoteCall): what a handler raises (KeyboardInterrupt for
// Ctrl-C) stops the call. They run only on the main thread.
inline void run_signal_handlers() {
    std::optional<AskingForGil> asking(std::in_place);  // see ExitGuard
    const py::gil_scoped_acquire gil;
    asking.reset();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `work`, a call that reads `reader`, with the GIL released. On a local
// file it runs on this thread. On a remote one (which may wait on a server
// for minutes) it runs on a reading thread, while this thread runs
// `wait_hook` about every 50 ms (by default the signal handlers): what the
// hook raises is what the call raises, at once, also while a read waits; the
// read given up keeps what it uses, and the reader opens its file again on
// its next call (cppext::RemoteCall, BamReader::RemoteUse). `keep` keeps
// alive what `work` uses (it may outlive the call); `stepping` is the
// Iterator whose step the call is.
template <typename Work>
auto reading_call(const cppext::BamReader &reader, std::shared_ptr<const void> keep, Work work,
                  cppext::BamReader::Iterator *stepping = nullptr,
                  const std::function<void()> &wait_hook = run_signal_handlers) -> decltype(work()) {
    using Result = decltype(work());
    if (!reader.reads_remotely()) return without_gil([&] { return work(); });
    return without_gil([&]() -> Result {
        cppext::BamReader::RemoteUse use(reader, stepping);
        if constexpr (std::is_void_v<Result>) {
            cppext::RemoteCall::run([keep, work]() mutable { work(); }, wait_hook, [&use] { use.hand_off(); });
        } else {
            auto result = std::make_shared<std::optional<Result>>();
            cppext::RemoteCall::run([keep, result, work]() mutable { result->emplace(work()); }, wait_hook,
                                    [&use] { use.hand_off(); });
            if constexpr (std::is_same_v<Result, cppext::BamReader::Iterator>) use.adopt(**result);
            return std::move(**result);
        }
    });
}

// Makes an object with `make`, with the GIL released: on a reading thread
// when it opens remote files, as reading_call runs calls (the object made
// for a call given up goes with its thread).
template <typename Make>
auto opening_call(bool remote, Make make) -> decltype(make()) {
    using Result = decltype(make());
    if (!remote) return without_gil([&] { return make(); });
    return without_gil([&]() -> Result {
        auto result = std::make_shared<std::optional<Result>>();
        cppext::RemoteCall::run([result, make]() mutable { result->emplace(make()); }, run_signal_handlers, [] {});
        return std::move(**result);
    });
}

// Opens with `open` (which takes the GIL back before it throws). An open that
// a signal interrupted (cppext::OpenError with EINTR) runs the signal's Python
// handler now, as Python's own calls do: what the handler raises (say
// KeyboardInterrupt) is what the call raises, so that the caller's handlers
// see it; when it raises nothing, the file is opened again.
template <typename Open>
auto open_unless_interrupted(Open &&open) -> decltype(open()) {
    for (;;) {
        try {
            return open();
        } catch (const cppext::OpenError &error) {
            if (error.code().value() != EINTR) throw;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// Holds an object's call lock for one call. A call that holds the GIL waits
// for it with the GIL released, so that a thread in a long call never stalls
// the interpreter; calls that release the GIL do so after taking it.
class CallGuard {
public:
    explicit CallGuard(cppext::CallLock &lock) : lock_(&lock) {
        if (!lock_->try_lock()) without_gil([this] { lock_->lock(); });
    }
    // No lock: for objects that have none (a default Iterator).
    CallGuard() = default;
    CallGuard(CallGuard &&other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
    ~CallGuard() {
        if (lock_ != nullptr) lock_->unlock();
    }

private:
    cppext::CallLock *lock_ = nullptr;
};

// The lock of the reader that an Iterator reads through, for a call that
// keeps the GIL throughout: such calls are ordered by the GIL, so they need
// the lock only while a call that released the GIL may be reading or changing
// the reader's file or record (ReaderCallWithoutGil marks the reader then).
inline CallGuard guard_reader_of(const cppext::BamReader::Iterator &iterator) {
    const cppext::BamReader *reader = cppext::BindingAccess::reader_of(iterator);
    if (reader == nullptr || cppext::BindingAccess::calls_without_gil(*reader).load(std::memory_order_relaxed) == 0)
        return CallGuard();
    return CallGuard(call_lock(*reader));
}

// A call that reads a reader's file or record with the GIL released: it
// holds the reader's lock, and marks the reader, for as long as it lives. It
// is made, and goes, while the GIL is held, so that a call holding the GIL
// sees the mark whenever such a call may be running.
class ReaderCallWithoutGil {
public:
    explicit ReaderCallWithoutGil(const cppext::BamReader &reader)
        : guard_(call_lock(reader)), calls_(cppext::BindingAccess::calls_without_gil(reader)) {
        calls_.fetch_add(1, std::memory_order_relaxed);
    }
    ~ReaderCallWithoutGil() { calls_.fetch_sub(1, std::memory_order_relaxed); }
    ReaderCallWithoutGil(const ReaderCallWithoutGil &) = delete;
    ReaderCallWithoutGil &operator=(const ReaderCallWithoutGil &) = delete;

private:
    const CallGuard guard_;  // released after the mark is cleared
    std::atomic<int> &calls_;
};

// `assign` binds operator=: one positional argument with an empty keyword name,
// returning the very Python object it was called on.
template <typename T>
void def_assign(BoundClass<T> &cls, const std::string &type_name) {
    const std::string qualified = "cppext::" + type_name;
    const std::string doc =
        "C++: " + qualified + "::operator=(const struct " + qualified + " &) --> struct " + qualified + " &";
    cls.def(
        "assign", [](T &self, const T &other) -> T & { return self = other; }, doc.c_str(),
        py::return_value_policy::automatic, py::arg(""));
}

// `__str__` writes the object with its stream output operator.
template <typename T>
void def_str(BoundClass<T> &cls) {
    cls.def("__str__", [](const T &self) {
        std::ostringstream out;
        out << self;
        return out.str();
    });
}

// Shared by BamReader and Rescuer, which forwards to its reader.
inline constexpr const char *kSetCacheSizeDoc =
    "Sets how many bytes of decompressed BGZF blocks the reader keeps (8 MiB when opened; 0 keeps none),\n"
    "so that queries near one another reuse the blocks they share instead of inflating them again.\n"
    "Kept when the file is opened again after a fork. At most 2**31 - 1; files that are not BGZF\n"
    "(CRAM, SAM) have no block cache.";

void bind_reading_types(const ModuleGetter &module_for);
void bind_rescue_types(const ModuleGetter &module_for);

}  // namespace cppext_bindings
