#include "cppext/BamReader.hpp"

#include <algorithm>
#include <cctype>

#include "ShownName.hpp"

namespace cppext {

namespace {

constexpr std::string_view kHidden = "***";
// htslib's separator between a file's name and its index's.
constexpr std::string_view kIndexSeparator = "##idx##";

// "scheme://" at the start of `name`: the length of the scheme and its "://",
// 0 for a name that is not a URL (a local path may hold '@' and '?').
std::size_t scheme_length(std::string_view name) {
    if (name.empty() || std::isalpha(static_cast<unsigned char>(name[0])) == 0) return 0;
    std::size_t i = 1;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') break;
        ++i;
    }
    return name.substr(i, 3) == "://" ? i + 3 : 0;
}

// Every value of a query ("a=1&b=2" -> "a=***&b=***"); a part without '=' is
// a value as well.
void append_hidden_query(std::string &out, std::string_view query) {
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = std::min(query.find('&', begin), query.size());
        const std::string_view part = query.substr(begin, end - begin);
        if (!part.empty()) {
            const std::size_t equals = part.find('=');
            if (equals != std::string_view::npos) out += part.substr(0, equals + 1);
            out += kHidden;
        }
        if (end == query.size()) break;
        out += '&';
        begin = end + 1;
    }
}

std::string redact_one(std::string_view name) {
    const std::size_t authority_begin = scheme_length(name);
    if (authority_begin == 0) return std::string(name);
    std::string out(name.substr(0, authority_begin));
    const std::size_t authority_end = std::min(name.find_first_of("/?#", authority_begin), name.size());
    const std::string_view authority = name.substr(authority_begin, authority_end - authority_begin);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out += kHidden;
        out += authority.substr(at);
    } else {
        out += authority;
    }
    const std::size_t query_begin = std::min(name.find('?', authority_end), name.size());
    const std::size_t fragment_begin = std::min(name.find('#', query_begin), name.size());
    out += name.substr(authority_end, query_begin - authority_end);
    if (query_begin < fragment_begin) {
        out += '?';
        append_hidden_query(out, name.substr(query_begin + 1, fragment_begin - query_begin - 1));
    }
    out += name.substr(fragment_begin);
    return out;
}

}  // namespace

std::string redact_url(std::string_view name) {
    // htslib splits at the first separator; every part is treated alike, so
    // that a URL after a second one is not shown in the clear either.
    std::string shown;
    for (;;) {
        const std::size_t separator = name.find(kIndexSeparator);
        shown += redact_one(name.substr(0, separator));
        if (separator == std::string_view::npos) return shown;
        shown += kIndexSeparator;
        name.remove_prefix(separator + kIndexSeparator.size());
    }
}

std::string shown_text(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += kHexDigits[byte >> 4];
            shown += kHexDigits[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string shown_name(std::string_view name) { return shown_text(redact_url(name)); }

}  // namespace cppext
