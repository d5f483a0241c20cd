/*
 * Stores a region's name and bounds as given, unchecked, and prints them as one line with its
 * newline.
 */
#include "cppext/Region.hpp"

#include <sstream>

namespace cppext {

Region::Region(std::string_view chrom_, int64_t start_, int64_t end_) : chrom(chrom_), start(start_), end(end_) {}

std::string Region::to_string() const {
    std::ostringstream out;
    out << "Region(" << chrom << ':' << start << '-' << end << ")\n";
    return out.str();
}

}  // namespace cppext
