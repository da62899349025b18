// Inputs a hostile peer or a careless caller sends: where the text readers'
// messages must name what was expected at that place, the one UTF-8 check,
// and objects large enough to take the large sort.
#include <gtest/gtest.h>

#include <string>

#include "json_parse.hpp"
#include "json_reader.hpp"
#include "json_write.hpp"
#include "record_cases.hpp"

namespace kv::rec::testing {
namespace {

TEST(HostileText, AMapStandingForAnEnumerationNeedsAStringKey) {
  const std::string head = R"({"serial":"S","description":"d","model":"m","probes":[)";
  struct Owned {
    std::string in;
    std::string out;
  };
  const Owned cases[] = {
      {head + R"({0:null}]})",
       "error: invalid type: integer `0`, expected variant identifier at line 1 column 56"},
      {head + R"({-1.5:null}]})",
       "error: invalid type: floating point `-1.5`, expected variant identifier at line 1 column 59"},
      {head + R"({true:null}]})",
       "error: invalid type: boolean `true`, expected variant identifier at line 1 column 59"},
      {head + R"({[]:null}]})",
       "error: invalid type: sequence, expected variant identifier at line 1 column 55"},
      {head + R"({}]})", "error: expected value at line 1 column 56"},
      // Neither a string nor a map: no value of the enumeration starts here.
      {head + R"(1]})", "error: expected value at line 1 column 55"},
      {head + R"({"R412":null}]})",
       R"({"serial":"S","description":"d","model":"m","probes":["R412"],"booting":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run({"HwDeviceDesc", T, c.in, c.out}), c.out) << c.in;
}

TEST(HostileText, OneUtf8Check) {
  struct Utf8Case {
    std::string text;
    bool valid;
  };
  const Utf8Case cases[] = {
      {"", true},
      {"plain ASCII, longer than one word of eight", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB8 \xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xE0\x9F\xBF", false},              // overlong three-byte form
      {"\xED\xA0\x80", false},              // a surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xF5\x80\x80\x80", false},          // no such lead
      {"abcdefgh\xE2\x82", false},          // cut at the end, after a whole ASCII word
      {"abcdefg\x80", false},               // a lone continuation byte in the last word
      {"\xC3(abcdefghijklmnop", false},     // a lead without its continuation
      {std::string("nul\0inside", 10), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(json::is_utf8(c.text), c.valid) << "case " << i;
    // The parser applies the same check to a string's contents.
    if (c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(json::parse("\"" + c.text + "\"").has_value(), c.valid) << "case " << i;
    }
  }
}

TEST(HostileText, ALargeObjectKeepsTheLastOfRepeatedKeys) {
  // More members than the small sort takes, in reverse order, each key twice.
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int k = 99; k >= 0; --k) {
      text += "\"key" + std::to_string(k % 50) + "\":" + std::to_string(round * 1000 + k) + ",";
    }
  }
  text.back() = '}';
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().to_string();
  const auto members = v->as_object();
  ASSERT_EQ(members.size(), 50u);
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].key(), members[i].key());
  // "keyN" last appears in the second round as key N (written after key N + 50).
  for (int n = 0; n < 50; ++n) {
    EXPECT_EQ(*v->find("key" + std::to_string(n)), json::Value(1000 + n)) << n;
  }
}

}  // namespace
}  // namespace kv::rec::testing
