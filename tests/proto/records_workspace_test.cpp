// Workspaces, crash reports, autosaves, proxy mode, overlays and CSV export.
#include <gtest/gtest.h>

#include "json_write.hpp"
#include "record_cases.hpp"
#include "records_workspace.hpp"

namespace kv::rec::testing {
namespace {

// The same text is used as input and as expected output, so it reads and writes back unchanged
// only if the writer emits keys in declaration order. It also holds the largest u64 as
// workspace_id and a negative last_sample, so last_sample is signed while workspace_id covers the
// full unsigned range.
constexpr std::string_view kWorkspace =
    R"({"workspace_id":18446744073709551615,"device":"dev1","device_name":"Analyzer","state":"idle",)"
    R"("last_sample":-1,"sample_rate":500000000,"requested_samples":1000000,"decoders":2,"clients":1,)"
    R"("capturing":false})";

// Each Case names a record type, a mode letter, an input text and the expected written text or
// error. run turns every input into one string of the same kind, so a single equality covers
// success and failure.
TEST(WorkspaceRecords, Cases) {
  // Object keys may come in any order, and an unknown key such as "x" is dropped. The array form
  // is positional and must have the exact count. 18446744073709551616, one past the largest u64,
  // parses as floating point and is then refused as a u64. ProxyMode takes a bare lowercase name
  // or a one-key map whose value is null or empty, and always writes the bare name. An edge may be
  // an object or a [sample, level] pair, and its sample may be negative.
  const Case cases[] = {
      // WorkspaceDesc: every field required in both forms.
      {"WorkspaceDesc", V, kWorkspace, kWorkspace},
      {"WorkspaceDesc", V,
       R"({"capturing":true,"clients":0,"decoders":0,"requested_samples":0,"sample_rate":1,"last_sample":0,)"
       R"("state":"s","device_name":"n","device":"d","workspace_id":5,"x":{}})",
       R"({"workspace_id":5,"device":"d","device_name":"n","state":"s","last_sample":0,"sample_rate":1,)"
       R"("requested_samples":0,"decoders":0,"clients":0,"capturing":true})"},
      {"WorkspaceDesc", V,
       R"({"workspace_id":1,"device":"d","device_name":"n","state":"s","last_sample":0,"sample_rate":1,)"
       R"("requested_samples":0,"decoders":0,"clients":0})",
       "error: missing field `capturing`"},
      {"WorkspaceDesc", V,
       R"({"workspace_id":-1,"device":"d","device_name":"n","state":"s","last_sample":0,"sample_rate":1,)"
       R"("requested_samples":0,"decoders":0,"clients":0,"capturing":false})",
       "error: invalid value: integer `-1`, expected u64"},
      {"WorkspaceDesc", V, R"([7,"d","n","s",10,1000,20,0,1,true])",
       R"({"workspace_id":7,"device":"d","device_name":"n","state":"s","last_sample":10,"sample_rate":1000,)"
       R"("requested_samples":20,"decoders":0,"clients":1,"capturing":true})"},
      {"WorkspaceDesc", V, R"([7,"d","n","s",10,1000,20,0,1])",
       "error: invalid length 9, expected struct WorkspaceDesc with 10 elements"},
      {"WorkspaceDesc", V, R"([7,"d","n","s",10,1000,20,0,1,true,null])",
       "error: invalid length 11, expected fewer elements in array"},
      {"WorkspaceDesc", B, R"([7,"d","n","s",10,1000,20,0,1,true,null])",
       "error: invalid length 11, expected 10 elements in sequence"},
      {"WorkspaceDesc", V, "[]", "error: invalid length 0, expected struct WorkspaceDesc with 10 elements"},
      {"WorkspaceDesc", V, R"("ws")", R"(error: invalid type: string "ws", expected struct WorkspaceDesc)"},

      // CrashDesc and RecoveredDesc.
      {"CrashDesc", B, R"({"summary":"oops","when":"then"})", R"({"when":"then","summary":"oops"})"},
      {"CrashDesc", B, R"(["then"])", "error: invalid length 1, expected struct CrashDesc with 2 elements"},
      {"CrashDesc", B, R"(["then","oops",""])", "error: invalid length 3, expected 2 elements in sequence"},
      {"RecoveredDesc", B, R"({"path":"/a.kvw","device_name":"d","saved_at":"now","bytes":18446744073709551615})",
       R"({"path":"/a.kvw","device_name":"d","saved_at":"now","bytes":18446744073709551615})"},
      {"RecoveredDesc", B, R"({"path":"p","device_name":"d","saved_at":"s","bytes":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"RecoveredDesc", B, R"(["p","d","s"])", "error: invalid length 3, expected struct RecoveredDesc with 4 elements"},

      // ProxyMode: read only inside message bodies.
      {"ProxyMode", B, R"("manual")", R"("manual")"},
      {"ProxyMode", B, R"({"manual":null})", R"("manual")"},
      {"ProxyMode", B, R"({"manual":{}})", R"("manual")"},
      {"ProxyMode", B, R"("Manual")", "error: unknown variant `Manual`, expected one of `direct`, `system`, `manual`"},
      {"ProxyMode", B, "{}", "error: invalid value: map, expected map with a single key"},
      {"ProxyMode", B, R"({"direct":null,"system":null})", "error: invalid value: map, expected map with a single key"},
      {"ProxyMode", B, "3", "error: invalid type: integer `3`, expected string or map"},
      {"ProxyMode", B, R"({"direct":1})", "error: invalid type: integer `1`, expected unit"},

      // OverlayChannel and its edges.
      {"OverlayChannel", B, R"({"channel":3})", "error: missing field `edges`"},
      {"OverlayChannel", B, R"({"edges":[]})", "error: missing field `channel`"},
      {"OverlayChannel", B, R"({"channel":3,"edges":[]})", R"({"channel":3,"edges":[]})"},
      {"OverlayChannel", B, R"({"edges":[{"level":"high","sample":10}],"channel":3})",
       R"({"channel":3,"edges":[{"sample":10,"level":"high"}]})"},
      {"OverlayChannel", B, R"([3,[[10,"high"],{"sample":-2,"level":"low"}]])",
       R"({"channel":3,"edges":[{"sample":10,"level":"high"},{"sample":-2,"level":"low"}]})"},
      {"OverlayChannel", B, R"({"channel":3,"edges":[{"sample":10,"level":"high"},{"sample":11,"level":null}]})",
       "error: invalid type: null, expected a string"},
      {"OverlayChannel", B, R"({"channel":3,"edges":[[10,"high","x"]]})",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"OverlayChannel", B, R"({"channel":65536,"edges":[]})", "error: invalid value: integer `65536`, expected u16"},
      {"OverlayEdge", B, R"([10])", "error: invalid length 1, expected struct OverlayEdge with 2 elements"},
  };
  // On a mismatch the type name and input are streamed into the failure message, so the failing
  // row is identified without an index.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.out) << c.type << " " << c.in;
}

// ExportOptions is only sent: by value writing, so its keys come out sorted
// and an absent marker bound stays as null inside the request.
TEST(WorkspaceRecords, ExportOptionsValueWriting) {
  // An empty channels list and unset marker bounds test the empty-array and null output. instances
  // holds a single element.
  ExportOptions hex{.source = "hex", .channels = {}, .instances = {2}, .separator = ";", .decimal_comma = false,
                    .from_marker = {}, .to_marker = {}};
  // Keys come out alphabetically (channels, decimal_comma, from_marker, instances, separator,
  // source, to_marker), not in member order, and each unset marker bound is written as null rather
  // than left out.
  EXPECT_EQ(json::to_text(to_value(hex)),
            R"({"channels":[],"decimal_comma":false,"from_marker":null,"instances":[2],"separator":";",)"
            R"("source":"hex","to_marker":null})");
  // The channels keep their given order 3, 0, 1, and to_marker is set to 0.
  ExportOptions marked{.source = "samples", .channels = {3, 0, 1}, .instances = {}, .separator = ",",
                       .decimal_comma = true, .from_marker = 1, .to_marker = 0};
  // The zero to_marker is written as 0, unlike the null of an unset bound, so a set zero and an
  // absent bound stay distinct in the request.
  EXPECT_EQ(json::to_text(to_value(marked)),
            R"({"channels":[3,0,1],"decimal_comma":true,"from_marker":1,"instances":[],"separator":",",)"
            R"("source":"samples","to_marker":0})");
}

}  // namespace
}  // namespace kv::rec::testing
