// Telling a forked child from the process that forked it.
#pragma once

namespace cppext {

// How many times this process's ancestry has forked since the module first
// asked: a child sees a count its parent never had. The one piece of
// process-wide state, kept by fork itself (a pthread_atfork handler).
unsigned long fork_count();

}  // namespace cppext
