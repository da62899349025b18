// The server message envelope: the kind table, the reading rules of each group
// of kinds and the writer, all through parse -> read -> write on exact texts.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json_parse.hpp"
#include "server_msg.hpp"

namespace kv {
namespace {

// The server's kinds in their order, with their field counts.
constexpr std::pair<std::string_view, std::size_t> k_kinds[] = {
    {"server_info", 4},        {"hello", 9},
    {"file_info", 7},          {"device_info", 5},
    {"firmware_status", 7},    {"firmware_progress", 3},
    {"firmware_done", 1},      {"autosave_state", 5},
    {"crash_state", 2},        {"report_text", 2},
    {"report_sent", 2},        {"proxy_state", 7},
    {"workspace_duplicated", 2}, {"io_progress", 3},
    {"io_done", 3},            {"busy", 2},
    {"error", 3},              {"file_state", 3},
    {"ui_state", 1},           {"device_offer", 3},
    {"device_attached", 3},    {"workspaces", 2},
    {"workspace_closed", 1},   {"capture_config", 12},
    {"trigger_count", 1},      {"state", 4},
    {"progress", 2},           {"pretrig_progress", 2},
    {"log", 1},                {"capture_refused", 1},
    {"log_history", 1},        {"next_transition", 2},
    {"capabilities", 19},      {"hw_devices", 4},
    {"scripts", 3},            {"script_sync", 6},
    {"online_scripts", 3},     {"script_details", 3},
    {"script_op_result", 5},   {"script_usage", 2},
    {"script_gui", 6},         {"add_decoder_result", 3},
    {"decoders", 1},           {"vacs", 3},
    {"decode_progress", 5},    {"add_pattern_result", 3},
    {"pattern_generator", 2},  {"pattern_preview", 3},
    {"baud_detect", 3},        {"packets", 3},
    {"packet_groups", 3},      {"item_rows", 3},
    {"hex_rows", 3},           {"hex_match", 4},
    {"marker_added", 2},       {"measure_added", 2},
    {"annotations", 2},        {"overlay", 4},
};

// Turns a snake_case tag into the CamelCase variant name used in error texts. It capitalises the
// first letter and each letter after an underscore, and drops the underscores: "ui_state" becomes
// "UiState" and "hw_devices" becomes "HwDevices". Capitalising subtracts 'a' and adds 'A', so it
// expects a lowercase ASCII letter there, which every tag in k_kinds provides.
std::string camel(std::string_view tag) {
  std::string out;
  // Starts true so the first character is capitalised. Each underscore sets it again for the
  // letter that follows.
  bool up = true;
  for (char c : tag) {
    if (c == '_') {
      up = true;
      continue;
    }
    // For a lowercase letter, c - 'a' + 'A' gives its capital, so 'u' becomes 'U'. Other letters
    // are copied as they are.
    out.push_back(up ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  return out;
}

// Builds the exact text the reader gives for an unrecognised type tag. The offending text appears
// unescaped in backticks, followed by every tag of k_kinds in table order, each in backticks.
// Because the list comes from the table, the expected unknown-variant messages follow any change
// to k_kinds.
std::string unknown(std::string_view text) {
  std::string out = "error: unknown variant `" + std::string(text) + "`, expected one of ";
  // The ", " separator goes before every entry except the first, so the message has no leading or
  // trailing comma.
  for (std::size_t i = 0; i < std::size(k_kinds); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(k_kinds[i].first) + "`";
  }
  return out;
}

// Runs one text through the whole pipeline: JSON parse, then reading as a ServerMsg, then writing.
// A failure in either of the first two stages returns "error: " followed by that stage's message.
// Parser errors, reader errors and written output can therefore all be compared against one
// expected string.
std::string run(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "error: " + v.error().to_string();
  auto m = read_server_msg(*v);
  if (!m) return "error: " + m.error().to_string();
  return server_msg_text(*m);
}

// Owns both strings, so rows built from temporaries such as string concatenations stay valid for
// the whole table.
struct Case {
  // Taking string_view lets a row mix literals, std::string values and string_views in its braces.
  Case(std::string_view i, std::string_view o) : in(i), out(o) {}
  std::string in;
  std::string out;  // written back, "error: ..." or "" for the input unchanged
};

// An empty expected text means a round trip: the written form must equal the input byte for byte.
// That also checks key order, null handling and number formatting.
void check(std::span<const Case> cases) {
  // The input is streamed on failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.out.empty() ? c.in : c.out) << c.in;
}

// Compares the reader's kind table with k_kinds entry by entry: same tag, same field count, and
// the "struct variant ServerMsg::..." text used in length errors. The two lists must agree in
// order and size.
TEST(ServerMsg, KindTable) {
  auto kinds = server_msg_kinds();
  // ASSERT stops the test on a size mismatch, so the indexed loop below never reads past the end
  // of either table.
  ASSERT_EQ(kinds.size(), std::size(k_kinds));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].tag, k_kinds[i].first) << i;
    EXPECT_EQ(kinds[i].field_count, k_kinds[i].second) << k_kinds[i].first;
    // The expected text is built with camel, for example "struct variant ServerMsg::CaptureConfig"
    // for "capture_config".
    EXPECT_EQ(kinds[i].expecting, "struct variant ServerMsg::" + camel(k_kinds[i].first));
  }
  // The compile-time lookups must agree with the runtime table. Counting server_info as 0,
  // capture_config is entry 23 of k_kinds.
  EXPECT_EQ(ServerMsg::tag_of<ServerMsg::Overlay>(), "overlay");
  EXPECT_EQ(ServerMsg::position_of<ServerMsg::CaptureConfig>(), 23u);
  // Builds a message straight from its variant with std::in_place_type, without parsing. This
  // shows that tag(), is<> and get_if<> work on constructed values and return the stored field.
  ServerMsg m(std::in_place_type<ServerMsg::Log>, ServerMsg::Log{"x"});
  EXPECT_EQ(m.tag(), "log");
  ASSERT_TRUE(m.is<ServerMsg::Log>());
  EXPECT_EQ(m.get_if<ServerMsg::Log>()->line, "x");
}

// One message of every kind, in the server's order, already in written form:
// each reads as its own kind and writes back unchanged.
TEST(ServerMsg, EveryKindWritesBackWhatItRead) {
  // Entry i is of kind k_kinds[i]. Nullable fields such as id and error appear explicitly wherever
  // the writer emits them, and floats such as 9600.0 carry a decimal point. The comparison below
  // is exact text, so the inputs must already be in written form.
  constexpr std::string_view samples[] = {
      R"({"type":"server_info","protocol":8,"version":"1.2.0","commit":"abc","date":"2024-05-01"})",
      R"({"type":"hello","protocol":8,"workspace_id":18446744073709551615,"device_name":"Demo","sample_rate":100000000,"requested_samples":-1,"channels":[{"name":"D0","color":"#ff0000","ch_label":"SDA"}],"state":"idle","last_sample":0,"data_gen":7})",
      R"({"type":"file_info","id":3,"device":"hw:S1","device_name":"M4","channels":16,"sample_rate":500000000,"requested_samples":1000,"error":null})",
      R"({"type":"device_info","id":4,"serial":"S1","model":"M4","error":null,"rows":[{"label":"Temperature","value":"41 C","healthy":true,"dim":false}]})",
      R"({"type":"firmware_status","id":5,"serial":"S1","model":"M4","release":"3.1","state":"update_available","images":[{"kind":"fpga","label":"FPGA","up_to_date":false}],"error":"offline"})",
      R"({"type":"firmware_progress","step":"flash","done":10,"total":100})",
      R"({"type":"firmware_done","error":null})",
      R"({"type":"autosave_state","enabled":true,"interval_s":60,"max_mb":512,"dir":"/var/a","recovered":[{"path":"/var/a/1.kvw","device_name":"M4","saved_at":"today","bytes":1024}]})",
      R"({"type":"crash_state","crashes":[{"when":"yesterday","summary":"segfault"}],"log_dir":"/var/log"})",
      R"({"type":"report_text","id":6,"text":"report"})",
      R"({"type":"report_sent","id":7,"error":null})",
      R"({"type":"proxy_state","mode":"manual","host":"proxy","port":8080,"user":"u","has_password":true,"effective":"http://proxy:8080","note":null})",
      R"({"type":"workspace_duplicated","id":8,"workspace_id":42})",
      R"({"type":"io_progress","op":"save","done":1,"total":2})",
      R"({"type":"io_done","op":"save","path":"/tmp/a","error":null})",
      R"({"type":"busy","id":9,"reason":"capturing"})",
      R"({"type":"error","id":null,"code":"bad_request","message":"no"})",
      R"({"type":"file_state","path":"/w.kvw","dirty":true,"legacy":false})",
      R"({"type":"ui_state","state":"{\"zoom\":2}"})",
      R"({"type":"device_offer","captured_on":"M4","serial":"S1","description":"Analyzer"})",
      R"({"type":"device_attached","device":"hw:S1","device_name":"M4","channels":[]})",
      R"({"type":"workspaces","id":10,"workspaces":[{"workspace_id":1,"device":"hw:S1","device_name":"M4","state":"idle","last_sample":-1,"sample_rate":1000,"requested_samples":2000,"decoders":0,"clients":1,"capturing":false}]})",
      R"({"type":"workspace_closed","workspace_id":1})",
      R"({"type":"capture_config","sample_rate":1000000,"requested_samples":5000,"mode":"timing","state_clock_channel":null,"state_edge":null,"logic_levels":[],"industrial":[],"pulls":[],"probes":[],"trigger":null,"trigger_count":1,"edited_channels":[]})",
      R"({"type":"trigger_count","count":3})",
      R"({"type":"state","state":"sampling","last_sample":100,"data_gen":2,"detail":"x"})",
      R"({"type":"progress","last_sample":100,"data_gen":2})",
      R"({"type":"pretrig_progress","ms_left":-5,"ms_total":10})",
      R"({"type":"log","line":"hello"})",
      R"({"type":"capture_refused","reason":"no device"})",
      R"({"type":"log_history","lines":["a","b"]})",
      R"({"type":"next_transition","id":11,"sample":null})",
      R"({"type":"capabilities","id":12,"device":"demo","sample_rates":[],"sample_depths":[],"logic_levels":[],"custom_threshold":null,"logic_level_groups":[],"probes":[],"state_clock_channels":[],"default_state_edge":"rising","industrial_inputs":[],"channel_pulls":false,"pattern_generator":false,"pre_trig_limit":null,"trigger_engines":2,"can_ext_trig_in":true,"can_ext_trig_out":false,"trig_timing":{"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5},"error":null})",
      R"({"type":"hw_devices","id":null,"devices":[{"serial":"S1","description":"Analyzer","model":"M4","probes":["R410",null,"UNKNOWN"],"booting":false}],"monitor_active":true,"demo":["Demo 8"]})",
      R"({"type":"scripts","scripts":[{"file_name":"i2c.js","name":"I2C","version":"1","author":"a","description":"d","help_url":"h","capabilities":{"decode":true,"trigger":false,"builder":false,"builder_object":false,"demo":false,"pattern":false},"origin_url":"o","modified":false,"file_access":true}],"library_dir":"/lib","vscode_path":null})",
      R"({"type":"script_sync","status":"done","downloaded":1,"updated":2,"skipped":3,"failed":4,"error":null})",
      R"({"type":"online_scripts","id":13,"scripts":[{"name":"n","version":"v","author":"a","url":"u","description":"d","help_url":"h","release_notes":"r"}],"error":null})",
      R"({"type":"script_details","id":14,"details":{"file_name":"f","path":"p","url":"u","name":"n","version":"v","author":"a","description":"d","help_url":"h","release_notes":"r","capabilities":{"decode":false,"trigger":false,"builder":true,"builder_object":true,"demo":false,"pattern":true}},"error":null})",
      R"({"type":"script_op_result","id":15,"error":null,"affected":["a.js"],"skipped_modified":[],"failed":[]})",
      R"({"type":"script_usage","id":16,"usage":[{"file_name":"a.js","instances":2,"workspaces":1}]})",
      R"({"type":"script_gui","id":17,"n_pages":2,"page":1,"items":[{"id":"baud","item_type":"combo","caption":"Baud","parent_id":"","value":"9600","combo_items":["9600","115200"],"unit":"","engineering_value":"","def_ch_name":"","file_extension":"","page_id":0}],"error":null,"logs":[]})",
      R"({"type":"add_decoder_result","id":18,"error":"","instance_name":null})",
      R"({"type":"decoders","decoders":[{"instance_id":1,"file_name":"uart.js","name":"UART"}]})",
      R"({"type":"vacs","id":19,"instance_id":1,"vacs":[{"vac_id":-1,"unit":"V","color":"#fff","label":"L","size":2,"min":null,"max":3.5,"first_sample":null,"last_sample":9}]})",
      R"({"type":"decode_progress","instance_id":1,"progress":255,"items":10,"sub_items":20,"done":true})",
      R"({"type":"add_pattern_result","id":20,"error":null,"instance_name":"gen"})",
      R"({"type":"pattern_generator","generator":{"instance_id":2,"file_name":"p.js","name":"P","enabled":true,"pausable":false,"paused":false},"generate_on_trigger":true})",
      R"({"type":"pattern_preview","status":"running","error":null,"logs":["l"]})",
      R"({"type":"baud_detect","id":21,"real":9600.0,"nearest":9600.5})",
      R"({"type":"packets","id":22,"total":1,"packets":[{"instance_id":1,"root":true,"channel":0,"start":10,"end":20,"title":"T","content":"C","title_bg":"#000","content_bg":"#fff"}]})",
      R"({"type":"packet_groups","id":23,"total":1,"groups":[{"instance_id":1,"start":10,"children":3}]})",
      R"({"type":"item_rows","id":24,"total":1,"items":[{"instance_id":1,"channel":0,"start":1,"end":2,"content":"0x41","emphasis":1}]})",
      R"({"type":"hex_rows","id":25,"total":1,"bytes":[{"channel":0,"start":1,"end":2,"byte":65}]})",
      R"({"type":"hex_match","id":26,"index":null,"ordinal":0,"count":0})",
      R"({"type":"marker_added","id":27,"marker_id":3})",
      R"({"type":"measure_added","id":28,"measure_id":4})",
      R"({"type":"annotations","markers":[{"id":3,"label":"M1","sample":100,"trigger":false}],"measures":[{"id":4,"kind":"freq","channel":1,"marker_a":3,"marker_b":5,"kinds":["freq"],"time_precision":3,"freq_precision":2,"computing":false,"results":[{"kind":"freq","value":1000.5}]}]})",
      R"({"type":"overlay","active":true,"can_undo":false,"can_redo":false,"channels":[{"channel":2,"edges":[{"sample":5,"level":"high"}]}]})",
  };
  // Ties the sample list to k_kinds. A kind added to one list but not the other fails here instead
  // of shifting every later comparison.
  ASSERT_EQ(std::size(samples), std::size(k_kinds));
  // For each sample, parsing must succeed, then reading. The message text is printed if reading
  // fails.
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    auto v = json::parse(samples[i]);
    ASSERT_TRUE(v) << samples[i];
    auto m = read_server_msg(*v);
    ASSERT_TRUE(m) << samples[i] << ": " << m.error().message;
    // Both position() and tag() must match the row, so the reader has to pick the kind named by
    // "type" at its table index.
    EXPECT_EQ(m->position(), i);
    EXPECT_EQ(m->tag(), k_kinds[i].first);
    // Exact text equality: any reordering of keys, dropped or added null, or change in number
    // formatting fails here.
    EXPECT_EQ(server_msg_text(*m), samples[i]);
  }
}

TEST(ServerMsg, Envelope) {
  // The object is level 1 and the 127 opening brackets are levels 2 to 128. The prefix before the
  // brackets is 30 characters, so the last '[' is at column 157, where the parser reports the
  // recursion limit.
  const std::string nested = R"({"type":"log_history","lines":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Tags match exactly. A capital letter, a trailing space, the empty string and an embedded quote
  // all miss, and the quote shows up unescaped inside the backticks.
  const std::string hello_unknown = unknown("Hello"), blank_unknown = unknown("hello "), empty_unknown = unknown(""),
                    nope_unknown = unknown("nope"), quote_unknown = unknown(R"(a"b)");
  // In the array form the tag comes first and length errors count only the fields after it, so
  // ["ui_state"] reports length 0. An empty array or a map without "type" reports the missing
  // type. A non-string tag, including a nested array, is refused as a variant identifier. A
  // top-level null, string, number or boolean is refused as the whole enum. A missing optional
  // detail is left out on writing, while a missing io_done error is written as null. Control
  // characters below 0x20 are written as escapes, while é and 0x7f are written as raw bytes.
  const Case cases[] = {
      {R"({"type":"ui_state","state":"x"})", ""},
      {R"(["ui_state","x"])", R"({"type":"ui_state","state":"x"})"},
      {R"(["ui_state"])", "error: invalid length 0, expected struct variant ServerMsg::UiState with 1 element"},
      {R"(["ui_state","x","y"])", "error: invalid length 2, expected 1 element in sequence"},
      {"[]", "error: missing field `type`"},
      {R"({"state":"x"})", "error: missing field `type`"},
      {R"({"type":"Hello"})", hello_unknown},
      {R"({"type":"hello "})", blank_unknown},
      {R"({"type":""})", empty_unknown},
      {R"({"type":"a\"b"})", quote_unknown},
      {R"({"type":"nope","state":7})", nope_unknown},
      {R"({"type":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"([true])", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":null,"state":"x"})", "error: invalid type: null, expected variant identifier"},
      {R"([["ui_state"],"x"])", "error: invalid type: sequence, expected variant identifier"},
      {"null", "error: invalid type: null, expected internally tagged enum ServerMsg"},
      {R"("x")", R"(error: invalid type: string "x", expected internally tagged enum ServerMsg)"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum ServerMsg"},
      {"2.5", "error: invalid type: floating point `2.5`, expected internally tagged enum ServerMsg"},
      {"false", "error: invalid type: boolean `false`, expected internally tagged enum ServerMsg"},
      // Members the kind lacks are dropped, letter case counting.
      {R"({"type":"ui_state","state":"x","extra":[1,2],"State":1})", R"({"type":"ui_state","state":"x"})"},
      // A repeated key holds its last value before reading starts.
      {R"({"type":"log","type":"ui_state","state":"x"})", R"({"type":"ui_state","state":"x"})"},
      {R"({"type":"ui_state"})", "error: missing field `state`"},
      {R"({"type":"ui_state","state":null})", "error: invalid type: null, expected a string"},
      {R"({"type":"workspace_closed","workspace_id":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"workspace_closed","workspace_id":1.0})",
       "error: invalid type: floating point `1.0`, expected u64"},
      // Keys come out in declaration order whatever order they came in.
      {R"({"date":"d","commit":"c","version":"v","protocol":8,"type":"server_info"})",
       R"({"type":"server_info","protocol":8,"version":"v","commit":"c","date":"d"})"},
      // Only "detail" of "state" is left out when none.
      {R"({"type":"state","state":"idle","last_sample":5,"data_gen":1})", ""},
      {R"({"type":"state","state":"idle","last_sample":5,"data_gen":1,"detail":null})",
       R"({"type":"state","state":"idle","last_sample":5,"data_gen":1})"},
      {R"({"detail":"why","type":"state","state":"idle","last_sample":5,"data_gen":1})",
       R"({"type":"state","state":"idle","last_sample":5,"data_gen":1,"detail":"why"})"},
      {R"({"type":"io_done","op":"save","path":"/a"})", R"({"type":"io_done","op":"save","path":"/a","error":null})"},
      {R"({"type":"log","line":"a\tb\u0001c\u00e9\u007f"})", "{\"type\":\"log\",\"line\":\"a\\tb\\u0001c\xc3\xa9\x7f\"}"},
      // Nesting: the 128th level is refused by the parser.
      {nested, "error: recursion limit exceeded at line 1 column 157"},
      {std::string_view(nested).substr(0, nested.size() - 1), "error: recursion limit exceeded at line 1 column 157"},
  };
  // The truncated nested row shows that the depth error at column 157 comes before the parser
  // reaches the missing closing brace.
  check(cases);
  // 126 brackets make 127 levels, one under the limit, so parsing succeeds.
  const std::string ok_nested =
      R"({"type":"log_history","lines":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // With parsing passed, the failure moves to the reader: the elements of "lines" are arrays, not
  // strings.
  EXPECT_EQ(run(ok_nested), "error: invalid type: sequence, expected a string");
}

// Array fields are strictly positional. ["error","c","m"] fails because "c" lands in the u32 id
// slot, and ["busy",7] puts 7 in id, so it fails on the missing reason at length 1. io_done's
// trailing error may be left off and reads as null. An object without busy's id or file_state's
// path writes them as null. file_state's legacy becomes false when absent but refuses an explicit
// null. ids are checked against u32 and workspace_id against u64. A repeated key keeps its last
// value, and a key differing only in letter case is dropped.
TEST(ServerMsg, WorkspaceMessages) {
  const Case cases[] = {
      {R"({"type":"io_done","op":"save","path":"/tmp/a","error":null})", ""},
      {R"({"type":"io_done","op":"save","path":"/tmp/a","error":""})", ""},
      {R"(["io_done","save","/tmp/a"])", R"({"type":"io_done","op":"save","path":"/tmp/a","error":null})"},
      {R"(["io_done","save"])", "error: invalid length 1, expected struct variant ServerMsg::IoDone with 3 elements"},
      {R"(["io_done","save","/tmp/a",null,1])", "error: invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"busy","reason":"x"})", R"({"type":"busy","id":null,"reason":"x"})"},
      {R"(["busy"])", "error: invalid length 1, expected struct variant ServerMsg::Busy with 2 elements"},
      {R"(["busy",7])", "error: invalid length 1, expected struct variant ServerMsg::Busy with 2 elements"},
      {R"(["busy",null,"x"])", R"({"type":"busy","id":null,"reason":"x"})"},
      {R"(["error","c","m"])", R"(error: invalid type: string "c", expected u32)"},
      {R"(["error",3,"c","m"])", R"({"type":"error","id":3,"code":"c","message":"m"})"},
      {R"({"type":"error","message":"m"})", "error: missing field `code`"},
      {R"({"type":"file_state","dirty":true})", R"({"type":"file_state","path":null,"dirty":true,"legacy":false})"},
      {R"({"type":"file_state","dirty":true,"legacy":null})", "error: invalid type: null, expected a boolean"},
      {R"(["file_state",null,true])", R"({"type":"file_state","path":null,"dirty":true,"legacy":false})"},
      {R"(["file_state","/w",false,true])", R"({"type":"file_state","path":"/w","dirty":false,"legacy":true})"},
      {R"(["file_state"])", "error: invalid length 1, expected struct variant ServerMsg::FileState with 3 elements"},
      {R"({"type":"file_state","path":"/w.x","dirty":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
      {R"({"type":"hello","protocol":8,"workspace_id":-1,"device_name":"d","sample_rate":1,"requested_samples":1,"channels":[],"state":"s","last_sample":0,"data_gen":0})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"hello","protocol":8,"workspace_id":1,"device_name":"d","requested_samples":1,"channels":[],"state":"s","last_sample":0})",
       "error: missing field `sample_rate`"},
      {R"(["hello",8,1,"d",1,1,[["D0","red","SDA"]],"s",0,0])",
       R"({"type":"hello","protocol":8,"workspace_id":1,"device_name":"d","sample_rate":1,"requested_samples":1,"channels":[{"name":"D0","color":"red","ch_label":"SDA"}],"state":"s","last_sample":0,"data_gen":0})"},
      {R"(["hello",8,1,"d",1,1,[],"s",0])",
       "error: invalid length 8, expected struct variant ServerMsg::Hello with 9 elements"},
      {R"({"type":"workspace_duplicated","id":4294967296,"workspace_id":1})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"device_attached","device":"d","device_name":"n","channels":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"device_attached","device":"d","device_name":"n","channels":[{"name":"D0","color":"red"}]})",
       "error: missing field `ch_label`"},
      {R"({"type":"ui_state","state":"v","State":1})", R"({"type":"ui_state","state":"v"})"},
      {R"({"type":"workspace_closed","workspace_id":1,"workspace_id":2})", R"({"type":"workspace_closed","workspace_id":2})"},
      {R"({"type":"workspaces","id":1,"workspaces":[{"workspace_id":1}]})", "error: missing field `device`"},
      {R"({"type":"device_offer","serial":"s"})", "error: missing field `captured_on`"},
      {R"({"type":"io_progress","op":"save","done":1.5,"total":2})",
       "error: invalid type: floating point `1.5`, expected u32"},
  };
  check(cases);
}

TEST(ServerMsg, CaptureStateMessages) {
  // Already in written form: every key is present and every float has a decimal point.
  // trigger_count holds the largest u32 and edited_channels reaches the largest u16, so the text
  // must round-trip unchanged.
  constexpr std::string_view full =
      R"({"type":"capture_config","sample_rate":500000000,"requested_samples":-1,"mode":"state","state_clock_channel":3,"state_edge":"rising","logic_levels":[0.1,1.65,3.3,5.0],"industrial":[{"enabled":true,"termination":"120R"},{"enabled":false,"termination":""}],"pulls":["up","down"],"probes":["R410"],"trigger":{"trig_a":{"kind":"pulse","channel":2,"polarity":"high","min_width":1e-6,"max_width":null},"trig_b":{"kind":"steps","steps":[{"cells":["1","X"],"t_min":null,"t_max":0.5},{"cells":[],"t_min":2.0,"t_max":null}]},"sequence":"a_then_b","position":0.1,"mode":"single"},"trigger_count":4294967295,"edited_channels":[0,15,65535]})";
  // Holds the first eleven of capture_config's twelve fields, with empty lists and nulls. Its
  // first "[]" is logic_levels, so the rows below that replace base.find("[]") are editing
  // logic_levels.
  constexpr std::string_view base =
      R"("sample_rate":1,"requested_samples":2,"mode":"timing","state_clock_channel":null,"state_edge":null,"logic_levels":[],"industrial":[],"pulls":[],"probes":[],"trigger":null,"trigger_count":0)";
  // Leaves out edited_channels, the twelfth field.
  const std::string minimal = R"({"type":"capture_config",)" + std::string(base) + "}";
  // The writer adds edited_channels as [], and the eleven-element array row below reads to the
  // same text.
  const std::string minimal_out = R"({"type":"capture_config",)" + std::string(base) + R"(,"edited_channels":[]})";
  // The second row writes full in other accepted forms: industrial entries as arrays, the trigger
  // as a positional array, a trig_b kind given by variant index 4, and integers in f32 lists. All
  // of these write back as full. Trigger kind "none" drops its channel, a whole position gains
  // ".0", and a missing trigger mode writes as "". In logic_levels, 1e40 and -1e40 are outside f32
  // and come out as null, while "2" is refused. With "sample_rate":"x" and "mode":1 in one object,
  // the expected error names mode. last_sample is checked against i64 and count against u32.
  const Case cases[] = {
      {full, ""},
      // Other forms of the same nested values: a record as an array, a
      // definition by array and by variant index, integers into f32 lists.
      {R"({"type":"capture_config","sample_rate":500000000,"requested_samples":-1,"mode":"state","state_clock_channel":3,"state_edge":"rising","logic_levels":[0.1,1.65,3.3,5],"industrial":[[true,"120R"],{"termination":"","enabled":false}],"pulls":["up","down"],"probes":["R410"],"trigger":[["pulse",2,"high",0.000001,null],{"steps":[[["1","X"],null,0.5],{"t_min":2,"cells":[]}],"kind":4},"a_then_b",0.1,"single"],"trigger_count":4294967295,"edited_channels":[0,15,65535]})",
       full},
      {R"({"type":"capture_config","sample_rate":1,"requested_samples":2,"mode":"m","logic_levels":[],"industrial":[],"pulls":[],"probes":[],"trigger_count":0,"trigger":{"trig_a":{"kind":"edge","channel":3,"edge":"rising"},"trig_b":{"kind":"none","channel":1},"sequence":"a_or_b","position":1}})",
       R"({"type":"capture_config","sample_rate":1,"requested_samples":2,"mode":"m","state_clock_channel":null,"state_edge":null,"logic_levels":[],"industrial":[],"pulls":[],"probes":[],"trigger":{"trig_a":{"kind":"edge","channel":3,"edge":"rising"},"trig_b":{"kind":"none"},"sequence":"a_or_b","position":1.0,"mode":""},"trigger_count":0,"edited_channels":[]})"},
      {minimal, minimal_out},
      {R"({"type":"capture_config",)" + std::string(base) + R"(,"edited_channels":null})",
       "error: invalid type: null, expected a sequence"},
      {R"(["capture_config",1,2,"timing",null,null,[],[],[],[],null,0])", minimal_out},
      {R"(["capture_config",1,2,"timing",null,null,[],[],[],[],null])",
       "error: invalid length 10, expected struct variant ServerMsg::CaptureConfig with 12 elements"},
      {R"(["capture_config",1,2,"timing",null,null,[],[],[],[],null,0,[],1])",
       "error: invalid length 13, expected 12 elements in sequence"},
      {R"({"type":"capture_config",)" + std::string(base).replace(base.find("[]"), 2, "[2,1e40,-1e40]") + "}",
       R"({"type":"capture_config",)" + std::string(base).replace(base.find("[]"), 2, "[2.0,null,null]") +
           R"(,"edited_channels":[]})"},
      {R"({"type":"capture_config",)" + std::string(base).replace(base.find("[]"), 2, R"(["2"])") + "}",
       R"(error: invalid type: string "2", expected f32)"},
      {R"({"type":"capture_config","sample_rate":"x","mode":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"capture_config","mode":"m","sample_rate":1})", "error: missing field `requested_samples`"},
      {R"({"type":"capture_config",)" + std::string(base).replace(base.find(R"("trigger":null)"), 14,
                                                                   R"("trigger":{"trig_a":{"kind":"edge"}})") + "}",
       "error: missing field `channel`"},
      {R"({"type":"state","state":"idle","last_sample":-1,"data_gen":0,"detail":null})",
       R"({"type":"state","state":"idle","last_sample":-1,"data_gen":0})"},
      {R"(["state","idle",-1,0])", R"({"type":"state","state":"idle","last_sample":-1,"data_gen":0})"},
      {R"(["state","idle",-1,0,"d"])", R"({"type":"state","state":"idle","last_sample":-1,"data_gen":0,"detail":"d"})"},
      {R"(["state","idle",-1])", "error: invalid length 2, expected struct variant ServerMsg::State with 4 elements"},
      {R"({"type":"state","state":"idle","last_sample":9223372036854775808,"data_gen":0})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"state","data_gen":0})", "error: missing field `state`"},
      {R"({"type":"trigger_count","count":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"type":"trigger_count","count":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"trigger_count","count":3.0})", "error: invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"trigger_count","count":5,"count":6})", R"({"type":"trigger_count","count":6})"},
      {R"({"type":"next_transition","id":7})", R"({"type":"next_transition","id":7,"sample":null})"},
      {R"(["next_transition",7,null])", R"({"type":"next_transition","id":7,"sample":null})"},
      {R"(["next_transition",7,-3])", R"({"type":"next_transition","id":7,"sample":-3})"},
      {R"(["next_transition",7])",
       "error: invalid length 1, expected struct variant ServerMsg::NextTransition with 2 elements"},
      {R"({"type":"next_transition","sample":1})", "error: missing field `id`"},
      {R"({"type":"progress","last_sample":1})", "error: missing field `data_gen`"},
      {R"({"type":"pretrig_progress","ms_total":1})", "error: missing field `ms_left`"},
      {R"({"type":"log_history","lines":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"(["capture_refused","busy"])", R"({"type":"capture_refused","reason":"busy"})"},
  };
  check(cases);
}

// capabilities has 19 fields, the last being an optional error. The rows check the full text, the
// array form and its length limits, and which fields may be absent.
TEST(ServerMsg, CapabilitiesAndScriptLibrary) {
  // error is a string here, id holds the largest u32 and one sample rate the largest u64, so the
  // whole text must round-trip unchanged.
  constexpr std::string_view full =
      R"({"type":"capabilities","id":4294967295,"device":"hw:S1","sample_rates":[1000000,18446744073709551615],"sample_depths":[-1,1000],"logic_levels":[1.8,3.3,5.0],"custom_threshold":{"min":0.0,"max":5.0,"step":0.1,"presets":[{"logic":3.3,"threshold":1.65},{"logic":5.0,"threshold":2.5}]},"logic_level_groups":["0-7","8-15"],"probes":["R410","R412"],"state_clock_channels":[0,1],"default_state_edge":"falling","industrial_inputs":[{"channel":12,"bus":"RS-485","termination":true}],"channel_pulls":true,"pattern_generator":true,"pre_trig_limit":{"kind":"samples","samples":-1},"trigger_engines":2,"can_ext_trig_in":true,"can_ext_trig_out":true,"trig_timing":{"base_clock_hz":100000000,"delta_time_bits":32,"clk_div_bits":16,"min_clock_hz":1,"max_steps":8},"error":"partial"})";
  // The array form of every element: 18 elements read with "error" none.
  constexpr std::string_view as_array =
      R"(["capabilities",4294967295,"hw:S1",[1000000,18446744073709551615],[-1,1000],[1.8,3.3,5],[0,5,0.1,[[3.3,1.65],{"threshold":1e40,"logic":5}]],["0-7","8-15"],["R410","R412"],[0,1],"falling",[[12,"RS-485",true]],true,true,["samples",-1],2,true,true,[100000000,32,16,1,8]])";
  // The expected writing of as_array. error is null because the array stops before it, an integer
  // 5 in f32 fields comes out as 5.0, and the preset threshold 1e40, outside f32, comes out as
  // null.
  constexpr std::string_view from_array =
      R"({"type":"capabilities","id":4294967295,"device":"hw:S1","sample_rates":[1000000,18446744073709551615],"sample_depths":[-1,1000],"logic_levels":[1.8,3.3,5.0],"custom_threshold":{"min":0.0,"max":5.0,"step":0.1,"presets":[{"logic":3.3,"threshold":1.65},{"logic":5.0,"threshold":null}]},"logic_level_groups":["0-7","8-15"],"probes":["R410","R412"],"state_clock_channels":[0,1],"default_state_edge":"falling","industrial_inputs":[{"channel":12,"bus":"RS-485","termination":true}],"channel_pulls":true,"pattern_generator":true,"pre_trig_limit":{"kind":"samples","samples":-1},"trigger_engines":2,"can_ext_trig_in":true,"can_ext_trig_out":true,"trig_timing":{"base_clock_hz":100000000,"delta_time_bits":32,"clk_div_bits":16,"min_clock_hz":1,"max_steps":8},"error":null})";
  // A complete trig_timing object: the one required field that lean_in leaves out.
  constexpr std::string_view timing = R"("trig_timing":{"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5})";
  // An unterminated object with every required field except trig_timing and none of the optional
  // ones (custom_threshold, pre_trig_limit, error). lean appends a tail and closes the brace.
  constexpr std::string_view lean_in =
      R"({"type":"capabilities","id":1,"device":"d","sample_rates":[],"sample_depths":[],"logic_levels":[],"logic_level_groups":[],"probes":[],"state_clock_channels":[],"default_state_edge":"rising","industrial_inputs":[],"channel_pulls":false,"pattern_generator":false,"trigger_engines":0,"can_ext_trig_in":false,"can_ext_trig_out":false,)";
  // The written form of lean(timing): the three absent optional fields are filled in as null in
  // their declared places.
  constexpr std::string_view lean_out =
      R"({"type":"capabilities","id":1,"device":"d","sample_rates":[],"sample_depths":[],"logic_levels":[],"custom_threshold":null,"logic_level_groups":[],"probes":[],"state_clock_channels":[],"default_state_edge":"rising","industrial_inputs":[],"channel_pulls":false,"pattern_generator":false,"pre_trig_limit":null,"trigger_engines":0,"can_ext_trig_in":false,"can_ext_trig_out":false,"trig_timing":{"base_clock_hz":1,"delta_time_bits":2,"clk_div_bits":3,"min_clock_hz":4,"max_steps":5},"error":null})";
  auto lean = [&](std::string_view extra) { return std::string(lean_in) + std::string(extra) + "}"; };
  // The first n elements after the tag of the array form above.
  auto cut = [&](std::size_t n) {
    auto v = json::parse(as_array);
    // Copies the parsed elements into a mutable array so it can be shortened. as_array is a
    // literal that parses, so v holds a value here.
    json::Array a(v->as_array().begin(), v->as_array().end());
    // The +1 accounts for the tag at index 0. Shrinking with resize drops the trailing fields.
    a.resize(n + 1);
    return json::to_text(json::Value(std::move(a)));
  };
  // cut(5) keeps id to logic_levels. custom_threshold at index 5 is taken as absent, so
  // logic_level_groups at index 6 is the first required field missing, and the error reports 6,
  // not 5. cut(13) likewise skips pre_trig_limit and fails on trigger_engines at 14. A 19th
  // element "e" fills error, and a 20th is refused. trig_timing refuses null. An unknown key alone
  // leaves trig_timing missing. Probe names come from a fixed list of four.
  const Case cases[] = {
      {full, ""},
      {as_array, from_array},
      {std::string(as_array.substr(0, as_array.size() - 1)) + R"(,"e"])",
       std::string(from_array).replace(from_array.find(R"("error":null)"), 12, R"("error":"e")")},
      {cut(17), "error: invalid length 17, expected struct variant ServerMsg::Capabilities with 19 elements"},
      {std::string(as_array.substr(0, as_array.size() - 1)) + R"(,null,1])",
       "error: invalid length 20, expected 19 elements in sequence"},
      // Ending before a field that may be left off does not end the message:
      // the next required field fails.
      {cut(5), "error: invalid length 6, expected struct variant ServerMsg::Capabilities with 19 elements"},
      {cut(13), "error: invalid length 14, expected struct variant ServerMsg::Capabilities with 19 elements"},
      {lean(timing), lean_out},
      {lean(std::string(timing) + R"(,"custom_threshold":null,"pre_trig_limit":null,"error":null)"), lean_out},
      {lean(R"("trig_timing":null)"), "error: invalid type: null, expected struct TrigTimingDesc"},
      {lean(R"("x":1)"), "error: missing field `trig_timing`"},
      {lean(std::string(timing) + R"(,"sample_rates":[-1])"), "error: invalid value: integer `-1`, expected u64"},
      {lean(std::string(timing) + R"(,"channel_pulls":1)"), "error: invalid type: integer `1`, expected a boolean"},
      {lean(std::string(timing) + R"(,"state_clock_channels":[65536])"),
       "error: invalid value: integer `65536`, expected u16"},
      {lean(R"("trig_timing":{"max_steps":1})"), "error: missing field `base_clock_hz`"},
      {lean(std::string(timing) + R"(,"custom_threshold":{"min":0,"max":5,"step":0.1})"),
       "error: missing field `presets`"},
      {lean(std::string(timing) + R"(,"pre_trig_limit":{"kind":"k","samples":9223372036854775808})"),
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"capabilities","device":"d"})", "error: missing field `id`"},
      {R"({"type":"hw_devices","devices":[],"monitor_active":false,"demo":[]})",
       R"({"type":"hw_devices","id":null,"devices":[],"monitor_active":false,"demo":[]})"},
      {R"(["hw_devices",3,[["S1","d","m"]],true,["Demo"]])",
       R"({"type":"hw_devices","id":3,"devices":[{"serial":"S1","description":"d","model":"m","probes":[],"booting":false}],"monitor_active":true,"demo":["Demo"]})"},
      {R"(["hw_devices"])", "error: invalid length 1, expected struct variant ServerMsg::HwDevices with 4 elements"},
      {R"({"type":"hw_devices","id":1,"monitor_active":false,"demo":[]})", "error: missing field `devices`"},
      {R"({"type":"hw_devices","devices":[{"serial":"S","description":"d","model":"m","probes":["Z1"]}],"monitor_active":false,"demo":[]})",
       "error: unknown variant `Z1`, expected one of `R410`, `R411`, `R412`, `UNKNOWN`"},
      {R"({"type":"scripts","scripts":[],"library_dir":"/l"})",
       R"({"type":"scripts","scripts":[],"library_dir":"/l","vscode_path":null})"},
      {R"(["scripts",[],"/l"])", "error: invalid length 2, expected struct variant ServerMsg::Scripts with 3 elements"},
      {R"({"type":"script_sync","status":"running","downloaded":0,"updated":0,"skipped":0,"failed":0})",
       R"({"type":"script_sync","status":"running","downloaded":0,"updated":0,"skipped":0,"failed":0,"error":null})"},
      {R"(["script_sync","done",1,2,3,4])",
       "error: invalid length 5, expected struct variant ServerMsg::ScriptSync with 6 elements"},
      {R"({"type":"script_sync","status":"done","downloaded":1,"updated":2,"skipped":3})",
       "error: missing field `failed`"},
      {R"({"type":"online_scripts","scripts":[]})", "error: missing field `id`"},
      {R"(["online_scripts",1,[]])",
       "error: invalid length 2, expected struct variant ServerMsg::OnlineScripts with 3 elements"},
      {R"({"type":"script_details","id":2,"details":null})",
       R"({"type":"script_details","id":2,"details":null,"error":null})"},
      {R"({"type":"script_details","details":null})", "error: missing field `id`"},
      {R"({"type":"script_details","id":2,"details":5})", "error: invalid type: integer `5`, expected struct ScriptDetail"},
  };
  check(cases);
}

TEST(ServerMsg, GreetingFilesDevicesAndFirmware) {
  // An extra "build" key is dropped, and protocol must be a u32, not a string. The array form of
  // server_info needs exactly its four fields. file_info's trailing error may be left off. A
  // device_info array that ends after error, whether error is null or absent, still fails on rows
  // at length 4. A row given as [label, value] gets healthy null and dim false, and a five-element
  // row is refused. The firmware state takes a name or a one-key map, and unknown names list the
  // three allowed. firmware_done accepts an empty array. Progress counters are u64 and refuse
  // negatives and fractions.
  const Case cases[] = {
      {R"({"type":"server_info","protocol":8,"version":"v","commit":"c","date":"d","build":7})",
       R"({"type":"server_info","protocol":8,"version":"v","commit":"c","date":"d"})"},
      {R"({"type":"server_info","protocol":8,"commit":"c"})", "error: missing field `version`"},
      {R"({"type":"server_info","protocol":"8","version":"v","commit":"c"})",
       R"(error: invalid type: string "8", expected u32)"},
      {R"(["server_info",8])", "error: invalid length 1, expected struct variant ServerMsg::ServerInfo with 4 elements"},
      {R"(["server_info",8,"v","c","d",1])", "error: invalid length 5, expected 4 elements in sequence"},
      {R"(["server_info",8,"v","c","d"])", R"({"type":"server_info","protocol":8,"version":"v","commit":"c","date":"d"})"},
      {R"({"type":"file_info","id":1,"device":"d","device_name":"n","channels":8,"sample_rate":1,"requested_samples":2})",
       R"({"type":"file_info","id":1,"device":"d","device_name":"n","channels":8,"sample_rate":1,"requested_samples":2,"error":null})"},
      {R"(["file_info",1,"d","n",8,1,2])",
       R"({"type":"file_info","id":1,"device":"d","device_name":"n","channels":8,"sample_rate":1,"requested_samples":2,"error":null})"},
      {R"(["file_info",1,"d","n",8,1])", "error: invalid length 5, expected struct variant ServerMsg::FileInfo with 7 elements"},
      {R"(["device_info",1,"S","M",null])",
       "error: invalid length 4, expected struct variant ServerMsg::DeviceInfo with 5 elements"},
      {R"(["device_info",1,"S","M"])",
       "error: invalid length 4, expected struct variant ServerMsg::DeviceInfo with 5 elements"},
      {R"(["device_info",1,"S","M",null,[["a","b"]]])",
       R"({"type":"device_info","id":1,"serial":"S","model":"M","error":null,"rows":[{"label":"a","value":"b","healthy":null,"dim":false}]})"},
      {R"({"type":"device_info","id":1,"serial":"S","model":"M","rows":[["a","b",null,false,1]]})",
       "error: invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"firmware_status","id":1,"serial":"S","model":"M","release":"r","state":"up_to_date","images":[]})",
       R"({"type":"firmware_status","id":1,"serial":"S","model":"M","release":"r","state":"up_to_date","images":[],"error":null})"},
      {R"({"type":"firmware_status","id":1,"serial":"S","model":"M","release":"r","state":{"unknown":{}},"images":[]})",
       R"({"type":"firmware_status","id":1,"serial":"S","model":"M","release":"r","state":"unknown","images":[],"error":null})"},
      {R"({"type":"firmware_status","id":1,"serial":"S","model":"M","release":"r","state":"stale","images":[]})",
       "error: unknown variant `stale`, expected one of `up_to_date`, `update_available`, `unknown`"},
      {R"({"type":"firmware_status","id":1,"serial":"S","model":"M","release":"r","state":"unknown","images":[{"kind":"fpga","label":"FPGA"}]})",
       "error: missing field `up_to_date`"},
      {R"({"type":"firmware_done"})", R"({"type":"firmware_done","error":null})"},
      {R"(["firmware_done"])", R"({"type":"firmware_done","error":null})"},
      {R"(["firmware_done",null])", R"({"type":"firmware_done","error":null})"},
      {R"(["firmware_done","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["firmware_done",5])", "error: invalid type: integer `5`, expected a string"},
      {R"({"type":"firmware_progress","step":"s","done":-1,"total":1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"firmware_progress","step":"s","done":1,"total":2.5})",
       "error: invalid type: floating point `2.5`, expected u64"},
  };
  check(cases);
}

TEST(ServerMsg, SettingsAndReports) {
  // autosave_state requires recovered even when empty. enabled must be a boolean and interval_s
  // fits u32. Each recovered entry needs all its fields. crash_state reads from nested arrays, and
  // its two fields are both needed in the array form. The proxy port is a u16, so 65536 is
  // refused, and mode names are lowercase only, with a one-key map accepted. effective and note
  // may be left off the end of the array form, but a ninth element is refused. report_sent needs
  // its id in the array form and writes a missing error as null.
  const Case cases[] = {
      {R"({"type":"autosave_state","enabled":true,"interval_s":1,"max_mb":2,"dir":"/d"})", "error: missing field `recovered`"},
      {R"({"type":"autosave_state","enabled":true,"interval_s":1,"max_mb":2,"dir":"/d","recovered":[]})",
       R"({"type":"autosave_state","enabled":true,"interval_s":1,"max_mb":2,"dir":"/d","recovered":[]})"},
      {R"({"type":"autosave_state","enabled":1,"interval_s":1,"max_mb":2,"dir":"/d","recovered":[]})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"autosave_state","enabled":true,"interval_s":4294967296,"max_mb":2,"dir":"/d","recovered":[]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"autosave_state","enabled":true,"interval_s":1,"max_mb":2,"dir":"/d","recovered":[{"path":"p"}]})",
       "error: missing field `device_name`"},
      {R"(["crash_state",[["w","s"]],"/l"])",
       R"({"type":"crash_state","crashes":[{"when":"w","summary":"s"}],"log_dir":"/l"})"},
      {R"(["crash_state",[]])", "error: invalid length 1, expected struct variant ServerMsg::CrashState with 2 elements"},
      {R"({"type":"proxy_state","mode":"manual","host":"h","port":65536,"user":"u","has_password":false})",
       "error: invalid value: integer `65536`, expected u16"},
      {R"({"type":"proxy_state","mode":"Direct","host":"h","port":1,"user":"u","has_password":false})",
       "error: unknown variant `Direct`, expected one of `direct`, `system`, `manual`"},
      {R"({"type":"proxy_state","mode":"direct","port":1,"user":"u","has_password":false})", "error: missing field `host`"},
      {R"({"type":"proxy_state","mode":{"system":{}},"host":"h","port":1,"user":"u","has_password":false})",
       R"({"type":"proxy_state","mode":"system","host":"h","port":1,"user":"u","has_password":false,"effective":null,"note":null})"},
      {R"(["proxy_state","direct","h",1,"u",false])",
       R"({"type":"proxy_state","mode":"direct","host":"h","port":1,"user":"u","has_password":false,"effective":null,"note":null})"},
      {R"(["proxy_state","direct","h",1,"u",false,"e"])",
       R"({"type":"proxy_state","mode":"direct","host":"h","port":1,"user":"u","has_password":false,"effective":"e","note":null})"},
      {R"(["proxy_state","direct","h",1,"u",false,"e","n",1])", "error: invalid length 8, expected 7 elements in sequence"},
      {R"(["proxy_state","direct","h",1,"u"])",
       "error: invalid length 4, expected struct variant ServerMsg::ProxyState with 7 elements"},
      {R"(["report_sent",7])", R"({"type":"report_sent","id":7,"error":null})"},
      {R"(["report_sent"])", "error: invalid length 0, expected struct variant ServerMsg::ReportSent with 2 elements"},
      {R"({"type":"report_text","id":3})", "error: missing field `text`"},
  };
  check(cases);
}

TEST(ServerMsg, ScriptLibraryResults) {
  // page is written as 0 when absent but refuses an explicit null. ["script_gui",1,2] fails at 3
  // because page counts as absent and items is missing. An array stopping after items is refused
  // at length 4, and an item needs its item_type. script_op_result writes a missing error as null,
  // and its lists hold only strings. script_usage needs its id, and usage counts refuse negatives
  // as u32.
  const Case cases[] = {
      {R"({"type":"script_gui","id":1,"n_pages":2,"items":[],"logs":[]})",
       R"({"type":"script_gui","id":1,"n_pages":2,"page":0,"items":[],"error":null,"logs":[]})"},
      {R"({"type":"script_gui","id":1,"n_pages":2,"page":3,"items":[],"logs":[]})",
       R"({"type":"script_gui","id":1,"n_pages":2,"page":3,"items":[],"error":null,"logs":[]})"},
      {R"({"type":"script_gui","id":1,"n_pages":2,"page":null,"items":[],"logs":[]})",
       "error: invalid type: null, expected u32"},
      {R"({"type":"script_gui","id":1,"n_pages":2,"items":[]})", "error: missing field `logs`"},
      {R"({"type":"script_gui","id":1,"n_pages":2})", "error: missing field `items`"},
      {R"(["script_gui",1,2])", "error: invalid length 3, expected struct variant ServerMsg::ScriptGui with 6 elements"},
      {R"(["script_gui",1,2,0,[]])", "error: invalid length 4, expected struct variant ServerMsg::ScriptGui with 6 elements"},
      {R"(["script_gui",1,2,0,[],null,[],1])", "error: invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"script_gui","id":1,"n_pages":1,"items":[{"id":"a"}],"logs":[]})", "error: missing field `item_type`"},
      {R"({"type":"script_op_result","id":4,"affected":[],"skipped_modified":[],"failed":[]})",
       R"({"type":"script_op_result","id":4,"error":null,"affected":[],"skipped_modified":[],"failed":[]})"},
      {R"(["script_op_result",4,null,[],[],[]])",
       R"({"type":"script_op_result","id":4,"error":null,"affected":[],"skipped_modified":[],"failed":[]})"},
      {R"(["script_op_result",4])",
       "error: invalid length 1, expected struct variant ServerMsg::ScriptOpResult with 5 elements"},
      {R"({"type":"script_op_result","id":4,"affected":["a",1],"skipped_modified":[],"failed":[]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"script_usage","id":9,"usage":[]})", ""},
      {R"({"type":"script_usage","usage":[]})", "error: missing field `id`"},
      {R"({"type":"script_usage","id":9,"usage":[{"file_name":"a","instances":-1,"workspaces":0}]})",
       "error: invalid value: integer `-1`, expected u32"},
  };
  check(cases);
}

TEST(ServerMsg, DecodersAndGenerators) {
  // progress is a u8, so 256, -1 and 50.5 are all refused. An absent pattern generator is written
  // as null, but generate_on_trigger is required, and a non-object generator is refused as
  // PatternDesc. PatternDesc also reads from a six-element array. add_decoder_result keeps an
  // empty error string apart from null. Short arrays for add_decoder_result and add_pattern_result
  // are refused. decoders takes exactly one element after the tag. pattern_preview status is free
  // text but logs is required and non-null. A VAC entry reads from a nine-element array with its
  // nullable bounds and samples.
  const Case cases[] = {
      {R"({"type":"decode_progress","instance_id":1,"progress":256,"items":0,"sub_items":0,"done":false})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"type":"decode_progress","instance_id":1,"progress":-1,"items":0,"sub_items":0,"done":false})",
       "error: invalid value: integer `-1`, expected u8"},
      {R"({"type":"decode_progress","instance_id":1,"progress":50.5,"items":0,"sub_items":0,"done":false})",
       "error: invalid type: floating point `50.5`, expected u8"},
      {R"({"type":"decode_progress","instance_id":1,"progress":5,"items":0,"sub_items":0})", "error: missing field `done`"},
      {R"({"type":"decode_progress"})", "error: missing field `instance_id`"},
      {R"({"type":"pattern_generator","generate_on_trigger":false})",
       R"({"type":"pattern_generator","generator":null,"generate_on_trigger":false})"},
      {R"({"type":"pattern_generator","generator":null,"generate_on_trigger":false})",
       R"({"type":"pattern_generator","generator":null,"generate_on_trigger":false})"},
      {R"({"type":"pattern_generator","generator":null})", "error: missing field `generate_on_trigger`"},
      {R"({"type":"pattern_generator","generator":5,"generate_on_trigger":true})",
       "error: invalid type: integer `5`, expected struct PatternDesc"},
      {R"(["pattern_generator",null])",
       "error: invalid length 1, expected struct variant ServerMsg::PatternGenerator with 2 elements"},
      {R"(["pattern_generator",null,true])", R"({"type":"pattern_generator","generator":null,"generate_on_trigger":true})"},
      {R"(["pattern_generator",[2,"p.js","P",true,false,false],true])",
       R"({"type":"pattern_generator","generator":{"instance_id":2,"file_name":"p.js","name":"P","enabled":true,"pausable":false,"paused":false},"generate_on_trigger":true})"},
      {R"({"type":"add_decoder_result","id":7})", R"({"type":"add_decoder_result","id":7,"error":null,"instance_name":null})"},
      {R"({"type":"add_decoder_result","id":7,"error":""})",
       R"({"type":"add_decoder_result","id":7,"error":"","instance_name":null})"},
      {R"(["add_decoder_result",7,null,null])", R"({"type":"add_decoder_result","id":7,"error":null,"instance_name":null})"},
      {R"(["add_decoder_result",7])",
       "error: invalid length 1, expected struct variant ServerMsg::AddDecoderResult with 3 elements"},
      {R"(["add_pattern_result",7,null])",
       "error: invalid length 2, expected struct variant ServerMsg::AddPatternResult with 3 elements"},
      {R"(["decoders",[],[]])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["decoders"])", "error: invalid length 0, expected struct variant ServerMsg::Decoders with 1 element"},
      {R"({"type":"decoders","decoders":[{"file_name":"f","name":"n"}]})", "error: missing field `instance_id`"},
      {R"({"type":"pattern_preview","status":"done","error":"bad"})", "error: missing field `logs`"},
      {R"({"type":"pattern_preview","status":"done","logs":null})", "error: invalid type: null, expected a sequence"},
      {R"({"type":"pattern_preview","status":"warming up","logs":[]})",
       R"({"type":"pattern_preview","status":"warming up","error":null,"logs":[]})"},
      {R"({"type":"vacs","vacs":[]})", "error: missing field `id`"},
      {R"(["vacs",1,2,[[5,"V","c","l",1,null,null,null,null]]])",
       R"({"type":"vacs","id":1,"instance_id":2,"vacs":[{"vac_id":5,"unit":"V","color":"c","label":"l","size":1,"min":null,"max":null,"first_sample":null,"last_sample":null}]})"},
  };
  check(cases);
}

TEST(ServerMsg, DataPages) {
  // hex_match's index is null or any u64 up to the largest, and negatives are refused. Both short
  // arrays fail. baud_detect writes integers as floats, so 9600 becomes 9600.0 and -2 becomes
  // -2.0, and it refuses strings. packets drops the unknown "offset" key, checks id against u32
  // and lets total reach the largest u64. item_rows emphasis is a u8, so 256 is refused. hex_rows
  // entries read from [channel, start, end, byte] arrays.
  const Case cases[] = {
      {R"({"type":"hex_match","id":7,"ordinal":1,"count":3})", R"({"type":"hex_match","id":7,"index":null,"ordinal":1,"count":3})"},
      {R"(["hex_match",7,null,1,3])", R"({"type":"hex_match","id":7,"index":null,"ordinal":1,"count":3})"},
      {R"(["hex_match",7,18446744073709551615,1,3])",
       R"({"type":"hex_match","id":7,"index":18446744073709551615,"ordinal":1,"count":3})"},
      {R"({"type":"hex_match","id":7,"index":-1,"ordinal":1,"count":3})", "error: invalid value: integer `-1`, expected u64"},
      {R"(["hex_match",7,null,1])", "error: invalid length 3, expected struct variant ServerMsg::HexMatch with 4 elements"},
      {R"(["hex_match",7])", "error: invalid length 1, expected struct variant ServerMsg::HexMatch with 4 elements"},
      {R"({"type":"hex_match","index":2})", "error: missing field `id`"},
      {R"({"type":"baud_detect","id":1,"real":9600,"nearest":-2})",
       R"({"type":"baud_detect","id":1,"real":9600.0,"nearest":-2.0})"},
      {R"({"type":"baud_detect","id":1,"real":"x","nearest":1})", R"(error: invalid type: string "x", expected f64)"},
      {R"({"type":"packets","id":1,"total":0,"packets":[]})", ""},
      {R"({"type":"packets","packets":[]})", "error: missing field `id`"},
      {R"({"type":"packets","total":"x","packets":[]})", R"(error: invalid type: string "x", expected u64)"},
      {R"({"type":"packets","id":1,"total":0,"packets":[],"offset":10})", R"({"type":"packets","id":1,"total":0,"packets":[]})"},
      {R"(["packets",1,0,[],1])", "error: invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"packets","id":4294967296,"total":0,"packets":[]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"packets","id":1,"total":18446744073709551615,"packets":[]})", ""},
      {R"({"type":"packets","id":1,"total":1,"packets":[{"root":true}]})", "error: missing field `instance_id`"},
      {R"(["item_rows",1,1,[[1,0,1,2,"c",256]]])", "error: invalid value: integer `256`, expected u8"},
      {R"(["packet_groups",1,1])", "error: invalid length 2, expected struct variant ServerMsg::PacketGroups with 3 elements"},
      {R"({"type":"hex_rows","id":1,"total":1,"bytes":[[0,1,2,65]]})",
       R"({"type":"hex_rows","id":1,"total":1,"bytes":[{"channel":0,"start":1,"end":2,"byte":65}]})"},
  };
  check(cases);
}

TEST(ServerMsg, AnnotationsAndOverlay) {
  // annotations needs both lists and refuses null for either. A marker without trigger writes it
  // as false, and its sample may be negative. A measure needs its kind. marker_added takes exactly
  // two elements in the array form. overlay flags must be real booleans, not 1, and all three are
  // required. measure_id is a u32. Overlay channels and edges read from nested arrays and write
  // back as objects.
  const Case cases[] = {
      {R"({"type":"annotations","markers":[],"measures":[]})", ""},
      {R"({"type":"annotations","markers":[]})", "error: missing field `measures`"},
      {R"({"type":"annotations"})", "error: missing field `markers`"},
      {R"({"type":"annotations","markers":null,"measures":[]})", "error: invalid type: null, expected a sequence"},
      {R"({"type":"annotations","markers":[{"id":1,"label":"a","sample":-5}],"measures":[]})",
       R"({"type":"annotations","markers":[{"id":1,"label":"a","sample":-5,"trigger":false}],"measures":[]})"},
      {R"({"type":"annotations","markers":[],"measures":[{"id":1}]})", "error: missing field `kind`"},
      {R"(["marker_added",1])", "error: invalid length 1, expected struct variant ServerMsg::MarkerAdded with 2 elements"},
      {R"(["marker_added",1,2,3])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["marker_added",1,2])", R"({"type":"marker_added","id":1,"marker_id":2})"},
      {R"({"type":"overlay","active":1,"can_undo":true,"can_redo":true,"channels":[]})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"overlay","active":true,"can_undo":true,"channels":[]})", "error: missing field `can_redo`"},
      {R"({"type":"measure_added","id":1,"measure_id":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"(["overlay",false,false,false,[[1,[[2,"low"]]]]])",
       R"({"type":"overlay","active":false,"can_undo":false,"can_redo":false,"channels":[{"channel":1,"edges":[{"sample":2,"level":"low"}]}]})"},
  };
  check(cases);
}

}  // namespace
}  // namespace kv
