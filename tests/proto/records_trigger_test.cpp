// Trigger definitions, steps and requests on their reading and writing paths.
#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"
#include "records_trigger.hpp"

namespace kv::rec {
namespace {

using namespace testing;


// k_unknown is the message mode B gives for an unknown tag. Mode T adds its position, and for
// {"kind":"Edge" that position is column 14, the closing quote of the tag. Tag names match only by
// exact case.
constexpr std::string_view k_unknown =
    "error: unknown variant `Edge`, expected one of `none`, `edge`, `logic`, `pulse`, `steps`, `ext`";

// A definition is tagged by "kind". In object form the tag is found wherever it stands; in array
// form the tag is the first element and the other fields follow by position. Length errors do not
// count the tag, so ["edge",3] is "length 1, expected 2". Mode B also accepts an integer tag as a
// variant index: 1 gives edge, 5 gives ext, and 6 is refused because there are six variants. Mode
// T refuses integer tags. A field error in a text body is placed at the body's closing brace, for
// example column 38 in {"kind":"edge","channel":"x","edge":5}.
TEST(TriggerRecords, Definitions) {
  // In mode B a repeated channel keeps the last value (4), while mode T refuses the repeat. In
  // mode B, with edge:5 placed before channel:"x", the reported error is still about channel.
  const Case cases[] = {
      // The none variant: an object body is ignored, an array body must be empty.
      {"TriggerDefDesc", B, R"({"kind":"none"})", R"({"kind":"none"})"},
      {"TriggerDefDesc", B, R"({"kind":"none","channel":1})", R"({"kind":"none"})"},
      {"TriggerDefDesc", T, R"({"channel":[1,{"a":2}],"kind":"none","edge":null})", R"({"kind":"none"})"},
      {"TriggerDefDesc", B, R"(["none"])", R"({"kind":"none"})"},
      {"TriggerDefDesc", B, R"(["none",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {"TriggerDefDesc", T, R"(["none",1])", "error: invalid length 1, expected 0 elements in sequence at line 1 column 10"},

      // The tag may stand anywhere in the object form.
      {"TriggerDefDesc", B, R"({"channel":3,"edge":"rising","kind":"edge"})",
       R"({"kind":"edge","channel":3,"edge":"rising"})"},
      {"TriggerDefDesc", T, R"({"channel":3,"edge":"rising","kind":"edge"})",
       R"({"kind":"edge","channel":3,"edge":"rising"})"},
      {"TriggerDefDesc", B, R"({"channel":3,"edge":"rising","kind":"edge"})",
       R"({"channel":3,"edge":"rising","kind":"edge"})", true},
      {"TriggerDefDesc", T, R"(["edge",3,"rising"])", R"({"kind":"edge","channel":3,"edge":"rising"})"},
      {"TriggerDefDesc", B, R"(["edge",3])",
       "error: invalid length 1, expected struct variant TriggerDefDesc::Edge with 2 elements"},
      {"TriggerDefDesc", B, R"(["edge",3,"rising",true])", "error: invalid length 3, expected 2 elements in sequence"},
      {"TriggerDefDesc", T, R"(["edge",3,"rising",true])",
       "error: invalid length 3, expected 2 elements in sequence at line 1 column 24"},
      {"TriggerDefDesc", B, R"({"kind":"edge","edge":"rising"})", "error: missing field `channel`"},

      // Tags.
      {"TriggerDefDesc", B, R"({"kind":"Edge","channel":3,"edge":"rising"})", k_unknown},
      {"TriggerDefDesc", T, R"({"kind":"Edge","channel":3,"edge":"rising"})",
       "error: unknown variant `Edge`, expected one of `none`, `edge`, `logic`, `pulse`, `steps`, `ext` at line 1 "
       "column 14"},
      {"TriggerDefDesc", B, R"({"kind":1,"channel":3,"edge":"rising"})", R"({"kind":"edge","channel":3,"edge":"rising"})"},
      {"TriggerDefDesc", B, R"([5,"rising","50R"])", R"({"kind":"ext","edge":"rising","impedance":"50R"})"},
      {"TriggerDefDesc", B, R"({"kind":6})", "error: invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"TriggerDefDesc", T, R"({"kind":1,"channel":3,"edge":"rising"})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"TriggerDefDesc", B, R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {"TriggerDefDesc", B, R"({"kind":1.0})", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {"TriggerDefDesc", B, R"([true])", "error: invalid type: boolean `true`, expected variant identifier"},
      {"TriggerDefDesc", B, R"({"kind":null})", "error: invalid type: null, expected variant identifier"},
      {"TriggerDefDesc", T, R"({"kind":{"edge":null}})", "error: invalid type: map, expected variant identifier at line 1 column 8"},
      {"TriggerDefDesc", B, R"({"channel":3,"edge":"rising"})", "error: missing field `kind`"},
      {"TriggerDefDesc", B, "[]", "error: missing field `kind`"},
      {"TriggerDefDesc", T, "[ ]", "error: missing field `kind` at line 1 column 3"},
      {"TriggerDefDesc", T, R"({"kind":"edge","kind":"edge","channel":3,"edge":"r"})",
       "error: duplicate field `kind` at line 1 column 21"},
      // The kind is settled before the body is looked at.
      {"TriggerDefDesc", B, R"({"kind":"nope","channel":"x"})",
       "error: unknown variant `nope`, expected one of `none`, `edge`, `logic`, `pulse`, `steps`, `ext`"},
      {"TriggerDefDesc", B, "null", "error: invalid type: null, expected internally tagged enum TriggerDefDesc"},
      {"TriggerDefDesc", T, R"("edge")",
       R"(error: invalid type: string "edge", expected internally tagged enum TriggerDefDesc at line 1 column 6)"},

      // The body from text keeps text order and repeated keys.
      {"TriggerDefDesc", T, R"({"kind":"edge","channel":3,"channel":4,"edge":"r"})",
       "error: duplicate field `channel` at line 1 column 50"},
      {"TriggerDefDesc", B, R"({"kind":"edge","channel":3,"channel":4,"edge":"r"})",
       R"({"kind":"edge","channel":4,"edge":"r"})"},
      {"TriggerDefDesc", T, R"({"kind":"edge","channel":"x","edge":5})",
       R"(error: invalid type: string "x", expected u16 at line 1 column 38)"},
      {"TriggerDefDesc", B, R"({"kind":"edge","edge":5,"channel":"x"})",
       R"(error: invalid type: string "x", expected u16)"},
      // A syntax fault in a body member is the text reader's own, with its place.
      {"TriggerDefDesc", T, R"({"kind":"none","x":[1,}])", "error: expected value at line 1 column 23"},
      {"TriggerDefDesc", T, R"({"kind":"none"} x)", "error: trailing characters at line 1 column 17"},

      // Pulse widths are optional but hold their place in the array form.
      {"TriggerDefDesc", B, R"({"kind":"pulse","channel":0,"polarity":"x"})",
       R"({"kind":"pulse","channel":0,"polarity":"x","min_width":null,"max_width":null})"},
      {"TriggerDefDesc", B, R"({"kind":"pulse","channel":0,"polarity":"x"})",
       R"({"channel":0,"kind":"pulse","max_width":null,"min_width":null,"polarity":"x"})", true},
      {"TriggerDefDesc", B, R"(["pulse",0,"x"])",
       "error: invalid length 2, expected struct variant TriggerDefDesc::Pulse with 4 elements"},
      {"TriggerDefDesc", B, R"(["pulse",0,"x",null,null])",
       R"({"kind":"pulse","channel":0,"polarity":"x","min_width":null,"max_width":null})"},
      {"TriggerDefDesc", T, R"(["pulse",0,"x",0.000001,2.5])",
       R"({"kind":"pulse","channel":0,"polarity":"x","min_width":1e-6,"max_width":2.5})"},

      {"TriggerDefDesc", B, R"({"kind":"logic","channels":[]})", R"({"kind":"logic","channels":[]})"},
      {"TriggerDefDesc", B, R"(["logic",[0,65535]])", R"({"kind":"logic","channels":[0,65535]})"},
      {"TriggerDefDesc", B, R"({"kind":"logic","channels":[1,65536]})",
       "error: invalid value: integer `65536`, expected u16"},
      {"TriggerDefDesc", B, R"(["logic"])",
       "error: invalid length 0, expected struct variant TriggerDefDesc::Logic with 1 element"},
      {"TriggerDefDesc", B, R"(["logic",[],[]])", "error: invalid length 2, expected 1 element in sequence"},

      {"TriggerDefDesc", B, R"({"kind":"steps","steps":[]})", R"({"kind":"steps","steps":[]})"},
      {"TriggerDefDesc", T, R"({"kind":"steps","steps":[{"cells":["1x"],"t_max":1e-3},[["0"],null,null]]})",
       R"({"kind":"steps","steps":[{"cells":["1x"],"t_min":null,"t_max":0.001},{"cells":["0"],"t_min":null,"t_max":null}]})"},
      // Steps inside a definition follow message-body rules, from text too.
      {"TriggerDefDesc", T, R"({"kind":"steps","steps":[[["a"],null,null,1]]})",
       "error: invalid length 4, expected 3 elements in sequence at line 1 column 46"},
      {"TriggerDefDesc", T, R"({"kind":"steps","steps":[{"cells":[],"cells":[]}]})",
       "error: duplicate field `cells` at line 1 column 50"},
      {"TriggerDefDesc", B, R"(["steps"])",
       "error: invalid length 0, expected struct variant TriggerDefDesc::Steps with 1 element"},

      {"TriggerDefDesc", B, R"({"kind":"ext","edge":"falling","impedance":"1M"})",
       R"({"kind":"ext","edge":"falling","impedance":"1M"})"},
      {"TriggerDefDesc", B, R"({"kind":"ext","edge":"falling"})", "error: missing field `impedance`"},
      {"TriggerDefDesc", B, R"(["ext","falling","1M",""])", "error: invalid length 3, expected 2 elements in sequence"},
  };
  // Only the input is streamed, since every row here has the same type.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.in;
}

// k_example serves as both input and expected output, in mode T and in mode B alike.
constexpr std::string_view k_example =
    R"({"trig_a":{"kind":"edge","channel":3,"edge":"rising"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.5,"mode":"single"})";

// When mode is left out it reads as "". position is an f32. Read from 0.9, value writing gives
// 0.8999999761581421, and a whole number such as 1 is written as 1.0. In mode B a tag of 0 selects
// none. In array form 4 elements are accepted and 3 are refused with a message naming 5. A sixth
// element is reported as trailing characters at column 40 in mode T, but as a length error in mode
// B. A missing trig_a is reported at column 41, the request's closing brace.
TEST(TriggerRecords, Requests) {
  const Case cases[] = {
      {"TriggerRequest", T, k_example, k_example},
      {"TriggerRequest", B, k_example, k_example},
      {"TriggerRequest", B, k_example,
       R"({"mode":"single","position":0.5,"sequence":"a_or_b","trig_a":{"channel":3,"edge":"rising","kind":"edge"},"trig_b":{"kind":"none"}})",
       true},
      // A definition's body is read once the definition is closed: its error
      // takes the place where the request's reader stopped.
      {"TriggerRequest", T, R"({"trig_a":{"kind":"edge"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.5})",
       "error: missing field `channel` at line 1 column 25"},
      {"TriggerRequest", T, "{\"trig_b\":{\"kind\":\"none\"},\n \"trig_a\":[\"edge\",3,\"rising\",true],\"sequence\":\"a_or_b\"}",
       "error: invalid length 3, expected 2 elements in sequence at line 2 column 34"},
      {"TriggerRequest", T, R"({"trig_a":{"kind":1},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.5})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {"TriggerRequest", B, R"({"trig_a":{"kind":1,"channel":2,"edge":"falling"},"trig_b":{"kind":0},"sequence":"a_then_b","position":0})",
       R"({"trig_a":{"kind":"edge","channel":2,"edge":"falling"},"trig_b":{"kind":"none"},"sequence":"a_then_b","position":0.0,"mode":""})"},
      {"TriggerRequest", T, R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":1})",
       R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":1.0,"mode":""})"},
      {"TriggerRequest", T, R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.9})",
       R"({"mode":"","position":0.8999999761581421,"sequence":"a_or_b","trig_a":{"kind":"none"},"trig_b":{"kind":"none"}})",
       true},
      {"TriggerRequest", T, R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":"0.5"})",
       R"(error: invalid type: string "0.5", expected f32 at line 1 column 87)"},
      {"TriggerRequest", T, R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0,"mode":null})",
       "error: invalid type: null, expected a string at line 1 column 95"},
      {"TriggerRequest", T, R"({"trig_b":{"kind":"none"},"position":0.5})", "error: missing field `trig_a` at line 1 column 41"},
      {"TriggerRequest", B, R"({"trig_a":{"kind":"none"},"position":0.5})", "error: missing field `trig_b`"},
      {"TriggerRequest", B, R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"position":0.5})",
       "error: missing field `sequence`"},
      {"TriggerRequest", T, R"({"trig_a":{"kind":"none"},"trig_a":{"kind":"none"}})",
       "error: duplicate field `trig_a` at line 1 column 34"},
      {"TriggerRequest", T, R"({"trig_a":null})", "error: invalid type: null, expected internally tagged enum TriggerDefDesc at line 1 column 14"},

      // The array form: mode may be left off.
      {"TriggerRequest", T, R"([["none"],{"kind":"none"},"a_or_b",0.25])",
       R"({"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.25,"mode":""})"},
      {"TriggerRequest", T, R"([{"kind":"edge"},["none"],"a_or_b",0])",
       "error: missing field `channel` at line 1 column 17"},
      {"TriggerRequest", T, R"([["none"],["none"],"a_or_b"])",
       "error: invalid length 3, expected struct TriggerRequest with 5 elements at line 1 column 28"},
      {"TriggerRequest", T, R"([["none"],["none"],"a_or_b",0,"single",1])", "error: trailing characters at line 1 column 40"},
      {"TriggerRequest", B, R"([["none"],["none"],"a_or_b",0,"single",1])",
       "error: invalid length 6, expected 5 elements in sequence"},
  };
  // Only the input is streamed.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.in;
}

// In object form t_min and t_max are optional and default to null, while cells is required. In
// array form all three elements are needed, so [["a"],null] is refused with a message naming 3.
// Text writing always puts the fields in the order cells, t_min, t_max, whatever the input order.
// Value writing sorts them, so t_max comes before t_min.
TEST(TriggerRecords, Steps) {
  const Case cases[] = {
      {"TrigStepDesc", B, R"({"cells":[]})", R"({"cells":[],"t_min":null,"t_max":null})"},
      {"TrigStepDesc", B, R"({"cells":["a"],"t_min":null})", R"({"cells":["a"],"t_min":null,"t_max":null})"},
      {"TrigStepDesc", T, R"({"t_max":2,"cells":["a","b"]})", R"({"cells":["a","b"],"t_min":null,"t_max":2.0})"},
      {"TrigStepDesc", T, R"({"t_max":2,"cells":["a","b"]})", R"({"cells":["a","b"],"t_max":2.0,"t_min":null})", true},
      {"TrigStepDesc", T, R"({"t_min":1})", "error: missing field `cells` at line 1 column 11"},
      {"TrigStepDesc", T, R"([["a"],null])",
       "error: invalid length 2, expected struct TrigStepDesc with 3 elements at line 1 column 12"},
      {"TrigStepDesc", T, R"([["a"],null,null,null])", "error: trailing characters at line 1 column 18"},
      {"TrigStepDesc", B, R"([["a"],null,null,null])", "error: invalid length 4, expected 3 elements in sequence"},
      {"TrigStepDesc", T, R"({"cells":["a",1]})", "error: invalid type: integer `1`, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.in;
}

// A caller's list of steps is read from text element by element.
TEST(TriggerRecords, StepListFromText) {
  // The elements of one list may mix the object form and the array form. A null t_max in the
  // second element stays null on writing.
  auto steps = from_text<std::vector<TrigStepDesc>>(R"([{"cells":["1","x"]},[["0"],0.5,null]])");
  ASSERT_TRUE(steps) << steps.error().to_string();
  EXPECT_EQ(to_text(*steps), R"([{"cells":["1","x"],"t_min":null,"t_max":null},{"cells":["0"],"t_min":0.5,"t_max":null}])");

  auto bad = from_text<std::vector<TrigStepDesc>>("[{\"cells\":[]},\n{\"cells\":[],\"cells\":[]}]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "duplicate field `cells` at line 2 column 19");
}

// f64 fields keep their shortest digits at f64 width, in text and by value.
TEST(TriggerRecords, F64Writing) {
  // Each row pairs an input number with the text expected after writing, or with "error" when
  // reading must fail.
  struct F64Case {
    std::string_view in;
    std::string_view out;
  };
  // A whole value gains ".0" (3 becomes 3.0). 0.00001 stays in plain notation while 0.000001
  // switches to 1e-6. 1e15 is written in full while 1e16 becomes 1e+16. 1e400 is beyond the f64
  // range.
  const F64Case cases[] = {
      {"0.1", "0.1"},         {"3", "3.0"},         {"-0.0", "-0.0"},
      {"0.00001", "0.00001"}, {"0.000001", "1e-6"}, {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"}, {"1e16", "1e+16"}, {"123456789.125", "123456789.125"},
      {"1e400", "error"},
  };
  for (const auto& c : cases) {
    // The value under test is placed in t_min of an otherwise empty step, so its column in the
    // input is fixed.
    std::string in = R"({"cells":[],"t_min":)" + std::string(c.in) + "}";
    if (c.out == "error") {
      // Column 25 is the last character of 1e400, since the number occupies columns 21 to 25 after
      // the 20-character prefix.
      EXPECT_EQ(run({"TrigStepDesc", T, in, {}}), "error: number out of range at line 1 column 25") << c.in;
      continue;
    }
    // Text writing keeps declared order, so t_max follows the number.
    EXPECT_EQ(run({"TrigStepDesc", T, in, {}}), R"({"cells":[],"t_min":)" + std::string(c.out) + R"(,"t_max":null})")
        << c.in;
    // Value writing sorts t_max before t_min but must produce the same digits, so both writers
    // format f64 alike.
    EXPECT_EQ(run({"TrigStepDesc", T, in, {}, true}), R"({"cells":[],"t_max":null,"t_min":)" + std::string(c.out) + "}")
        << c.in;
  }
}

// What the trigger builders put together is written as the caller and the
// server expect it.
TEST(TriggerRecords, BuiltRequestWriting) {
  // A default TriggerDefDesc writes as kind none, which matches trig_b in k_example. 0.5f is exact
  // in f32, so it is written as 0.5.
  TriggerRequest req{TriggerDefDesc{TriggerDefDesc::Edge{3, "rising"}}, TriggerDefDesc{}, "a_or_b", 0.5f, "single"};
  EXPECT_EQ(to_text(req), k_example);

  // 0.9f is not exact in f32. Text writing gives 0.9, while value writing gives
  // 0.8999999761581421, as the two expectations below show.
  req.position = 0.9f;
  // Assigning to def swaps trig_b's variant. The absent max_width is written as null, and
  // min_width is written as 1e-6.
  req.trig_b.def = TriggerDefDesc::Pulse{7, "positive", 1e-6, std::nullopt};
  EXPECT_EQ(to_text(req),
            R"({"trig_a":{"kind":"edge","channel":3,"edge":"rising"},"trig_b":{"kind":"pulse","channel":7,"polarity":"positive","min_width":1e-6,"max_width":null},"sequence":"a_or_b","position":0.9,"mode":"single"})");
  EXPECT_EQ(json::to_text(to_value(req)),
            R"({"mode":"single","position":0.8999999761581421,"sequence":"a_or_b","trig_a":{"channel":3,"edge":"rising","kind":"edge"},"trig_b":{"channel":7,"kind":"pulse","max_width":null,"min_width":1e-6,"polarity":"positive"}})");

  // Both written forms read back to the same request.
  auto from_text_form = from_text<TriggerRequest>(to_text(req));
  // The value form is read back through from_body. Comparing each result's text with the
  // original's checks every field at once, including the f32 position.
  auto from_value_form = from_body<TriggerRequest>(to_value(req));
  ASSERT_TRUE(from_text_form && from_value_form);
  EXPECT_EQ(to_text(*from_text_form), to_text(req));
  EXPECT_EQ(to_text(*from_value_form), to_text(req));
}

// Nesting is limited inside a buffered body as everywhere else.
TEST(TriggerRecords, DeepBodyIsRefused) {
  // One object with 126 nested arrays is accepted; one more array level is refused.
  std::string deep = R"({"kind":"none","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(from_text<TriggerDefDesc>(deep));
  std::string deeper = R"({"kind":"none","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = from_text<TriggerDefDesc>(deeper);
  ASSERT_FALSE(r);
  // Column 146 is the 127th opening bracket, because the prefix ends at column 19. The error is
  // raised at the bracket that goes past the limit, not at the end of the body.
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 146");
}

}  // namespace
}  // namespace kv::rec
