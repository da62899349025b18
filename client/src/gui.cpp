/*
 * Translates between a script's form description and the values a caller names for it. encode
 * first resolves every caller name against the form, by exact id and then by case-insensitive
 * caption. It then produces one value per form item: encode_one converts a named value by the
 * item's kind, and an unnamed item keeps its current value. decode turns an item's stored text
 * back into a typed default, and describe lists the value-bearing items with those defaults and
 * their tab captions. Number text goes through parse_number, to_int saturates, and trim formats
 * doubles; engineering inputs pair a prefix-entry index with a scaled value.
 */
#include "gui.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "ascii.hpp"
#include "unicode_upper.hpp"

namespace kv::gui {

namespace {

// Layout kinds hold no value: they are left out of describe and of the ids offered by an
// UnknownOption error.
bool is_layout(std::string_view kind) {
  return kind == "separator" || kind == "info_label" || kind == "container" ||
         kind == "selectable_containers";
}

bool is_flag(std::string_view kind) { return kind == "checkbox" || kind == "tab"; }

bool is_integer_kind(std::string_view kind) {
  return kind == "hidden_int" || kind == "ch_selector" || kind == "baud_selector";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Walks code point by code point; an invalid sequence counts as non-space. Example: "  k " gives
// begin 2, end 3, hence "k"; all-space or empty input gives an empty view.
std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is no space
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = utf8_step(s, pos);
    const bool space = step.valid && is_space(step.code_point);
    pos += step.length;
    if (!space) {
      // end is still 0 only before the first non-space code point, so begin is set once, at that
      // point.
      if (end == 0) begin = pos - step.length;
      end = pos;
    }
  }
  return end == 0 ? std::string_view() : s.substr(begin, end - begin);
}

// 24 characters cover the 20 of the most negative int64.
std::string decimal(std::int64_t n) {
  std::array<char, 24> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return std::string(buf.data(), r.ptr);
}

std::string decimal_size(std::size_t n) {
  std::array<char, 24> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return std::string(buf.data(), r.ptr);
}

// Example: {"a","b"} becomes "[" + quoted("a") + ", " + quoted("b") + "]"; an empty list gives
// "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += ']';
  return out;
}

// Conversion errors are Server errors with code "bad_option", so their text reads "<message>
// (bad_option)".
Error bad_option(std::string message) { return Error::Server{"bad_option", std::move(message)}; }

// A decimal magnitude too large or too small for a double: which of the two.
// `mantissa` holds the digits and the point, `exponent` the digits after the
// exponent sign (sign given apart).
bool overflows(std::string_view mantissa, bool exp_negative, std::string_view exponent) {
  // Examples: "1e400" gives order 0, and 0 + 400 >= 0 reports overflow; "0.001e-400" gives order
  // 1-1-3 = -3, and -403 reports underflow.
  std::int64_t order = -1;  // decimal order of the first significant digit
  std::int64_t int_digits = 0;
  bool point = false;
  std::int64_t pos = 0;
  bool found = false;
  for (char c : mantissa) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (!point) ++int_digits;
    if (!found && c != '0') {
      found = true;
      order = int_digits - 1 - pos;
    }
    ++pos;
  }
  // Saturated well beyond any double's range, so the sum cannot wrap.
  std::int64_t exp = 0;
  for (char c : exponent) {
    exp = std::min<std::int64_t>(exp * 10 + (c - '0'), std::int64_t{1} << 40);
  }
  // A non-negative decimal order at an out-of-range result means too large; a negative one means
  // too small.
  return order + (exp_negative ? -exp : exp) >= 0;
}

// Flag items store the capitalised form; the lower-case form is for a Bool given to a free-text
// item.
std::string kind_text(bool flag, bool capital) {
  if (capital) return flag ? "True" : "False";
  return flag ? "true" : "false";
}

using Encoded = std::pair<std::string, std::optional<std::string>>;

// Returns the index of the first prefix entry that brings the value into [1, 1000), else the entry
// giving the smallest magnitude of at least 1, else index 0 with v unscaled. Example: entries "",
// "k", "M" and v 2500: "" leaves 2500, out of range and no smaller; "k" gives 2.5, so the result
// is ("1", "2.5"). Entries that are no known prefix are skipped.
Encoded engineering(const GuiItemDesc& item, double v) {
  if (item.combo_items.empty()) return {"0", trim(v)};
  std::size_t best_index = 0;
  double best = v;
  for (std::size_t k = 0; k < item.combo_items.size(); ++k) {
    const auto m = prefix_multiplier(item.combo_items[k]);
    if (!m) continue;
    const double x = v / *m;
    const double ax = std::fabs(x);
    if (ax >= 1 && ax < 1000) return {decimal_size(k), trim(x)};
    if (ax >= 1 && ax < std::fabs(best)) {
      best_index = k;
      best = x;
    }
  }
  return {decimal_size(best_index), trim(best)};
}

}  // namespace

// Matching is exact after trimming Unicode space, so "k" and "K" both work while other case
// changes fail. An empty or all-space entry is the unit multiplier 1; an unknown entry gives
// nullopt.
std::optional<double> prefix_multiplier(std::string_view entry) {
  struct Prefix {
    std::string_view text;
    double multiplier;
  };
  static constexpr std::array<Prefix, 12> k_prefixes = {{
      {"f", 1e-15},
      {"p", 1e-12},
      {"n", 1e-9},
      {"u", 1e-6},
      {"\xC2\xB5", 1e-6},
      {"m", 1e-3},
      {"", 1},
      {"k", 1e3},
      {"K", 1e3},
      {"M", 1e6},
      {"G", 1e9},
      {"T", 1e12},
  }};
  const std::string_view t = trim_space(entry);
  for (const auto& p : k_prefixes) {
    if (p.text == t) return p.multiplier;
  }
  return std::nullopt;
}

// Accepts only an optional sign, then inf, infinity or nan in any case, or digits with an optional
// point (at least one digit in all) and an optional exponent with at least one digit. No spaces
// and no other suffix are allowed, so "5." and ".5" parse but "." and "1e" do not. NaN drops the
// sign.
std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto sign = [&](double d) { return negative ? -d : d; };
  if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
    return sign(std::numeric_limits<double>::infinity());
  }
  if (ascii_iequal(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t p = 0;
  std::size_t digits = 0;
  while (p < s.size() && is_digit(s[p])) ++p, ++digits;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && is_digit(s[p])) ++p, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = s.substr(0, p);
  bool exp_negative = false;
  std::string_view exponent;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      exp_negative = s[p] == '-';
      ++p;
    }
    const std::size_t start = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == start) return std::nullopt;
    exponent = s.substr(start, p - start);
  }
  if (p != s.size()) return std::nullopt;

  double d = 0;
  // The grammar was checked above; from_chars is still checked to consume the whole text. An
  // out-of-range result becomes infinity or 0 by overflows, so "-1e400" gives negative infinity.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    d = overflows(mantissa, exp_negative, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign(d);
}

// Truncates toward zero and saturates: 2.9 gives 2, -2.9 gives -2, 1e30 gives the int64 maximum,
// and NaN gives 0.
std::int64_t to_int(double x) noexcept {
  constexpr double k_two_63 = 9223372036854775808.0;
  if (std::isnan(x)) return 0;
  if (x >= k_two_63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -k_two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Six fixed decimals, then trailing zeros and the point removed: 2.5 gives "2.500000", then "2.5";
// 100 gives "100"; 1e-7 gives "0".
std::string trim(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The largest double has 309 integer digits.
  std::array<char, 400> buf{};
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, 6);
  std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// The second member is filled only for engineering inputs, where it is the scaled value beside the
// prefix-entry index.
std::expected<Encoded, Error> encode_one(const GuiItemDesc& item, const OptionValue& value) {
  const std::string_view kind = item.item_type;
  using R = std::expected<Encoded, Error>;
  const auto plain = [](std::string s) -> R { return Encoded{std::move(s), std::nullopt}; };

  // A flag is on for a non-zero Int or Float, NaN included, for Bool true, and for the texts
  // "True" and "true" only; it is stored as "True" or "False".
  if (is_flag(kind)) {
    const bool on = std::visit(
        [](const auto& v) -> bool {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, OptionValue::Int>) return v.value != 0;
          else if constexpr (std::is_same_v<V, OptionValue::Text>)
            return v.value == "True" || v.value == "true";
          else if constexpr (std::is_same_v<V, OptionValue::Bool>) return v.value;
          else return v.value != 0;  // NaN is not 0
        },
        value.v);
    return plain(kind_text(on, true));
  }

  // An Int is range-checked as an entry index: with 3 entries, index 3 is refused. A Text is
  // matched case-insensitively against the entries, and the first match gives the index. Bool and
  // Float are refused.
  if (kind == "combo") {
    const std::size_t n = item.combo_items.size();
    if (const auto* i = std::get_if<OptionValue::Int>(&value.v)) {
      if (i->value < 0 || static_cast<std::uint64_t>(i->value) >= n) {
        return std::unexpected(bad_option(item.id + " has " + decimal_size(n) + " entries, index " +
                                          decimal(i->value) + " is out of range"));
      }
      return plain(decimal(i->value));
    }
    if (const auto* t = std::get_if<OptionValue::Text>(&value.v)) {
      for (std::size_t k = 0; k < n; ++k) {
        if (ascii_iequal(item.combo_items[k], t->value)) return plain(decimal_size(k));
      }
      return std::unexpected(bad_option(item.id + " has no entry " + quoted(t->value) +
                                        ". It offers: " + quoted_list(item.combo_items)));
    }
    return std::unexpected(bad_option(item.id + " is a choice, not a flag or a number"));
  }

  // Text that does not parse becomes 0; floats are truncated and saturated by to_int.
  if (is_integer_kind(kind)) {
    const std::int64_t n = std::visit(
        [](const auto& v) -> std::int64_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, OptionValue::Int>) return v.value;
          else if constexpr (std::is_same_v<V, OptionValue::Text>)
            return to_int(parse_number(v.value).value_or(0.0));
          else if constexpr (std::is_same_v<V, OptionValue::Bool>) return v.value ? 1 : 0;
          else return to_int(v.value);
        },
        value.v);
    return plain(decimal(n));
  }

  // Text that does not parse becomes 0 before the prefix is chosen.
  if (kind == "engineering_input") {
    const double v = std::visit(
        [](const auto& o) -> double {
          using V = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<V, OptionValue::Int>) return static_cast<double>(o.value);
          else if constexpr (std::is_same_v<V, OptionValue::Text>)
            return parse_number(o.value).value_or(0.0);
          else if constexpr (std::is_same_v<V, OptionValue::Bool>) return o.value ? 1.0 : 0.0;
          else return o.value;
        },
        value.v);
    return engineering(item, v);
  }

  // Any other kind stores text: an Int in decimal, Text as given, a Bool as "true" or "false", a
  // Float through trim.
  return plain(std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, OptionValue::Int>) return decimal(v.value);
        else if constexpr (std::is_same_v<V, OptionValue::Text>) return v.value;
        else if constexpr (std::is_same_v<V, OptionValue::Bool>) return kind_text(v.value, false);
        else return trim(v.value);
      },
      value.v));
}

// The result has one entry per form item, layout items included, in form order.
std::expected<std::vector<GuiValue>, Error> encode(const std::vector<GuiItemDesc>& form,
                                                   const std::vector<NamedValue>& values) {
  // Every name is resolved before any value is converted, so an unknown name
  // wins over a value that would not convert.
  std::vector<std::size_t> resolved;
  resolved.reserve(values.size());
  for (const auto& [name, value] : values) {
    std::size_t found = form.size();
    for (std::size_t i = 0; i < form.size() && found == form.size(); ++i) {
      if (form[i].id == name) found = i;
    }
    // Captions are tried only when no id matched exactly, so an id wins over a caption equal to
    // it.
    for (std::size_t i = 0; i < form.size() && found == form.size(); ++i) {
      if (ascii_iequal(form[i].caption, name)) found = i;
    }
    if (found == form.size()) {
      Error::UnknownOption unknown{name, {}};
      for (const auto& item : form) {
        if (!is_layout(item.item_type)) unknown.ids.push_back(item.id);
      }
      return std::unexpected(Error(std::move(unknown)));
    }
    resolved.push_back(found);
  }

  std::vector<GuiValue> out;
  out.reserve(form.size());
  for (std::size_t i = 0; i < form.size(); ++i) {
    const GuiItemDesc& item = form[i];
    // A pair resolved to another item with the same id also names this one.
    const OptionValue* given = nullptr;
    // When several pairs name the same id, the first pair wins and the later ones are ignored.
    for (std::size_t k = 0; k < values.size() && !given; ++k) {
      if (form[resolved[k]].id == item.id) given = &values[k].second;
    }
    if (given) {
      auto encoded = encode_one(item, *given);
      if (!encoded) return std::unexpected(std::move(encoded.error()));
      out.push_back(GuiValue{item.id, std::move(encoded->first), std::move(encoded->second)});
    } else {
      std::optional<std::string> eng;
      // An empty engineering value is left absent rather than sent as empty text.
      if (!item.engineering_value.empty()) eng = item.engineering_value;
      out.push_back(GuiValue{item.id, item.value, std::move(eng)});
    }
  }
  return out;
}

// Returns nullopt when the stored text gives no usable default.
std::optional<OptionValue> decode(const GuiItemDesc& item) {
  // One result object filled in place and returned by name: building the
  // value as a temporary trips a false uninitialised-read warning in GCC.
  std::optional<OptionValue> out;
  const auto set = [&out](auto alternative) {
    out.emplace();
    out->v.template emplace<decltype(alternative)>(std::move(alternative));
  };
  const std::string_view kind = item.item_type;
  // Only the exact text "True" makes the default on.
  if (is_flag(kind)) {
    set(OptionValue::Bool{item.value == "True"});
  } else if (kind == "combo") {
    const auto n = parse_number(item.value);
    const std::int64_t i = n ? to_int(*n) : -1;
    // An in-range numeric value is shown as its entry's text: value "1" with entries "a", "b"
    // gives "b". Anything else is passed through as raw text.
    if (i >= 0 && static_cast<std::uint64_t>(i) < item.combo_items.size()) {
      set(OptionValue::Text{item.combo_items[static_cast<std::size_t>(i)]});
    } else {
      set(OptionValue::Text{item.value});
    }
  } else if (kind == "hidden_int" || kind == "baud_selector" || kind == "ch_selector") {
    const auto n = parse_number(item.value);
    const std::int64_t i = n ? to_int(*n) : 0;
    // Unparsable text gives no default, and so does a negative channel selector such as "-1".
    if (n && !(kind == "ch_selector" && i < 0)) set(OptionValue::Int{i});
  } else if (kind == "engineering_input") {
    const auto e = parse_number(item.engineering_value);
    const auto n = parse_number(item.value);
    if (e && n) {
      // Both texts must parse. A negative index is clamped to 0, and an index past the entries
      // gives an empty entry, whose multiplier is 1. Example: engineering value "2.5", value "1",
      // entries "", "k" give 2500.
      const std::int64_t i = std::max<std::int64_t>(to_int(*n), 0);
      const std::string_view entry =
          static_cast<std::uint64_t>(i) < item.combo_items.size()
              ? std::string_view(item.combo_items[static_cast<std::size_t>(i)])
              : std::string_view();
      set(OptionValue::Float{*e * prefix_multiplier(entry).value_or(1.0)});
    }
  } else {
    set(OptionValue::Text{item.value});
  }
  return out;
}

// One option per non-layout item, in form order. The choices are listed only for combos.
std::vector<ScriptOption> describe(const std::vector<GuiItemDesc>& form) {
  std::vector<ScriptOption> out;
  for (const auto& item : form) {
    if (is_layout(item.item_type)) continue;
    ScriptOption o;
    o.id = item.id;
    o.caption = item.caption;
    o.kind = item.item_type;
    o.default_value = decode(item);
    if (item.item_type == "combo") o.choices = item.combo_items;
    o.unit = item.unit;
    // The tab is the caption of the first item whose id equals parent_id; with none, the tab keeps
    // its default.
    for (const auto& parent : form) {
      if (parent.id == item.parent_id) {
        o.tab = parent.caption;
        break;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kv::gui
