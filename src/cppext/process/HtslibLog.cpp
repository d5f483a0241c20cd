#include "HtslibLog.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <sys/types.h>

#include <htslib/hts_log.h>

namespace cppext {

namespace {

constexpr std::size_t kMostLogged = 1u << 20;

// The log of the thread that probes, while it probes; null on every other
// thread, whose lines then go where they went before.
thread_local std::string *probe_log = nullptr;

// The stream that htslib writes to while a thread probes: an unbuffered C
// stream whose every write is sorted by the thread that makes it, so that
// another thread's lines never mix with the probe's (htslib writes a line in
// three pieces, each through whatever `stderr` is at that moment). Made once
// and never closed: a thread may still be writing through it after `stderr`
// is put back.
struct ProbeStream {
    FILE *file = nullptr;
    FILE *shown = nullptr;  // the process's stderr, where other threads' lines go
    // The log level was raised for the probe: other threads' lines are
    // hidden then, as the level set would have hidden them.
    std::atomic<bool> hiding_others{false};

    static ssize_t write(void *cookie, const char *data, std::size_t size) {
        if (std::string *log = probe_log) {
            try {
                log->append(data, std::min(size, kMostLogged - std::min(kMostLogged, log->size())));
            } catch (...) {
                // Out of memory: the rest of the log is lost, not the call.
            }
            return static_cast<ssize_t>(size);
        }
        const auto *stream = static_cast<const ProbeStream *>(cookie);
        if (!stream->hiding_others.load(std::memory_order_relaxed)) std::fwrite(data, 1, size, stream->shown);
        return static_cast<ssize_t>(size);
    }

    static ProbeStream *make() {
        auto stream = std::make_unique<ProbeStream>();
        stream->shown = stderr;
        const cookie_io_functions_t functions{nullptr, &ProbeStream::write, nullptr, nullptr};
        stream->file = fopencookie(stream.get(), "w", functions);
        if (stream->file != nullptr) std::setvbuf(stream->file, nullptr, _IONBF, 0);
        return stream.release();
    }
};

// For its lifetime: the calling thread's htslib log goes to `log`, through
// `stream` as stderr, with htslib's log level raised to errors if it was
// lower. Everything is put back however the call ends.
class ProbeLogged {
public:
    ProbeLogged(ProbeStream &stream, std::string &log) : stream_(stream), shown_(stderr), level_(hts_get_log_level()) {
        if (level_ < HTS_LOG_ERROR) {
            stream_.hiding_others = true;
            hts_set_log_level(HTS_LOG_ERROR);
        }
        probe_log = &log;
        stderr = stream_.file;
    }
    ~ProbeLogged() {
        stderr = shown_;
        probe_log = nullptr;
        hts_set_log_level(level_);
        stream_.hiding_others = false;
    }
    ProbeLogged(const ProbeLogged &) = delete;
    ProbeLogged &operator=(const ProbeLogged &) = delete;

private:
    ProbeStream &stream_;
    FILE *const shown_;
    const htsLogLevel level_;
};

}  // namespace

std::string htslib_log_of(const std::function<void()> &run) {
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    static ProbeStream *const stream = ProbeStream::make();  // never destroyed: see ProbeStream
    if (stream->file == nullptr) return {};
    std::string log;
    {
        const ProbeLogged logged(*stream, log);
        run();
    }
    return log;
}

}  // namespace cppext
