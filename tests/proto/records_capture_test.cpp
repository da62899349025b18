// Capture inputs, thresholds and trigger-engine limits on their reading and
// writing paths.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "records_capture.hpp"

namespace kv::rec {
namespace {

using namespace testing;


// Each row goes through run: the record is looked up by name, read from the input on the given
// path (T text, V value, B body), written back and compared. A failure comes back as "error: " and
// its message, and only text-path messages carry a line and column.
TEST(CaptureRecords, InputsAndThresholds) {
  // A struct reads from an object by field name or from an array in field order, and unknown keys
  // such as "note" are dropped. A short array reports the struct's field count. A long array on
  // the body path reports "expected N elements in sequence", but on the text path it fails as
  // trailing characters at the extra element. An out-of-range integer is an invalid value and a
  // wrong JSON kind is an invalid type. A threshold of 1e40 or -1e40 does not fail: it narrows to
  // infinity and is written as null.
  const Case cases[] = {
      {"IndustrialInputDesc", B, R"({"channel":3,"bus":"CAN","termination":false})",
       R"({"channel":3,"bus":"CAN","termination":false})"},
      {"IndustrialInputDesc", B, R"([12,"RS-485",true])", R"({"channel":12,"bus":"RS-485","termination":true})"},
      {"IndustrialInputDesc", B, R"({"channel":70000,"bus":"CAN","termination":false})",
       "error: invalid value: integer `70000`, expected u16"},
      {"IndustrialInputDesc", B, R"({"channel":3,"bus":"CAN","termination":0})",
       "error: invalid type: integer `0`, expected a boolean"},
      {"IndustrialInputDesc", B, R"({"termination":true,"bus":"CAN"})", "error: missing field `channel`"},
      {"IndustrialInputDesc", B, R"([1,"CAN"])",
       "error: invalid length 2, expected struct IndustrialInputDesc with 3 elements"},

      {"IndustrialDesc", T, R"({"enabled":true,"termination":"120R","note":1})",
       R"({"enabled":true,"termination":"120R"})"},
      {"IndustrialDesc", T, R"({"termination":"off"})", "error: missing field `enabled` at line 1 column 21"},
      {"IndustrialDesc", T, R"( [true,"off"] )", R"({"enabled":true,"termination":"off"})"},
      {"IndustrialDesc", T, R"([true])",
       "error: invalid length 1, expected struct IndustrialDesc with 2 elements at line 1 column 6"},
      {"IndustrialDesc", T, R"([true,"off",1])", "error: trailing characters at line 1 column 13"},
      {"IndustrialDesc", T, R"([true,"off",])", "error: trailing comma at line 1 column 13"},
      {"IndustrialDesc", B, R"([true,"off",1])", "error: invalid length 3, expected 2 elements in sequence"},
      {"IndustrialDesc", T, R"({"enabled":true,"enabled":false,"termination":""})",
       "error: duplicate field `enabled` at line 1 column 25"},
      {"IndustrialDesc", T, "\n\t\"on\"",
       R"(error: invalid type: string "on", expected struct IndustrialDesc at line 2 column 5)"},
      {"IndustrialDesc", T, R"({"enabled":"yes","termination":""})",
       R"(error: invalid type: string "yes", expected a boolean at line 1 column 16)"},
      {"IndustrialDesc", T, R"([false,""])", R"({"enabled":false,"termination":""})", true},

      {"ThresholdRangeDesc", B, R"({"min":0,"max":5,"step":0.1,"presets":[]})",
       R"({"min":0.0,"max":5.0,"step":0.1,"presets":[]})"},
      {"ThresholdRangeDesc", B, R"({"min":0,"max":3.3,"step":0.05,"presets":[{"logic":3.3,"threshold":1.65},[1.8,0.9]]})",
       R"({"min":0.0,"max":3.3,"step":0.05,"presets":[{"logic":3.3,"threshold":1.65},{"logic":1.8,"threshold":0.9}]})"},
      {"ThresholdRangeDesc", B, R"({"min":0,"max":5,"step":0.1})", "error: missing field `presets`"},
      {"ThresholdRangeDesc", B, R"({"presets":[]})", "error: missing field `min`"},
      {"ThresholdRangeDesc", B, R"({"min":0,"max":5,"step":0.1,"presets":null})",
       "error: invalid type: null, expected a sequence"},
      {"ThresholdRangeDesc", B, R"({"min":0,"max":5,"step":0.1,"presets":[{"logic":1},{"x":1}]})",
       "error: missing field `threshold`"},
      {"ThresholdRangeDesc", B, R"([0,5,0.1,[],1])", "error: invalid length 5, expected 4 elements in sequence"},
      {"ThresholdRangeDesc", B, R"([0,5,0.1])",
       "error: invalid length 3, expected struct ThresholdRangeDesc with 4 elements"},

      {"ThresholdPresetDesc", B, R"({"logic":3.3,"threshold":1.65})", R"({"logic":3.3,"threshold":1.65})"},
      {"ThresholdPresetDesc", B, R"({"logic":3.3,"threshold":1e40})", R"({"logic":3.3,"threshold":null})"},
      {"ThresholdPresetDesc", B, R"({"logic":-3.3,"threshold":-1e40})", R"({"logic":-3.3,"threshold":null})"},
      {"ThresholdPresetDesc", B, R"({"logic":"3.3","threshold":1})",
       R"(error: invalid type: string "3.3", expected f32)"},
      {"ThresholdPresetDesc", B, R"([7])", "error: invalid length 1, expected struct ThresholdPresetDesc with 2 elements"},
  };
  // The type and input are streamed so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// f32 fields: text writing gives the shortest digits at f32 width, value
// writing the exact double the f32 holds.
TEST(CaptureRecords, F32Writing) {
  // Each row holds the literal read as logic, the expected text-writing output, and the expected
  // value-writing output, which shows the exact double the stored f32 widens to.
  struct F32Case {
    std::string_view in;
    std::string_view text;
    std::string_view value;
  };
  // 0.9 is stored as the nearest f32. Text writing finds the shortest digits that read back to
  // that f32, "0.9", while value writing prints 0.8999999761581421. 123456789012 rounds to the f32
  // 123456790528, whose shortest f32 digits are 123456790000. 1e39 overflows to infinity and is
  // written as null, and 1e-50 underflows to 0.0.
  const F32Case cases[] = {
      {"0.9", "0.9", "0.8999999761581421"},
      {"0.1", "0.1", "0.10000000149011612"},
      {"1.65", "1.65", "1.649999976158142"},
      {"7", "7.0", "7.0"},
      {"-0.0", "-0.0", "-0.0"},
      {"0.000001", "0.000001", "9.999999974752427e-7"},
      {"0.0000001", "1e-7", "1.0000000116860974e-7"},
      {"123456789012", "123456790000.0", "123456790528.0"},
      {"1e13", "1e+13", "9999999827968.0"},
      {"3.4028235e38", "3.4028235e+38", "3.4028234663852886e+38"},
      {"1e39", "null", "null"},
      {"1e-50", "0.0", "0.0"},
  };
  for (const auto& c : cases) {
    // The threshold is fixed at integer 0, which comes back as 0.0 on both paths.
    std::string in = R"({"logic":)" + std::string(c.in) + R"(,"threshold":0})";
    EXPECT_EQ(run({"ThresholdPresetDesc", B, in, {}}), R"({"logic":)" + std::string(c.text) + R"(,"threshold":0.0})")
        << c.in;
    // The fifth member, as_value, switches write-back to value writing. The out member stays empty
    // because run's result is compared directly.
    EXPECT_EQ(run({"ThresholdPresetDesc", B, in, {}, true}),
              R"({"logic":)" + std::string(c.value) + R"(,"threshold":0.0})")
        << c.in;
  }
  // Read from text, a fraction is rounded once, from its decimal digits:
  // through the nearest double these would become 1.0 and infinity.
  const Case from_text[] = {
      {"ThresholdPresetDesc", T, R"({"logic":1.00000005960464477539062500001,"threshold":0})",
       R"({"logic":1.0000001,"threshold":0.0})"},
      {"ThresholdPresetDesc", T, R"({"logic":3.4028235677973366e38,"threshold":-1e39})",
       R"({"logic":3.4028235e+38,"threshold":null})"},
  };
  // The first literal lies just above 1 + 2^-24, the midpoint between 1.0f and the next float. Its
  // nearest double is that midpoint exactly, and the tie then rounds to 1.0. Rounded once from its
  // digits, it lands on 1.0000001. The second input stays the largest finite float, and -1e39 is
  // out of range either way, so it becomes null.
  for (const auto& c : from_text) EXPECT_EQ(run(c), c.out) << c.in;
}

// u32 fields reject values above 4294967295, negative values and any float literal, even 100.0.
// i64 spans its full signed range, so -9223372036854775808 reads but 9223372036854775808 fails.
// Unknown members of any shape, such as "x":{} or "extra":[1], are skipped.
TEST(CaptureRecords, TriggerEngineLimits) {
  // In the second PreTrigLimitDesc row, samples comes first in the input but kind comes first in
  // the output, so write-back follows the record's own field order, not the input's. The string
  // "x" is accepted as a kind, so kind is not checked against a fixed list.
  const Case cases[] = {
      {"TrigTimingDesc", B, R"({"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})",
       R"({"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})"},
      {"TrigTimingDesc", B, R"({"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4})",
       "error: missing field `max_steps`"},
      {"TrigTimingDesc", B, R"({"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4})",
       "error: missing field `base_clock_hz`"},
      {"TrigTimingDesc", B, R"({"base_clock_hz":4294967296,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"TrigTimingDesc", B, R"({"base_clock_hz":100.0,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})",
       "error: invalid type: floating point `100.0`, expected u32"},
      {"TrigTimingDesc", B, R"({"base_clock_hz":4294967295,"delta_time_bits":0,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5,"x":{}})",
       R"({"base_clock_hz":4294967295,"delta_time_bits":0,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})"},
      {"TrigTimingDesc", B, "[1,2,3,4,5]",
       R"({"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})"},
      {"TrigTimingDesc", B, "[1,2,3,4]", "error: invalid length 4, expected struct TrigTimingDesc with 5 elements"},
      {"TrigTimingDesc", B, "[1,2,3,4,5,6]", "error: invalid length 6, expected 5 elements in sequence"},
      {"TrigTimingDesc", B, "[1,2,-3,4,5]", "error: invalid value: integer `-3`, expected u32"},

      {"PreTrigLimitDesc", B, R"({"kind":"x","samples":-1})", R"({"kind":"x","samples":-1})"},
      {"PreTrigLimitDesc", B, R"({"samples":-9223372036854775808,"extra":[1],"kind":"fifo"})",
       R"({"kind":"fifo","samples":-9223372036854775808})"},
      {"PreTrigLimitDesc", B, R"({"kind":"x","samples":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"PreTrigLimitDesc", B, R"({"samples":1})", "error: missing field `kind`"},
      {"PreTrigLimitDesc", B, R"(["x"])", "error: invalid length 1, expected struct PreTrigLimitDesc with 2 elements"},
      {"PreTrigLimitDesc", B, R"(["x",1,2])", "error: invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

}  // namespace
}  // namespace kv::rec
