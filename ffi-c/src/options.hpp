// Script options across the boundary: the caller's JSON object of option
// values in, option values and option descriptions back out as JSON. Shared
// by the decoder and pattern generator families.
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
// One option as callers read it: "caption", "choices", "default" (null when
// the option has none), "id", "kind", "tab", "unit".
json::Value describe(const ScriptOption& option);
// The options in the order given, as a JSON array.
json::Value describe(const std::vector<ScriptOption>& options);
}  // namespace decoders

// The option descriptions handed out as a JSON text; NULL when there are none
// to give (the operation failed and stored its message).
char* options_out(const std::optional<std::vector<ScriptOption>>& options) noexcept;

}  // namespace kv::ffi
