// The walks of many nodes' regions on the process's worker pool, for the
// calls over many nodes (calculate_sr_many, find_node_alignments).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "cppext/Rescuer.hpp"

namespace cppext {

// How often a long call reports its progress (and the caller's thread looks
// at signals, in the binding).
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Runs a piece of work for each node of a call on the process's worker pool,
// each thread through a reader of its own of the Rescuer's file, kept
// between calls in the process's ReaderCache (sharing the Rescuer's index).
// The nodes are dealt out in file order, in shares of neighbours, so that a
// thread's reader serves a node from the blocks of the one before; the same
// nodes go to the same slots in every call over them, whose readers then
// still hold their first blocks (calculate_sr_many after find_node_alignments
// over the same regions starts warm).
class NodeWalks {
public:
    // The work for node `node` through `reader`, with the thread's own
    // alignment record. May throw.
    using Visit = std::function<void(std::size_t node, const BamReader &reader, Alignment &alignment)>;
    // Called on the thread that did a node, once it is done, unless the call is stopping.
    using Done = std::function<void(std::size_t node)>;

    // The threads of a call over `nodes` nodes of `rescuer`: `threads` (0, or
    // more than this process may use: one for each processor it may use), at
    // most one a node; one when its file is closed. A call on fewer than 2
    // runs on the caller's thread instead (run_here).
    static unsigned int threads_for(const Rescuer &rescuer, unsigned int threads, std::size_t nodes);

    // Runs visit(i) for the nodes 0 to nodes - 1 in turn on the caller's
    // thread, with `progress` reported as run() reports it.
    static void run_here(std::size_t nodes, const Rescuer::Progress &progress,
                         const std::function<void(std::size_t node)> &visit);

    // The region of each node, for the constructor (the nodes must outlive
    // the object).
    template <typename Nodes>
    static std::vector<const Region *> regions_of(const Nodes &nodes) {
        std::vector<const Region *> regions;
        regions.reserve(nodes.size());
        for (const auto &node : nodes) regions.push_back(&node.region);
        return regions;
    }

    // `regions[i]` is node i's region; the Rescuer and the regions must
    // outlive the object.
    NodeWalks(const Rescuer &rescuer, std::vector<const Region *> regions, const Rescuer::Progress &progress);

    // Runs visit for every node on `threads` threads (2 or more), the
    // caller's among them, and `progress` about every 100 ms on the caller's
    // thread, and once with the total at the end. An error in any node stops
    // the others, and once every thread has stopped the first node's error
    // (in the caller's order) is thrown; so is what `progress` throws.
    void run(unsigned int threads, const Visit &visit, const Done &done) const;

private:
    const Rescuer &rescuer_;
    std::vector<const Region *> regions_;
    const Rescuer::Progress &progress_;
};

}  // namespace cppext
