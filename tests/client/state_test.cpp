// The state cache's folding rules and its wait.
#include "state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "connection.hpp"
#include "fake_server.hpp"
#include "json_parse.hpp"
#include "server_msg.hpp"
#include "ws_link.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::message;

// State::apply takes a shared pointer to a const value; apply_text assumes its text parses, since
// the parse result is dereferenced unchecked.
void apply(State& s, json::Value v) { s.apply(std::make_shared<const json::Value>(std::move(v))); }
void apply_text(State& s, std::string_view text) { apply(s, *json::parse(text)); }

json::Value log_line(std::string line) { return message("log", {{"line", std::move(line)}}); }

// Applying 2001 lines drops the oldest, so "1" goes and "2".."2001" stay. Log messages are folded
// into the log and are not kept as a latest event, so latest and field find nothing.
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

// A line that is missing, a number or null still adds an entry, as an empty string.
TEST(State, LogLineThatIsNoStringIsEmpty) {
  State s;
  apply_text(s, R"({"type":"log"})");
  apply_text(s, R"({"type":"log","line":12})");
  apply_text(s, R"({"type":"log","line":null})");
  EXPECT_EQ(s.log(), (std::vector<std::string>{"", "", ""}));
}

// History replaces the whole log without the 2000 cap, keeping all 5000 lines. The next line makes
// 5001 and trims to the newest 2000, dropping "1".."3001", so the front is "3002".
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

  // Only string entries are kept. A non-array lines member, or none at all, leaves an empty log
  // and also clears the "x" added before.
  apply_text(s, R"({"type":"log_history","lines":["a",1,null,"b",["c"]]})");
  EXPECT_EQ(s.log(), (std::vector<std::string>{"a", "b"}));
  apply_text(s, R"({"type":"log_history","lines":"a"})");
  EXPECT_TRUE(s.log().empty());
  apply(s, log_line("x"));
  apply_text(s, R"({"type":"log_history"})");
  EXPECT_TRUE(s.log().empty());
  EXPECT_FALSE(s.latest("log_history"));
}

// A refusal without a reason is held as an empty text, not as none. Only an exact running state
// name clears it: case, a trailing space, idle or stopped, and a non-string state all leave it in
// place.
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

// latest returns the newest message of its kind whole. field tells a member present as null (a
// value) from one that is absent (none).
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

// A top-level value that is not an object, or a type that is not a string, is neither counted by
// mark() nor folded into the log.
TEST(State, MessagesWithoutAStringTypeChangeNothing) {
  State s;
  for (auto text : {R"({"type":5,"line":"x"})", R"({"type":null})", R"({"id":1})", "[1,2]",
                    R"("log")", "3"}) {
    apply_text(s, text);
  }
  EXPECT_EQ(s.mark(), 0u);
  EXPECT_TRUE(s.log().empty());
}

// mark() counts typed messages. latest_after gives the newest of a kind only if it was applied
// after that mark, so an unrelated kind does not qualify and a fresh mark hides it again.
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

// The kinds the server defines that the cache keeps as its latest events:
// all but the three folded into the log and the refusal.
std::vector<std::string> kept_known_kinds() {
  // These three are folded into the log and the refusal, so they never show up as latest events.
  static const std::set<std::string_view> folded = {"log", "log_history", "capture_refused"};
  std::vector<std::string> kinds;
  for (const auto& k : server_msg_kinds()) {
    if (!folded.contains(k.tag)) kinds.emplace_back(k.tag);
  }
  return kinds;
}

std::string unknown_kind(int i) { return "invented_" + std::to_string(i); }

// The most kinds the cache may hold at once: every kind the server defines plus the cap on unknown
// ones.
constexpr std::size_t k_kind_bound = k_server_msg_kinds + state::k_max_unknown_kinds;
constexpr int k_flood = 200'000;

TEST(State, AFloodOfUnknownKindsKeepsTheNewestAndEveryKnownKind) {
  State s;
  const auto known = kept_known_kinds();
  for (const auto& k : known) apply(s, message(k, {{"n", 0}}));
  // One unknown kind that keeps arriving stays, however many others pass.
  apply(s, message("steady", {{"n", 0}}));
  // A weak pointer keeps nothing alive, so its expiry at the end shows the cache released its last
  // reference to the first flooded message.
  std::weak_ptr<const json::Value> first_flooded;
  std::size_t most_kinds = 0;
  // Counts every message with a string type, starting with the known kinds and the first "steady",
  // so it can be compared with mark() after the flood.
  std::uint64_t typed = known.size() + 1;
  for (int i = 0; i < k_flood; ++i) {
    auto v = std::make_shared<const json::Value>(message(unknown_kind(i), {{"pad", std::string(200, 'x')}}));
    if (i == 0) first_flooded = v;
    s.apply(std::move(v));
    ++typed;
    if (i % 500 == 0) {
      apply(s, message("steady", {{"n", i}}));
      ++typed;
    }
    if (i % 1000 == 0) {
      apply(s, message("progress", {{"n", i}}));
      ++typed;
    }
    // Sampled every 10,000 messages to check the bound held during the flood, not only at its end.
    if (i % 10'000 == 0) most_kinds = std::max(most_kinds, s.kinds());
  }
  EXPECT_LE(most_kinds, k_kind_bound);
  EXPECT_EQ(s.kinds(), known.size() + state::k_max_unknown_kinds);
  // What was dropped is gone from memory, not only from view.
  EXPECT_TRUE(first_flooded.expired());

  for (const auto& k : known) EXPECT_TRUE(s.latest(k)) << k;
  // The last multiples below 200,000 are 199,000 for progress (every 1000) and 199,500 for steady
  // (every 500).
  EXPECT_EQ(s.field("progress", "n"), json::Value(199'000));
  EXPECT_EQ(s.field("steady", "n"), json::Value(199'500));
  // The newest unknown kinds are held; "steady" takes one place of the rest.
  const int oldest_held = k_flood - static_cast<int>(state::k_max_unknown_kinds) + 1;
  EXPECT_TRUE(s.latest(unknown_kind(k_flood - 1)));
  EXPECT_TRUE(s.latest(unknown_kind(oldest_held)));
  EXPECT_FALSE(s.latest(unknown_kind(oldest_held - 1)));
  EXPECT_FALSE(s.latest(unknown_kind(0)));

  // Marks keep counting every typed message, dropped or not, and a dropped
  // kind that comes back is newer than the marks taken before it.
  EXPECT_EQ(s.mark(), typed);
  const auto mark = s.mark();
  EXPECT_FALSE(s.latest_after("hello", mark));
  EXPECT_FALSE(s.latest_after(unknown_kind(0), mark));
  // The returning kind counts as newer than the mark. It pushes out the oldest unknown kind, so
  // the count stays the same.
  apply(s, message(unknown_kind(0), {{"back", true}}));
  ASSERT_TRUE(s.latest_after(unknown_kind(0), mark));
  EXPECT_EQ(s.field(unknown_kind(0), "back"), json::Value(true));
  EXPECT_EQ(s.kinds(), known.size() + state::k_max_unknown_kinds);
}

TEST(State, AFloodOfUnknownKindsThroughAConnection) {
  // Fewer than above, so that the sanitizer builds stay quick; still many
  // times the bound.
  constexpr int k_socket_flood = 50'000;
  // Here State is filled by a live Connection reading the fake server, rather than by direct apply
  // calls.
  auto runtime = Runtime::make(2);
  State state;
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  test::FakeServer server;
  auto conn = Connection::open(runtime, server.url(), 5s, events, state);
  ASSERT_TRUE(conn) << conn.error().text();
  // Pushed events reach only connections the server has taken.
  ASSERT_TRUE(server.wait_open(1));
  server.push_event(message("hello", {{"workspace_id", 7}}));
  std::vector<test::Reply> flood;
  flood.reserve(k_socket_flood + 1);
  // trigger_count is queued after the whole flood, so seeing it means the flood has been read.
  for (int i = 0; i < k_socket_flood; ++i) flood.push_back(test::text(message(unknown_kind(i), {{"i", i}})));
  flood.push_back(test::text(message("trigger_count", {{"count", 1}})));
  server.push(std::move(flood));

  std::size_t most_kinds = 0;
  // The predicate samples kinds() on each test. false means a refusal is not watched, and 120s
  // leaves room for slow builds.
  auto r = state.wait_for(
      [&](const State& st) {
        most_kinds = std::max(most_kinds, st.kinds());
        return st.latest("trigger_count") != nullptr;
      },
      120s, "the end of the flood", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LE(most_kinds, k_kind_bound);
  EXPECT_EQ(state.kinds(), 3 + state::k_max_unknown_kinds);  // server_info, hello, trigger_count
  EXPECT_EQ(state.field("hello", "workspace_id"), json::Value(7));
  EXPECT_TRUE(state.latest("server_info"));
  EXPECT_TRUE(state.latest(unknown_kind(k_socket_flood - 1)));
  // Without "steady", all k_max_unknown_kinds places hold flooded kinds, so the one just older
  // than those is gone.
  EXPECT_FALSE(state.latest(unknown_kind(k_socket_flood - 1 - static_cast<int>(state::k_max_unknown_kinds))));
}

bool has_state(const State& s) { return s.latest("state") != nullptr; }

TEST(StateWait, ConditionAlreadyTrueWinsOverAHeldRefusal) {
  State s;
  apply_text(s, R"({"type":"state","state":"idle"})");
  apply_text(s, R"({"type":"capture_refused","reason":"r"})");
  // wait_for takes a duration or a Deadline. A condition already true returns success even with a
  // refusal held and watched, and even with no time left.
  EXPECT_TRUE(s.wait_for(has_state, 0s, "a state", true));
  EXPECT_TRUE(s.wait_for(has_state, Deadline::never(), "a state", true));
}

TEST(StateWait, ZeroTimeOutTestsTwiceThenFinally) {
  State s;
  int calls = 0;
  // Tested before registering, again after it, and once more when the deadline is found passed, so
  // three calls. The error text is "timed out waiting for " plus the description.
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
  // Refused text is "the capture was refused: " plus the reason, which is empty when none was
  // sent.
  EXPECT_EQ(r.error().text(), "the capture was refused: ");
  // Unwatched, the refusal does not matter.
  EXPECT_EQ(s.wait_for(has_state, 10ms, "a state", false).error().kind(), Error::Kind::Timeout);

  State t;
  std::thread refuse([&] {
    std::this_thread::sleep_for(20ms);
    apply_text(t, R"({"type":"capture_refused","reason":"busy"})");
  });
  // The refusal lands from another thread while the wait sleeps, and ends it before its 5s
  // deadline.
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
    // The event is applied from inside the predicate, on its first or its second test, so the
    // timing is exact without a second thread.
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

TEST(StateWait, AnEndOrRefusalLandingAfterItsCheckEndsTheWaitAtOnce) {
  // Lands just after the wait looked at the refusal and the end, before it
  // sleeps: it must wake the wait, not leave it to its deadline.
  struct Case {
    const char* name;
    std::function<void(State&)> land;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"the end", [](State& s) { s.close("gone"); }, Error::Kind::Closed},
      {"a refusal", [](State& s) { apply_text(s, R"({"type":"capture_refused","reason":"r"})"); },
       Error::Kind::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    int landed = 0;
    // The hook runs after the wait has checked for a refusal and the end, and the counter makes it
    // land only on its first run. landed == 1 then shows the wait returned without running its
    // checks again.
    s.set_after_checks([&] {
      if (landed++ == 0) c.land(s);
    });
    const auto deadline = Deadline::after(5s);
    auto r = s.wait_for(has_state, deadline, "a state", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // An unpassed 5s deadline shows the wait returned on the landing, not at its time-out.
    EXPECT_FALSE(deadline.passed()) << "the wait slept to its deadline";
    EXPECT_EQ(landed, 1);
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
  // A single state message must bring all six waiters to success.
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
  // A message with a non-string type changes nothing, so the sleeper is not woken: tested stays at
  // 2 through the 50ms pause, and rises to 3 only with the state message.
  apply_text(s, R"({"type":7})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tested, 2);
  apply_text(s, R"({"type":"state","state":"idle"})");
  waiter.join();
  EXPECT_EQ(tested, 3);
}

}  // namespace
}  // namespace kv
