// Markers and measurements, as the "annotations" event carries them.
#include <gtest/gtest.h>

#include <limits>

#include "json_parse.hpp"
#include "record.hpp"
#include "record_cases.hpp"
#include "records_marker.hpp"

namespace kv::rec::testing {
namespace {

// kMeasure is used as both input and expected output, so it fixes the written key order and the
// number formatting: 1.5e-7 stays in exponent form and 6666666.666666667 keeps all of its f64
// digits.
constexpr std::string_view kMeasure =
    R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":["time","frequency"],)"
    R"("time_precision":3,"freq_precision":2,"computing":false,"results":[{"kind":"time","value":1.5e-7},)"
    R"({"kind":"frequency","value":6666666.666666667}]})";

// Each Case gives a record type, a reading mode, the input text and the expected result, which is
// either the written text or "error: " followed by the reader's message. MarkerDesc accepts a
// three-element array because trigger has a default, yet a two-element array is refused with a
// message that still names 4 elements. For one too-long input, mode V reports "expected fewer
// elements in array" and mode B reports "expected 4 elements in sequence".
TEST(MarkerRecords, Cases) {
  const Case cases[] = {
      // MarkerDesc: trigger is the only defaulted field.
      {"MarkerDesc", V, R"({"id":7,"label":"T","sample":-100})", R"({"id":7,"label":"T","sample":-100,"trigger":false})"},
      {"MarkerDesc", B, R"({"trigger":true,"sample":0,"label":"","id":4294967295})",
       R"({"id":4294967295,"label":"","sample":0,"trigger":true})"},
      {"MarkerDesc", V, R"([7,"T",-100])", R"({"id":7,"label":"T","sample":-100,"trigger":false})"},
      {"MarkerDesc", V, R"([7,"T",-100,true])", R"({"id":7,"label":"T","sample":-100,"trigger":true})"},
      {"MarkerDesc", V, R"([7,"T"])", "error: invalid length 2, expected struct MarkerDesc with 4 elements"},
      {"MarkerDesc", V, R"([7,"T",-100,true,0])", "error: invalid length 5, expected fewer elements in array"},
      {"MarkerDesc", B, R"([7,"T",-100,true,0])", "error: invalid length 5, expected 4 elements in sequence"},
      {"MarkerDesc", V, R"({"id":7,"label":"T","sample":-100,"trigger":null})",
       "error: invalid type: null, expected a boolean"},
      {"MarkerDesc", V, R"({"id":7,"label":"T","sample":-100,"trigger":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"MarkerDesc", V, R"({"label":"T"})", "error: missing field `id`"},
      {"MarkerDesc", V, R"({"id":7,"label":"T","sample":1.0})", "error: invalid type: floating point `1.0`, expected i64"},

      // MeasureDesc and its results: every field required.
      {"MeasureDesc", V, kMeasure, kMeasure},
      {"MeasureDesc", V,
       R"({"id":4,"channel":2,"marker_a":1,"marker_b":3,"kinds":[],"time_precision":3,"freq_precision":2,"computing":true})",
       "error: missing field `kind`"},
      {"MeasureDesc", V,
       R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":[],"time_precision":3,"freq_precision":2,"computing":true})",
       "error: missing field `results`"},
      {"MeasureDesc", V,
       R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":[],"time_precision":3,"freq_precision":2,"computing":true,"results":[]})",
       R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":[],"time_precision":3,"freq_precision":2,"computing":true,"results":[]})"},
      {"MeasureDesc", V, R"([4,"standard",2,1,3,[],3,2,true])",
       "error: invalid length 9, expected struct MeasureDesc with 10 elements"},
      {"MeasureDesc", V, R"([4,"standard",2,1,3,["duty"],3,2,false,[["duty",50]]])",
       R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":["duty"],"time_precision":3,"freq_precision":2,"computing":false,"results":[{"kind":"duty","value":50.0}]})"},
      {"MeasureDesc", V,
       R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":[],"time_precision":256,"freq_precision":2,"computing":true,"results":[]})",
       "error: invalid value: integer `256`, expected u8"},
      {"MeasureDesc", V,
       R"({"id":4,"kind":"standard","channel":2,"marker_a":1,"marker_b":3,"kinds":null,"time_precision":3,"freq_precision":2,"computing":true,"results":[]})",
       "error: invalid type: null, expected a sequence"},
      {"MeasureDesc", B, R"([4,"standard",2,1,3,[],3,2,false,[["duty",50,1]]])",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"MeasureDesc", V, R"([4,"standard",2,1,3,[],3,2,false,[["duty",50,1]]])",
       "error: invalid length 3, expected fewer elements in array"},
      {"MeasureValue", V, R"({"kind":"time","value":3})", R"({"kind":"time","value":3.0})"},
      {"MeasureValue", V, R"({"kind":"time","value":null})", "error: invalid type: null, expected f64"},
      {"MeasureValue", V, R"({"kind":"time","value":"3"})", R"(error: invalid type: string "3", expected f64)"},
  };
  // The type and the input are streamed after a mismatch so that the failing row can be found in
  // the table.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// A NaN measurement is written as null, and reading refuses null for an f64. A non-finite value
// therefore cannot make the round trip, and this test pins both halves of that.
TEST(MarkerRecords, NonFiniteValueIsWrittenAsNullAndNotReadBack) {
  const MeasureValue nan{"time", std::numeric_limits<double>::quiet_NaN()};
  const std::string text = to_text(nan);
  EXPECT_EQ(text, R"({"kind":"time","value":null})");
  // The JSON syntax step accepts the text, so the assertion keeps a syntax failure apart from the
  // type failure that is expected next.
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto back = from_value<MeasureValue>(*parsed);
  ASSERT_FALSE(back);
  // Reading from an already parsed value gives the bare message, with no "error: " prefix and no
  // line or column, unlike the strings that run returns.
  EXPECT_EQ(back.error().to_string(), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace kv::rec::testing
