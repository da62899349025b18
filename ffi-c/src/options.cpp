/*
 * Converts decoder options between JSON text and the client's types. Going in, options_in reads
 * one JSON object and turns each member into a named OptionValue. Going out, describe and
 * options_out turn the script options a decoder offers into a JSON array that is handed out as
 * caller-owned text. Every failure stores the thread's last-error message through remember or
 * remember_json and returns nullopt or NULL.
 */
#include "options.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "frame.hpp"
#include "json_reader.hpp"
#include "record.hpp"

namespace kv::ffi {

namespace {

constexpr std::string_view k_options = "the options";

// Accepts only scalars. A U64 up to 2^63-1 stays an Int, while 2^63 and above becomes a Float, so
// precision can be lost. Null, arrays and objects give nullopt.
std::optional<OptionValue> option_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return OptionValue{OptionValue::Text{std::string(v.as_string())}};
    case json::Kind::Bool:
      return OptionValue{OptionValue::Bool{v.as_bool()}};
    case json::Kind::I64:
      return OptionValue{OptionValue::Int{v.as_i64()}};
    case json::Kind::U64: {
      const std::uint64_t n = v.as_u64();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return OptionValue{OptionValue::Int{static_cast<std::int64_t>(n)}};
      }
      return OptionValue{OptionValue::Float{static_cast<double>(n)}};
    }
    case json::Kind::F64:
      return OptionValue{OptionValue::Float{v.as_f64()}};
    case json::Kind::Null:
    case json::Kind::Array:
    case json::Kind::Object:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<gui::NamedValue>> options_in(const char* options) noexcept {
  // NULL means no options. An empty text is not NULL and fails to parse.
  if (options == nullptr) return std::vector<gui::NamedValue>{};
  const std::string_view text(options);
  if (!is_utf8(text)) {
    remember(k_not_utf8);
    return std::nullopt;
  }
  json::TextReader reader(text);
  auto value = reader.parse_value();
  if (!value) {
    remember_json(k_options, value.error());
    return std::nullopt;
  }
  // The type is checked before end(), so a non-object followed by junk reports the type error. The
  // fresh reader re-reads from the start so the message has the same wording and location as the
  // typed readers give.
  if (!value->is_object()) {
    // Described and placed by the same step as the typed readers' type errors.
    json::TextReader again(text);
    again.peek_ws();
    remember_json(k_options, again.invalid_type("a map"));
    return std::nullopt;
  }
  // Only white space may follow the object.
  if (auto end = reader.end(); !end) {
    remember_json(k_options, end.error());
    return std::nullopt;
  }
  std::vector<gui::NamedValue> out;
  out.reserve(value->as_object().size());
  // The first member that is not a scalar fails the whole call, and members already converted are
  // discarded.
  for (const auto& [key, v] : value->as_object()) {
    auto option = option_value(v);
    if (!option) {
      remember("the option \"" + std::string(key) + "\" must be a string, a number or a boolean");
      return std::nullopt;
    }
    out.emplace_back(key, std::move(*option));
  }
  return out;
}

namespace decoders {

// Each alternative's value becomes the matching JSON value.
json::Value value_of(const OptionValue& value) {
  // A non-finite float comes out as null: the writer writes it so.
  return std::visit([](const auto& v) { return json::Value(v.value); }, value.v);
}

// The keys are listed in ascending order. An option with no default gets null as its default.
json::Value describe(const ScriptOption& option) {
  json::Array choices;
  choices.reserve(option.choices.size());
  for (const auto& c : option.choices) choices.emplace_back(c);
  return json::make_object({
      {"caption", json::Value(option.caption)},
      {"choices", json::Value(std::move(choices))},
      {"default", option.default_value ? value_of(*option.default_value) : json::Value(nullptr)},
      {"id", json::Value(option.id)},
      {"kind", json::Value(option.kind)},
      {"tab", json::Value(option.tab)},
      {"unit", json::Value(option.unit)},
  });
}

json::Value describe(const std::vector<ScriptOption>& options) {
  json::Array out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back(describe(o));
  return json::Value(std::move(out));
}

}  // namespace decoders

// nullopt comes from a failed run whose message is already stored, so NULL is simply passed
// through.
char* options_out(const std::optional<std::vector<ScriptOption>>& options) noexcept {
  return options ? json_out(decoders::describe(*options)) : nullptr;
}

}  // namespace kv::ffi
