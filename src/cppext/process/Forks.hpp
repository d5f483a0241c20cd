// Telling a forked child from the process that forked it, and the lock that
// fork itself takes. What each piece of process-wide state does in a child,
// and the order of the locks, are in docs/concurrency.md.
#pragma once

#include <mutex>

namespace cppext {

// How many times this process's ancestry has forked since the module first
// asked: a child sees a count its parent never had. Kept by fork itself (a
// pthread_atfork handler).
unsigned long fork_count();

// A process-wide lock that fork itself takes (in its prepare handler) and
// gives back in the parent and in the child: what is changed under it is
// never half-changed in a child. Held only for short, self-contained changes
// (what may be locked under it: docs/concurrency.md).
std::unique_lock<std::mutex> hold_off_forks();

}  // namespace cppext
