/*
 * Counts the reads that many nodes rescue, with the counts and names coming out as if the nodes
 * were taken one by one. With one thread the nodes are simply counted in turn. With more, find
 * fills each node's own Findings on whichever thread walks it, and Replay then applies the names
 * in node order, since a name rescued at one node is no candidate at later ones. New names stay
 * pending until the end, when they are committed and the early-stop messages written.
 */
#include "ParallelCount.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "AlignmentMemo.hpp"
#include "NodeWalks.hpp"

namespace cppext {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ParallelCount::ParallelCount(const Rescuer &rescuer, const std::vector<Rescuer::Node> &nodes,
                             const Rescuer::Progress &progress)
    : rescuer_(rescuer), nodes_(nodes), progress_(progress) {}

void ParallelCount::find(const Rescuer::Node &node, const BamReader &reader, Alignment &alignment, Findings &found,
                         const PendingNames &listed) const {
    // This runs on several threads at once, so it writes only to what it was handed for this node
    // and reads the fixed list.
    Rescuer::NodeReads reads = rescuer_.collect_node_reads(reader, node, listed);
    found.has_node_reads = !reads.node_seqs.empty();
    if (!found.has_node_reads) return;
    AlignmentMemo memo;
    for (std::size_t i = 0; i < reads.other_seqs.size(); ++i) {
        if (rescuer_.node_rescues(reads, i, alignment, memo))
            found.rescuable.push_back(std::move(reads.other_names[i]));
    }
}

std::vector<int> ParallelCount::run_here() {
    // One after another on this thread; the messages wait for the end, as
    // with many threads.
    PendingNames names(rescuer_);
    std::vector<int> counts;
    counts.reserve(nodes_.size());
    std::size_t early_stops = 0;
    auto last_report = Clock::now();
    for (const Rescuer::Node &node : nodes_) {
        const Rescuer::Tally tally = rescuer_.count_node(node, names);
        counts.push_back(tally.count);
        early_stops += tally.stopped_early ? 1 : 0;
        if (progress_ && Clock::now() - last_report >= kProgressInterval) {
            progress_(counts.size(), nodes_.size());
            last_report = Clock::now();
        }
    }
    // The last report is made whatever the interval, so even an empty list of nodes gets one, of 0
    // out of 0.
    if (progress_) progress_(nodes_.size(), nodes_.size());
    // Committed only after the loop: an exception from a node or from the progress callback leaves
    // the names list as it was.
    rescuer_.commit(std::move(names));
    for (std::size_t i = 0; i < early_stops; ++i) Rescuer::write_early_stop();
    return counts;
}

std::vector<int> ParallelCount::run(unsigned int threads) {
    threads = NodeWalks::threads_for(threads, nodes_.size());
    if (threads <= 1 || !rescuer_.reader_.is_open()) return run_here();

    std::vector<Findings> findings(nodes_.size());
    Replay replay(rescuer_, findings);
    // Names rescued during this call are not in here, so find may report a name that an earlier
    // node also rescues; the replay drops it.
    const PendingNames listed(rescuer_);  // the names listed before the call; read only
    std::vector<const Region *> regions;
    regions.reserve(nodes_.size());
    for (const Rescuer::Node &node : nodes_) regions.push_back(&node.region);
    NodeWalks(rescuer_, std::move(regions), progress_)
        .run(
            threads,
            [&](std::size_t node, const BamReader &reader, Alignment &alignment) {
                find(nodes_[node], reader, alignment, findings[node], listed);
            },
            [&](std::size_t node) { replay.found(node); });
    return replay.finish();
}

ParallelCount::Replay::Replay(const Rescuer &rescuer, std::vector<Findings> &findings)
    : rescuer_(rescuer), findings_(findings), ready_(findings.size()), names_(rescuer) {
    counts_.reserve(findings.size());
}

void ParallelCount::Replay::found(std::size_t i) {
    // The release pairs with the acquire in replay_found: a thread that sees the flag also sees
    // the node's findings. If the lock is taken, this thread goes back to walking, and the node is
    // left to the holder, a later call or finish.
    ready_[i].store(true, std::memory_order_release);
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) replay_found();
}

void ParallelCount::Replay::replay_found() {
    const std::optional<int32_t> &depth = rescuer_.average_read_depth_;
    // Runs under mutex_ and stops at the first node not ready, however many after it are: with
    // nodes 0, 1 and 3 found, it counts 0 and 1 and waits for 2.
    for (; next_ < findings_.size() && ready_[next_].load(std::memory_order_acquire); ++next_) {
        Findings &found = findings_[next_];
        rescued_.clear();
        if (found.has_node_reads) {
            // Names rescued at an earlier node are no candidates; within the
            // node every record counts, a name met twice included.
            for (std::string &name : found.rescuable) {
                if (names_.contains(name)) continue;
                rescued_.push_back(&name);
                // With a depth of 3, the third name ends the node with a count of 3. The test
                // follows the push, so a depth of 0 or less still counts one name.
                if (depth && static_cast<int>(rescued_.size()) >= *depth) {
                    ++early_stops_;
                    break;
                }
            }
        }
        // Added only once the node is counted. If node 0 finds a, a, b and node 1 finds b, c, the
        // counts are 3 and 1.
        for (std::string *name : rescued_) names_.add(std::move(*name));
        counts_.push_back(static_cast<int>(rescued_.size()));
        // The pointers in rescued_ dangle from here on; they are cleared before the next node is
        // looked at.
        found.rescuable = {};
    }
}

std::vector<int> ParallelCount::Replay::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Takes every node as found, so the walks must be over before this call; it picks up nodes
        // whose threads did not get the lock.
        for (std::atomic<bool> &ready : ready_) ready.store(true, std::memory_order_relaxed);
        replay_found();
    }
    rescuer_.commit(std::move(names_));
    for (std::size_t i = 0; i < early_stops_; ++i) Rescuer::write_early_stop();
    // Moves the counts out, as the names were above, so a Replay can be finished only once.
    return std::move(counts_);
}

}  // namespace cppext

namespace cppext {

std::vector<int> Rescuer::calculate_sr_many(const std::vector<Node> &nodes, unsigned int threads,
                                            const Progress &progress) const {
    return ParallelCount(*this, nodes, progress).run(threads);
}

}  // namespace cppext
