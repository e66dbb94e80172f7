// UTF-8 validation with a description of the first error, for names and terms read from files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesa {

// nullopt for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" (a sequence cut off by the end of the text).
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

}  // namespace kesa
