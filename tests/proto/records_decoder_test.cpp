// Decoder instances, their VAC lists and the pattern generator.
#include <gtest/gtest.h>

#include <limits>

#include "record.hpp"
#include "record_cases.hpp"
#include "records_decoder.hpp"

namespace kv::rec::testing {
namespace {

// This is the write-back when only the five required VacDesc fields are given: min and max, absent
// or null, and both sample bounds are all written, each as null.
constexpr std::string_view kBareVac =
    R"({"vac_id":1,"unit":"V","color":"#00ff00","label":"Vbus","size":8,"min":null,"max":null,)"
    R"("first_sample":null,"last_sample":null})";

TEST(DecoderRecords, Cases) {
  // Records write fields in their declared order whatever the input order, as DecoderDesc and
  // PatternDesc show. In array form a VacDesc needs seven elements, up to max, and may leave out
  // the two sample bounds. Six or five elements fail with the full count of 9. Ten elements fail
  // as "expected fewer elements in array" on the value path and as "expected 9 elements in
  // sequence" on the body path. size is a u8, so 256 fails. first_sample is an i64, so 1.5 fails
  // on type.
  const Case cases[] = {
      {"DecoderDesc", V, R"({"name":"I2C #1","file_name":"i2c.lua","instance_id":3})",
       R"({"instance_id":3,"file_name":"i2c.lua","name":"I2C #1"})"},
      {"DecoderDesc", V, R"({"instance_id":3,"file_name":"i2c.lua"})", "error: missing field `name`"},
      {"DecoderDesc", V, R"({"file_name":"i2c.lua"})", "error: missing field `instance_id`"},
      {"DecoderDesc", V, R"([3,"i2c.lua","I2C #1"])", R"({"instance_id":3,"file_name":"i2c.lua","name":"I2C #1"})"},
      {"DecoderDesc", V, R"([3,"i2c.lua"])", "error: invalid length 2, expected struct DecoderDesc with 3 elements"},
      {"DecoderDesc", B, R"([3,"i2c.lua","n",0])", "error: invalid length 4, expected 3 elements in sequence"},

      // VacDesc: min and max optional, the two sample bounds defaulted.
      {"VacDesc", V, R"({"vac_id":1,"unit":"V","color":"#00ff00","label":"Vbus","size":8})", kBareVac},
      {"VacDesc", V, R"({"vac_id":1,"unit":"V","color":"#00ff00","label":"Vbus","size":8,"min":null,"last_sample":null})",
       kBareVac},
      {"VacDesc", B, R"({"vac_id":-2,"unit":"","color":"","label":"","size":255,"min":-1,"max":2.5,"first_sample":-9,"last_sample":9})",
       R"({"vac_id":-2,"unit":"","color":"","label":"","size":255,"min":-1.0,"max":2.5,"first_sample":-9,"last_sample":9})"},
      {"VacDesc", V, R"([1,"V","#00ff00","Vbus",8,null,null])", kBareVac},
      {"VacDesc", V, R"([1,"V","#00ff00","Vbus",8,null,3,100])",
       R"({"vac_id":1,"unit":"V","color":"#00ff00","label":"Vbus","size":8,"min":null,"max":3.0,"first_sample":100,"last_sample":null})"},
      {"VacDesc", B, R"([1,"V","#00ff00","Vbus",8,0,1,100,200])",
       R"({"vac_id":1,"unit":"V","color":"#00ff00","label":"Vbus","size":8,"min":0.0,"max":1.0,"first_sample":100,"last_sample":200})"},
      {"VacDesc", V, R"([1,"V","#00ff00","Vbus",8,null])", "error: invalid length 6, expected struct VacDesc with 9 elements"},
      {"VacDesc", V, R"([1,"V","#00ff00","Vbus",8])", "error: invalid length 5, expected struct VacDesc with 9 elements"},
      {"VacDesc", V, R"([1,"V","#00ff00","Vbus",8,0,1,100,200,0])",
       "error: invalid length 10, expected fewer elements in array"},
      {"VacDesc", B, R"([1,"V","#00ff00","Vbus",8,0,1,100,200,0])",
       "error: invalid length 10, expected 9 elements in sequence"},
      {"VacDesc", V, R"({"vac_id":1,"unit":"V","color":"c","label":"l","size":256})",
       "error: invalid value: integer `256`, expected u8"},
      {"VacDesc", V, R"({"vac_id":1,"unit":"V","color":"c","label":"l","size":8,"first_sample":1.5})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {"VacDesc", V, R"({"vac_id":1,"unit":"V","color":"c","label":"l"})", "error: missing field `size`"},

      // PatternDesc: the three flags are required.
      {"PatternDesc", V, R"({"paused":false,"pausable":true,"enabled":true,"name":"Counter","file_name":"cnt.lua","instance_id":1})",
       R"({"instance_id":1,"file_name":"cnt.lua","name":"Counter","enabled":true,"pausable":true,"paused":false})"},
      {"PatternDesc", V, R"({"instance_id":1,"file_name":"cnt.lua","name":"Counter","enabled":true,"pausable":true})",
       "error: missing field `paused`"},
      {"PatternDesc", V, R"({"instance_id":1,"file_name":"f","name":"n","enabled":1,"pausable":true,"paused":false})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"PatternDesc", B, R"([1,"f","n",true,false,true])",
       R"({"instance_id":1,"file_name":"f","name":"n","enabled":true,"pausable":false,"paused":true})"},
      {"PatternDesc", B, R"([1,"f","n",true,false])", "error: invalid length 5, expected struct PatternDesc with 6 elements"},
      {"PatternDesc", B, "null", "error: invalid type: null, expected struct PatternDesc"},
  };
  // The type and input are streamed so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// The record is built directly, so infinity and NaN reach the writer through the optional bounds.
// The writer puts null for them just as it does for empty optionals.
TEST(DecoderRecords, NonFiniteBoundsAreWrittenAsNull) {
  VacDesc v{.vac_id = 1, .unit = "V", .color = "c", .label = "l", .size = 8,
            .min = std::numeric_limits<double>::infinity(), .max = std::numeric_limits<double>::quiet_NaN(), .first_sample = {}, .last_sample = {}};
  // Apart from color and label, the output is identical to kBareVac.
  EXPECT_EQ(to_text(v),
            R"({"vac_id":1,"unit":"V","color":"c","label":"l","size":8,"min":null,"max":null,)"
            R"("first_sample":null,"last_sample":null})");
}

}  // namespace
}  // namespace kv::rec::testing
