// Text to Value: the strict parser used for server messages and for the
// conformance and fuzz runs.
#pragma once

#include <expected>
#include <string_view>

#include "json_error.hpp"
#include "json_value.hpp"

namespace kv::json {

// Arrays and objects may nest this many levels; one more is refused.
inline constexpr int k_max_depth = 127;

// Exactly one JSON value with optional white space around it. Errors carry
// their line and column.
std::expected<Value, JsonError> parse(std::string_view text);

}  // namespace kv::json
