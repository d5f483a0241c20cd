// What htslib logs during one call (process-wide state: docs/concurrency.md).
#pragma once

#include <functional>
#include <string>

namespace cppext {

// What htslib logs on the calling thread while `run` runs, at most 1 MB of it.
// htslib writes its log to the C stream stderr, which is pointed meanwhile at a
// stream that keeps this thread's writes and passes those of other threads on
// to where stderr went before (so that their lines never mix with this one's);
// the log level is raised to errors for the while if it was lower, and other
// threads' lines are then left out, as that level would have left them. One
// call at a time in the process. Empty when no such stream could be made.
std::string htslib_log_of(const std::function<void()> &run);

}  // namespace cppext
