#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cppext {

// A reference interval: 1-based first position, inclusive last position.
// Stored as given; nothing ties start to end.
struct Region {
    std::string chrom;
    int64_t start = 0;
    int64_t end = 0;

    Region() = default;
    Region(std::string_view chrom_, int64_t start_, int64_t end_);

    std::string to_string() const;
};

}  // namespace cppext
