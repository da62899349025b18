// The event group against the fake server: the latest message of a kind,
// the wait for one, the log lines, and a receiver of the live feed.
#include "api/events.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::replies;
using test::text;

using test::parsed;

// Reaches the events group through the connected workspace that the fixture sets up.
class EventsTest : public test::ApiTest {
 protected:
  EventsApi& events() { return ws->events(); }

  // Pushes the texts, then a marker event, and waits until that is cached:
  // everything before it has then been applied.
  void push_all(const std::vector<const char*>& texts) {
    for (const char* t : texts) server.push(test::raw_text(t));
    // The counter makes each marker differ from the ones pushed earlier, so an older cached sync
    // cannot end the wait at once.
    const std::string mark = R"({"type":"sync","n":)" + std::to_string(++syncs_) + "}";
    server.push(test::raw_text(mark));
    const json::Value want = parsed(mark);
    ASSERT_TRUE(ws->state().wait_for(
        [&](const State& s) {
          auto l = s.latest("sync");
          return l && *l == want;
        },
        5s, "the sync", false));
  }

  // Gives "(none)" when nothing of the kind is cached, which no JSON text can be.
  std::string latest(std::string_view kind) {
    auto e = events().latest_raw(kind);
    return e ? json::to_text(*e) : "(none)";
  }

 private:
  int syncs_ = 0;
};

TEST_F(EventsTest, LatestKeepsOnlyCachedKinds) {
  EXPECT_EQ(latest("state"), "(none)");
  push_all({R"({"type":"state","state":"idle","b":1,"a":2})", R"({"type":"state","state":"sampling"})",
            R"({"type":"log","line":"one"})", R"({"type":"log_history","lines":["h1","h2",3]})",
            R"({"type":"log","line":"two"})", R"({"type":"capture_refused","reason":"no"})",
            R"({"kind":"untyped"})", R"({"type":7})"});
  // Only the last state is kept, and it comes back with its keys sorted.
  EXPECT_EQ(latest("state"), R"({"state":"sampling","type":"state"})");
  // Log lines, log history, refusals, a non-string type and a missing type are never cached as
  // latest.
  for (const char* never : {"log", "log_history", "capture_refused", "7", ""}) {
    EXPECT_EQ(latest(never), "(none)") << never;
  }
  // The history replaces the line "one" that came before it, its non-string entry 3 is skipped,
  // and the later line "two" is added.
  EXPECT_EQ(events().log(), (std::vector<std::string>{"h1", "h2", "two"}));
}

TEST_F(EventsTest, WaitFor) {
  push_all({R"({"type":"hello","workspace_id":1})"});
  // A cached hello is returned at once, whether the wait allows no time or five seconds.
  for (auto t : {0ms, 5000ms}) {
    auto hello = events().wait_for("hello", t);
    ASSERT_TRUE(hello) << "cached before the call";
    EXPECT_EQ(json::to_text(**hello), R"({"type":"hello","workspace_id":1})");
  }

  // Sent 100 ms late, so the wait must pick up a message that arrives while it waits.
  server.push(text(parsed(R"({"type":"io_done","op":"save"})")).after(100ms));
  auto later = events().wait_for("io_done", 5s);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(json::to_text(**later), R"({"op":"save","type":"io_done"})");

  push_all({R"({"type":"log","line":"x"})", R"({"type":"capture_refused"})"});
  // Kinds that are not cached time out even when they were sent.
  for (const char* kind : {"log", "capture_refused", "never_sent"}) {
    auto none = events().wait_for(kind, 50ms);
    ASSERT_FALSE(none) << kind;
    EXPECT_EQ(none.error().text(), "timed out waiting for a " + std::string(kind) + " event");
  }
}

TEST_F(EventsTest, ReceiverSeesLaterMessagesInOrderButNoAnswers) {
  push_all({R"({"type":"before"})"});
  server.on("ping", [](const json::Value& r) {
    return replies(test::answer(r, test::message("pong")), text(parsed(R"({"type":"after_answer"})")));
  });
  // Subscribing after "before" is cached means the receiver never sees it.
  auto rx = events().subscribe();
  // The pong answer goes to the request, not to the feed, but the text sent after it does reach
  // the feed.
  ASSERT_TRUE(k->conn()->request("ping", {}));
  push_all({R"({"no_type":1})", R"({"type":"b","n":1})", R"({"type":"b","n":2})"});

  std::string got;
  for (;;) {
    auto e = rx.recv(Deadline::after(5s));
    ASSERT_TRUE(e);
    got += json::to_text(**e) + "\n";
    if ((*e)->find("type") && (*e)->find("type")->is_string() &&
        (*e)->find("type")->as_string() == "sync") {
      break;
    }
  }
  // Untyped messages are fanned out, and the loop ends at this test's second marker, so that
  // marker has n equal to 2.
  EXPECT_EQ(got,
            "{\"type\":\"after_answer\"}\n{\"no_type\":1}\n{\"n\":1,\"type\":\"b\"}\n"
            "{\"n\":2,\"type\":\"b\"}\n{\"n\":2,\"type\":\"sync\"}\n");
}

}  // namespace
}  // namespace kv
