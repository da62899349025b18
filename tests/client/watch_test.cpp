// The watch over a dispatch driven without a socket: it sees exactly the
// events after its mark, in arrival order, and ends on the connection's end.
#include "watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "json_write.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Succeeds only when "op" is present, is a string and matches. A missing or non-string "op" counts
// as no match.
bool op_is(const json::Value& e, std::string_view op) {
  const json::Value* o = e.find("op");
  return o && o->is_string() && o->as_string() == op;
}

// Turns either outcome into one string so that a single EXPECT_EQ covers both events and errors.
// The expected texts show event keys in sorted order.
std::string shown(const std::expected<Event, Error>& r) {
  return r ? json::to_text(**r) : r.error().text();
}

// Drives a real Dispatch with text directly, with no socket. Watches share the broadcast channel
// and the State cache with it.
class WatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<transport::PendingTable> pending = std::make_shared<transport::PendingTable>();
  State state;
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  // Declared after pending, state and events because members are initialized in declaration order
  // and the dispatch is given all three.
  transport::Dispatch dispatch{pending, state, events};

  // Each text is handled synchronously and in the order given, just as if it had arrived in a
  // single read.
  void feed(std::initializer_list<const char*> texts) {
    for (const char* t : texts) dispatch.on_text(t);
  }

  // A deadline that has already passed, so next returns at once once nothing buffered matches.
  static Deadline soon() { return Deadline::after(0ms); }
};

TEST_F(WatchTest, ABurstIsSeenEventByEventInArrivalOrder) {
  Watch watch(events, state);
  // Both arrive before anyone looks: the cache keeps only "idle".
  feed({R"({"type":"state","state":"sampling","last_sample":-1})",
        R"({"type":"progress","last_sample":5})",
        R"({"type":"state","state":"idle","last_sample":99})"});
  // The progress event between the two state events is passed over because its type differs.
  auto any = [](const json::Value&) { return true; };
  EXPECT_EQ(shown(watch.next("state", any, soon(), "x")),
            R"({"last_sample":-1,"state":"sampling","type":"state"})");
  EXPECT_EQ(shown(watch.next("state", any, soon(), "x")),
            R"({"last_sample":99,"state":"idle","type":"state"})");
  // Both buffered events have been handed out, so the third call reports the timeout using the
  // caller's description.
  EXPECT_EQ(shown(watch.next("state", any, soon(), "the end")), "timed out waiting for the end");
}

TEST_F(WatchTest, OnlyEventsAfterTheMarkCount) {
  // Arrives before the watch exists. That puts the mark at 1, which matches the cache's count of
  // events seen.
  feed({R"({"type":"io_done","op":"save"})"});
  Watch watch(events, state);
  EXPECT_EQ(watch.mark(), 1u);
  auto save = [](const json::Value& e) { return op_is(e, "save"); };
  EXPECT_EQ(shown(watch.next("io_done", save, soon(), "the save")),
            "timed out waiting for the save");
}

// Shows that the watch reads its own buffered copy and not the cache. By the time of the call, the
// cache's latest "io_done" is already the export.
TEST_F(WatchTest, AnOutcomeOvertakenInTheCacheIsStillFound) {
  Watch watch(events, state);
  feed({R"({"type":"io_done","op":"save","error":"disk full"})",
        R"({"type":"io_done","op":"export"})"});
  ASSERT_TRUE(op_is(*state.latest("io_done"), "export"));
  auto save = [](const json::Value& e) { return op_is(e, "save"); };
  EXPECT_EQ(shown(watch.next("io_done", save, soon(), "x")),
            R"({"error":"disk full","op":"save","type":"io_done"})");
}

TEST_F(WatchTest, LaggingFallsBackToTheNewestCachedEventAfterTheMark) {
  auto save = [](const json::Value& e) { return op_is(e, "save"); };
  auto flood = [&] {
    // Sends ten more events than the channel holds, so a watch created before the flood falls
    // behind and loses part of what it was sent.
    for (std::size_t i = 0; i < k_event_capacity + 10; ++i) {
      dispatch.on_text(R"({"type":"progress","last_sample":1})");
    }
  };
  {
    Watch watch(events, state);
    feed({R"({"type":"io_done","op":"save","n":1})"});
    flood();
    // After lagging, the watch answers from the cache's newest "io_done". It is accepted only
    // because it arrived after the mark and passes the predicate.
    EXPECT_EQ(shown(watch.next("io_done", save, soon(), "x")),
              R"({"n":1,"op":"save","type":"io_done"})");
    // The same event is not given twice.
    EXPECT_EQ(shown(watch.next("io_done", save, soon(), "the save")),
              "timed out waiting for the save");
  }
  {
    // The cache's newest is older than the mark: it is no answer.
    Watch watch(events, state);
    // No "io_done" arrives after this mark, so the fallback finds nothing newer than the mark.
    flood();
    EXPECT_EQ(shown(watch.next("io_done", save, soon(), "the save")),
              "timed out waiting for the save");
  }
  {
    // A refusal lost in the flood is still seen, through the cache.
    Watch watch(events, state, true);
    feed({R"({"type":"capture_refused","reason":"no device"})"});
    flood();
    auto any = [](const json::Value&) { return true; };
    // The final true asks next to watch for refusals, so the refusal cached during the flood ends
    // the wait as an error.
    EXPECT_EQ(shown(watch.next("state", any, soon(), "x", true)),
              "the capture was refused: no device");
  }
}

// A refusal cached before the watch exists must not end its wait.
TEST_F(WatchTest, RefusalsAfterTheMarkOnlyAndOnlyWhenWatched) {
  feed({R"({"type":"capture_refused","reason":"old"})"});
  ASSERT_TRUE(state.refusal());
  // A watch that watches refusals clears the stored refusal on creation, so only refusals after
  // its mark count.
  Watch watch(events, state, true);
  EXPECT_FALSE(state.refusal());
  feed({R"({"type":"capture_refused","reason":"busy"})",
        R"({"type":"state","state":"idle","last_sample":3})"});
  auto any = [](const json::Value&) { return true; };
  // The refusal comes before the idle state in arrival order, so it ends the wait as an error.
  EXPECT_EQ(shown(watch.next("state", any, soon(), "x", true)), "the capture was refused: busy");
  // Without watching, the refusal passes by.
  Watch other(events, state);
  feed({R"({"type":"capture_refused","reason":"busy"})",
        R"({"type":"state","state":"idle","last_sample":4})"});
  // Created without refusal watching, this watch skips the refusal and reaches the idle state.
  EXPECT_EQ(shown(other.next("state", any, soon(), "x")),
            R"({"last_sample":4,"state":"idle","type":"state"})");
}

TEST_F(WatchTest, TheConnectionsEndEndsTheWaitAfterWhatArrivedBefore) {
  Watch watch(events, state);
  feed({R"({"type":"io_done","op":"load"})"});
  // Ends the connection from another thread while next is blocked. Under Deadline::never only this
  // can end the wait.
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    dispatch.on_end();
  });
  auto load = [](const json::Value& e) { return op_is(e, "load"); };
  // The load event arrived before the end, so it is still delivered first.
  EXPECT_EQ(shown(watch.next("io_done", load, Deadline::never(), "x")),
            R"({"op":"load","type":"io_done"})");
  EXPECT_EQ(shown(watch.next("io_done", load, Deadline::never(), "x")),
            "the connection closed: the server closed the connection");
  ender.join();
  // A watch made after the end fails at once too.
  Watch late(events, state);
  // The end is remembered, so a watch created after it fails at once rather than waiting forever.
  EXPECT_EQ(shown(late.next("io_done", load, Deadline::never(), "x")),
            "the connection closed: the server closed the connection");
}

TEST_F(WatchTest, TheDeadlineEndsTheWaitEvenInAStreamOfOtherEvents) {
  Watch watch(events, state);
  std::atomic<bool> stop{false};
  // A steady stream of events that the predicate rejects. The 200 ms deadline must still expire,
  // so unmatched arrivals must not extend the wait.
  std::thread chatter([&] {
    while (!stop) {
      dispatch.on_text(R"({"type":"progress","last_sample":1})");
      std::this_thread::sleep_for(1ms);
    }
  });
  auto none = [](const json::Value&) { return false; };
  EXPECT_EQ(shown(watch.next("progress", none, Deadline::after(200ms), "nothing")),
            "timed out waiting for nothing");
  stop = true;
  chatter.join();
}

// Watches are created while a second thread is dispatching, which exercises the race between
// taking the mark and subscribing.
TEST_F(WatchTest, AWatchMadeWhileEventsArriveStartsExactlyAtItsMark) {
  // Every event carries its arrival number, which is also the cache's
  // sequence number: the first event a watch sees is the one after its mark.
  constexpr int k_events = 20000;
  std::thread reader([&] {
    for (int i = 1; i <= k_events; ++i) {
      dispatch.on_text(R"({"type":"progress","n":)" + std::to_string(i) + "}");
    }
  });
  auto any = [](const json::Value&) { return true; };
  for (int round = 0; round < 50; ++round) {
    Watch watch(events, state);
    // Once the reader has sent everything, no event can follow the mark, and next would only time
    // out.
    if (watch.mark() >= static_cast<State::Mark>(k_events)) break;
    auto e = watch.next("progress", any, Deadline::after(5s), "x");
    ASSERT_TRUE(e) << e.error().text();
    const json::Value* n = (*e)->find("n");
    // A watch that lagged gives the cache's newest instead, later still.
    ASSERT_TRUE(n && n->kind() == json::Kind::U64);
    // The first event seen must never come from before or at the mark.
    EXPECT_GE(n->as_u64(), watch.mark() + 1);
    // Anything other than mark+1 is only allowed through the lag fallback. That path needs more
    // than a channel's worth of events after the mark, so n must exceed mark + k_event_capacity.
    if (n->as_u64() != watch.mark() + 1) {
      EXPECT_GT(n->as_u64(), watch.mark() + k_event_capacity);
    }
  }
  // Joined only after the rounds, since the loop may stop before all 20000 events are sent.
  reader.join();
}

}  // namespace
}  // namespace kv
