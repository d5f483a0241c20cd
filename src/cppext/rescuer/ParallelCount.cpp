/*
 * Counts rescued reads for many nodes in two stages. Worker threads walk each node's region and
 * align its reads, leaving the rescuable names in one Findings element per node; a Replay then
 * goes through these in the caller's order, drops names already taken by earlier nodes, applies
 * the depth limit and tallies. With a single thread the nodes are counted directly, in turn.
 * Either way new names gather in a PendingNames and reach the Rescuer in one commit at the end, so
 * a call that throws during the walks, or finds node reads missing, leaves the names list as it
 * was.
 */
#include "ParallelCount.hpp"

#include <atomic>
#include <mutex>

#include "cppext/RemoteCall.hpp"

#include "AlignmentMemo.hpp"
#include "NodeAlignments.hpp"
#include "NodeWalks.hpp"

namespace cppext {

// The nodes and `progress` are held by reference and must outlive the object.
ParallelCount::ParallelCount(const Rescuer &rescuer, const std::vector<Rescuer::Node> &nodes,
                             const Rescuer::Progress &progress)
    : rescuer_(rescuer), nodes_(nodes), progress_(progress) {}

// Runs on several threads at once: `listed` is only read, and `found` belongs to this node alone.
// The depth limit is not applied here, since which names still count depends on the nodes before
// this one; `rescuable` can therefore be longer than the final count.
void ParallelCount::find(const Rescuer &rescuer, const Rescuer::Node &node, const BamReader &reader,
                         Alignment &alignment, Findings &found, const PendingNames &listed) {
    Rescuer::NodeReads reads = rescuer.collect_node_reads(reader, node, listed);
    found.has_node_reads = !reads.node_seqs.empty();
    if (!found.has_node_reads) return;
    AlignmentMemo memo;
    for (std::size_t i = 0; i < reads.other_seqs.size(); ++i) {
        RemoteCall::check();
        if (rescuer.node_rescues(reads, i, alignment, memo)) found.rescuable.push_back(std::move(reads.other_names[i]));
    }
}

std::vector<int> ParallelCount::run_here() {
    // One after another on this thread; the messages wait for the end, as
    // with many threads.
    PendingNames names(rescuer_);
    std::vector<int> counts;
    counts.reserve(nodes_.size());
    std::size_t early_stops = 0;
    // One PendingNames serves the whole loop, so that names rescued at node 0 are known at node 1
    // before the Rescuer's own list has changed.
    NodeWalks::run_here(nodes_.size(), progress_, [&](std::size_t i) {
        const Rescuer::Tally tally = rescuer_.count_node(nodes_[i], names);
        counts.push_back(tally.count);
        early_stops += tally.stopped_early ? 1 : 0;
    });
    rescuer_.commit(std::move(names), early_stops);
    return counts;
}

std::vector<int> ParallelCount::run(unsigned int threads) {
    threads = NodeWalks::threads_for(rescuer_, threads, nodes_.size());
    if (threads <= 1) return run_here();

    std::vector<Findings> findings(nodes_.size());
    Replay replay(rescuer_, findings);
    const PendingNames listed(rescuer_);  // the names listed before the call; read only
    NodeWalks(rescuer_, NodeWalks::regions_of(nodes_), progress_)
        .run(
            threads,
            [&](std::size_t node, const BamReader &reader, Alignment &alignment) {
                find(rescuer_, nodes_[node], reader, alignment, findings[node], listed);
            },
            [&](std::size_t node) { replay.found(node); });
    return replay.finish();
}

Rescuer::CountsByNodeReads ParallelCount::run_by_node_reads(const Rescuer &rescuer,
                                                            const std::vector<Rescuer::NodeDescription> &nodes,
                                                            unsigned int threads, const Rescuer::Progress &progress) {
    check_node_reads_given(nodes, "calculate_sr_many_by_node_reads");
    Rescuer::CountsByNodeReads result;
    result.alignments.resize(nodes.size());
    // The node's calculate_sr arguments, from its lookup.
    const auto looked_up = [&](std::size_t i) {
        const Rescuer::NodeAlignment &found = result.alignments[i];
        return Rescuer::Node{nodes[i].region, found.break_point, nodes[i].node_reads, found.cigartuples_without_soft};
    };
    threads = NodeWalks::threads_for(rescuer, threads, nodes.size());
    if (threads <= 1) {
        PendingNames names(rescuer);
        std::vector<int> counts;
        counts.reserve(nodes.size());
        std::size_t early_stops = 0;
        bool lacking = false;
        NodeWalks::run_here(nodes.size(), progress, [&](std::size_t i) {
            result.alignments[i] = find_alignment(rescuer.reader_, nodes[i]);
            lacking = lacking || !result.alignments[i].missing.empty();
            // Once a node lacks reads, the later nodes are still looked up, so that the result
            // names their missing reads too, but they are no longer counted.
            if (lacking) return;
            const Rescuer::Tally tally = rescuer.count_node(looked_up(i), names);
            counts.push_back(tally.count);
            early_stops += tally.stopped_early ? 1 : 0;
        });
        if (lacking) return result;
        rescuer.commit(std::move(names), early_stops);
        result.counts = std::move(counts);
        return result;
    }

    std::vector<Findings> findings(nodes.size());
    Replay replay(rescuer, findings);
    const PendingNames listed(rescuer);  // the names listed before the call; read only
    std::atomic<bool> lacking{false};    // some node's reads are not all there: counting is over
    NodeWalks(rescuer, NodeWalks::regions_of(nodes), progress)
        .run(
            threads,
            [&](std::size_t node, const BamReader &reader, Alignment &alignment) {
                result.alignments[node] = find_alignment(reader, nodes[node]);
                if (!result.alignments[node].missing.empty()) lacking = true;
                // The flag is set before this test, so a node with missing reads, whose break
                // point was not filled in, is not counted. Another thread may set it just after
                // the test; that node's findings then go unused.
                if (!lacking) find(rescuer, looked_up(node), reader, alignment, findings[node], listed);
            },
            [&](std::size_t node) {
                if (!lacking) replay.found(node);
            });
    if (lacking) return result;  // the replay is let go: the names list stays as it was
    result.counts = replay.finish();
    return result;
}

ParallelCount::Replay::Replay(const Rescuer &rescuer, std::vector<Findings> &findings)
    : rescuer_(rescuer), findings_(findings), ready_(findings.size()), names_(rescuer) {
    counts_.reserve(findings.size());
}

void ParallelCount::Replay::found(std::size_t i) {
    // The release store pairs with the acquire load in replay_found, so the thread replaying sees
    // this node's complete findings. If the lock is taken, this thread returns to its walks; a
    // node the holder has just passed over is picked up by a later found() or by finish().
    ready_[i].store(true, std::memory_order_release);
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) replay_found();
}

void ParallelCount::Replay::replay_found() {
    const std::optional<int32_t> &depth = rescuer_.average_read_depth_;
    // Stops at the first node not found yet. With nodes 0 and 2 found, only 0 is replayed; once 1
    // is found, 1 and 2 follow. The caller must hold `mutex_`.
    for (; next_ < findings_.size() && ready_[next_].load(std::memory_order_acquire); ++next_) {
        Findings &found = findings_[next_];
        rescued_.clear();
        if (found.has_node_reads) {
            // Names rescued at an earlier node are no candidates; within the
            // node every record counts, a name met twice included.
            for (std::string &name : found.rescuable) {
                if (names_.contains(name)) continue;
                rescued_.push_back(&name);
                // The limit is tested after the name is taken, so a depth of 3 stops at the third
                // name with a count of 3, and a depth of 0 still counts one.
                if (depth && static_cast<int>(rescued_.size()) >= *depth) {
                    ++early_stops_;
                    break;
                }
            }
        }
        // Added only after the node's loop, or a repeated name would be dropped: a, a, b counts 3
        // here, while a at the next node counts nothing. The pointers lead into `found.rescuable`,
        // so the names must be moved out before it is emptied below.
        for (std::string *name : rescued_) names_.add(std::move(*name));
        counts_.push_back(static_cast<int>(rescued_.size()));
        found.rescuable = {};
    }
}

std::vector<int> ParallelCount::Replay::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Relaxed is enough because the threads have finished by now; with each flag set, the loop
        // runs to the last node.
        for (std::atomic<bool> &ready : ready_) ready.store(true, std::memory_order_relaxed);
        replay_found();
    }
    // The pending names and counts are moved out, so finish() can be called only once.
    rescuer_.commit(std::move(names_), early_stops_);
    return std::move(counts_);
}

}  // namespace cppext
