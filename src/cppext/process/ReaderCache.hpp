// The worker readers that the calls over many nodes keep between calls
// (process-wide state: docs/concurrency.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cppext/BamReader.hpp"

namespace cppext {

// Readers of the same file as a Rescuer's, kept between its parallel calls so
// that their block caches stay warm, under one cap for the whole process:
// beyond it the readers kept longest unused are let go. A forked child lets
// the parent's go unused (a thread of the parent may have been reading).
class ReaderCache {
public:
    static ReaderCache &shared();

    // A new owner, for a caller to name itself by (one a Rescuer): never the
    // same twice in a process.
    static std::uint64_t new_owner();

    // Readers of `main`'s file kept for the caller `owner`, one for each of
    // its `slots`: slot i gets the one it had last time where that is kept
    // (its cache holds what the slot read then), else another of the
    // owner's, else none (null: the slot opens one). Sized as `main` says.
    std::vector<std::unique_ptr<BamReader>> take(std::uint64_t owner, std::size_t slots, const BamReader &main);
    // Keeps the readers, slot i's at index i, for `owner`'s next call.
    void give_back(std::uint64_t owner, std::vector<std::unique_ptr<BamReader>> readers);
    // Lets go every reader kept for `owner`.
    void forget(std::uint64_t owner);

private:
    struct Kept {
        std::uint64_t owner;
        std::size_t slot;
        std::unique_ptr<BamReader> reader;
    };
    void forget_parents_readers();

    std::vector<Kept> kept_;  // least recently given back first
    unsigned long forks_ = 0;
};

}  // namespace cppext
