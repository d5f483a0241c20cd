// The replay of the names list for the calls that count many nodes on threads
// (their threads and readers: NodeWalks.hpp).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "PendingNames.hpp"
#include "cppext/Rescuer.hpp"

namespace cppext {

// Counts many nodes of one Rescuer exactly as calculate_sr called on each in
// turn would. The walks and alignments of the nodes, which do not depend on
// the names list, run on the process's worker pool (NodeWalks); the names
// list is applied node by node, in the caller's order, as the nodes are found.
class ParallelCount {
public:
    ParallelCount(const Rescuer &rescuer, const std::vector<Rescuer::Node> &nodes, const Rescuer::Progress &progress);

    std::vector<int> run(unsigned int threads);

    // calculate_sr_many_by_node_reads: each node looked up, then counted
    // through the same reader right after.
    static Rescuer::CountsByNodeReads run_by_node_reads(const Rescuer &rescuer,
                                                        const std::vector<Rescuer::NodeDescription> &nodes,
                                                        unsigned int threads, const Rescuer::Progress &progress);

private:
    // What a thread found for one node, before the names list is consulted.
    struct Findings {
        bool has_node_reads = false;
        // The names of the other reads that a node read rescues and that
        // are not listed already, in walk order. The others' names are let
        // go on the thread that found them: the replay never looks at them.
        std::vector<std::string> rescuable;
    };

    // The names list applied to the findings node by node, in the caller's
    // order, as the calls one after another leave it. The threads carry it
    // on while they work, as far as the nodes found allow, one at a time;
    // the calling thread ends it.
    class Replay {
    public:
        Replay(const Rescuer &rescuer, std::vector<Findings> &findings);
        // Marks node i found; replays the nodes found in a row from the
        // first not replayed, unless another thread is replaying.
        void found(std::size_t i);
        // Replays the rest (every node found, every thread done) and leaves
        // the names list, the counts and the messages as sequential calls do.
        std::vector<int> finish();

    private:
        void replay_found();

        const Rescuer &rescuer_;
        std::vector<Findings> &findings_;
        std::vector<std::atomic<bool>> ready_;
        std::mutex mutex_;  // held by the thread replaying
        std::size_t next_ = 0;
        PendingNames names_;
        std::vector<int> counts_;
        std::size_t early_stops_ = 0;
        std::vector<std::string *> rescued_;  // of the node replayed
    };

    std::vector<int> run_here();
    static void find(const Rescuer &rescuer, const Rescuer::Node &node, const BamReader &reader, Alignment &alignment,
                     Findings &found, const PendingNames &listed);

    const Rescuer &rescuer_;
    const std::vector<Rescuer::Node> &nodes_;
    const Rescuer::Progress &progress_;
};

}  // namespace cppext
