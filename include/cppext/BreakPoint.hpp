#pragma once

#include <cstdint>
#include <string>

namespace cppext {

// What the caller knows of a node: where its reads start and end, which side
// they are split on and their strand.
struct BreakPoint {
    // Values of `mode`; any other value selects neither side.
    // The node's reads are clipped after their aligned part (a trailing soft
    // clip) and recognised by their start.
    static constexpr int32_t kTrailingClip = 1;
    // The node's reads are clipped before their aligned part (a leading soft
    // clip) and recognised by their end.
    static constexpr int32_t kLeadingClip = 2;

    int64_t read_start = 0;
    int64_t read_end = 0;
    int32_t mode = 0;
    bool is_reverse = false;
    bool is_middle = false;  // compare both ends in the position test

    BreakPoint() = default;
    BreakPoint(int64_t read_start_, int64_t read_end_, int32_t mode_, bool is_reverse_, bool is_middle_);

    std::string to_string() const;
};

}  // namespace cppext
