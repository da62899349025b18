// Decoded rows and the filter a caller gives for them.
#include <gtest/gtest.h>

#include "json_write.hpp"
#include "record.hpp"
#include "record_cases.hpp"
#include "records_rows.hpp"

namespace kv::rec::testing {
namespace {

// kPacket is both input and expected output. Its start of -5 and end of -10 pass unchanged, so
// reading does not compare the two, and the empty content_bg is written as "".
constexpr std::string_view kPacket =
    R"({"instance_id":2,"root":true,"channel":1,"start":-5,"end":-10,"title":"Addr","content":"0x50",)"
    R"("title_bg":"#112233","content_bg":""})";

// The second case lists every key in reverse order and adds an unknown "extra" key with nested
// content. The result is still kPacket, so unknown keys are dropped and writing follows declared
// order. The B array form fills the nine fields by position. A "Title" key does not satisfy title,
// because keys are matched by exact case.
TEST(RowRecords, Cases) {
  // PacketGroup and ItemRowDesc take arrays of exactly 3 and 6 elements. A negative children count
  // is refused as u32, and an emphasis of 256 overflows u8 while 255 passes.
  const Case cases[] = {
      // PacketDesc.
      {"PacketDesc", V, kPacket, kPacket},
      {"PacketDesc", V,
       R"({"content_bg":"","title_bg":"#112233","content":"0x50","title":"Addr","end":-10,"start":-5,)"
       R"("channel":1,"root":true,"instance_id":2,"extra":[1,{"a":null}]})",
       kPacket},
      {"PacketDesc", B, R"([2,true,1,-5,-10,"Addr","0x50","#112233",""])", kPacket},
      {"PacketDesc", V,
       R"({"instance_id":2,"root":true,"channel":1,"start":0,"end":1,"Title":"Addr","content":"","title_bg":"","content_bg":""})",
       "error: missing field `title`"},
      {"PacketDesc", V, R"({"instance_id":2,"root":true,"channel":1,"start":0,"end":1,"title":"","content":""})",
       "error: missing field `title_bg`"},
      {"PacketDesc", V,
       R"({"instance_id":2,"root":1,"channel":1,"start":0,"end":1,"title":"","content":"","title_bg":"","content_bg":""})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"PacketDesc", V,
       R"({"instance_id":2,"root":true,"channel":1,"start":0,"end":null,"title":"","content":"","title_bg":"","content_bg":""})",
       "error: invalid type: null, expected i64"},
      {"PacketDesc", V, R"("row")", R"(error: invalid type: string "row", expected struct PacketDesc)"},

      // PacketGroup.
      {"PacketGroup", V, R"([3,150,4])", R"({"instance_id":3,"start":150,"children":4})"},
      {"PacketGroup", V, R"([3,150])", "error: invalid length 2, expected struct PacketGroup with 3 elements"},
      {"PacketGroup", V, R"([3,150,4,5])", "error: invalid length 4, expected fewer elements in array"},
      {"PacketGroup", B, R"([3,150,4,5])", "error: invalid length 4, expected 3 elements in sequence"},
      {"PacketGroup", V, R"({"instance_id":3,"start":150,"children":-1})",
       "error: invalid value: integer `-1`, expected u32"},

      // ItemRowDesc.
      {"ItemRowDesc", V, R"({"instance_id":1,"channel":0,"start":10,"end":90,"content":"A","emphasis":0})",
       R"({"instance_id":1,"channel":0,"start":10,"end":90,"content":"A","emphasis":0})"},
      {"ItemRowDesc", V, R"([1,0,10,90,"A",255])",
       R"({"instance_id":1,"channel":0,"start":10,"end":90,"content":"A","emphasis":255})"},
      {"ItemRowDesc", V, R"([1,0,10,90,"A",256])", "error: invalid value: integer `256`, expected u8"},

      // HexByteDesc: written channel first, byte last, whatever the order read.
      {"HexByteDesc", V, R"({"byte":65,"end":162,"start":150,"channel":2})",
       R"({"channel":2,"start":150,"end":162,"byte":65})"},
      {"HexByteDesc", B, R"({"channel":65535,"start":0,"end":0,"byte":0})",
       R"({"channel":65535,"start":0,"end":0,"byte":0})"},
      {"HexByteDesc", B, R"({"channel":65536,"start":0,"end":0,"byte":0})",
       "error: invalid value: integer `65536`, expected u16"},
      {"HexByteDesc", B, R"({"channel":0,"start":0,"end":0,"byte":-1})", "error: invalid value: integer `-1`, expected u8"},
  };
  // As in the other tables, the type and input identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// kDefaultFilter is what a default RowFilter looks like after value writing. The keys are sorted
// alphabetically, the unset bounds are null and the lists are empty.
constexpr std::string_view kDefaultFilter =
    R"({"channels":[],"content":"","dur_max":null,"dur_min":null,"from":null,"sources":[],"title":"","to":null})";

// The filter is read from caller text and sent by value writing.
TEST(RowRecords, Filter) {
  // Every row reads caller text in mode T. A trailing true selects value writing, which gives the
  // sorted key order of kDefaultFilter; without it the order is title, content, sources, channels,
  // from, to, dur_min, dur_max. Arrays may be short: ["A"] sets only title and leaves the rest at
  // their defaults. Error columns point at the last character read, so in {"title":null} column 13
  // is the final "l" of null. A ninth array element is reported as trailing characters, not as a
  // length error. 1e3 is refused for an i64 even though its value is whole.
  const Case cases[] = {
      {"RowFilter", T, "{}", kDefaultFilter, true},
      {"RowFilter", T, "[]", kDefaultFilter, true},
      {"RowFilter", T, " {} \n", kDefaultFilter, true},
      {"RowFilter", T, R"({"title":""})", kDefaultFilter, true},
      {"RowFilter", T, R"(["A"])",
       R"({"channels":[],"content":"","dur_max":null,"dur_min":null,"from":null,"sources":[],"title":"A","to":null})",
       true},
      {"RowFilter", T, R"({"from":null,"to":500})",
       R"({"channels":[],"content":"","dur_max":null,"dur_min":null,"from":null,"sources":[],"title":"","to":500})",
       true},
      {"RowFilter", T, R"({"from":-5,"channels":[3,1]})",
       R"({"channels":[3,1],"content":"","dur_max":null,"dur_min":null,"from":-5,"sources":[],"title":"","to":null})",
       true},
      {"RowFilter", T, R"({"instance_id":7,"channels":[1,2],"Title":"x"})",
       R"({"title":"","content":"","sources":[],"channels":[1,2],"from":null,"to":null,"dur_min":null,"dur_max":null})"},
      {"RowFilter", T, R"(["t","c",[4294967295],[65535],1,2,3,4])",
       R"({"title":"t","content":"c","sources":[4294967295],"channels":[65535],"from":1,"to":2,"dur_min":3,"dur_max":4})"},
      {"RowFilter", T, R"(["t","c",[],[],null,-9223372036854775808])",
       R"({"title":"t","content":"c","sources":[],"channels":[],"from":null,"to":-9223372036854775808,"dur_min":null,"dur_max":null})"},
      {"RowFilter", T, R"({"title":null})", "error: invalid type: null, expected a string at line 1 column 13"},
      {"RowFilter", T, R"([null])", "error: invalid type: null, expected a string at line 1 column 5"},
      {"RowFilter", T, R"({"sources":null})", "error: invalid type: null, expected a sequence at line 1 column 15"},
      {"RowFilter", T, R"({"from":1,"from":2})", "error: duplicate field `from` at line 1 column 16"},
      {"RowFilter", T, R"({"sources":[1,-1]})", "error: invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {"RowFilter", T, R"({"channels":[65536]})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 18"},
      {"RowFilter", T, R"({"to":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"RowFilter", T, R"({"to":1e3})", "error: invalid type: floating point `1000.0`, expected i64 at line 1 column 9"},
      {"RowFilter", T, R"(["","",[],[],1,2,3,4,5])", "error: trailing characters at line 1 column 22"},
      {"RowFilter", T, R"(["","",[],[],1,2,3,4,])", "error: trailing comma at line 1 column 22"},
      {"RowFilter", T, "null", "error: invalid type: null, expected struct RowFilter at line 1 column 4"},
      {"RowFilter", T, R"("title")", R"(error: invalid type: string "title", expected struct RowFilter at line 1 column 7)"},
      {"RowFilter", T, "", "error: EOF while parsing a value at line 1 column 0"},
      {"RowFilter", T, "  \n", "error: EOF while parsing a value at line 2 column 0"},
      {"RowFilter", T, "{}x", "error: trailing characters at line 1 column 3"},
      {"RowFilter", T, R"({"title":"a")", "error: EOF while parsing an object at line 1 column 12"},
  };
  // The type and input identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// The default-constructed filter writes the same text that the "{}" rows expect, so an empty
// object reads back as RowFilter{}.
TEST(RowRecords, DefaultFilterAsSent) {
  // The value is built first and then serialized, which is the path that sorts keys.
  EXPECT_EQ(json::to_text(to_value(RowFilter{})), kDefaultFilter);
}

}  // namespace
}  // namespace kv::rec::testing
