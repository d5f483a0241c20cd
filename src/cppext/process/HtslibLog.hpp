// What htslib logs during one call (process-wide state: docs/concurrency.md).
#pragma once

#include <functional>
#include <string>

namespace cppext {

// What htslib logs while `run` runs, at most 1 MB of it. htslib writes its
// log to the C stream stderr, which is pointed at a file of its own meanwhile
// (Python's sys.stderr writes to the descriptor, not through that stream);
// the log level is raised to errors for the while if it was lower. One call
// at a time in the process; the file stays open for the life of the process,
// since a thread that logs meanwhile may still write to it after stderr is
// put back. Empty when no file could be made for it.
std::string htslib_log_of(const std::function<void()> &run);

}  // namespace cppext
