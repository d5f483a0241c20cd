// find_node_alignments: where each node's first node read lies.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NodeAlignments.hpp"

#include "cppext/Rescuer.hpp"

#include "NodeWalks.hpp"

namespace cppext {

namespace {

// The node reads of one node, each name once in the order given, looked up
// by name: linearly for a few, through a hash map of views beyond that.
class WantedNames {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit WantedNames(const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            if (find(name) == kNone) add(name);
        }
    }

    std::size_t size() const { return names_.size(); }
    const std::string &name(std::size_t index) const { return *names_[index]; }

    // The name's index, or kNone.
    std::size_t find(std::string_view name) const {
        if (names_.size() > kLinearSearchLimit) {
            const auto found = indexed_.find(name);
            return found == indexed_.end() ? kNone : found->second;
        }
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (*names_[i] == name) return i;
        }
        return kNone;
    }

private:
    static constexpr std::size_t kLinearSearchLimit = 8;

    void add(const std::string &name) {
        names_.push_back(&name);
        if (names_.size() == kLinearSearchLimit + 1) {
            for (std::size_t i = 0; i < names_.size(); ++i) indexed_.emplace(*names_[i], i);
        } else if (names_.size() > kLinearSearchLimit + 1) {
            indexed_.emplace(name, names_.size() - 1);
        }
    }

    std::vector<const std::string *> names_;  // into the caller's list
    std::unordered_map<std::string_view, std::size_t> indexed_;
};

std::string region_text(const Region &region) {
    return region.chrom + ":" + std::to_string(region.start) + "-" + std::to_string(region.end);
}

}  // namespace

Rescuer::NodeAlignment find_alignment(const BamReader &reader, const Rescuer::NodeDescription &node) {
    const WantedNames wanted(node.node_reads);
    std::vector<char> met(wanted.size(), 0);
    std::size_t unmet = wanted.size();
    int64_t seed_start = 0, seed_end = 0;
    std::vector<uint32_t> seed_cigar;
    for (BamReader::Iterator it = reader.query_to_revisit(node.region); !it.is_end(); it.next()) {
        const std::size_t index = wanted.find(it.read_name_view());
        if (index == WantedNames::kNone) continue;
        if (met[index] == 0) {
            met[index] = 1;
            --unmet;
        }
        if (index == 0) {
            seed_start = it.pos();
            seed_end = it.end_pos();
            const uint32_t *elements = it.cigar_buffer();
            seed_cigar.assign(elements, elements == nullptr ? elements : elements + it.cigar_length());
        }
    }
    Rescuer::NodeAlignment found;
    if (unmet != 0) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (met[i] == 0) found.missing.push_back(wanted.name(i));
        }
        return found;
    }
    found.break_point = BreakPoint(seed_start, seed_end, node.mode, node.is_reverse, false);
    CigarResult cigar;
    fill_cigar_result(seed_cigar.data(), seed_cigar.size(), cigar);
    found.cigartuples_without_soft = std::move(cigar.cigartuples_without_soft);
    return found;
}

void check_node_reads_given(const std::vector<Rescuer::NodeDescription> &nodes, const char *call) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].node_reads.empty())
            throw std::invalid_argument(std::string(call) + ": node " + std::to_string(i) + " (" +
                                        region_text(nodes[i].region) + ") has no node reads to take its position from");
    }
}

std::vector<Rescuer::NodeAlignment> look_up_nodes(const Rescuer &rescuer,
                                                  const std::vector<Rescuer::NodeDescription> &nodes,
                                                  unsigned int threads, const Rescuer::Progress &progress) {
    check_node_reads_given(nodes, "find_node_alignments");
    std::vector<Rescuer::NodeAlignment> found(nodes.size());
    threads = NodeWalks::threads_for(threads, nodes.size());
    if (threads <= 1 || !rescuer.reader_.is_open()) {
        using Clock = std::chrono::steady_clock;
        auto last_report = Clock::now();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            found[i] = find_alignment(rescuer.reader_, nodes[i]);
            if (progress && Clock::now() - last_report >= kProgressInterval) {
                progress(i + 1, nodes.size());
                last_report = Clock::now();
            }
        }
        if (progress) progress(nodes.size(), nodes.size());
        return found;
    }
    std::vector<const Region *> regions;
    regions.reserve(nodes.size());
    for (const Rescuer::NodeDescription &node : nodes) regions.push_back(&node.region);
    NodeWalks(rescuer, std::move(regions), progress)
        .run(threads,
             [&](std::size_t node, const BamReader &reader, Alignment & /*alignment*/) {
                 found[node] = find_alignment(reader, nodes[node]);
             },
             {});
    return found;
}

}  // namespace cppext
