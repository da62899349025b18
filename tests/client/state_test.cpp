// The state cache's folding rules and its wait.
#include "state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_server.hpp"
#include "json_parse.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::message;

void apply(State& s, json::Value v) { s.apply(std::make_shared<const json::Value>(std::move(v))); }
void apply_text(State& s, std::string_view text) { apply(s, *json::parse(text)); }

json::Value log_line(std::string line) { return message("log", {{"line", std::move(line)}}); }

TEST(State, LogKeepsTheNewest2000Lines) {
  State s;
  for (int i = 1; i <= 2001; ++i) apply(s, log_line(std::to_string(i)));
  auto log = s.log();
  ASSERT_EQ(log.size(), 2000u);
  EXPECT_EQ(log.front(), "2");
  EXPECT_EQ(log.back(), "2001");
  EXPECT_FALSE(s.latest("log"));
  EXPECT_FALSE(s.field("log", "line"));
}

TEST(State, LogLineThatIsNoStringIsEmpty) {
  State s;
  apply_text(s, R"({"type":"log"})");
  apply_text(s, R"({"type":"log","line":12})");
  apply_text(s, R"({"type":"log","line":null})");
  EXPECT_EQ(s.log(), (std::vector<std::string>{"", "", ""}));
}

TEST(State, LogHistoryReplacesTheLogUntrimmedUntilTheNextLine) {
  State s;
  apply(s, log_line("before"));
  json::Array lines;
  for (int i = 1; i <= 5000; ++i) lines.emplace_back(std::to_string(i));
  apply(s, message("log_history", {{"lines", std::move(lines)}}));
  EXPECT_EQ(s.log().size(), 5000u);
  EXPECT_EQ(s.log().front(), "1");
  apply(s, log_line("next"));
  auto log = s.log();
  ASSERT_EQ(log.size(), 2000u);
  EXPECT_EQ(log.front(), "3002");
  EXPECT_EQ(log.back(), "next");

  apply_text(s, R"({"type":"log_history","lines":["a",1,null,"b",["c"]]})");
  EXPECT_EQ(s.log(), (std::vector<std::string>{"a", "b"}));
  apply_text(s, R"({"type":"log_history","lines":"a"})");
  EXPECT_TRUE(s.log().empty());
  apply(s, log_line("x"));
  apply_text(s, R"({"type":"log_history"})");
  EXPECT_TRUE(s.log().empty());
  EXPECT_FALSE(s.latest("log_history"));
}

TEST(State, RefusalIsClearedOnlyByARunningState) {
  State s;
  EXPECT_FALSE(s.refusal());
  apply_text(s, R"({"type":"capture_refused"})");
  EXPECT_EQ(s.refusal(), "");
  apply_text(s, R"({"type":"capture_refused","reason":"no device"})");
  EXPECT_EQ(s.refusal(), "no device");
  EXPECT_FALSE(s.latest("capture_refused"));

  for (const char* kept : {"idle", "Sampling", "sampling ", "stopped"}) {
    apply(s, message("state", {{"state", kept}}));
    EXPECT_EQ(s.refusal(), "no device") << kept;
    EXPECT_EQ(s.field("state", "state"), json::Value(kept));
  }
  apply_text(s, R"({"type":"state","state":7})");
  EXPECT_TRUE(s.refusal());

  for (const char* running :
       {"purging", "sampling", "preparing", "pretrigger", "configuring", "waiting_trigger"}) {
    apply_text(s, R"({"type":"capture_refused","reason":"r"})");
    apply(s, message("state", {{"state", running}}));
    EXPECT_FALSE(s.refusal()) << running;
    EXPECT_TRUE(state::is_running(running));
  }
}

TEST(State, LatestAndFieldCopyOutOfTheCache) {
  State s;
  EXPECT_FALSE(s.latest("hello"));
  EXPECT_FALSE(s.field("hello", "workspace_id"));
  apply_text(s, R"({"type":"hello","workspace_id":3,"device":null})");
  apply_text(s, R"({"type":"hello","workspace_id":4,"device":null})");
  ASSERT_TRUE(s.latest("hello"));
  EXPECT_EQ(*s.latest("hello"), *json::parse(R"({"type":"hello","workspace_id":4,"device":null})"));
  EXPECT_EQ(s.field("hello", "workspace_id"), json::Value(4));
  EXPECT_EQ(s.field("hello", "device"), json::Value());  // present as null: a value
  EXPECT_FALSE(s.field("hello", "absent"));
}

TEST(State, MessagesWithoutAStringTypeChangeNothing) {
  State s;
  for (auto text : {R"({"type":5,"line":"x"})", R"({"type":null})", R"({"id":1})", "[1,2]",
                    R"("log")", "3"}) {
    apply_text(s, text);
  }
  EXPECT_EQ(s.mark(), 0u);
  EXPECT_TRUE(s.log().empty());
}

TEST(State, MarksTellNewerEventsFromLeftovers) {
  State s;
  apply_text(s, R"({"type":"io_done","op":"save"})");
  const auto mark = s.mark();
  EXPECT_TRUE(s.latest("io_done"));
  EXPECT_FALSE(s.latest_after("io_done", mark));
  apply(s, log_line("unrelated"));
  EXPECT_FALSE(s.latest_after("io_done", mark));
  apply_text(s, R"({"type":"io_done","op":"load"})");
  auto fresh = s.latest_after("io_done", mark);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->find("op")->as_string(), "load");
  EXPECT_FALSE(s.latest_after("io_done", s.mark()));
}

bool has_state(const State& s) { return s.latest("state") != nullptr; }

TEST(StateWait, ConditionAlreadyTrueWinsOverAHeldRefusal) {
  State s;
  apply_text(s, R"({"type":"state","state":"idle"})");
  apply_text(s, R"({"type":"capture_refused","reason":"r"})");
  EXPECT_TRUE(s.wait_for(has_state, 0s, "a state", true));
  EXPECT_TRUE(s.wait_for(has_state, Deadline::never(), "a state", true));
}

TEST(StateWait, ZeroTimeOutTestsTwiceThenFinally) {
  State s;
  int calls = 0;
  auto r = s.wait_for([&](const State&) { return ++calls, false; }, 0s, "nothing", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for nothing");
  EXPECT_EQ(calls, 3);
}

TEST(StateWait, WatchedRefusalFails) {
  State s;
  apply_text(s, R"({"type":"capture_refused"})");
  auto r = s.wait_for(has_state, 5s, "a state", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Refused);
  EXPECT_EQ(r.error().text(), "the capture was refused: ");
  // Unwatched, the refusal does not matter.
  EXPECT_EQ(s.wait_for(has_state, 10ms, "a state", false).error().kind(), Error::Kind::Timeout);

  State t;
  std::thread refuse([&] {
    std::this_thread::sleep_for(20ms);
    apply_text(t, R"({"type":"capture_refused","reason":"busy"})");
  });
  auto late = t.wait_for(has_state, 5s, "a state", true);
  refuse.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the capture was refused: busy");
}

TEST(StateWait, NoLostWakeUpAroundRegistering) {
  // The event lands while the condition is being tested, before and after
  // the wait registers; either way the wait must see it without running
  // into its deadline.
  for (int landing_call : {1, 2}) {
    State s;
    int calls = 0;
    auto r = s.wait_for(
        [&](const State& st) {
          if (++calls == landing_call) {
            apply_text(s, R"({"type":"state","state":"idle"})");
            return false;
          }
          return has_state(st);
        },
        10s, "a state", false);
    EXPECT_TRUE(r) << landing_call;
  }
}

TEST(StateWait, OneEventWakesEveryWaiter) {
  State s;
  constexpr int k_waiters = 6;
  std::atomic<int> tested{0}, succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < k_waiters; ++i) {
    threads.emplace_back([&] {
      auto r = s.wait_for(
          [&](const State& st) {
            ++tested;
            return has_state(st);
          },
          10s, "a state", false);
      if (r) ++succeeded;
    });
  }
  // Each waiter has registered once it has tested twice.
  while (tested < 2 * k_waiters) std::this_thread::yield();
  apply_text(s, R"({"type":"state","state":"idle"})");
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, k_waiters);
}

TEST(StateWait, IgnoredMessagesWakeNobody) {
  State s;
  std::atomic<int> tested{0};
  std::thread waiter([&] {
    (void)s.wait_for([&](const State& st) { return ++tested, has_state(st); }, 10s, "a state",
                     false);
  });
  while (tested < 2) std::this_thread::yield();
  apply_text(s, R"({"type":7})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tested, 2);
  apply_text(s, R"({"type":"state","state":"idle"})");
  waiter.join();
  EXPECT_EQ(tested, 3);
}

}  // namespace
}  // namespace kv
