// The quoted form of a text inside an error message: written like a string
// literal, so that what the message quotes can be told apart from the
// message, and nothing invisible or line-breaking reaches the reader raw.
#pragma once

#include <string>
#include <string_view>

namespace kv::json {

// In double quotes; a backslash before every double quote and backslash;
// tab, carriage return, line feed and NUL as \t, \r, \n and \0; every other
// control, separator other than the plain space, format character, private
// use, surrogate, noncharacter or unassigned code point as \u{hex}. Each
// maximal invalid UTF-8 subpart becomes U+FFFD.
std::string quoted(std::string_view text);

}  // namespace kv::json
