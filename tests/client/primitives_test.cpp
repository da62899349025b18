// Deadline, Notifier, OneShot and Broadcast, each driven by plain threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.hpp"
#include "deadline.hpp"
#include "notifier.hpp"
#include "oneshot.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  const auto now = Clock::now();
  const auto inf = std::numeric_limits<double>::infinity();
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  using DSeconds = std::chrono::duration<double>;

  // Too large for the clock: no deadline.
  EXPECT_TRUE(Deadline::after_from(now, std::chrono::hours::max()).is_never());
  EXPECT_TRUE(Deadline::after_from(now, Clock::duration::max()).is_never());
  EXPECT_TRUE(Deadline::after_from(now, DSeconds(1e300)).is_never());
  EXPECT_TRUE(Deadline::after_from(now, DSeconds(inf)).is_never());
  EXPECT_TRUE(Deadline::after_from(Clock::time_point::max() - 1s, 2s).is_never());

  // Zero, negative and not-a-number: already passed.
  for (auto d : {DSeconds(0), DSeconds(-1), DSeconds(-inf), DSeconds(nan)}) {
    auto dl = Deadline::after_from(now, d);
    ASSERT_FALSE(dl.is_never()) << d.count();
    EXPECT_TRUE(dl.passed_at(now)) << d.count();
    EXPECT_EQ(dl.remaining_at(now), Clock::duration::zero());
  }
  EXPECT_TRUE(Deadline::after_from(now, std::chrono::hours::min()).passed_at(now));

  const auto in_5s = Deadline::after_from(now, 5s);
  EXPECT_EQ(in_5s.remaining_at(now), 5s);
  EXPECT_FALSE(in_5s.passed_at(now + 4s));
  EXPECT_TRUE(in_5s.passed_at(now + 5s));
  EXPECT_EQ(in_5s.remaining_at(now + 6s), Clock::duration::zero());
  EXPECT_EQ(Deadline::never().remaining_at(now), Clock::duration::max());
  EXPECT_FALSE(Deadline::never().passed_at(Clock::time_point::max()));
}

TEST(Notifier, WakesOnlyWaitersRegisteredBeforeTheWake) {
  Notifier n;
  n.notify_all();  // nobody registered: nothing is kept
  auto ticket = n.ticket();
  EXPECT_FALSE(n.wait(ticket, Deadline::after(20ms)));
  n.notify_all();  // between ticket and wait: not lost
  EXPECT_TRUE(n.wait(ticket, Deadline::after(0ms)));
}

TEST(Notifier, OneWakeReachesEveryWaiter) {
  Notifier n;
  constexpr int k_waiters = 8;
  std::atomic<int> registered{0}, woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < k_waiters; ++i) {
    threads.emplace_back([&] {
      auto t = n.ticket();
      ++registered;
      if (n.wait(t, Deadline::after(5s))) ++woken;
    });
  }
  while (registered < k_waiters) std::this_thread::yield();
  n.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, k_waiters);
}

TEST(OneShot, CarriesOneValueAcrossThreads) {
  auto [tx, rx] = OneShot<int>::make();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send(42));
  });
  EXPECT_EQ(rx.recv(Deadline::after(5s)), 42);
  t.join();
}

TEST(OneShot, EndsOfTheSlot) {
  {  // sender dropped without a value
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(Deadline::after(5s)).error(), OneShot<int>::RecvError::Dropped);
  }
  {  // nothing before the deadline
    auto [tx, rx] = OneShot<int>::make();
    EXPECT_EQ(rx.recv(Deadline::after(20ms)).error(), OneShot<int>::RecvError::Timeout);
  }
  {  // a value already there is taken even with the deadline passed
    auto [tx, rx] = OneShot<int>::make();
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv(Deadline::after(0ms)), 7);
  }
  {  // the receiver stopped listening: the send is refused
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {  // identity, so a table can remove only its own slot
    auto [tx1, rx1] = OneShot<int>::make();
    auto [tx2, rx2] = OneShot<int>::make();
    EXPECT_TRUE(tx1.pairs_with(rx1));
    EXPECT_FALSE(tx1.pairs_with(rx2));
  }
}

using IntCast = Broadcast<int>;

std::vector<int> drain(IntCast::Receiver& rx) {
  std::vector<int> got;
  for (;;) {
    auto v = rx.recv(Deadline::after(0ms));
    if (!v) break;
    got.push_back(*v);
  }
  return got;
}

TEST(Broadcast, NewReceiverSeesOnlyLaterValues) {
  auto tx = IntCast::channel(8);
  tx.send(1);
  auto a = tx.subscribe();
  tx.send(2);
  auto b = tx.subscribe();
  tx.send(3);
  EXPECT_EQ(drain(a), (std::vector<int>{2, 3}));
  EXPECT_EQ(drain(b), (std::vector<int>{3}));
}

TEST(Broadcast, LaggingReceiverLosesTheOldestAndIsTold) {
  auto tx = IntCast::channel(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    ASSERT_EQ(fast.recv(Deadline::after(0ms)), i);
  }
  auto lag = slow.recv(Deadline::after(0ms));
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, IntCast::RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  EXPECT_EQ(drain(slow), (std::vector<int>{6, 7, 8, 9}));
}

// A receiver takes everything there is at once, but what it holds and has not
// handed out still counts against its window, and values it filters out count
// too: it loses exactly what a receiver taking one value at a time would.
TEST(Broadcast, HeldAndFilteredValuesCountAgainstTheWindow) {
  struct Case {
    const char* name;
    bool odd_only;
    int before_first;  // sent before the first receive
    int after_first;   // sent after it
    std::vector<int> first;
    IntCast::RecvError::Kind second_kind;
    std::uint64_t missed;
    std::vector<int> rest;
  };
  const std::vector<Case> cases = {
      // 1..3 held after taking 0; 4..7 push the window past them.
      {"held", false, 4, 4, {0}, IntCast::RecvError::Kind::Lagged, 3, {4, 5, 6, 7}},
      // One more only: the held values are all still inside the window.
      {"held within", false, 4, 1, {0}, IntCast::RecvError::Kind::Timeout, 0, {1, 2, 3, 4}},
      // Only odd values come out; the even ones still fill the window.
      {"filtered", true, 4, 4, {1}, IntCast::RecvError::Kind::Lagged, 2, {5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = IntCast::channel(4);
    auto rx = tx.subscribe();
    if (c.odd_only) rx.keep_only([](const int& v) { return v % 2 == 1; });
    int n = 0;
    for (int i = 0; i < c.before_first; ++i) tx.send(n++);
    std::vector<int> first;
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      auto v = rx.recv(Deadline::after(0ms));
      ASSERT_TRUE(v);
      first.push_back(*v);
    }
    EXPECT_EQ(first, c.first);
    for (int i = 0; i < c.after_first; ++i) tx.send(n++);
    if (c.second_kind == IntCast::RecvError::Kind::Lagged) {
      auto lag = rx.recv(Deadline::after(0ms));
      ASSERT_FALSE(lag);
      EXPECT_EQ(lag.error().kind, IntCast::RecvError::Kind::Lagged);
      EXPECT_EQ(lag.error().missed, c.missed);
      EXPECT_EQ(drain(rx), c.rest);
    } else {
      EXPECT_EQ(drain(rx), c.rest);
    }
  }
}

// Values pushed as a batch are in the stream from the push on: a receiver
// made meanwhile starts after them, they push the oldest out of the window,
// and they are seen once the batch is published or the last sender goes.
TEST(Broadcast, PushedBatchesKeepTheStreamAndTheWindow) {
  {
    auto tx = IntCast::channel(8);
    auto early = tx.subscribe();
    tx.push(1);
    tx.push(2);
    auto late = tx.subscribe();
    tx.push(3);
    tx.publish();
    EXPECT_EQ(drain(early), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain(late), (std::vector<int>{3}));
  }
  {
    // Two past the window, none of it published on purpose.
    auto tx = IntCast::channel(64);
    auto rx = tx.subscribe();
    for (int i = 0; i < 66; ++i) tx.push(i);
    auto lag = rx.recv(Deadline::after(0ms));
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, IntCast::RecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().missed, 2u);
    std::vector<int> got = drain(rx);
    tx.publish();
    for (int v : drain(rx)) got.push_back(v);
    std::vector<int> want(64);
    std::iota(want.begin(), want.end(), 2);
    EXPECT_EQ(got, want);
  }
  {
    auto tx = std::make_optional(IntCast::channel(8));
    auto rx = tx->subscribe();
    tx->push(7);
    tx.reset();
    EXPECT_EQ(rx.recv(Deadline::after(0ms)), 7);
    EXPECT_EQ(rx.recv(Deadline::after(0ms)).error().kind, IntCast::RecvError::Kind::Closed);
  }
}

// A sleeper is woken by a published batch when any value of it is one it
// keeps, not only the last.
TEST(Broadcast, PublishedBatchWakesWhoKeepsAnyOfIt) {
  auto tx = IntCast::channel(1024);
  auto odd = tx.subscribe();
  odd.keep_only([](const int& v) { return v % 2 == 1; });
  std::atomic<int> got{-1};
  std::thread t([&] {
    auto v = odd.recv(Deadline::after(5s));
    if (v) got = *v;
  });
  std::this_thread::sleep_for(20ms);
  tx.push(2);
  tx.push(5);
  tx.push(4);
  tx.publish();
  t.join();
  EXPECT_EQ(got.load(), 5);
}

// A sleeping receiver is woken by a value it keeps, by an interrupt when it
// asked for that, and by the last sender's end; not by values it filters out.
TEST(Broadcast, SleepingReceiversWakeOnlyForWhatConcernsThem) {
  auto tx = std::make_optional(IntCast::channel(16));
  auto odd = tx->subscribe();
  odd.keep_only([](const int& v) { return v % 2 == 1; });
  auto stops = tx->subscribe();
  auto stays = tx->subscribe();
  std::atomic<int> got_odd{-1};
  std::atomic<bool> stopped{false}, closed{false};
  std::thread a([&] {
    auto v = odd.recv(Deadline::after(5s));
    if (v) got_odd = *v;
  });
  std::thread b([&] {
    auto v = stops.recv(Deadline::after(5s), true);
    // Values come first, then the interrupt.
    while (v) v = stops.recv(Deadline::after(5s), true);
    stopped = v.error().kind == IntCast::RecvError::Kind::Interrupted;
  });
  std::thread c([&] {
    for (;;) {
      auto v = stays.recv(Deadline::after(5s), false);
      if (!v) {
        closed = v.error().kind == IntCast::RecvError::Kind::Closed;
        return;
      }
    }
  });
  std::this_thread::sleep_for(20ms);
  tx->send(2);
  tx->send(4);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got_odd.load(), -1);
  tx->send(5);
  a.join();
  EXPECT_EQ(got_odd.load(), 5);
  tx->interrupt();
  b.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(closed);
  tx.reset();
  c.join();
  EXPECT_TRUE(closed);
}

// Receivers get one text slot per value: the text is made once, whoever asks
// first.
TEST(Broadcast, SharedTextIsMadeOncePerValue) {
  auto tx = IntCast::channel(8);
  std::vector<IntCast::Receiver> rxs;
  for (int i = 0; i < 4; ++i) rxs.push_back(tx.subscribe());
  std::atomic<int> made{0};
  constexpr int k_values = 5;
  for (int n = 0; n < k_values; ++n) tx.send(n);
  std::vector<std::thread> threads;
  std::vector<std::vector<const char*>> seen(rxs.size());
  for (std::size_t i = 0; i < rxs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < k_values; ++n) {
        auto item = rxs[i].next(Deadline::after(5s));
        ASSERT_TRUE(item && item->text);
        // Every other value has a text too long to be kept in the slot.
        const std::string want = std::to_string(n) + std::string(n % 2 ? 200 : 0, '.');
        const std::string_view text = item->text->get([&](std::string& out) {
          ++made;
          out += want;
        });
        EXPECT_EQ(text, want);
        EXPECT_EQ(text.data()[text.size()], '\0');
        seen[i].push_back(text.data());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), k_values);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(Broadcast, EndsWhenTheLastSenderGoesAfterDraining) {
  auto tx = std::make_optional(IntCast::channel(4));
  auto rx = tx->subscribe();
  auto copy = std::make_optional(*tx);
  tx->send(5);
  tx.reset();
  EXPECT_EQ(rx.recv(Deadline::after(0ms)), 5);
  EXPECT_EQ(rx.recv(Deadline::after(20ms)).error().kind, IntCast::RecvError::Kind::Timeout);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    copy.reset();
  });
  EXPECT_EQ(rx.recv(Deadline::after(5s)).error().kind, IntCast::RecvError::Kind::Closed);
  t.join();
}

TEST(Broadcast, ManyReceiversOnTheirOwnThreads) {
  auto tx = IntCast::channel(1024);
  constexpr int k_values = 500;
  std::vector<IntCast::Receiver> rxs;
  for (int i = 0; i < 4; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  std::vector<int> sums(rxs.size());
  for (std::size_t i = 0; i < rxs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < k_values; ++n) {
        auto v = rxs[i].recv(Deadline::after(5s));
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, n);  // arrival order
        sums[i] += *v;
      }
    });
  }
  for (int n = 0; n < k_values; ++n) tx.send(n);
  for (auto& t : threads) t.join();
  for (int s : sums) EXPECT_EQ(s, k_values * (k_values - 1) / 2);
}

}  // namespace
}  // namespace kv
