/*
 * Exercises the foreign-function frame helpers in five areas. It checks conversion of a double
 * count of seconds into whole seconds and nanoseconds, and on into a clock duration. It checks the
 * per-thread last-error slot. It checks how each Error kind maps to a status, and how `run` and
 * `run_status` record the error text. It checks the validation of C string arguments and results,
 * and the reading and writing of JSON arguments. Each case clears the thread's error first, so a
 * message left by an earlier case cannot pass for its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "frame.hpp"
#include "json_parse.hpp"
#include "records_rows.hpp"

namespace kv::ffi {
namespace {

std::string last() {
  const char* e = kv_last_error();
  return e ? std::string(e) : std::string("<none>");
}

TEST(Seconds, Conversion) {
  constexpr auto inf = std::numeric_limits<double>::infinity();
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double in;
    Seconds out;
  };
  // Negative, NaN and negative-infinite inputs clamp to zero, and values are rounded to the
  // nearest nanosecond. From 2^64 up, including infinity, the result saturates at the largest
  // seconds count with 999,999,999 ns. 0x1p64 - 2048 is the largest double below 2^64, so it
  // converts exactly.
  const Case cases[] = {
      {-1.0, {0, 0}},
      {-0.0, {0, 0}},
      {std::nan(""), {0, 0}},
      {-inf, {0, 0}},
      {0.0, {0, 0}},
      {1.5, {1, 500'000'000}},
      {0.1, {0, 100'000'000}},  // 0.1000000000000000055...
      {2.5e-9, {0, 3}},         // the double lies just above 2.5 ns
      {0x1p-31, {0, 0}},        // 0.4656... ns
      {0x1p-30, {0, 1}},        // 0.9313... ns
      {1.0 - 0x1p-53, {1, 0}},  // rounds up into the next second
      {0x1p51 + 0.5, {2251799813685248, 500'000'000}},
      {0x1p63, {0x8000000000000000u, 0}},
      {0x1p64 - 2048, {0xFFFFFFFFFFFFF800u, 0}},
      {0x1p64, {u64max, 999'999'999}},
      {inf, {u64max, 999'999'999}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_of(c.in), c.out) << c.in;
  }
}

// 976562.5 rounds down to the even 976562, while 2929687.5 rounds up to the even 2929688.
TEST(Seconds, TiesGoToTheEvenNanosecond) {
  // Exactly half-way: 1/1024 s is 976562.5 ns, 3/1024 s is 2929687.5 ns.
  EXPECT_EQ(seconds_of(1.0 / 1024), (Seconds{0, 976'562}));
  EXPECT_EQ(seconds_of(3.0 / 1024), (Seconds{0, 2'929'688}));
}

// Duration ticks here are nanoseconds: 9,223,372,036 s plus 854,775,806 ns is one tick below the
// count's maximum. One nanosecond more reaches Duration::max exactly, and past that the result
// saturates.
TEST(Seconds, Duration) {
  EXPECT_EQ((Seconds{1, 500'000'000}).duration(), std::chrono::milliseconds(1500));
  EXPECT_EQ((Seconds{}).duration(), Duration::zero());
  EXPECT_EQ(seconds(1e300), Duration::max());
  EXPECT_EQ(seconds(std::numeric_limits<double>::infinity()), Duration::max());
  // Just past what the clock's count holds.
  EXPECT_EQ((Seconds{9'223'372'036, 854'775'808}).duration(), Duration::max());
  EXPECT_EQ((Seconds{9'223'372'036, 854'775'807}).duration(), Duration::max());
  EXPECT_EQ((Seconds{9'223'372'036, 854'775'806}).duration().count(),
            std::numeric_limits<Duration::rep>::max() - 1);
}

// The error slot is thread-local. A new thread starts with none, and what it records never reaches
// the calling thread.
TEST(LastError, PerThreadAndCleared) {
  clear_error();
  EXPECT_EQ(kv_last_error(), nullptr);
  remember("first");
  EXPECT_EQ(last(), "first");

  std::string seen_there;
  std::thread other([&] {
    seen_there = last();
    remember("other thread");
  });
  other.join();
  EXPECT_EQ(seen_there, "<none>");
  EXPECT_EQ(last(), "first");

  // The non-clearing exports leave it in place.
  (void)kv_protocol_version();
  // Freeing a null string is accepted and leaves the recorded error untouched.
  kv_string_free(nullptr);
  EXPECT_EQ(last(), "first");

  // A C string cannot carry an embedded NUL, so a fixed message replaces it.
  remember(std::string_view("with\0nul", 8));
  EXPECT_EQ(last(), "the error message contained a NUL");
  clear_error();
  EXPECT_EQ(kv_last_error(), nullptr);
}

// Server, Refused and Busy errors all map to KV_ERR_REFUSED. Protocol, Other, UnknownOption, Json
// and WebSocket errors fall into KV_ERR_FAILED.
TEST(Status, Mapping) {
  const std::pair<Error, kv_status> cases[] = {
      {Error::Closed{"x"}, KV_ERR_CLOSED},
      {Error::Server{"c", "m"}, KV_ERR_REFUSED},
      {Error::Timeout{"x"}, KV_ERR_TIMEOUT},
      {Error::Protocol{7, 8}, KV_ERR_FAILED},
      {Error::Refused{"x"}, KV_ERR_REFUSED},
      {Error::Busy{"x"}, KV_ERR_REFUSED},
      {Error::Other{"x", {}}, KV_ERR_FAILED},
      {Error::Failed{"x"}, KV_ERR_FAILED},
      {Error::UnknownOption{"x", {}}, KV_ERR_FAILED},
      {Error::Json{{"x", 0, 0}}, KV_ERR_FAILED},
      {Error::WebSocket{"x"}, KV_ERR_FAILED},
  };
  for (const auto& [error, status] : cases) {
    EXPECT_EQ(status_of(error), status) << error.text();
    // Cleared so that the message checked next can only have come from this `run_status` call.
    clear_error();
    EXPECT_EQ(run_status([&]() -> std::expected<void, Error> { return std::unexpected(error); }),
              status);
    EXPECT_EQ(last(), error.text());
  }
  clear_error();
  // On success `run` passes the value through and records no error.
  EXPECT_EQ(run([]() -> std::expected<int, Error> { return 3; }), 3);
  EXPECT_EQ(kv_last_error(), nullptr);
}

TEST(Texts, ArgumentsAndResults) {
  clear_error();
  EXPECT_FALSE(text_in(nullptr));
  EXPECT_EQ(last(), "a required string argument was NULL");
  // A lone 0xFF byte, a truncated two-byte sequence, an encoded surrogate and an overlong '/' are
  // each rejected as non-UTF-8.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    clear_error();
    EXPECT_FALSE(text_in(bad)) << bad;
    EXPECT_EQ(last(), "a string argument was not UTF-8");
  }
  clear_error();
  EXPECT_EQ(text_in("h\xc3\xa9llo \xf0\x9f\x98\x80"), "h\xc3\xa9llo \xf0\x9f\x98\x80");
  EXPECT_EQ(kv_last_error(), nullptr);

  char* out = hand_out("abc");
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "abc");
  kv_string_free(out);
  // A NUL inside a result would cut it short for C callers, so `hand_out` refuses it and returns
  // null.
  EXPECT_EQ(hand_out(std::string_view("a\0b", 3)), nullptr);
  EXPECT_EQ(last(), "the value contained a NUL byte");

  // `data::text` keeps only the bytes before the first NUL.
  EXPECT_EQ(data::text(std::string_view("ab\0cd", 5)), "ab");
  EXPECT_EQ(data::text("plain"), "plain");
}

TEST(Json, ArgumentRule) {
  const std::string deep_list = std::string(200, '[') + std::string(200, ']');
  const std::string deep_skip = "{\"x\":" + deep_list + "}";
  struct Case {
    const char* text;
    // The marker "recursion" means only the message prefix is checked, since the parser's own
    // wording is not pinned here.
    std::string message;  // empty: read
  };
  const std::string pre = "the filter was not valid JSON: ";
  const Case cases[] = {
      {"{}", ""},
      {" {\"title\":\"t\"} \n", ""},
      {"", pre + "EOF while parsing a value at line 1 column 0"},
      {"   ", pre + "EOF while parsing a value at line 1 column 3"},
      {"{} x", pre + "trailing characters at line 1 column 4"},
      {"{\"title\":1}", pre + "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"{\"title\":\"a\",\"title\":\"b\"}", pre + "duplicate field `title` at line 1 column 20"},
      {"\xff", "a string argument was not UTF-8"},
      {deep_skip.c_str(), "recursion"},
  };
  for (const auto& c : cases) {
    clear_error();
    auto read = json_in<RowFilter>(c.text, "the filter");
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << last();
      EXPECT_EQ(kv_last_error(), nullptr);
    } else if (c.message == "recursion") {
      EXPECT_FALSE(read);
      EXPECT_EQ(last().rfind(pre, 0), 0u) << last();
    } else {
      EXPECT_FALSE(read) << c.text;
      EXPECT_EQ(last(), c.message) << c.text;
    }
  }

  // NULL is the default, not an empty text.
  clear_error();
  // A null pointer yields the type's default value, here an empty list, and sets no error.
  auto defaulted = json_in<std::vector<std::string>>(nullptr, "the event kinds");
  ASSERT_TRUE(defaulted);
  EXPECT_TRUE(defaulted->empty());
  EXPECT_EQ(kv_last_error(), nullptr);

  EXPECT_FALSE(json_in<std::vector<std::string>>(deep_list.c_str(), "the event kinds"));
  EXPECT_EQ(last().rfind("the event kinds was not valid JSON: ", 0), 0u) << last();
  // -1 cannot be read as an unsigned element, so the whole argument fails with the argument's name
  // in the message.
  EXPECT_FALSE(json_in<std::vector<std::uint32_t>>("[1,-1]", "the hidden instances"));
  EXPECT_EQ(last().rfind("the hidden instances was not valid JSON: ", 0), 0u) << last();
}

TEST(Json, ResultIsCompactWithSortedKeys) {
  auto v = json::parse("{ \"b\" : 1, \"a\" : \"x\\u0000y\" }");
  ASSERT_TRUE(v);
  char* out = json_out(*v);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "{\"a\":\"x\\u0000y\",\"b\":1}");
  kv_string_free(out);
}

}  // namespace
}  // namespace kv::ffi
