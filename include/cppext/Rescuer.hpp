#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cppext/BamReader.hpp"
#include "cppext/BreakPoint.hpp"
#include "cppext/CallLock.hpp"
#include "cppext/CigarResult.hpp"
#include "cppext/Options.hpp"
#include "cppext/Region.hpp"
#include "cppext/Seqs.hpp"

namespace cppext {

class AlignmentMemo;
class ParallelCount;
class PendingNames;

// Code of N (and of every character that is not a base) in the Rescuer's
// base codes; A, C, G and T are 0 to 3.
inline constexpr int8_t kBaseCodeN = 4;

// Positions and mismatch count of the latest local alignment.
struct Alignment {
    int32_t ref_begin = 0;
    int32_t query_begin = 0;
    int32_t query_end = 0;  // inclusive
    int32_t mismatches = 0;
};

// Read-level work on one alignment file: read counts, sequence identity by
// local alignment (SSW), and the split-read count of a node. Owns its reader;
// the settings are copied from the Options and never change. The names list
// and the last alignment change under const operations, so one Rescuer serves
// one call at a time: callers that share one across threads hold its call
// lock for each call (the Python binding takes it in every method that
// reaches the Rescuer, src/module/bind_rescue_types.cpp; the order of the
// locks: docs/concurrency.md).
//
// The fields are public; the implementation's own state (the Options, the
// lock, the id and the set of listed names) is private. Implemented in
// src/cppext/rescuer/, a file a topic: Rescuer.cpp (state, settings, the calls
// over many nodes), NamesList.cpp, Alignment.cpp (identity), SplitReads.cpp
// (read filters, the walk of a node's region, its count) and the parallel
// counting (ParallelCount, NodeWalks, NodeAlignments).
struct Rescuer {
    // The arguments of one calculate_sr call.
    struct Node {
        Region region;
        BreakPoint break_point;
        std::vector<std::string> current_query_name;
        std::vector<unsigned int> cigartuples_without_soft;
    };

    // A node as a calling package keeps it: its region, the side its reads
    // are split on (BreakPoint::mode), their strand and the names of its own
    // reads, the first of which describes the node.
    struct NodeDescription {
        Region region;
        int32_t mode = 0;
        bool is_reverse = false;
        std::vector<std::string> node_reads;
    };

    // What find_node_alignments found for one node: its BreakPoint and CIGAR
    // tuples without soft clips, or, when some of its node reads are not
    // among the reads of its region, their names (and nothing else).
    struct NodeAlignment {
        BreakPoint break_point;
        std::vector<unsigned int> cigartuples_without_soft;
        std::vector<std::string> missing;  // in the order given, each once
    };

    // Called by a long call on its own thread, about every 100 ms and once at
    // the end, with the nodes counted so far and their number. Throwing stops
    // the call (within about 100 ms); the names list is then unchanged.
    using Progress = std::function<void(std::size_t done, std::size_t total)>;

    BamReader reader_;
    int32_t mapq_ = 0;
    int32_t soft_len_ = 0;
    int32_t mismatch_ = 0;
    double identity_ = 0.0;
    int32_t min_seq_align_len_ = 0;
    std::optional<int32_t> average_read_depth_;
    std::array<int8_t, 25> score_matrix_{};  // 5 x 5, row-major, codes A C G T N
    int32_t alphabet_size_ = 5;
    std::array<int8_t, 128> base_codes_{};  // character code -> A C G T N code
    uint8_t match_score_ = 2;
    uint8_t mismatch_penalty_ = 5;
    uint8_t gap_open_ = 8;
    uint8_t gap_extend_ = 6;
    bool report_begin_ = true;
    bool report_cigar_ = true;
    uint16_t score_filter_ = 0;
    uint16_t distance_filter_ = 32767;
    mutable Alignment alignment_;
    mutable std::vector<std::string> names_list_;  // reads rescued so far

    // The settings of Options that a Rescuer copies, each into the field of
    // its name, as visit(setting, field): the constructor copies them from
    // this list. Every other setting of Options is in the next list; a
    // setting in neither (or in both) fails to compile (rescuer/Rescuer.cpp).
    template <typename Visit>
    static constexpr void for_each_copied_setting(Visit &&visit) {
        visit(&Options::mapq_, &Rescuer::mapq_);
        visit(&Options::soft_len_, &Rescuer::soft_len_);
        visit(&Options::mismatch_, &Rescuer::mismatch_);
        visit(&Options::identity_, &Rescuer::identity_);
        visit(&Options::min_seq_align_len_, &Rescuer::min_seq_align_len_);
        visit(&Options::average_read_depth_, &Rescuer::average_read_depth_);
    }
    // The settings that it does not copy, as visit(setting): the file and the
    // names its reader opens it with, kept in options().
    template <typename Visit>
    static constexpr void for_each_setting_not_copied(Visit &&visit) {
        visit(&Options::file_);
        visit(&Options::reference_);
        visit(&Options::index_);
    }

    // Opens the file named in the options (throws as BamReader does).
    explicit Rescuer(const Options &t_options);
    ~Rescuer();
    Rescuer(const Rescuer &) = delete;
    Rescuer &operator=(const Rescuer &) = delete;

    std::string to_string() const;
    // The options this Rescuer was built from (its file and settings).
    const Options &options() const { return options_; }

    // calculate number of sr for every node: the reads of the region that can
    // be rescued against the node's reads. Rescued names join names_list_.
    int calculate_sr(const Region &region, const BreakPoint &break_point, std::vector<std::string> &current_query_name,
                     const std::vector<unsigned int> &cigartuples_without_soft) const;

    // The results of calculate_sr(node) for each node in order, called one
    // after another, computed on `threads` threads (0, or more than there are:
    // the processors this process may use). The names list ends as those calls
    // would leave it, and their "early stopping " lines are written, in order,
    // once all nodes are counted. The regions are walked in parallel, each
    // thread through a reader of its own of the same file, and the rescues are
    // then applied node by node. An error in any node is thrown (the first
    // node's, in order) once every thread has stopped, and leaves the names
    // list as it was; so does a stop asked for by `progress`.
    std::vector<int> calculate_sr_many(const std::vector<Node> &nodes, unsigned int threads,
                                       const Progress &progress = {}) const;

    // For each node in order, the arguments of calculate_sr that its first
    // node read gives, as it lies in the node's region: a BreakPoint at the
    // read's 0-based start and its end (is_middle false) with the node's mode
    // and strand, and the read's CIGAR tuples without soft clips. A name met
    // more than once in the region is taken where it is met last. A node
    // some of whose node reads the region does not hold gets those names
    // instead. Walks the regions on `threads` threads as calculate_sr_many
    // does (through the same readers), with the same progress, stops and
    // errors; the names list is not read or changed. Throws
    // std::invalid_argument, before any walk, for a node without node reads.
    std::vector<NodeAlignment> find_node_alignments(const std::vector<NodeDescription> &nodes, unsigned int threads,
                                                    const Progress &progress = {}) const;

    // What calculate_sr_many_by_node_reads gives: each node's alignment, and
    // the counts when the reads of every node were found.
    struct CountsByNodeReads {
        std::vector<NodeAlignment> alignments;
        std::optional<std::vector<int>> counts;
    };
    // find_node_alignments and then calculate_sr_many over the nodes with
    // the alignments found, in one pass: each node is counted right after it
    // is looked up, from the blocks its lookup inflated (two walks of the
    // region then cost about one). The alignments, counts, names list,
    // messages, progress, stops and errors are those of the two calls one
    // after the other. When some node's reads are not all found, the nodes
    // are still looked up, but no count is given and the names list is
    // unchanged.
    CountsByNodeReads calculate_sr_many_by_node_reads(const std::vector<NodeDescription> &nodes, unsigned int threads,
                                                      const Progress &progress = {}) const;

    int count_reads(const std::string &t_chrom, long t_start, long t_end) const;

    // Identity of query against target: the fraction of the query covered by
    // their best local alignment; empty for an empty query, 0 when no base
    // aligns (an empty target included). Throws std::range_error when the
    // alignment scores beyond SSW's 16-bit range (sequences of 16,384 bases
    // and more), where its positions cannot be trusted.
    std::optional<double> calculate_identity(std::string_view query, std::string_view target) const;
    bool check_identity(std::string_view query, std::string_view target, double threshold) const;
    bool check_rescue_condition(std::string_view query, std::string_view target) const;
    bool check_rescue(const Seqs &query, const Seqs &target) const;

    void reset_names_list(const std::vector<std::string> &t_names_list) const;

    // Bytes of the reader's BGZF block cache (BamReader::set_cache_size).
    void set_cache_size(std::size_t bytes);
    // Closes the reader (BamReader::close): read counts and split-read counts
    // then find no reads.
    void close();

    // The clipped bases of the iterator's current read to align, read from the
    // clip boundary outward. Throws std::out_of_range when the CIGAR starts the
    // clip beyond the stored sequence.
    std::optional<Seqs> get_align_sequences(const BamReader::Iterator &iterator, const BreakPoint &break_point,
                                            const CigarResult &cigar_result) const;

    static std::optional<int> get_align_seq_len(unsigned int seq_size, unsigned int min_align_len);
    static bool check_read_pos(const BamReader::Iterator &iterator, const CigarResult &cigar_result,
                               const BreakPoint &break_point);
    static bool check_if_same_isform(const std::vector<unsigned int> &left_cigartuples_without_soft,
                                     const std::vector<unsigned int> &right_cigartuples_without_soft);

private:
    friend class ParallelCount;   // calculate_sr_many's replay
    friend class NodeWalks;       // the threads and readers of the calls over many nodes
    friend class PendingNames;    // names_set_
    friend struct BindingAccess;  // mutex_

    // The operations above, writing a given alignment record in place of
    // alignment_, for callers that run them on several threads (one record
    // each). align() traces the CIGAR (and counts mismatches) only when asked.
    // With a memo, a pair it holds is not aligned again, and a pair aligned
    // joins it.
    std::optional<double> align(std::string_view query, std::string_view target, bool with_cigar, Alignment &alignment,
                                AlignmentMemo *memo = nullptr) const;
    bool meets_rescue_condition(std::string_view query, std::string_view target, Alignment &alignment,
                                AlignmentMemo *memo = nullptr) const;
    bool rescues(const Seqs &query, const Seqs &target, Alignment &alignment, AlignmentMemo *memo = nullptr) const;
    std::optional<double> align_once(std::string_view query, std::string_view target, bool with_cigar,
                                     Alignment &alignment) const;

    // Walks the reads of a node's region through `reader` and hands on_read
    // the name and the sequences to align of every read that passes the tests
    // of calculate_sr before its name is looked at (strand, mapping quality,
    // position, skipped regions, sequences), in walk order. The name is valid
    // during the call only.
    void walk_node_region(const BamReader &reader, const Node &node,
                          const std::function<void(std::string_view, Seqs &&)> &on_read) const;

    // The reads of a node's region that pass the tests of calculate_sr: the
    // node's own, and the others whose names are not listed yet, in walk order.
    struct NodeReads {
        std::vector<Seqs> node_seqs;
        std::vector<std::string> other_names;
        std::vector<Seqs> other_seqs;
    };
    NodeReads collect_node_reads(const BamReader &reader, const Node &node, const PendingNames &names) const;
    // Whether a node read rescues the candidate at `candidate` in reads.
    bool node_rescues(const NodeReads &reads, std::size_t candidate, Alignment &alignment, AlignmentMemo &memo) const;

    // How many reads of one node are rescued, and whether the count stopped
    // at the average read depth.
    struct Tally {
        int count = 0;
        bool stopped_early = false;
    };
    // One node counted as calculate_sr counts it, its rescued names added
    // to `names` (which the caller commits).
    Tally count_node(const Node &node, PendingNames &names) const;
    // Makes the names of a call part of the names list, all at once: a forked
    // child never sees a list that a call had half-changed. Then writes the
    // message of each of the call's `early_stops` counts that stopped at the
    // average read depth.
    void commit(PendingNames &&names, std::size_t early_stops = 0) const;

    Options options_;
    // Names this Rescuer in the process's cache of worker readers.
    std::uint64_t id_;
    // The names of names_list_, for lookups in constant time; kept with it.
    mutable std::unordered_set<std::string> names_set_;
    mutable CallLock mutex_;  // serialises calls from several threads; see above
};

}  // namespace cppext
