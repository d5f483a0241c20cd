#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cppext {

// Settings a Rescuer is built from. The setters return the object itself so
// that calls chain; no value is checked.
struct Options {
    std::string file_;
    int32_t mapq_ = 0;
    int32_t soft_len_ = 0;
    int32_t mismatch_ = 0;
    double identity_ = 0.0;
    int32_t min_seq_align_len_ = 0;
    std::optional<int32_t> average_read_depth_;  // unset: never stop early
    std::string reference_;                      // FASTA (with its .fai) of a CRAM file; empty: htslib's own search
    std::string index_;                          // index file; empty: the default names beside the file

    Options &file(std::string_view file);
    Options &mapq(int mapq);
    Options &soft_len(int soft_len);
    Options &mismatch(int mismatch);
    Options &identity(double identity);
    Options &min_seq_align_len(int min_seq_align_len);
    Options &average_read_depth(int average_read_depth);
    Options &reference(std::string_view reference);
    Options &index(std::string_view index);

    // Fixed layout, which callers parse: the first seven settings, one a line.
    std::string to_string() const;

    // Every setting once, in field order, as visit(name, member): the name of
    // its setter (the field's without its trailing "_"). What is written for
    // each setting (Python attributes and setters, repr, pickling, copying)
    // is generated from this list, and a Rescuer copies the settings it
    // names (Rescuer::for_each_copied_setting, checked against this list).
    template <typename Visit>
    static constexpr void for_each_setting(Visit &&visit) {
        visit("file", &Options::file_);
        visit("mapq", &Options::mapq_);
        visit("soft_len", &Options::soft_len_);
        visit("mismatch", &Options::mismatch_);
        visit("identity", &Options::identity_);
        visit("min_seq_align_len", &Options::min_seq_align_len_);
        visit("average_read_depth", &Options::average_read_depth_);
        visit("reference", &Options::reference_);
        visit("index", &Options::index_);
    }
};

}  // namespace cppext
