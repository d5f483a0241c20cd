// calculate_sr_many's machinery: the threads, their readers and the replay.
#pragma once

#include <vector>

#include "cppext/Rescuer.hpp"

namespace cppext {

// Counts many nodes of one Rescuer exactly as calculate_sr called on each in
// turn would. The walks and alignments of the nodes, which do not depend on
// the names list, run on the process's worker pool, each thread through a
// reader of its own of the same file (opened for the call, sharing the
// Rescuer's index); then the names list is applied node by node, in the
// caller's order, on the calling thread.
class ParallelCount {
public:
    ParallelCount(const Rescuer &rescuer, const std::vector<Rescuer::Node> &nodes, const Rescuer::Progress &progress);

    std::vector<int> run(unsigned int threads);

private:
    // What a thread found for one node, before the names list is consulted.
    struct Findings {
        bool has_node_reads = false;
        // The other reads that are not listed already, in walk order, each
        // with whether a node read rescues it.
        std::vector<std::string> names;
        std::vector<bool> rescuable;
    };

    std::vector<int> run_here();
    void find(const Rescuer::Node &node, const BamReader &reader, Alignment &alignment, Findings &found,
              const PendingNames &listed) const;
    std::vector<int> replay(const std::vector<Findings> &findings);

    const Rescuer &rescuer_;
    const std::vector<Rescuer::Node> &nodes_;
    const Rescuer::Progress &progress_;
};

}  // namespace cppext
