// Record reading and writing on every path, told on the instrument records.
#include <gtest/gtest.h>

#include "json_parse.hpp"
#include "record_cases.hpp"
#include "records_device.hpp"

namespace kv::rec {
namespace {

using namespace testing;


// With three string fields, ChannelDesc shows how the paths differ. On the value path a duplicate
// key keeps its last value, "b", while the text path rejects the duplicate at its position. Keys
// match case-sensitively, so "Name" leaves name missing. A four-element array fails three
// different ways depending on the path.
TEST(Records, ChannelDesc) {
  const Case cases[] = {
      {"ChannelDesc", V, R"({"name":"D0","color":"#ff0000","ch_label":"SDA"})",
       R"({"name":"D0","color":"#ff0000","ch_label":"SDA"})"},
      {"ChannelDesc", V, R"({"ch_label":"SDA","color":"x","name":"D0","extra":[1,{"a":null}]})",
       R"({"name":"D0","color":"x","ch_label":"SDA"})"},
      {"ChannelDesc", T, R"({"ch_label":"SDA","color":"x","name":"D0","extra":[1,{"a":null}]})",
       R"({"name":"D0","color":"x","ch_label":"SDA"})"},
      {"ChannelDesc", V, R"({"color":"x"})", "error: missing field `name`"},
      {"ChannelDesc", T, R"({"color":"x"})", "error: missing field `name` at line 1 column 13"},
      {"ChannelDesc", V, R"({"Name":"D0","color":"x","ch_label":"y"})", "error: missing field `name`"},
      {"ChannelDesc", T, R"({"name":"a","name":"b","color":"c","ch_label":"d"})",
       "error: duplicate field `name` at line 1 column 18"},
      {"ChannelDesc", V, R"({"name":"a","name":"b","color":"c","ch_label":"d"})",
       R"({"name":"b","color":"c","ch_label":"d"})"},
      {"ChannelDesc", V, R"({"name":null,"color":"c","ch_label":"d"})",
       "error: invalid type: null, expected a string"},
      {"ChannelDesc", T, R"({"name":null,"color":"c","ch_label":"d"})",
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"ChannelDesc", B, R"({"name":5,"color":"c","ch_label":"d"})",
       "error: invalid type: integer `5`, expected a string"},
      {"ChannelDesc", V, R"(["a","b","c"])", R"({"name":"a","color":"b","ch_label":"c"})"},
      {"ChannelDesc", V, R"(["a","b"])", "error: invalid length 2, expected struct ChannelDesc with 3 elements"},
      {"ChannelDesc", T, R"(["a","b"])",
       "error: invalid length 2, expected struct ChannelDesc with 3 elements at line 1 column 9"},
      {"ChannelDesc", V, R"(["a","b","c","d"])", "error: invalid length 4, expected fewer elements in array"},
      {"ChannelDesc", B, R"(["a","b","c","d"])", "error: invalid length 4, expected 3 elements in sequence"},
      {"ChannelDesc", T, R"(["a","b","c","d"])", "error: trailing characters at line 1 column 14"},
      {"ChannelDesc", T, R"(["a","b","c",])", "error: trailing comma at line 1 column 14"},
      {"ChannelDesc", V, "7", "error: invalid type: integer `7`, expected struct ChannelDesc"},
      {"ChannelDesc", V, R"("D0")", R"(error: invalid type: string "D0", expected struct ChannelDesc)"},
      {"ChannelDesc", T, R"("D0")", R"(error: invalid type: string "D0", expected struct ChannelDesc at line 1 column 4)"},
      {"ChannelDesc", V, "null", "error: invalid type: null, expected struct ChannelDesc"},
      {"ChannelDesc", T, "", "error: EOF while parsing a value at line 1 column 0"},
      {"ChannelDesc", T, R"({"name":"a\nb\"\u0001é","color":"c","ch_label":"d"} )",
       "{\"name\":\"a\\nb\\\"\\u0001é\",\"color\":\"c\",\"ch_label\":\"d\"}"},
      {"ChannelDesc", T, R"({"name":"a","color":"c","ch_label":"d"} x)", "error: trailing characters at line 1 column 41"},
      {"ChannelDesc", T, "{\"x\":[[[1]]],\n\"name\":1}", "error: invalid type: integer `1`, expected a string at line 2 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.in;
}

// probes defaults to an empty list and booting to false, so a three-element array or an object
// without those keys reads. Each probe is a variant name matched exactly, a null, or a single-key
// map. On the value path that map's value must be null. On the body path the map value {} also
// reads as the bare variant.
TEST(Records, HwDeviceDesc) {
  const Case cases[] = {
      {"HwDeviceDesc", V, R"({"serial":"S1","description":"d","model":"m"})",
       R"({"serial":"S1","description":"d","model":"m","probes":[],"booting":false})"},
      {"HwDeviceDesc", B, R"({"serial":"S1","description":"Analyzer","model":"M4","probes":["R410",null,"UNKNOWN"],"booting":false})",
       R"({"serial":"S1","description":"Analyzer","model":"M4","probes":["R410",null,"UNKNOWN"],"booting":false})"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":[null,"R411"]})",
       R"({"serial":"S","description":"d","model":"m","probes":[null,"R411"],"booting":false})"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":null})",
       "error: invalid type: null, expected a sequence"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":["Z1"]})",
       "error: unknown variant `Z1`, expected one of `R410`, `R411`, `R412`, `UNKNOWN`"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":[{"R412":null}]})",
       R"({"serial":"S","description":"d","model":"m","probes":["R412"],"booting":false})"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":[{"R412":1}]})",
       "error: invalid type: integer `1`, expected unit"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":[{"R412":{}}]})",
       "error: invalid type: map, expected unit"},
      {"HwDeviceDesc", B, R"({"serial":"S","description":"d","model":"m","probes":[{"R412":{}}]})",
       R"({"serial":"S","description":"d","model":"m","probes":["R412"],"booting":false})"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":[{}]})",
       "error: invalid value: map, expected map with a single key"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","probes":[1]})",
       "error: invalid type: integer `1`, expected string or map"},
      {"HwDeviceDesc", V, R"({"serial":"S","description":"d","model":"m","booting":null})",
       "error: invalid type: null, expected a boolean"},
      {"HwDeviceDesc", V, R"({"model":"m"})", "error: missing field `serial`"},
      {"HwDeviceDesc", V, R"({"serial":"S","model":"m"})", "error: missing field `description`"},
      {"HwDeviceDesc", V, R"(["S1","d","m"])",
       R"({"serial":"S1","description":"d","model":"m","probes":[],"booting":false})"},
      {"HwDeviceDesc", V, R"(["S1","d","m",["R412"]])",
       R"({"serial":"S1","description":"d","model":"m","probes":["R412"],"booting":false})"},
      {"HwDeviceDesc", V, R"(["S1","d"])", "error: invalid length 2, expected struct HwDeviceDesc with 5 elements"},
      {"HwDeviceDesc", B, R"(["S1","d","m",[],true,1])", "error: invalid length 6, expected 5 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.in;
}

// DeviceInfoRow defaults healthy to null and dim to false, so arrays of two or three elements read
// while one element fails. FirmwareImageState has no default for up_to_date. FirmwareState and
// ProbeModel read from an exactly matched string, case and spaces included, or from a single-key
// map, and are written back as the bare string.
TEST(Records, InfoRowsAndFirmware) {
  const Case cases[] = {
      {"DeviceInfoRow", B, R"({"label":"Temperature","value":"41 C"})",
       R"({"label":"Temperature","value":"41 C","healthy":null,"dim":false})"},
      {"DeviceInfoRow", B, R"(["a","b",true])", R"({"label":"a","value":"b","healthy":true,"dim":false})"},
      {"DeviceInfoRow", B, R"(["a","b"])", R"({"label":"a","value":"b","healthy":null,"dim":false})"},
      {"DeviceInfoRow", B, R"(["a"])", "error: invalid length 1, expected struct DeviceInfoRow with 4 elements"},
      {"DeviceInfoRow", B, R"(["a","b",null,false,1])", "error: invalid length 5, expected 4 elements in sequence"},
      {"FirmwareImageState", B, R"({"kind":"fpga","label":"FPGA"})", "error: missing field `up_to_date`"},
      {"FirmwareImageState", B, R"(["fpga","FPGA",true])", R"({"kind":"fpga","label":"FPGA","up_to_date":true})"},
      {"FirmwareState", B, R"("update_available")", R"("update_available")"},
      {"FirmwareState", B, R"("Update_available")",
       "error: unknown variant `Update_available`, expected one of `up_to_date`, `update_available`, `unknown`"},
      {"FirmwareState", B, R"({"unknown":null,"x":null})", "error: invalid value: map, expected map with a single key"},
      {"ProbeModel", V, R"({"R410":null})", R"("R410")"},
      {"ProbeModel", V, R"(" R410")", "error: unknown variant ` R410`, expected one of `R410`, `R411`, `R412`, `UNKNOWN`"},
      {"ProbeModel", T, R"("r410")",
       "error: unknown variant `r410`, expected one of `R410`, `R411`, `R412`, `UNKNOWN` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

TEST(Records, ValueWritingSortsKeys) {
  // With as_value set, keys come out sorted (ch_label, color, name) instead of in the declared
  // order that text writing uses.
  EXPECT_EQ(run({"ChannelDesc", V, R"(["a","b","c"])", "", true}), R"({"ch_label":"c","color":"b","name":"a"})");
  EXPECT_EQ(run({"DeviceInfoRow", B, R"(["a","b"])", "", true}),
            R"({"dim":false,"healthy":null,"label":"a","value":"b"})");
}

TEST(Records, FailedReadLeavesTheTargetAlone) {
  // A reader returns a whole record or nothing: the caller's value is untouched.
  ChannelDesc kept{"keep", "me", "please"};
  // color holds an integer where a string is required, so from_text returns an error instead of a
  // record.
  auto r = from_text<ChannelDesc>(R"({"name":"x","color":1})");
  ASSERT_FALSE(r);
  // The assignment only runs on success, so after a failed read kept still holds "keep".
  if (r) kept = *r;
  EXPECT_EQ(kept.name, "keep");
}

}  // namespace
}  // namespace kv::rec
