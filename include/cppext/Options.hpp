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

    Options &file(std::string_view file);
    Options &mapq(int mapq);
    Options &soft_len(int soft_len);
    Options &mismatch(int mismatch);
    Options &identity(double identity);
    Options &min_seq_align_len(int min_seq_align_len);
    Options &average_read_depth(int average_read_depth);

    std::string to_string() const;
};

}  // namespace cppext
