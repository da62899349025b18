// The parser: accepted texts, number kinds, and every syntax error with its place.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json_parse.hpp"
#include "json_write.hpp"

namespace kv::json {
namespace {

std::string round(std::string_view text) {
  auto v = parse(text);
  if (!v) return "error: " + v.error().to_string();
  return to_text(*v);
}

TEST(JsonParse, ValuesComeBackCompactWithSortedKeys) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" {\"b\" : 1, \"a\" : [true , false, null]} ", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"\u00e9":1,"z":2,"é2":3})", R"({"z":2,"é":1,"é2":3})"},
      {R"("\ud83d\ude00\/\b\f\n\r\t\"\\\u0001\u007f")", "\"\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\\u0001\x7F\""},
      {"-0", "-0.0"},
      {"0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"0.00012", "0.00012"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.5e-7", "1.5e-7"},
      {"0.1", "0.1"},
      {"123456.789e3", "123456789.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.in), c.out) << c.in;
}

TEST(JsonParse, NumberKinds) {
  EXPECT_EQ(parse("5")->kind(), Kind::U64);
  EXPECT_EQ(parse("-5")->kind(), Kind::I64);
  EXPECT_EQ(parse("5.0")->kind(), Kind::F64);
  EXPECT_EQ(parse("-0")->kind(), Kind::F64);
  EXPECT_TRUE(std::signbit(parse("-0")->as_f64()));
}

// Every float literal reads as the nearest double, whichever way the reader takes to it.
TEST(JsonParse, FloatsReadAsTheNearestDouble) {
  std::vector<std::string> literals = {"0.1", "-0.0", "0.30000000000000004", "9007199254740993.0",
                                       "9007199254740992e22", "123456789012345678901234567890.5", "4.9e-324",
                                       "1.7976931348623157e308", "2.2250738585072014e-308", "1e22", "1e23",
                                       "-1.5e-22", "1.5e-23", "0.000000000000000000000000000001"};
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int k = 0; k < 20000; ++k) {
    const std::uint64_t digits = next() % (k % 2 == 0 ? std::uint64_t{1} << 53 : UINT64_MAX);
    const int scale = static_cast<int>(next() % 60) - 30;
    std::string t = std::to_string(digits);
    if (k % 3 == 0) {
      t += "e" + std::to_string(scale);
    } else if (scale < 0 && static_cast<std::size_t>(-scale) < t.size()) {
      t.insert(t.size() - static_cast<std::size_t>(-scale), ".");
    } else {
      t += ".5e" + std::to_string(scale);
    }
    literals.push_back(k % 5 == 0 ? "-" + t : t);
  }
  for (const auto& t : literals) {
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    ASSERT_EQ(v->kind(), Kind::F64) << t;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_f64()), std::bit_cast<std::uint64_t>(want)) << t;
  }
}

// Arrays are built where they will stay while nothing else is allocated after them; large ones,
// and ones whose elements allocate, come out the same.
TEST(JsonParse, LargeAndMixedArraysComeBackWhole) {
  auto run = [](std::size_t n, auto element) {
    std::string t = "[";
    for (std::size_t k = 0; k < n; ++k) t += (k ? "," : "") + element(k);
    return t + "]";
  };
  const std::string cases[] = {
      run(300'000, [](std::size_t k) { return std::to_string(k); }),
      run(50'000, [](std::size_t k) { return k % 1000 == 999 ? "\"" + std::string(k % 7, 'x') + "\"" : "1.5"; }),
      run(20'000, [](std::size_t k) { return "[" + std::to_string(k) + ",-1,[],[true,null]]"; }),
      run(3, [](std::size_t k) { return k == 1 ? std::string("{\"a\":[1,2]}") : "[]"; }),
      "[[[[1,2],[3]],4],5]",
      "[]",
  };
  for (const auto& t : cases) EXPECT_EQ(round(t), t) << t.substr(0, 40);
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndItsPlace) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\n\n  [1,\n x]", "expected value at line 4 column 2"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.in), "error: " + std::string(c.error)) << c.in;
}

TEST(JsonParse, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(round(deep), "error: recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 100000; ++i) mixed += "{\"a\":[";
  EXPECT_FALSE(parse(mixed).has_value());
}

TEST(JsonConformance, PublicSuite) {
  namespace fs = std::filesystem;
  fs::path dir = KV_CONFORMANCE_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "conformance files not found at " << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto name = entry.path().filename().string();
    auto v = parse(text);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v.has_value()) << name << ": " << v.error().to_string();
    }
    if (name.starts_with("n_")) {
      EXPECT_FALSE(v.has_value()) << name;
    }
    if (v) {
      // Whatever is accepted survives a round trip unchanged.
      auto again = parse(to_text(*v));
      ASSERT_TRUE(again.has_value()) << name;
      EXPECT_EQ(to_text(*again), to_text(*v)) << name;
    }
    ++files;
  }
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace kv::json
