// The options of a server-run script (a decoder or a pattern generator):
// callers name an option by id or caption and give a plain value; the server
// wants one GuiValue per item of the script's form. Everything here is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "records_script.hpp"

namespace kv {

// Alternatives carry no member initialisers, so that the type stays default
// constructible for the standard traits; value-initialise them ({}).
struct OptionValue {
  struct Int {
    std::int64_t value;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Bool {
    bool value;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Float {
    double value;
    friend bool operator==(const Float&, const Float&) = default;
  };
  std::variant<Int, Text, Bool, Float> v;

  friend bool operator==(const OptionValue&, const OptionValue&) = default;
};

// One option as callers see it.
struct ScriptOption {
  std::string id;
  std::string caption;
  std::string kind;
  // The item's current value; absent when it cannot be read for its kind.
  std::optional<OptionValue> default_value;
  std::vector<std::string> choices;  // combo items only
  std::string unit;
  std::string tab;  // the caption of the item named by parent_id
};

namespace gui {

using NamedValue = std::pair<std::string, OptionValue>;

// One value per form item, in form order; items the caller did not name keep
// the server's values.
std::expected<std::vector<GuiValue>, Error> encode(const std::vector<GuiItemDesc>& form,
                                                   const std::vector<NamedValue>& values);
// The value text and, for engineering inputs, the number in units of the
// chosen prefix.
std::expected<std::pair<std::string, std::optional<std::string>>, Error> encode_one(
    const GuiItemDesc& item, const OptionValue& value);
std::optional<OptionValue> decode(const GuiItemDesc& item);
std::vector<ScriptOption> describe(const std::vector<GuiItemDesc>& form);

// Fixed notation with six decimals, then trailing zeros and a trailing point
// removed; never an exponent.
std::string trim(double x);

// The multiplier of an engineering prefix entry (white space around it
// ignored); none for a text that is no prefix.
std::optional<double> prefix_multiplier(std::string_view entry);

// A whole decimal literal or inf/infinity/nan, with an optional sign and no
// white space; independent of the locale.
std::optional<double> parse_number(std::string_view text);
// Truncates toward zero, saturating at the i64 range; NaN gives 0.
std::int64_t to_int(double x) noexcept;

}  // namespace gui
}  // namespace kv
