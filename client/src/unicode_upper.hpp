// Full Unicode upper-casing of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "utf8.hpp"

namespace kv {

// The client decodes UTF-8 with the JSON reader's rules, whatever it reads.
using json::utf8_step;
using json::Utf8Step;

// Upper-cases with Unicode's full, language-neutral mappings, so one character may become several
// ("ß" gives "SS", "ŉ" gives "ʼN"); no locale and no context (Turkish "i" gives "I"). Each maximal
// invalid subpart of the input becomes U+FFFD, so the result is always valid UTF-8.
std::string to_upper_full(std::string_view utf8);

}  // namespace kv
