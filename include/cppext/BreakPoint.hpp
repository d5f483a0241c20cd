#pragma once

#include <cstdint>
#include <string>

namespace cppext {

// What the caller knows of a node: where its reads start and end, which side
// they are split on (mode 1: trailing clip, mode 2: leading clip) and their strand.
struct BreakPoint {
    int64_t read_start = 0;
    int64_t read_end = 0;
    int32_t mode = 0;
    bool is_reverse = false;
    bool is_middle = false;  // compare both ends in the position test

    BreakPoint() = default;
    BreakPoint(int64_t read_start_, int64_t read_end_, int32_t mode_, bool is_reverse_,
               bool is_middle_);

    std::string to_string() const;
};

}  // namespace cppext
