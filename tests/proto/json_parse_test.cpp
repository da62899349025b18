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

// A fixed stream of pseudo-random numbers, the same on every run.
struct XorShift {
  std::uint64_t seed;
  std::uint64_t operator()() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};

// Every float literal reads as the nearest double, whichever way the reader takes to it.
TEST(JsonParse, FloatsReadAsTheNearestDouble) {
  std::vector<std::string> literals = {"0.1", "-0.0", "0.30000000000000004", "9007199254740993.0",
                                       "9007199254740992e22", "123456789012345678901234567890.5", "4.9e-324",
                                       "1.7976931348623157e308", "2.2250738585072014e-308", "1e22", "1e23",
                                       "-1.5e-22", "1.5e-23", "0.000000000000000000000000000001"};
  XorShift next{0x9E3779B97F4A7C15u};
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

// The reader's own conversion against the full one, bit for bit, over literals chosen where
// conversions go wrong: shortest and 17 to 19 digit forms of random doubles, exact ties and their
// nearest neighbours, subnormals, overflow and underflow, and literals too long for 64 bits.
TEST(JsonParse, FloatLiteralsMatchTheFullConversion) {
  XorShift next{0x2545F4914F6CDD1Du};
  std::vector<std::string> literals = {
      "9007199254740991", "9007199254740993", "9007199254740995", "-9007199254740993", "18014398509481987",
      "4503599627370497.5", "4503599627370498.5", "1e22", "1e23", "-1e23", "8.98846567431158e307",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e308", "1e309",
      "-1e309", "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308",
      "2.2250738585072009e-308", "4.9406564584124654e-324", "2.4703282292062328e-324",
      "2.4703282292062327e-324", "7.4109846876186982e-324", "1e-320", "1e-324", "1e-342", "1e-343",
      "1e-400", "-1e-400", "-0.0", "0.0", "0e999999999999", "-0e-999999999999", "0.000e5",
      "123456789012345678901234567890", "0.1000000000000000055511151231257827021181583404541015625",
      "0.10000000000000000555111512312578270211815834045410156250000001",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124", "1e0000000000000000000000000000001",
      "1e-0000000000000000000000000000324", "1e99999999999", "1e-99999999999", "1e+10000", "1e-10000",
      "0." + std::string(20000, '0') + "1e20001", "1" + std::string(400, '0'), "1" + std::string(300, '0') + ".5",
      "18446744073709551615e-19", "18446744073709551616e-20", "12345678901234567890123e-330",
  };
  auto add = [&literals](std::string t, bool negative) { literals.push_back(negative ? "-" + t : t); };
  auto shortest = [](auto v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  auto digits = [](auto v, int n) {
    char buf[128];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, n - 1).ptr);
  };
  for (int k = 0; k < 20000; ++k) {
    // Any finite double, a third of them subnormal, in its shortest form and at 17, 18 and 19 digits.
    std::uint64_t bits = next() & ~(std::uint64_t{1} << 63);
    if (k % 3 == 0) bits &= (std::uint64_t{1} << 52) - 1;
    if (bits >> 52 == 0x7FF) continue;
    const double d = std::bit_cast<double>(bits);
    const bool negative = k % 2 == 1;
    add(shortest(d), negative);
    for (int n : {17, 18, 19}) add(digits(d, n), negative);
    // Halfway to the next double, exact in long double's 64 bits: rounded to 19 digits, and a unit
    // either side in the last digit; and exact or longer where that is short enough.
    if (bits >> 52 == 0 || bits >> 52 >= 0x7FE) continue;
    const long double mid = (static_cast<long double>(d) + std::bit_cast<double>(bits + 1)) / 2;
    const std::string m19 = digits(mid, 19);
    add(m19, negative);
    for (int delta : {-1, 1}) {
      std::string t = m19;
      const std::size_t last = t.find('e') - 1;
      const int digit = (t[last] - '0' + delta + 10) % 10;  // wraps without carrying: still a near neighbour
      t[last] = static_cast<char>('0' + digit);
      add(t, negative);
    }
    add(digits(mid, 25), negative);
  }
  for (int k = 0; k < 20000; ++k) {
    // Exact ties between two doubles: an odd 54-bit integer, shifted up to 64 bits, scaled by an exact
    // power of ten, or by a negative one that a factor of five in the significand cancels.
    std::uint64_t w = (next() >> 10) | (std::uint64_t{1} << 53) | 1;
    const int up = static_cast<int>(next() % 11);
    std::string t;
    if (k % 3 == 0) {
      std::uint64_t five = 1;
      for (int n = 0; n < 1 + up % 4; ++n) five *= 5;
      t = std::to_string(w * five) + "e-" + std::to_string(1 + up % 4);
    } else {
      t = std::to_string(w << up) + "e" + std::to_string(next() % 28);
    }
    add(t, k % 2 == 1);
    // Sums of a few powers of two, such as 0.5 or 1234.375, whose digits end exactly.
    add(shortest(static_cast<double>(next() % 100'000'000) / static_cast<double>(std::uint64_t{1} << (next() % 28))),
        k % 2 == 0);
    // And any significand with any exponent the table covers and some beyond.
    const std::uint64_t any = next() >> (next() % 64);
    add(std::to_string(any) + "e" + std::to_string(static_cast<int>(next() % 700) - 370), k % 2 == 0);
  }
  std::vector<std::string> in_array;
  std::vector<std::uint64_t> wanted;
  for (std::string& t : literals) {
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";  // a float, not an integer
    double want = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), want);
    bool too_large = false;
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as a zero of the literal's sign; overflow is an error.
      long double wide = 0;
      const auto w = std::from_chars(t.data(), t.data() + t.size(), wide);
      too_large = w.ec == std::errc::result_out_of_range ? t.find("e-") == std::string::npos : std::fabs(wide) > 1;
      want = t[0] == '-' ? -0.0 : 0.0;
    } else {
      ASSERT_EQ(r.ec, std::errc()) << t;
    }
    auto v = parse(t);
    if (too_large) {
      ASSERT_FALSE(v) << t;
      EXPECT_EQ(v.error().message, "number out of range") << t;
      continue;
    }
    ASSERT_TRUE(v) << t << ": " << v.error().to_string();
    ASSERT_EQ(v->kind(), Kind::F64) << t;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_f64()), std::bit_cast<std::uint64_t>(want)) << t;
    in_array.push_back(t);
    wanted.push_back(std::bit_cast<std::uint64_t>(want));
  }
  // The same literals as elements of one array, where the bytes after each are a comma.
  std::string array = "[";
  for (const auto& t : in_array) array += (array.size() > 1 ? ", " : "") + t;
  auto v = parse(array + "]");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto elements = v->as_array();
  ASSERT_EQ(elements.size(), wanted.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(elements[k].as_f64()), wanted[k]) << in_array[k];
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
