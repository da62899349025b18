// The writer: escaping and the number layouts at both widths.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "json_write.hpp"

namespace kv::json {
namespace {

// Wraps write_f64, which appends to the string it is given, so each case checks a fresh string;
// f32 below does the same for write_f32.
std::string f64(double d) {
  std::string out;
  write_f64(d, out);
  return out;
}
std::string f32(float f) {
  std::string out;
  write_f32(f, out);
  return out;
}

TEST(JsonWrite, Strings) {
  // The input mixes quote, backslash, slash, C0 controls, DEL, a two-byte UTF-8 letter and an
  // embedded NUL; sizeof in - 1 drops only the array's terminating NUL, so the inner \0 still
  // reaches the writer.
  static constexpr char in[] = "a\nb\"c\\d\x01\x1f\x7f\t\b\f\r/\xc3\xa9\0z";
  std::string out;
  write_string(std::string_view(in, sizeof in - 1), out);
  EXPECT_EQ(out, "\"a\\nb\\\"c\\\\d\\u0001\\u001f\x7f\\t\\b\\f\\r/\xc3\xa9\\u0000z\"");
}

TEST(JsonWrite, DoubleLayout) {
  // From 1e-5 up to 1e15 numbers are written plainly with at least one fractional digit, and
  // outside that range as shortest digits with a signed exponent. 0.1f widened to double shows all
  // of its extra digits, and infinity and NaN both become null.
  const std::pair<double, std::string_view> cases[] = {
      {3.0, "3.0"},          {0.0, "0.0"},
      {-0.0, "-0.0"},        {0.1, "0.1"},
      {0.00012, "0.00012"},  {0.00001, "0.00001"},
      {0.000001, "1e-6"},    {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.25e16, "1.25e+16"}, {123.456, "123.456"},
      {-2.5, "-2.5"},        {1e20, "1e+20"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1f, "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(f64(d), want) << want;
}

TEST(JsonWrite, FloatLayoutAtItsOwnWidth) {
  // The same rules at float width use the shortest digits that read back to the same float, so
  // 0.1f prints 0.1. Here 1e-6 stays plain and 1e13 already takes an exponent.
  const std::pair<float, std::string_view> cases[] = {
      {0.1f, "0.1"},         {0.9f, "0.9"},
      {7.0f, "7.0"},         {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},       {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0.0"},       {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(f32(f), want) << want;
}

TEST(JsonWrite, NarrowingToF32NeverOverflowsIntoUndefinedBehaviour) {
  // narrow_f32 maps doubles beyond the float range to infinity of the same sign, keeps the largest
  // finite float exact, rounds 0.1 to the nearest float and keeps NaN.
  EXPECT_EQ(narrow_f32(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_f32(-1e39), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_f32(3.4028235e38), 3.4028235e38f);
  EXPECT_EQ(narrow_f32(0.1), 0.1f);
  EXPECT_TRUE(std::isnan(narrow_f32(std::nan(""))));
}

TEST(JsonWrite, HostLocaleChangesNoByte) {
  // A host program may switch to a locale with a decimal comma.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // setlocale returns storage that the next call may overwrite, so the name is copied before the
  // switch.
  std::string saved = old ? old : "C";
  // Tries a locale with a decimal comma and falls back to C.UTF-8. If both calls fail, the test
  // runs in the current locale.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(f64(1.5), "1.5");
  EXPECT_EQ(to_text(Value(1234567.0)), "1234567.0");
  // Restores the saved locale so later tests run under the host's setting.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace kv::json
