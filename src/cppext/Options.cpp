/*
 * Keeps the settings of a run in one object, filled by setters that store the value unchecked and
 * return the same object, so that calls chain and a later call replaces an earlier one. Text
 * settings are copied, so the text a caller passes need not outlive the call.
 */
#include "cppext/Options.hpp"

#include <sstream>

namespace cppext {

Options &Options::file(std::string_view file) {
    file_ = std::string(file);
    return *this;
}
Options &Options::mapq(int mapq) {
    mapq_ = mapq;
    return *this;
}
Options &Options::soft_len(int soft_len) {
    soft_len_ = soft_len;
    return *this;
}
Options &Options::mismatch(int mismatch) {
    mismatch_ = mismatch;
    return *this;
}
Options &Options::identity(double identity) {
    identity_ = identity;
    return *this;
}
Options &Options::min_seq_align_len(int min_seq_align_len) {
    min_seq_align_len_ = min_seq_align_len;
    return *this;
}
Options &Options::average_read_depth(int average_read_depth) {
    average_read_depth_ = average_read_depth;
    return *this;
}
Options &Options::reference(std::string_view reference) {
    reference_ = std::string(reference);
    return *this;
}
Options &Options::index(std::string_view index) {
    index_ = std::string(index);
    return *this;
}

// A read depth that was not set is printed as -1, just as one set to -1 is. The stream's default
// precision applies to identity: 0.12345678 is printed as 0.123457.
std::string Options::to_string() const {
    std::ostringstream out;
    out << "Options(\n"
        << "file: " << file_ << '\n'
        << "mapq: " << mapq_ << '\n'
        << "soft_len: " << soft_len_ << '\n'
        << "mismatch: " << mismatch_ << '\n'
        << "identity: " << identity_ << '\n'
        << "min_seq_align_len: " << min_seq_align_len_ << '\n'
        << "average_read_depth: " << average_read_depth_.value_or(-1) << '\n'
        << ")\n";
    return out.str();
}

}  // namespace cppext
