// How the module's messages quote a name: a file's, a field's, a setting's.
#pragma once

#include <string>
#include <string_view>

namespace cppext {

// The text with every control character (a NUL, a tab, a line break...)
// written as \xNN, so that a message shows the whole name on one line: a
// message reaches Python as a C string, which a NUL would cut short.
std::string shown_text(std::string_view text);

// A file's name as messages and errors show it: redact_url's form, then
// shown_text's.
std::string shown_name(std::string_view name);

}  // namespace cppext
