// The trigger builders, checked through the request's JSON text.
#include "trigger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv {
namespace {

// JSON text of an unset trigger definition. It fills slot B whenever only one definition is given,
// and slot A for the immediate trigger.
constexpr const char* k_none = R"({"kind":"none"})";

// Builds the expected request text from slot A, slot B and a tail that must bring its own leading
// comma and closing brace. For example, with(k_none, k_none, single0) gives
// {"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.0,"mode":"single"}.
std::string with(const std::string& a, const std::string& b, const char* tail) {
  return R"({"trig_a":)" + a + R"(,"trig_b":)" + b + tail;
}

TEST(TriggerBuilders, Table) {
  // The tail every single-definition builder is expected to produce: sequence "a_or_b", position
  // 0.0 and single mode.
  const std::string single0 = R"(,"sequence":"a_or_b","position":0.0,"mode":"single"})";
  // Rising edge on channel 1 at position 0.5 in normal mode. The "mode replaces" and "request"
  // cases show that true selects "normal" and false selects "single". The sequence is set through
  // the field so the sequence case can show that A's sequence is not carried over.
  TriggerRequest normal_half = TriggerExt::mode(TriggerExt::at(Trigger::rising(1), 0.5f), true);
  normal_half.sequence = "a_and_b";
  struct Case {
    const char* name;
    TriggerRequest request;
    std::string json;
  };
  // The "at" cases pin the clamp range to [0, 0.9]. A value of 1.5, infinity or 2.0 becomes 0.9,
  // while -0.2 becomes 0.0. The sequence case keeps A's 0.5 and discards B's 0.75, A's normal mode
  // and A's "a_and_b".
  const Case cases[] = {
      {"immediate", Trigger::immediate(), with(k_none, k_none, single0.c_str())},
      {"rising", Trigger::rising(3),
       with(R"({"kind":"edge","channel":3,"edge":"rising"})", k_none, single0.c_str())},
      {"falling", Trigger::falling(65535),
       with(R"({"kind":"edge","channel":65535,"edge":"falling"})", k_none, single0.c_str())},
      {"pulse without widths", Trigger::pulse(2, "high", std::nullopt, std::nullopt),
       with(R"({"kind":"pulse","channel":2,"polarity":"high","min_width":null,"max_width":null})",
            k_none, single0.c_str())},
      {"pulse with widths", Trigger::pulse(2, "low", 1e-6, 2.5),
       with(R"({"kind":"pulse","channel":2,"polarity":"low","min_width":1e-6,"max_width":2.5})",
            k_none, single0.c_str())},
      {"empty steps", Trigger::steps({}),
       with(R"({"kind":"steps","steps":[]})", k_none, single0.c_str())},
      {"steps", Trigger::steps({TrigStepDesc{{"1", "X"}, 1.0, std::nullopt}}),
       with(R"({"kind":"steps","steps":[{"cells":["1","X"],"t_min":1.0,"t_max":null}]})", k_none,
            single0.c_str())},
      {"external", Trigger::external("rising", "50ohm"),
       with(R"({"kind":"ext","edge":"rising","impedance":"50ohm"})", k_none, single0.c_str())},
      {"sequence keeps A's position, drops modes and B's rest",
       Trigger::sequence(normal_half, TriggerExt::at(Trigger::falling(4), 0.75f), "a_then_b"),
       with(R"({"kind":"edge","channel":1,"edge":"rising"})",
            R"({"kind":"edge","channel":4,"edge":"falling"})",
            R"(,"sequence":"a_then_b","position":0.5,"mode":"single"})")},
      {"at above", TriggerExt::at(Trigger::immediate(), 1.5f),
       with(k_none, k_none, R"(,"sequence":"a_or_b","position":0.9,"mode":"single"})")},
      {"at infinity", TriggerExt::at(Trigger::immediate(), std::numeric_limits<float>::infinity()),
       with(k_none, k_none, R"(,"sequence":"a_or_b","position":0.9,"mode":"single"})")},
      {"at below", TriggerExt::at(Trigger::rising(0), -0.2f),
       with(R"({"kind":"edge","channel":0,"edge":"rising"})", k_none, single0.c_str())},
      {"at inside", TriggerExt::at(Trigger::immediate(), 0.25f),
       with(k_none, k_none, R"(,"sequence":"a_or_b","position":0.25,"mode":"single"})")},
      {"mode replaces", TriggerExt::mode(TriggerExt::mode(Trigger::immediate(), true), false),
       with(k_none, k_none, single0.c_str())},
      {"request with a second definition",
       trigger::request({TriggerDefDesc::Logic{{0, 7}}}, TriggerDefDesc{TriggerDefDesc::None{}},
                        true, 2.0f, "b_then_a"),
       with(R"({"kind":"logic","channels":[0,7]})", k_none,
            R"(,"sequence":"b_then_a","position":0.9,"mode":"normal"})")},
  };
  // The comparison is on exact text, so key order and number spelling (0.0, 1e-6, 2.5, null for an
  // absent width) are all part of what is checked.
  for (const auto& c : cases) {
    EXPECT_EQ(rec::to_text(c.request), c.json) << c.name;
  }
}

// The clamp works in float. For example, 0.9000001f becomes exactly 0.9f and -infinity becomes 0.
// NaN fails both range comparisons, so it passes through unchanged.
TEST(TriggerBuilders, ClampIsSinglePrecisionAndKeepsNaNAndNegativeZero) {
  EXPECT_EQ(TriggerExt::at(Trigger::immediate(), 0.9000001f).position, 0.9f);
  EXPECT_EQ(TriggerExt::at(Trigger::immediate(), -std::numeric_limits<float>::infinity()).position,
            0.0f);
  EXPECT_TRUE(std::isnan(TriggerExt::at(Trigger::immediate(), std::nanf("")).position));
  // Negative zero is not below 0, so it is kept. It compares equal to 0.0f, and only signbit shows
  // that the sign survived.
  const float z = TriggerExt::at(Trigger::immediate(), -0.0f).position;
  EXPECT_EQ(z, 0.0f);
  EXPECT_TRUE(std::signbit(z));
  // Sequencing takes A's position as it is, NaN included, with no second clamp that could turn it
  // into a number.
  EXPECT_TRUE(std::isnan(
      Trigger::sequence(TriggerExt::at(Trigger::immediate(), std::nanf("")), Trigger::immediate(),
                        "a_or_b")
          .position));
}

}  // namespace
}  // namespace kv
