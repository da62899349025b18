// Script option values across the boundary: the caller's JSON object of
// options in, option values back out as JSON.
#pragma once

#include <optional>
#include <vector>

#include "gui.hpp"
#include "json_value.hpp"

namespace kv::ffi {

// NULL gives no options. Otherwise one JSON object, whose entries become
// pairs in ascending key order (a repeated key keeps its last value); each
// value a string, a boolean or a number. nullopt, with the message stored,
// when the text is refused or any value is null, an array or an object.
std::optional<std::vector<gui::NamedValue>> options_in(const char* options) noexcept;

namespace decoders {
json::Value value_of(const OptionValue& value);
}  // namespace decoders

}  // namespace kv::ffi
