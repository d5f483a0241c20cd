// Where a node's first node read lies: the walk of find_node_alignments, for
// the calls that look nodes up.
#pragma once

#include <vector>

#include "cppext/BamReader.hpp"
#include "cppext/Rescuer.hpp"

namespace cppext {

// One walk over the node's region, every read looked at by name only; the
// first node read's position, end and CIGAR are kept from its last record.
// The walk keeps its blocks for a walk of the same region right after it.
Rescuer::NodeAlignment find_alignment(const BamReader &reader, const Rescuer::NodeDescription &node);

// Throws std::invalid_argument for the first node without node reads; `call`
// names the call in the message.
void check_node_reads_given(const std::vector<Rescuer::NodeDescription> &nodes, const char *call);

// Rescuer::find_node_alignments.
std::vector<Rescuer::NodeAlignment> look_up_nodes(const Rescuer &rescuer,
                                                  const std::vector<Rescuer::NodeDescription> &nodes,
                                                  unsigned int threads, const Rescuer::Progress &progress);

}  // namespace cppext
