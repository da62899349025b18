// Script option encoding: the per-kind conversions both ways, name
// resolution, the form walk, and the number conventions.
#include "gui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv::gui {
namespace {

using Int = OptionValue::Int;
using Text = OptionValue::Text;
using Bool = OptionValue::Bool;
using Float = OptionValue::Float;

// Shorthands wrapping a raw value in each of the four OptionValue kinds, so each case row fits on
// one line.
OptionValue I(std::int64_t v) { return {Int{v}}; }
OptionValue T(std::string v) { return {Text{std::move(v)}}; }
OptionValue B(bool v) { return {Bool{v}}; }
OptionValue F(double v) { return {Float{v}}; }

// Builds a form item from only the fields the encoders read; the caption, parent and unit are set
// afterwards by the tests that need them.
GuiItemDesc item(std::string id, std::string type, std::vector<std::string> combo = {},
                 std::string value = "", std::string eng = "") {
  GuiItemDesc d;
  d.id = std::move(id);
  d.item_type = std::move(type);
  d.combo_items = std::move(combo);
  d.value = std::move(value);
  d.engineering_value = std::move(eng);
  return d;
}

// "value", "value|engineering" or the error's text.
std::string shown(const std::expected<std::pair<std::string, std::optional<std::string>>, Error>& r) {
  // An error shows as its text alone. A success shows as the value, with the engineering text
  // after a bar when present, so "1|4.7" reads as index 1 and mantissa 4.7.
  if (!r) return r.error().text();
  return r->second ? r->first + "|" + *r->second : r->first;
}

// Checkbox cases: text counts as true only when it is exactly "true" or "True", so "TRUE" and "1"
// give False. Any number other than zero counts as true, NaN and -3 included, while -0.0 gives
// False. For a combo, text matches entry names regardless of ASCII case, integers must be in
// range, and flags or floats are refused. A ch_selector cuts toward zero (-2.9 gives -2),
// saturates at the int64 limits, and maps unreadable text or NaN to 0.
TEST(OptionEncoding, EncodeOne) {
  const auto checkbox = item("c", "checkbox");
  const auto tab = item("t", "tab");
  const auto combo = item("mode", "combo", {"Low", "High"});
  const auto ch = item("ch", "ch_selector");
  // engineering_input cases: the value goes under the largest listed prefix that does not exceed
  // it. 4700 goes under "k" as 1|4.7, and 5e9 goes under "M" as 2|5000. When no prefix fits, as
  // with 0.5 here or 0.0001 under {"m"," "}, index 0 is used with the raw value. An unknown entry
  // such as "x" is passed over, so 2e-6 lands on the micro sign as 2|2. Text is not parsed with a
  // suffix, so "4.7k" gives 0|0.
  const auto eng = item("r", "engineering_input", {"", "k", "M"});
  const auto milli = item("r", "engineering_input", {"m", " "});
  const auto bare = item("r", "engineering_input");
  const auto skipping = item("r", "engineering_input", {"x", "k", "\xC2\xB5"});
  const auto other = item("name", "text");
  struct Case {
    const GuiItemDesc& item;
    OptionValue value;
    std::string want;
  };
  const Case cases[] = {
      {checkbox, T("TRUE"), "False"},
      {checkbox, T("true"), "True"},
      {checkbox, T("True"), "True"},
      {checkbox, T("1"), "False"},
      {checkbox, F(0.5), "True"},
      {checkbox, F(-0.0), "False"},
      {checkbox, F(std::nan("")), "True"},
      {checkbox, I(-3), "True"},
      {tab, B(false), "False"},
      {combo, T("high"), "1"},
      {combo, I(0), "0"},
      {combo, I(2), "mode has 2 entries, index 2 is out of range (bad_option)"},
      {combo, I(-1), "mode has 2 entries, index -1 is out of range (bad_option)"},
      {combo, T("Hi\"gh"),
       R"(mode has no entry "Hi\"gh". It offers: ["Low", "High"] (bad_option))"},
      {combo, B(true), "mode is a choice, not a flag or a number (bad_option)"},
      {combo, F(1), "mode is a choice, not a flag or a number (bad_option)"},
      {ch, T("2.9"), "2"},
      {ch, T("-2.9"), "-2"},
      {ch, T("two"), "0"},
      {ch, T(" 2"), "0"},
      {ch, F(1e300), "9223372036854775807"},
      {ch, F(-1e300), "-9223372036854775808"},
      {ch, F(std::nan("")), "0"},
      {ch, T("inf"), "9223372036854775807"},
      {ch, B(true), "1"},
      {ch, I(-7), "-7"},
      {eng, F(4700), "1|4.7"},
      {eng, F(0.5), "0|0.5"},
      {eng, F(5e9), "2|5000"},
      {eng, I(-4700), "1|-4.7"},
      {eng, T("4.7k"), "0|0"},
      {eng, B(true), "0|1"},
      {milli, F(0.0001), "0|0.0001"},
      {bare, F(12.5), "0|12.5"},
      {bare, T("4.7k"), "0|0"},
      {skipping, F(0.000002), "2|2"},
      {skipping, F(2e7), "1|20000"},
      {eng, F(std::nan("")), "0|NaN"},
      {other, I(-12), "-12"},
      {other, T(" as is "), " as is "},
      {other, B(true), "true"},
      {other, F(0.1234567), "0.123457"},
  };
  // The item's type and id are streamed into the failure message so a failing row can be found in
  // the table.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(encode_one(c.item, c.value)), c.want)
        << c.item.item_type << " " << c.item.id;
  }
}

// Renders the whole encoded form as the JSON text the cases below spell out.
std::string shown(const std::expected<std::vector<GuiValue>, Error>& r) {
  if (!r) return r.error().text();
  return rec::to_text(*r);
}

// An empty engineering_value prints as null, so only the engineering item "r" carries "4.7".
TEST(OptionEncoding, Encode) {
  auto speed = item("spd", "combo", {"slow", "fast"}, "0");
  speed.caption = "Speed";
  auto named = item("SPEED", "text", {}, "x");
  named.caption = "Other";
  auto sep = item("sep", "separator");
  // Index 1 with mantissa 4.7 is the form's stored state; it must come back unchanged when no
  // value names "r".
  auto eng = item("r", "engineering_input", {"", "k"}, "1", "4.7");
  auto umlaut = item("u", "text", {}, "v");
  umlaut.caption = "\xC3\xA4rger";  // lower-case a with diaeresis
  const std::vector<GuiItemDesc> form = {speed, sep, eng, umlaut};
  struct Case {
    const char* name;
    std::vector<GuiItemDesc> form;
    std::vector<NamedValue> values;
    std::string want;
  };
  // Names match an id exactly or a caption regardless of ASCII case, and an id match beats an
  // earlier caption match. The first pair naming an item wins. Every name is checked before any
  // value converts, so "nope" is reported ahead of spd's bad index. The error's list of names
  // leaves out the separator even though it can be named.
  const Case cases[] = {
      {"nothing given echoes the form", form, {},
       R"([{"id":"spd","value":"0","engineering_value":null},)"
       R"({"id":"sep","value":"","engineering_value":null},)"
       R"({"id":"r","value":"1","engineering_value":"4.7"},)"
       R"({"id":"u","value":"v","engineering_value":null}])"},
      {"caption ignores ASCII case", form, {{"SPEED", T("FAST")}},
       R"([{"id":"spd","value":"1","engineering_value":null},)"
       R"({"id":"sep","value":"","engineering_value":null},)"
       R"({"id":"r","value":"1","engineering_value":"4.7"},)"
       R"({"id":"u","value":"v","engineering_value":null}])"},
      {"an id wins over an earlier caption", {speed, named}, {{"SPEED", T("y")}},
       R"([{"id":"spd","value":"0","engineering_value":null},)"
       R"({"id":"SPEED","value":"y","engineering_value":null}])"},
      {"the first pair of an item wins", {speed}, {{"spd", I(1)}, {"Speed", I(5)}},
       R"([{"id":"spd","value":"1","engineering_value":null}])"},
      {"layout items can be named", {sep}, {{"sep", B(true)}},
       R"([{"id":"sep","value":"true","engineering_value":null}])"},
      {"non-ASCII case is not folded", form, {{"\xC3\x84RGER", T("z")}},
       R"("ÄRGER" is not an option of this script. It takes: spd, r, u)"},
      {"names resolve before values convert", form, {{"spd", I(9)}, {"nope", I(1)}},
       R"("nope" is not an option of this script. It takes: spd, r, u)"},
      {"conversion errors come in item order", form, {{"r", T("x")}, {"spd", I(9)}},
       "spd has 2 entries, index 9 is out of range (bad_option)"},
      {"empty form", {}, {{"a", I(1)}}, R"("a" is not an option of this script. It takes: )"},
  };
  // The case name is attached to the message, since the form and values alone do not make a
  // failing row clear.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(encode(c.form, c.values)), c.want) << c.name;
  }
}

// Renders a decoded value as its kind and content, or "absent" when decoding gave nothing. Floats
// go through trim, so 4.7e-6 shows as 0.000005.
std::string shown(const std::optional<OptionValue>& v) {
  if (!v) return "absent";
  return std::visit(
      [](const auto& o) -> std::string {
        using V = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<V, Int>) return "int " + std::to_string(o.value);
        else if constexpr (std::is_same_v<V, Text>) return "text " + o.value;
        else if constexpr (std::is_same_v<V, Bool>) return o.value ? "bool true" : "bool false";
        else return "float " + trim(o.value);
      },
      v->v);
}

// Decoding is stricter than encoding for checkboxes: only "True" reads as true. For a combo, an
// in-range index gives the entry name, "0.9" is cut to index 0, and out-of-range or negative
// indexes are kept as raw text. A ch_selector rejects -1 and saturates 1e400. An engineering index
// outside the list, or a prefix that is not known, leaves the mantissa unscaled. A mantissa or
// index that does not parse gives absent.
TEST(OptionEncoding, Decode) {
  struct Case {
    GuiItemDesc item;
    std::string want;
  };
  const Case cases[] = {
      {item("c", "checkbox", {}, "True"), "bool true"},
      {item("c", "checkbox", {}, "true"), "bool false"},
      {item("t", "tab", {}, "True"), "bool true"},
      {item("m", "combo", {"a", "b"}, "1"), "text b"},
      {item("m", "combo", {"a", "b"}, "5"), "text 5"},
      {item("m", "combo", {"a", "b"}, "-1"), "text -1"},
      {item("m", "combo", {"a", "b"}, "b"), "text b"},
      {item("m", "combo", {"a", "b"}, "0.9"), "text a"},
      {item("h", "hidden_int", {}, "-4.5"), "int -4"},
      {item("h", "baud_selector", {}, "x"), "absent"},
      {item("h", "ch_selector", {}, "-1"), "absent"},
      {item("h", "ch_selector", {}, "1e400"), "int 9223372036854775807"},
      {item("e", "engineering_input", {"", "k"}, "1", "4.7"), "float 4700"},
      {item("e", "engineering_input", {"", "k"}, "-3", "4.7"), "float 4.7"},
      {item("e", "engineering_input", {"", " u "}, "1", "4.7"), "float 0.000005"},
      {item("e", "engineering_input", {"", "k"}, "9", "4.7"), "float 4.7"},
      {item("e", "engineering_input", {"?"}, "0", "2"), "float 2"},
      {item("e", "engineering_input", {"k"}, "0", "4.7k"), "absent"},
      {item("e", "engineering_input", {"k"}, "k", "1"), "absent"},
      {item("x", "text", {}, " raw "), "text  raw "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(decode(c.item)), c.want) << c.item.item_type << " " << c.item.value;
  }
}

// Of seven items, the container and the separator are dropped, leaving five options in order: t1,
// a, b, c, d.
TEST(OptionEncoding, DescribeLeavesOutLayoutAndNamesTabs) {
  auto t = item("t1", "tab", {}, "True");
  t.caption = "General";
  auto box = item("box", "container");
  box.caption = "Box";
  auto a = item("a", "combo", {"x", "y"}, "1");
  a.parent_id = "t1";
  a.unit = "Hz";
  auto b = item("b", "text", {"ignored"}, "v");
  b.parent_id = "t1";
  auto c = item("c", "hidden_int", {}, "q");
  c.parent_id = "missing";
  auto d = item("d", "text");
  d.parent_id = "box";
  // c names a parent that is not in the form, so its tab is empty. d's parent is the dropped
  // container, yet its caption still becomes the tab.
  const auto options = describe({t, box, a, b, item("s", "separator"), c, d});
  ASSERT_EQ(options.size(), 5u);
  EXPECT_EQ(options[0].id, "t1");
  EXPECT_EQ(options[0].kind, "tab");
  EXPECT_EQ(shown(options[0].default_value), "bool true");
  EXPECT_EQ(options[1].tab, "General");
  EXPECT_EQ(options[1].choices, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(options[1].unit, "Hz");
  EXPECT_EQ(shown(options[1].default_value), "text y");
  EXPECT_EQ(options[2].tab, "General");
  // Choices are reported only for combos, so b's list is dropped.
  EXPECT_TRUE(options[2].choices.empty());
  EXPECT_EQ(options[3].tab, "");
  EXPECT_EQ(shown(options[3].default_value), "absent");
  EXPECT_EQ(options[4].tab, "Box");  // layout items still name a parent
}

// trim prints six decimals and strips trailing zeros. 4e-7 becomes "0", or "-0" when negative, so
// the sign survives. The tie 0.0078125 rounds to 0.007812. 1e21 is written out in full with no
// exponent, and NaN prints as "NaN" whatever its sign.
TEST(OptionEncoding, TrimAndNumbers) {
  const std::pair<double, const char*> trims[] = {
      {2.5, "2.5"},
      {100, "100"},
      {0.0000004, "0"},
      {-0.0, "-0"},
      {-0.0000004, "-0"},
      {0.1234567, "0.123457"},
      {0.0078125, "0.007812"},
      {1e21, "1000000000000000000000"},
      {-1.5, "-1.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-std::nan(""), "NaN"},
  };
  for (const auto& [x, want] : trims) EXPECT_EQ(trim(x), want) << x;

  // parse_number takes an optional sign, digits with an optional point where at least one digit
  // appears, and an exponent that must have digits. inf and infinity are accepted in any case.
  // Overflow gives ±infinity and underflow gives zero. Whitespace, hex, commas, doubled signs and
  // partial words are refused.
  const std::pair<const char*, std::optional<double>> numbers[] = {
      {"1", 1.0},      {"+1.5", 1.5},     {"-.5", -0.5},     {"5.", 5.0},
      {"1e3", 1000.0}, {"1E+3", 1000.0},  {"2e-1", 0.2},     {"-InFiNiTy", -INFINITY},
      {"+inf", INFINITY}, {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0},
      {"0.000e99999999999999999999", 0.0}, {"", std::nullopt}, {".", std::nullopt},
      {"e5", std::nullopt}, {"1e", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"--1", std::nullopt},
      {"nan(1)", std::nullopt}, {"infin", std::nullopt},
  };
  for (const auto& [text, want] : numbers) EXPECT_EQ(parse_number(text), want) << text;
  // NaN and the sign of zero cannot be checked by equality, so they are tested separately; -1e-400
  // underflows to a negative zero.
  EXPECT_TRUE(std::isnan(*parse_number("-NaN")));
  EXPECT_TRUE(std::signbit(*parse_number("-0")));
  EXPECT_TRUE(std::signbit(*parse_number("-1e-400")));
}

}  // namespace
}  // namespace kv::gui
