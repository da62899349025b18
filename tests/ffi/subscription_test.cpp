// The delivery thread on its own, fed by a fan-out channel without a socket:
// a callback that throws ends only its own subscription, and the end of the
// stream ends the thread, leaving the handle to release.
#include "subscription.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_parse.hpp"

namespace kv::ffi {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  bool throw_on_second = false;

  // Far beyond a delivery's time, even for a thread just started on a busy
  // machine.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return texts.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return texts.size();
  }
};

void record(const char* json, void* user) {
  auto* seen = static_cast<Seen*>(user);
  bool fail;
  {
    std::lock_guard lock(seen->m);
    seen->texts.emplace_back(json);
    fail = seen->throw_on_second && seen->texts.size() == 2;
  }
  seen->cv.notify_all();
  if (fail) throw std::runtime_error("callback failed");
}

Event event(const char* text) { return std::make_shared<const json::Value>(*json::parse(text)); }

kv_subscription* subscribe(const EventSender& sender, Seen& seen) {
  return start(Delivery{{}, record, &seen, std::make_shared<std::atomic<bool>>(false), nullptr,
                        sender.subscribe()});
}

TEST(Subscription, ThrowingCallbackEndsOnlyItsOwnDeliveries) {
  auto sender = Broadcast<Event>::channel(k_event_capacity);
  Seen thrower, other;
  thrower.throw_on_second = true;
  kv_subscription* a = subscribe(sender, thrower);
  kv_subscription* b = subscribe(sender, other);
  ASSERT_TRUE(a && b);
  for (const char* t : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) sender.send(event(t));
  // Expected, not asserted: the subscriptions must stop before what they
  // record into goes.
  EXPECT_TRUE(other.wait_for(3));
  EXPECT_TRUE(thrower.wait_for(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thrower.count(), 2u);
  sender.send(event(R"({"n":4})"));
  EXPECT_TRUE(other.wait_for(4));
  stop(a);
  stop(b);
}

TEST(Subscription, EndOfStreamEndsTheThread) {
  Seen seen;
  kv_subscription* sub;
  {
    auto sender = Broadcast<Event>::channel(k_event_capacity);
    sub = subscribe(sender, seen);
    ASSERT_TRUE(sub);
    sender.send(event(R"({"type":"last"})"));
  }
  EXPECT_TRUE(seen.wait_for(1));
  // The thread ends on its own; releasing the handle then only joins it.
  std::this_thread::sleep_for(300ms);
  stop(sub);
  EXPECT_EQ(seen.texts, std::vector<std::string>{R"({"type":"last"})"});
}

}  // namespace
}  // namespace kv::ffi
