// Block buffers of the block stores gone, for the stores that fill up next
// (process-wide state: docs/concurrency.md).
#pragma once

namespace cppext {

// Freed, the buffers of a store (a hundred or more 64 kB ones) leave the top
// of the thread's malloc arena free, and glibc gives those pages back to the
// system at once; the next store to fill takes every page in again by a
// fault, and growing and shrinking a thread's heap takes a lock that every
// thread of the process waits for. A run of short calls on fresh Rescuers,
// or on threads, paid that on each block it inflated. So the process keeps a
// few buffers of the stores gone, up to 2 MB a processor.
class SpareBlocks {
public:
    // A malloc'ed buffer of BGZF_MAX_BLOCK_SIZE bytes, or null when none is kept.
    static void *take();
    // Keeps a malloc'ed buffer of BGZF_MAX_BLOCK_SIZE bytes (null: none), or
    // frees it when enough are kept.
    static void give(void *buffer);
};

}  // namespace cppext
