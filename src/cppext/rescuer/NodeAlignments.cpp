// find_node_alignments: where each node's first node read lies.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "NodeAlignments.hpp"

#include "cppext/Rescuer.hpp"

#include "NodeNames.hpp"
#include "NodeWalks.hpp"
#include "ShownName.hpp"

namespace cppext {

namespace {

std::string region_text(const Region &region) {
    return shown_text(region.chrom) + ":" + std::to_string(region.start) + "-" + std::to_string(region.end);
}

}  // namespace

Rescuer::NodeAlignment find_alignment(const BamReader &reader, const Rescuer::NodeDescription &node) {
    // A name given twice is held once: for reads a, b, a the size is 2, so `unmet` starts at 2 and
    // each name is counted off at its first record only.
    const NodeNames wanted(node.node_reads);
    std::vector<char> met(wanted.size(), 0);
    std::size_t unmet = wanted.size();
    int64_t seed_start = 0, seed_end = 0;
    std::vector<uint32_t> seed_cigar;
    // The walk goes on after `unmet` reaches 0, because a later record of the first node read
    // still replaces the position and CIGAR kept so far. With records of that read at 100 and then
    // 500, the one at 500 is used.
    for (BamReader::Iterator it = reader.query_to_revisit(node.region); !it.is_end(); it.next()) {
        const std::size_t index = wanted.find(it.read_name_view());
        if (index == NodeNames::kNone) continue;
        if (met[index] == 0) {
            met[index] = 1;
            --unmet;
        }
        if (index == 0) {
            seed_start = it.pos();
            seed_end = it.end_pos();
            const uint32_t *elements = it.cigar_buffer();
            // A null buffer gives an empty range, so the CIGAR ends up empty and no offset is
            // added to a null pointer.
            seed_cigar.assign(elements, elements == nullptr ? elements : elements + it.cigar_length());
        }
    }
    Rescuer::NodeAlignment found;
    // With even one name unmet, only `missing` is filled, in the order given; the break point and
    // CIGAR keep their defaults, so callers must look at `missing` first.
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
        // With no names, `unmet` would be 0 from the start and find_alignment would return a break
        // point built from position 0 as if a read had been found.
        if (nodes[i].node_reads.empty())
            throw std::invalid_argument(std::string(call) + ": node " + std::to_string(i) + " (" +
                                        region_text(nodes[i].region) + ") has no node reads to take its position from");
    }
}

std::vector<Rescuer::NodeAlignment> look_up_nodes(const Rescuer &rescuer,
                                                  const std::vector<Rescuer::NodeDescription> &nodes,
                                                  unsigned int threads, const Rescuer::Progress &progress) {
    check_node_reads_given(nodes, "find_node_alignments");
    // Sized before the threads start, so that each node's result goes into an element of its own
    // and needs no lock.
    std::vector<Rescuer::NodeAlignment> found(nodes.size());
    threads = NodeWalks::threads_for(rescuer, threads, nodes.size());
    if (threads <= 1) {
        NodeWalks::run_here(nodes.size(), progress,
                            [&](std::size_t i) { found[i] = find_alignment(rescuer.reader_, nodes[i]); });
        return found;
    }
    NodeWalks(rescuer, NodeWalks::regions_of(nodes), progress)
        .run(threads,
             [&](std::size_t node, const BamReader &reader, Alignment & /*alignment*/) {
                 found[node] = find_alignment(reader, nodes[node]);
             },
             {});
    return found;
}

}  // namespace cppext
