// The workspace handle against the fake server: getters over the shared
// cache, the channel lookup, sent edits, saves and exports with their
// "io_done" waits, and the two answered requests.
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::message;
using test::replies;
using test::text;

using test::parsed;

class WorkspaceTest : public test::ApiTest {
 protected:
  // Flattens every getter into one line. An absent path or view state shows as "-", and each
  // channel appears as name/ch_label followed by a comma.
  std::string getters() const {
    std::string channels;
    for (const auto& c : ws->channels()) channels += c.name + "/" + c.ch_label + ",";
    return "id=" + std::to_string(ws->id()) + " path=" + ws->path().value_or("-") +
           " dirty=" + std::to_string(ws->dirty()) + " device=" + ws->device_name() +
           " channels=" + channels + " ui=" + ws->ui_state().value_or("-");
  }
};

// Gives one channel as an object and one as a [name, color, ch_label] array. The "hello" case
// shows that both forms are read.
constexpr const char* k_hello =
    R"({"type":"hello","workspace_id":5,"device_name":"LA16",)"
    R"("channels":[{"name":"A","color":"red","ch_label":"clk"},["B","blue","data"]]})";

TEST_F(WorkspaceTest, Getters) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string want;
  };
  // A "device_attached" replaces the greeting's channel list only if it is non-empty and every
  // entry is readable. One channel without ch_label keeps the old list, although its device name
  // LA8 still wins. Values of the wrong type (negative id, numeric name, non-boolean dirty, null
  // view state) read as absent, zero or empty.
  const Case cases[] = {
      {"nothing cached", {}, "id=0 path=- dirty=0 device= channels= ui=-"},
      {"hello", {k_hello}, "id=5 path=- dirty=0 device=LA16 channels=A/clk,B/data, ui=-"},
      {"device_attached empty falls back",
       {k_hello, R"({"type":"device_attached","device_name":"","channels":[]})"},
       "id=5 path=- dirty=0 device=LA16 channels=A/clk,B/data, ui=-"},
      {"one unreadable channel falls back",
       {k_hello, R"({"type":"device_attached","device_name":"LA8",)"
                 R"("channels":[{"name":"X","color":"c","ch_label":"x"},{"name":"Y","color":"c"}]})"},
       "id=5 path=- dirty=0 device=LA8 channels=A/clk,B/data, ui=-"},
      {"device_attached wins",
       {k_hello, R"({"type":"device_attached","device_name":"LA8",)"
                 R"("channels":[{"name":"X","color":"c","ch_label":"x"}]})"},
       "id=5 path=- dirty=0 device=LA8 channels=X/x, ui=-"},
      {"file and view state",
       {R"({"type":"file_state","path":"/w.kvw","dirty":true})",
        R"({"type":"ui_state","state":"{\"zoom\":2}"})"},
       "id=0 path=/w.kvw dirty=1 device= channels= ui={\"zoom\":2}"},
      {"ill-typed values",
       {R"({"type":"hello","workspace_id":-5,"device_name":3,"channels":{}})",
        R"({"type":"file_state","path":1,"dirty":"yes"})", R"({"type":"ui_state","state":null})"},
       "id=0 path=- dirty=0 device= channels= ui=-"},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty cache so that earlier events cannot fall through into later
    // ones.
    reconnect();
    cache(c.events);
    EXPECT_EQ(getters(), c.want) << c.name;
  }
}

TEST_F(WorkspaceTest, ChannelLookup) {
  cache({R"({"type":"hello","workspace_id":1,"channels":[["CH1","c","clk"],["B","c","data"],)"
         R"(["x","c","Te\"st"]]})"});
  struct Case {
    const char* name;
    std::string want;
  };
  // Matching ignores case and accepts either the name or ch_label, returning the channel's index.
  // For example, "DATA" finds label "data" at 1, and "clk" finds index 0 by label. A trailing
  // space does not match, and the error lists the names in channel order with the code
  // no_such_channel.
  const Case cases[] = {
      {"ch1", "0"},
      {"DATA", "1"},
      {"te\"ST", "2"},
      {"clk", "0"},
      {"C", R"(no channel named "C"; this device has ["CH1", "B", "x"] (no_such_channel))"},
      {"CH1 ", R"(no channel named "CH1 "; this device has ["CH1", "B", "x"] (no_such_channel))"},
  };
  for (const auto& c : cases) {
    auto r = ws->channel(c.name);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want) << c.name;
  }
}

TEST_F(WorkspaceTest, SentEdits) {
  ASSERT_TRUE(ws->close());
  ASSERT_TRUE(ws->set_ui_state("{\"a\":1}", true));
  ASSERT_TRUE(ws->attach_device("S9"));
  // Waits for the last request so that all three have reached the fake server before its record is
  // read. The record shows them in the order sent, with workspace_id 0 because no greeting was
  // cached.
  ASSERT_TRUE(server.wait_request("attach_device"));
  EXPECT_EQ(server.texts(),
            (std::vector<std::string>{R"({"type":"close_workspace","workspace_id":0})",
                                      R"({"mark_dirty":true,"state":"{\"a\":1}","type":"set_ui_state"})",
                                      R"({"serial":"S9","type":"attach_device"})"}));
}

TEST_F(WorkspaceTest, EachSaveWaitsForItsOwnOutcome) {
  // Shared with the handler: the last request may arrive after this test's
  // wait has already ended.
  auto saves = std::make_shared<std::atomic<int>>(0);
  server.on("save_workspace", [saves](const json::Value&) {
    // Counts save requests. The first fails, the second is answered first by an export outcome and
    // then, 150 ms later, by a save outcome with a null error, and all later saves go unanswered.
    switch (++*saves) {
      case 1:
        return replies(text(message("io_done", {{"error", "disk full"}, {"op", "save"}})));
      case 2:  // another op's outcome first, then this save's, late
        return replies(text(message("io_done", {{"op", "export"}})),
                       text(message("io_done", {{"error", nullptr}, {"op", "save"}})).after(150ms));
      default:  // never answered
        return std::vector<test::Reply>{};
    }
  });
  struct Case {
    std::chrono::milliseconds timeout;
    std::string want;
  };
  // The first two rows show that an error string fails the save while a null error counts as
  // success. The third row waits 300 ms with no answer, and the fourth shows that a zero timeout
  // also ends in the timeout error.
  const Case cases[] = {
      {5000ms, "the operation failed: disk full"},
      {5000ms, "ok"},
      {300ms, "timed out waiting for the operation to finish"},
      {0ms, "timed out waiting for the operation to finish"},
  };
  for (const auto& c : cases) {
    auto r = ws->save("/w.kvw", c.timeout);
    // Prints how many saves the handler has seen, to tell a late request from a lost one.
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want) << saves->load();
  }
  EXPECT_EQ(server.texts().front(), R"({"path":"/w.kvw","type":"save_workspace"})");
}

TEST_F(WorkspaceTest, ExportChecksTheSourceBeforeSending) {
  server.on("export_csv", [](const json::Value&) {
    return replies(text(message("io_done", {{"op", "save"}})),
                   text(message("io_done", {{"error", "no data"}, {"op", "export"}})));
  });
  ExportOptions bad;
  // "Samples" fails the case-sensitive check locally. The later server.texts() check shows that
  // this request was never sent.
  bad.source = "Samples";
  auto r = ws->export_csv("/x.csv", bad, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the operation failed: source must be one of samples, raw, packets, hex");

  ExportOptions good;
  good.source = "packets";
  good.channels = {1, 2};
  good.separator = ";";
  good.to_marker = 4;
  // The handler sends a save outcome first. The export skips it and reports its own "no data"
  // error.
  r = ws->export_csv("/x.csv", good, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the operation failed: no data");
  // Options the caller left unset are sent as defaults: decimal_comma false, from_marker null and
  // an empty instances list.
  EXPECT_EQ(server.texts(),
            (std::vector<std::string>{
                R"({"options":{"channels":[1,2],"decimal_comma":false,"from_marker":null,)"
                R"("instances":[],"separator":";","source":"packets","to_marker":4},)"
                R"("path":"/x.csv","type":"export_csv"})"}));
}

TEST_F(WorkspaceTest, AnOutcomeOvertakenByAnotherOfItsTypeStillCounts) {
  // Each outcome is followed at once by another "io_done", which replaces it
  // in the cache before the waiting thread looks.
  server.on("export_csv", [](const json::Value&) {
    return replies(text(message("io_done", {{"error", "no data"}, {"op", "export"}})),
                   text(message("io_done", {{"op", "save"}})));
  });
  server.on("save_workspace", [](const json::Value&) {
    return replies(text(message("io_done", {{"error", "read-only"}, {"op", "save"}})),
                   text(message("io_done", {{"op", "export"}})));
  });
  // The trailing outcome is in the cache before the next request is made:
  // nothing ties an "io_done" to its request, so it would count otherwise.
  auto settled = [&](const char* op) {
    // Blocks until the cache's latest "io_done" has the expected op, so that the trailing outcome
    // of one request is in place before the next request takes its mark.
    ASSERT_TRUE(ws->state().wait_for(
        [&](const State& s) {
          auto o = s.field("io_done", "op");
          return o && o->is_string() && o->as_string() == op;
        },
        5s, "the trailing outcome", false));
  };
  ExportOptions options;
  options.source = "samples";
  // Three rounds alternate the two operations. Each answer is immediately overtaken in the cache
  // by the other op's outcome.
  for (int round = 0; round < 3; ++round) {
    auto r = ws->export_csv("/x.csv", options, 5s);
    EXPECT_EQ(r ? "ok" : r.error().text(), "the operation failed: no data") << round;
    settled("save");
    r = ws->save("/w.kvw", 5s);
    EXPECT_EQ(r ? "ok" : r.error().text(), "the operation failed: read-only") << round;
    settled("export");
  }
}

TEST_F(WorkspaceTest, DeviceInfoAndDuplicate) {
  server.answer_all("device_info", parsed(R"({"type":"device_info","rows":[]})"));
  auto info = ws->device_info();
  ASSERT_TRUE(info) << info.error().text();
  // The returned value also carries "id":1, which the canned answer does not contain.
  EXPECT_EQ(json::to_text(*info), R"({"id":1,"rows":[],"type":"device_info"})");

  struct Case {
    const char* answer;
    std::string want;
  };
  // A workspace_id counts only as a non-negative integer. A missing id, -2 and 2.0 all read as 0.
  // An "error" reply becomes its message followed by its code in parentheses.
  const Case cases[] = {
      {R"({"type":"workspace_duplicated","workspace_id":9})", "9"},
      {R"({"type":"workspace_duplicated"})", "0"},
      {R"({"type":"workspace_duplicated","workspace_id":-2})", "0"},
      {R"({"type":"workspace_duplicated","workspace_id":2.0})", "0"},
      {R"({"type":"error","code":"nope","message":"cannot"})", "cannot (nope)"},
  };
  for (const auto& c : cases) {
    // Replaces the canned answer for each case, so every duplicate call sees only its own row.
    server.answer_all("duplicate_workspace", parsed(c.answer));
    auto id = ws->duplicate();
    EXPECT_EQ(id ? std::to_string(*id) : id.error().text(), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace kv
