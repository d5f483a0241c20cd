#include "HtslibLog.hpp"

#include <cstdio>
#include <mutex>

#include <unistd.h>

#include <htslib/hts_log.h>

namespace cppext {

std::string htslib_log_of(const std::function<void()> &run) {
    static std::mutex one_at_a_time;
    static FILE *const capture = std::tmpfile();
    if (capture == nullptr) return {};
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    if (ftruncate(fileno(capture), 0) != 0) return {};
    std::rewind(capture);
    const htsLogLevel level = hts_get_log_level();
    if (level < HTS_LOG_ERROR) hts_set_log_level(HTS_LOG_ERROR);
    FILE *const shown = stderr;
    stderr = capture;
    run();
    stderr = shown;
    hts_set_log_level(level);
    std::fflush(capture);
    std::rewind(capture);
    std::string log;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, capture)) > 0 && log.size() < (1u << 20))
        log.append(buffer, read);
    return log;
}

}  // namespace cppext
