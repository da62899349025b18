/*
 * Checks how the client's error values are shown to people and how they are numbered. Each kind of
 * Error is built with sample fields and its text() is compared with the exact sentence expected.
 * The position of each kind, as kind() reports it, is checked against the order the kinds are
 * declared in. A last test checks that quoted() turns any string into a quoted literal with
 * escapes.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

// An empty server code still prints "()", an empty option list leaves "It takes: " with nothing
// after it, and Other prints only its message, not its extra lines. The largest 32-bit protocol
// number is printed in full.
TEST(Error, TextOfEachKind) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error::Closed{"the server closed the connection"},
       "the connection closed: the server closed the connection"},
      {Error::Server{"no_device", "no such device"}, "no such device (no_device)"},
      {Error::Server{"", "lost"}, "lost ()"},
      {Error::Server{"", ""}, " ()"},
      {Error::Timeout{"an answer to list_devices"},
       "timed out waiting for an answer to list_devices"},
      {Error::Protocol{7, 8},
       "the server speaks protocol 7, this client speaks 8. Update whichever is older."},
      {Error::Protocol{4294967295u, 8},
       "the server speaks protocol 4294967295, this client speaks 8. Update whichever is older."},
      {Error::Refused{""}, "the capture was refused: "},
      {Error::Busy{"capturing"}, "the workspace is busy: capturing"},
      {Error::Other{"script failed", {"line 1", "line 2"}}, "script failed"},
      {Error::Failed{"disk full"}, "the operation failed: disk full"},
      {Error::UnknownOption{"baud", {"rate", "bits"}},
       "\"baud\" is not an option of this script. It takes: rate, bits"},
      {Error::UnknownOption{"baud", {}}, "\"baud\" is not an option of this script. It takes: "},
      {Error::Json{json::JsonError{"expected value", 1, 3}},
       "could not read the message: expected value at line 1 column 3"},
      {Error::WebSocket{"Connection refused"}, "the websocket failed: Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(Error, KindsKeepTheirDeclarationOrder) {
  // The C status mapping goes by position.
  const Error in_order[] = {
      Error::Closed{},  Error::Server{}, Error::Timeout{},       Error::Protocol{},
      Error::Refused{}, Error::Busy{},   Error::Other{},         Error::Failed{},
      Error::UnknownOption{},          Error::Json{},          Error::WebSocket{},
  };
  // Adding a kind anywhere but at the end shifts the index of every later kind and fails here.
  for (std::size_t i = 0; i < std::size(in_order); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(in_order[i].kind()), i);
  }
}

TEST(Quoted, EscapesLikeAStringLiteral) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  using namespace std::string_view_literals;
  // The nul case uses an sv literal so the view keeps the embedded zero byte and the text after
  // it.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
      {"nul\0end"sv, "\"nul\\0end\""},
      {"esc\x1b bell\x07 del\x7f", "\"esc\\u{1b} bell\\u{7} del\\u{7f}\""},
      {"c1 \xc2\x85 end", "\"c1 \\u{85} end\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
