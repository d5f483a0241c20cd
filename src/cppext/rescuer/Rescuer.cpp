#include "cppext/Rescuer.hpp"

#include "process/Forks.hpp"
#include "PendingNames.hpp"
#include "process/ReaderCache.hpp"

#include <sstream>

namespace cppext {

namespace {

std::array<int8_t, 128> make_base_codes() {
    std::array<int8_t, 128> codes{};
    codes.fill(kBaseCodeN);
    codes['A'] = codes['a'] = 0;
    codes['U'] = codes['u'] = 0;  // RNA U aligns as A
    codes['C'] = codes['c'] = 1;
    codes['G'] = codes['g'] = 2;
    codes['T'] = codes['t'] = 3;
    return codes;
}

const std::array<int8_t, 128> kBaseCodes = make_base_codes();

}  // namespace

Rescuer::Rescuer(const Options &t_options)
    : reader_(t_options.file_, t_options.reference_, t_options.index_),
      mapq_(t_options.mapq_),
      soft_len_(t_options.soft_len_),
      mismatch_(t_options.mismatch_),
      identity_(t_options.identity_),
      min_seq_align_len_(t_options.min_seq_align_len_),
      average_read_depth_(t_options.average_read_depth_),
      base_codes_(kBaseCodes),
      options_(t_options),
      id_(ReaderCache::new_owner()) {
    // N scores as a mismatch against everything, N included.
    for (int i = 0; i < alphabet_size_; ++i) {
        for (int j = 0; j < alphabet_size_; ++j) {
            score_matrix_[static_cast<std::size_t>(i * alphabet_size_ + j)] =
                (i == j && i < kBaseCodeN) ? static_cast<int8_t>(match_score_)
                                           : static_cast<int8_t>(-mismatch_penalty_);
        }
    }
}

std::string Rescuer::to_string() const {
    std::ostringstream out;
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

void Rescuer::reset_names_list(const std::vector<std::string> &t_names_list) const {
    if (&t_names_list == &names_list_) return;
    // Room for the names the next calls rescue: growing a list of 100,000
    // names copies all of them (and rehashes the set), which the first call to
    // rescue a read would pay.
    std::vector<std::string> names;
    names.reserve(t_names_list.size() + t_names_list.size() / 8);
    names.assign(t_names_list.begin(), t_names_list.end());
    std::unordered_set<std::string> set;
    set.reserve(names.capacity());
    set.insert(names.begin(), names.end());
    const auto guard = hold_off_forks();
    names_list_.swap(names);
    names_set_.swap(set);
}

void Rescuer::commit(PendingNames &&names) const {
    if (names.added().empty()) return;
    const auto guard = hold_off_forks();
    names.move_into(names_list_, names_set_);
}

void Rescuer::set_cache_size(std::size_t bytes) { reader_.set_cache_size(bytes); }

void Rescuer::close() {
    reader_.close();
    ReaderCache::shared().forget(id_);
}

Rescuer::~Rescuer() { ReaderCache::shared().forget(id_); }

}  // namespace cppext
