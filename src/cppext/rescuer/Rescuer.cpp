// The Rescuer's state: construction (the settings it copies from its
// Options), text form, read counting and closing; and the calls over many
// nodes, whose work lies in ParallelCount and NodeAlignments.
#include "cppext/Rescuer.hpp"

#include <sstream>
#include <type_traits>

#include "NodeAlignments.hpp"
#include "ParallelCount.hpp"
#include "process/ReaderCache.hpp"

namespace cppext {

namespace {

// The table is indexed by a letter's character code. A letter without a line of its own below,
// such as 'R' or '-', keeps kBaseCodeN, and a byte of 128 or more has no entry at all.
std::array<int8_t, 128> make_base_codes() {
    std::array<int8_t, 128> codes{};
    // The fill comes first because the zeros of a value-initialised array would read as the code
    // of A.
    codes.fill(kBaseCodeN);
    codes['A'] = codes['a'] = 0;
    codes['U'] = codes['u'] = 0;  // RNA U aligns as A
    codes['C'] = codes['c'] = 1;
    codes['G'] = codes['g'] = 2;
    codes['T'] = codes['t'] = 3;
    return codes;
}

const std::array<int8_t, 128> kBaseCodes = make_base_codes();

// How many times the Rescuer's lists name `setting`, a member of Options.
template <typename Setting>
constexpr int times_listed(Setting setting) {
    int times = 0;
    Rescuer::for_each_copied_setting([&](auto copied, auto) {
        // Pointers to members of different types cannot be compared, so the type test is made at
        // compile time and the comparison exists just for matching types.
        if constexpr (std::is_same_v<decltype(copied), Setting>) times += copied == setting ? 1 : 0;
    });
    Rescuer::for_each_setting_not_copied([&](auto left) {
        if constexpr (std::is_same_v<decltype(left), Setting>) times += left == setting ? 1 : 0;
    });
    return times;
}

// Whether the Rescuer's two lists of settings name each setting of Options
// once, and nothing else.
constexpr bool settings_listed_once() {
    // Both tests are needed. With ten settings each listed once, an eleventh entry that Options
    // does not visit leaves `once` true, but 11 != 10 still fails.
    bool once = true;
    int settings = 0;
    Options::for_each_setting([&](const char *, auto setting) {
        ++settings;
        once = once && times_listed(setting) == 1;
    });
    int listed = 0;
    Rescuer::for_each_copied_setting([&](auto, auto) { ++listed; });
    Rescuer::for_each_setting_not_copied([&](auto) { ++listed; });
    return once && listed == settings;
}

static_assert(settings_listed_once(),
              "each setting of Options is either copied into the Rescuer (Rescuer::for_each_copied_setting) or "
              "left in its options (Rescuer::for_each_setting_not_copied), once");

}  // namespace

// The id ties this Rescuer to its entries in the shared ReaderCache; close() and the destructor
// drop them by it.
Rescuer::Rescuer(const Options &t_options)
    : reader_(t_options.file_, t_options.reference_, t_options.index_),
      base_codes_(kBaseCodes),
      options_(t_options),
      id_(ReaderCache::new_owner()) {
    // Each pair is a member of Options and the field that receives it. The copy runs before the
    // matrix is filled, so a field listed here already holds its setting there.
    for_each_copied_setting([&](auto setting, auto field) {
        static_assert(std::is_same_v<std::decay_t<decltype(t_options.*setting)>, std::decay_t<decltype(this->*field)>>,
                      "a setting is copied into a field of its own type");
        this->*field = t_options.*setting;
    });
    // N scores as a mismatch against everything, N included.
    for (int i = 0; i < alphabet_size_; ++i) {
        for (int j = 0; j < alphabet_size_; ++j) {
            // The matrix is stored row by row: with an alphabet of 5, the pair (1, 2) lies at 1 *
            // 5 + 2 = 7. The penalty is given as a positive number and stored negated, 6 as -6,
            // and the scores have to fit in an int8_t.
            score_matrix_[static_cast<std::size_t>(i * alphabet_size_ + j)] =
                (i == j && i < kBaseCodeN) ? static_cast<int8_t>(match_score_)
                                           : static_cast<int8_t>(-mismatch_penalty_);
        }
    }
}

std::string Rescuer::to_string() const {
    std::ostringstream out;
    // An average read depth that is not set is printed as -1.
    out << "Rescuer(\n"
        << "  min_mapq: " << mapq_ << '\n'
        << "  min_soft_len: " << soft_len_ << '\n'
        << "  min_mismatch: " << mismatch_ << '\n'
        << "  min_identity: " << identity_ << '\n'
        << "  min_seq_align_len: " << min_seq_align_len_ << '\n'
        << "  average_read_depth: " << average_read_depth_.value_or(-1) << '\n'
        << ")\n";
    return out.str();
}

int Rescuer::count_reads(const std::string &t_chrom, long t_start, long t_end) const {
    return reader_.count(t_chrom, t_start, t_end);
}

void Rescuer::set_cache_size(std::size_t bytes) { reader_.set_cache_size(bytes); }

// The reader of this object is closed first, then what the shared cache holds under id_ is
// dropped.
void Rescuer::close() {
    reader_.close();
    ReaderCache::shared().forget(id_);
}

// Repeats the cache clean-up of close(), so that a Rescuer destroyed without being closed leaves
// no entries under its id.
Rescuer::~Rescuer() { ReaderCache::shared().forget(id_); }

// ---- the calls over many nodes ----

std::vector<int> Rescuer::calculate_sr_many(const std::vector<Node> &nodes, unsigned int threads,
                                            const Progress &progress) const {
    return ParallelCount(*this, nodes, progress).run(threads);
}

std::vector<Rescuer::NodeAlignment> Rescuer::find_node_alignments(const std::vector<NodeDescription> &nodes,
                                                                  unsigned int threads,
                                                                  const Progress &progress) const {
    return look_up_nodes(*this, nodes, threads, progress);
}

Rescuer::CountsByNodeReads Rescuer::calculate_sr_many_by_node_reads(const std::vector<NodeDescription> &nodes,
                                                                    unsigned int threads,
                                                                    const Progress &progress) const {
    return ParallelCount::run_by_node_reads(*this, nodes, threads, progress);
}

}  // namespace cppext
