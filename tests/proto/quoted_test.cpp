// The quoted form: which characters stay raw and which become escapes.
#include "quoted.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kv::json {
namespace {

TEST(Quoted, EscapesEveryUnprintableClass) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\t\r\n\0"sv, R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},                // C0, DEL
      {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},                   // C1
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},       // Zl, Zp
      {"\xc2\xa0\xe3\x80\x80 x", R"("\u{a0}\u{3000} x")"},         // Zs, but the space
      {"\xe2\x80\x8b\xef\xbb\xbf\xc2\xad", R"("\u{200b}\u{feff}\u{ad}")"},  // Cf
      {"\xee\x80\x80\xf3\xb0\x80\x80", R"("\u{e000}\u{f0000}")"},  // Co
      {"\xef\xbf\xbf\xcd\xb8", R"("\u{ffff}\u{378}")"},            // Cn
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xffz\xe2\x82", "\"a\xef\xbf\xbdz\xef\xbf\xbd\""},        // invalid: U+FFFD each
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace kv::json
