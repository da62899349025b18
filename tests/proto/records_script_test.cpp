// The script library and the option forms of scripts.
#include <gtest/gtest.h>

#include "json_write.hpp"
#include "record.hpp"
#include "record_cases.hpp"
#include "records_script.hpp"

namespace kv::rec::testing {
namespace {

// kCaps holds the six flags in declared order and is used as both input and expected output.
constexpr std::string_view kCaps =
    R"({"decode":true,"trigger":false,"builder":false,"builder_object":false,"demo":true,"pattern":false})";

// kScript is both input and expected output. Its nested capabilities object uses the same key
// order as kCaps, so a nested record is also written in its declared order.
constexpr std::string_view kScript =
    R"({"file_name":"i2c.lua","name":"I2C","version":"1.2","author":"A","description":"d","help_url":"h",)"
    R"("capabilities":{"decode":true,"trigger":false,"builder":false,"builder_object":false,"demo":true,)"
    R"("pattern":false},"origin_url":"o","modified":false,"file_access":true})";

// ScriptCaps has no defaulted flag, so a five-element array is refused with a message naming 6.
// ScriptDesc's array form accepts capabilities as either a nested object or a nested array. When
// several fields are missing, the error names the earliest absent one in declared order. Example:
// with origin_url and file_access both absent, origin_url is reported; with only decode given,
// trigger is reported. A null where a nested record is due is refused as a type error rather than
// being read as a default.
TEST(ScriptRecords, Library) {
  // ScriptDetail puts capabilities last. In mode B, "{}" fails on file_name, which is its first
  // field. For ScriptUsageDesc, 4294967295 fits a u32, while 4294967296 and -1 are refused.
  const Case cases[] = {
      // ScriptCaps: a flag left out is an error, never false.
      {"ScriptCaps", V, kCaps, kCaps},
      {"ScriptCaps", V, R"({"decode":true,"trigger":false,"builder":false,"builder_object":false,"pattern":false})",
       "error: missing field `demo`"},
      {"ScriptCaps", V, R"([true,false,false,false,true,false])", kCaps},
      {"ScriptCaps", V, R"([true,false,false,false,true])",
       "error: invalid length 5, expected struct ScriptCaps with 6 elements"},

      // ScriptDesc: capabilities nested between help_url and origin_url.
      {"ScriptDesc", V, kScript, kScript},
      {"ScriptDesc", B,
       R"({"file_access":true,"modified":false,"origin_url":"o","extra":[{}],)"
       R"("capabilities":{"pattern":false,"demo":true,"builder_object":false,"builder":false,"trigger":false,"decode":true},)"
       R"("help_url":"h","description":"d","author":"A","version":"1.2","name":"I2C","file_name":"i2c.lua"})",
       kScript},
      {"ScriptDesc", V, R"(["i2c.lua","I2C","1.2","A","d","h",)" R"({"decode":true,"trigger":false,"builder":false,"builder_object":false,"demo":true,"pattern":false},"o",false,true])",
       kScript},
      {"ScriptDesc", V, R"(["i2c.lua","I2C","1.2","A","d","h",[true,false,false,false,true,false],"o",false,true])",
       kScript},
      {"ScriptDesc", V, R"(["i2c.lua","I2C","1.2","A","d","h",[true,false,false,false,true,false],"o",false])",
       "error: invalid length 9, expected struct ScriptDesc with 10 elements"},
      {"ScriptDesc", B, R"(["i2c.lua","I2C","1.2","A","d","h",[true,false,false,false,true,false],"o",false,true,1])",
       "error: invalid length 11, expected 10 elements in sequence"},
      {"ScriptDesc", V,
       R"({"file_name":"f","name":"n","version":"v","author":"a","description":"d","help_url":"h",)"
       R"("capabilities":{"decode":true,"trigger":false,"builder":false,"builder_object":false,"demo":true,"pattern":false},)"
       R"("modified":false})",
       "error: missing field `origin_url`"},
      {"ScriptDesc", V,
       R"({"file_name":"f","name":"n","version":"v","author":"a","description":"d","help_url":"h",)"
       R"("capabilities":null,"origin_url":"o","modified":false,"file_access":true})",
       "error: invalid type: null, expected struct ScriptCaps"},
      {"ScriptDesc", V,
       R"({"file_name":"f","name":"n","version":"v","author":"a","description":"d","help_url":"h",)"
       R"("capabilities":{"decode":true},"origin_url":"o","modified":false,"file_access":true})",
       "error: missing field `trigger`"},

      // ScriptDetail: capabilities last.
      {"ScriptDetail", B, R"(["f","p","u","n","v","a","d","h","r",[false,false,true,true,false,true]])",
       R"({"file_name":"f","path":"p","url":"u","name":"n","version":"v","author":"a","description":"d",)"
       R"("help_url":"h","release_notes":"r","capabilities":{"decode":false,"trigger":false,"builder":true,)"
       R"("builder_object":true,"demo":false,"pattern":true}})"},
      {"ScriptDetail", B, "{}", "error: missing field `file_name`"},

      // OnlineScriptDesc and ScriptUsageDesc.
      {"OnlineScriptDesc", V, R"(["n","v","a","u","d","h","r"])",
       R"({"name":"n","version":"v","author":"a","url":"u","description":"d","help_url":"h","release_notes":"r"})"},
      {"OnlineScriptDesc", V, R"({"name":"n","version":"v","author":"a","url":"u","description":"d","help_url":"h"})",
       "error: missing field `release_notes`"},
      {"ScriptUsageDesc", V, R"({"file_name":"spi.lua","instances":4294967295,"workspaces":0})",
       R"({"file_name":"spi.lua","instances":4294967295,"workspaces":0})"},
      {"ScriptUsageDesc", V, R"({"file_name":"spi.lua","instances":4294967296,"workspaces":0})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"ScriptUsageDesc", V, R"(["spi.lua",1,-1])", "error: invalid value: integer `-1`, expected u32"},
  };
  // The type and input identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// ScriptCaps travels inside "create_script" by value writing: sorted keys.
TEST(ScriptRecords, CapsValueWritingSortsKeys) {
  // The designated initializers follow ScriptCaps' member order, which C++ requires for them.
  const ScriptCaps caps{.decode = true, .trigger = false, .builder = false, .builder_object = false, .demo = true, .pattern = false};
  // Text writing keeps declared order and so matches kCaps. Value writing orders the keys
  // alphabetically instead: builder, builder_object, decode, demo, pattern, trigger.
  EXPECT_EQ(to_text(caps), kCaps);
  EXPECT_EQ(json::to_text(to_value(caps)),
            R"({"builder":false,"builder_object":false,"decode":true,"demo":true,"pattern":false,"trigger":false})");
}

// kItem is both input and expected output. Its page_id of -1 shows the field is signed, and its
// empty engineering_value is kept as "".
constexpr std::string_view kItem =
    R"({"id":"rate","item_type":"combo","caption":"Rate","parent_id":"tab1","value":"1",)"
    R"("combo_items":["100k","400k"],"unit":"Hz","engineering_value":"","def_ch_name":"SDA",)"
    R"("file_extension":".csv","page_id":-1})";

// GuiItemDesc needs all 11 fields, whether given by key or by position. A stray "Unit" key with an
// integer value is dropped because keys match only by exact case. A page_id of 2147483647 passes
// and 2147483648 overflows i32. Null is refused in both string fields and list fields.
TEST(ScriptRecords, OptionItems) {
  const Case cases[] = {
      {"GuiItemDesc", V, kItem, kItem},
      {"GuiItemDesc", B, R"(["rate","combo","Rate","tab1","1",["100k","400k"],"Hz","","SDA",".csv",-1])", kItem},
      {"GuiItemDesc", V, R"(["rate","combo","Rate","tab1","1",["100k","400k"],"Hz","","SDA",".csv"])",
       "error: invalid length 10, expected struct GuiItemDesc with 11 elements"},
      {"GuiItemDesc", V, R"(["rate","combo","Rate","tab1","1",["100k","400k"],"Hz","","SDA",".csv",-1,0])",
       "error: invalid length 12, expected fewer elements in array"},
      {"GuiItemDesc", V,
       R"({"id":"a","item_type":"","caption":"","parent_id":"","value":"","combo_items":[],"unit":"",)"
       R"("engineering_value":"","def_ch_name":"","file_extension":"","page_id":2147483647,"Unit":5})",
       R"({"id":"a","item_type":"","caption":"","parent_id":"","value":"","combo_items":[],"unit":"",)"
       R"("engineering_value":"","def_ch_name":"","file_extension":"","page_id":2147483647})"},
      {"GuiItemDesc", V,
       R"({"id":"a","item_type":"t","caption":"c","parent_id":"","value":"","combo_items":[],"unit":"",)"
       R"("engineering_value":"","def_ch_name":"","file_extension":""})",
       "error: missing field `page_id`"},
      {"GuiItemDesc", V,
       R"({"id":"a","item_type":"t","parent_id":"","value":"","combo_items":[],)"
       R"("engineering_value":"","def_ch_name":"","file_extension":"","page_id":0})",
       "error: missing field `caption`"},
      {"GuiItemDesc", V,
       R"({"id":"a","item_type":"t","caption":"c","parent_id":"","value":"","combo_items":[],"unit":"",)"
       R"("engineering_value":null,"def_ch_name":"","file_extension":"","page_id":0})",
       "error: invalid type: null, expected a string"},
      {"GuiItemDesc", V,
       R"({"id":"a","item_type":"t","caption":"c","parent_id":"","value":"","combo_items":null,"unit":"",)"
       R"("engineering_value":"","def_ch_name":"","file_extension":"","page_id":0})",
       "error: invalid type: null, expected a sequence"},
      {"GuiItemDesc", V,
       R"({"id":"a","item_type":"t","caption":"c","parent_id":"","value":"","combo_items":[],"unit":"",)"
       R"("engineering_value":"","def_ch_name":"","file_extension":"","page_id":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {"GuiItemDesc", B, "true", "error: invalid type: boolean `true`, expected struct GuiItemDesc"},
  };
  // The type and input identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// GuiValue is only sent, by value writing: the engineering value's key stays
// even when it is absent.
TEST(ScriptRecords, GuiValueValueWriting) {
  // An absent engineering value is written as null, and its key is kept. The keys come out sorted
  // because this is value writing.
  EXPECT_EQ(json::to_text(to_value(GuiValue{"rate", "1", std::nullopt})),
            R"({"engineering_value":null,"id":"rate","value":"1"})");
  EXPECT_EQ(json::to_text(to_value(GuiValue{"freq", "2", "4.7"})),
            R"({"engineering_value":"4.7","id":"freq","value":"2"})");
  // An empty list of GuiValue is written as an empty array.
  EXPECT_EQ(json::to_text(to_value(std::vector<GuiValue>{})), "[]");
}

}  // namespace
}  // namespace kv::rec::testing
