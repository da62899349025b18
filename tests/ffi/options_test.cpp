/*
 * Tests `options_in`, which reads a JSON object into name/value pairs sorted by name. When a name
 * repeats, the later value wins. An integer that fits in int64 stays an Int, while a larger one
 * becomes a Float. Null, array and object values are rejected with the option's name. The file
 * also checks that each OptionValue writes back as the matching JSON, with non-finite floats
 * written as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame.hpp"
#include "json_write.hpp"
#include "options.hpp"

namespace kv::ffi {
namespace {

using Pairs = std::vector<gui::NamedValue>;

// Builders for the four OptionValue alternatives keep the expected pairs short.
OptionValue text(const char* s) { return {OptionValue::Text{s}}; }
OptionValue integer(std::int64_t n) { return {OptionValue::Int{n}}; }
OptionValue flag(bool b) { return {OptionValue::Bool{b}}; }
OptionValue real(double d) { return {OptionValue::Float{d}}; }

TEST(Options, Reading) {
  const std::string pre = "the options was not valid JSON: ";
  struct Case {
    const char* text;
    Pairs pairs;
    std::string message;  // empty: read
  };
  // 18446744073709551615 exceeds INT64_MAX, so it is expected as a Float, while
  // 9223372036854775807 still fits and stays an Int. A null text reads as no options at all.
  const Case cases[] = {
      {nullptr, {}, ""},
      {"{}", {}, ""},
      {R"({"b":1,"a":"x"})", {{"a", text("x")}, {"b", integer(1)}}, ""},
      {R"({"x":1,"x":2})", {{"x", integer(2)}}, ""},
      {R"({"t":true,"f":false,"n":-9223372036854775808})",
       {{"f", flag(false)}, {"n", integer(INT64_MIN)}, {"t", flag(true)}}, ""},
      {R"({"big":18446744073709551615,"edge":9223372036854775807,"d":0.5})",
       {{"big", real(18446744073709551615.0)}, {"d", real(0.5)}, {"edge", integer(INT64_MAX)}},
       ""},
      {R"({"x":null})", {}, "the option \"x\" must be a string, a number or a boolean"},
      {R"({"a":1,"x":[1]})", {}, "the option \"x\" must be a string, a number or a boolean"},
      {R"({"x":{}})", {}, "the option \"x\" must be a string, a number or a boolean"},
      // Placed where the value starts, as every typed reader places it.
      {"[1]", {}, pre + "invalid type: sequence, expected a map at line 1 column 0"},
      {" 7", {}, pre + "invalid type: integer `7`, expected a map at line 1 column 2"},
      {"", {}, pre + "EOF while parsing a value at line 1 column 0"},
      {"{} 1", {}, pre + "trailing characters at line 1 column 4"},
      {"\"\xff\"", {}, "a string argument was not UTF-8"},
  };
  for (const auto& c : cases) {
    clear_error();
    auto read = options_in(c.text);
    // Read straight after the call, before any later call can replace or clear the message.
    const char* e = kv_last_error();
    if (c.message.empty()) {
      ASSERT_TRUE(read) << (c.text ? c.text : "NULL") << ": " << (e ? e : "");
      EXPECT_EQ(*read, c.pairs) << c.text;
      EXPECT_EQ(e, nullptr);
    } else {
      EXPECT_FALSE(read) << c.text;
      EXPECT_EQ(std::string(e ? e : "<none>"), c.message) << c.text;
    }
  }
}

TEST(Options, Writing) {
  struct Case {
    OptionValue value;
    const char* json;
  };
  // JSON has no literal for infinity or NaN, so both are expected to write as null.
  const Case cases[] = {
      {integer(-3), "-3"},
      {text("a\"b"), R"("a\"b")"},
      {flag(true), "true"},
      {real(0.25), "0.25"},
      {real(INFINITY), "null"},
      {real(NAN), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(decoders::value_of(c.value)), c.json);
  }
}

}  // namespace
}  // namespace kv::ffi
