/*
 * Stores the values that describe a break point and renders them as text over several lines, for
 * display.
 */
#include "cppext/BreakPoint.hpp"

#include <sstream>

namespace cppext {

BreakPoint::BreakPoint(int64_t read_start_, int64_t read_end_, int32_t mode_, bool is_reverse_, bool is_middle_)
    : read_start(read_start_), read_end(read_end_), mode(mode_), is_reverse(is_reverse_), is_middle(is_middle_) {}

std::string BreakPoint::to_string() const {
    std::ostringstream out;
    // The flags print as 1 or 0, since the stream is not set to boolalpha.
    out << "BreakPoint(\n"
        << "  read_start: " << read_start << '\n'
        << "  mode: " << mode << '\n'
        << "  is_reverse: " << is_reverse << '\n'
        << "  is_middle: " << is_middle << '\n'
        << ")\n";
    return out.str();
}

}  // namespace cppext
