// Many callers on one connection at once, with events flowing, pages,
// time-outs and the server closing mid-run: every caller gets its own answer
// or the closed error, and the socket is read by one thread at a time (run
// under ThreadSanitizer by the tsan build).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "fake_server.hpp"
#include "json_write.hpp"
#include "ws_link.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::message;
using test::replies;

constexpr std::string_view k_closed_by_server = "the connection closed: the server closed the connection";
constexpr std::string_view k_closed_queue = "the connection closed: the connection is closed";

test::Bytes page_for(std::uint64_t n) { return test::Bytes(n % 300, static_cast<std::uint8_t>(n)); }

struct Stress {
  test::FakeServer server;
  std::shared_ptr<Runtime> runtime = Runtime::make();
  State state;
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  std::shared_ptr<Connection> conn;
  std::atomic<int> observed{0};
  std::unique_ptr<Connection::Observation> observation;

  Stress() {
    // Each answer comes with an event before it, some a little later.
    server.on("echo", [](const json::Value& req) {
      const auto n = req.find("n")->as_u64();
      return replies(test::text(message("tick", {{"n", n}})),
                     test::answer(req, message("echo", {{"n", n}})).after(std::chrono::milliseconds(n % 3)));
    });
    server.on("page", [](const json::Value& req) {
      return replies(test::frame_to(req, page_for(req.find("n")->as_u64())));
    });
    auto c = Connection::open(runtime, server.url(), 5s, events, state);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    conn = *c;
    observation = conn->observe([this](const json::Value&) { ++observed; });
  }

  // One request of a kind chosen by n; "" when it got what it should, else
  // what it got.
  std::string one(std::uint64_t n) {
    switch (n % 8) {
      case 0: {
        // Never answered: its time-out, and a late nothing.
        auto r = conn->request_with("hang", {{"n", n}}, 20ms);
        return r ? "an answer to hang" : r.error().text() == "timed out waiting for an answer to hang" ? "" : r.error().text();
      }
      case 1: {
        auto r = conn->request_frame("page", {{"n", n}});
        if (!r) return r.error().text();
        return std::vector<std::uint8_t>(r->begin(), r->end()) == page_for(n) ? "" : "the wrong page";
      }
      case 2: {
        auto r = conn->send("note", {{"n", n}});
        return r ? "" : r.error().text();
      }
      default: {
        auto r = conn->request("echo", {{"n", n}});
        if (!r) return r.error().text();
        const json::Value* got = r->find("n");
        return got && *got == json::Value(n) ? "" : "the wrong answer " + json::to_text(*r);
      }
    }
  }
};

TEST(ConnectionStress, ManyCallersGetTheirOwnAnswers) {
  Stress s;
  ASSERT_TRUE(s.conn);
  auto subscriber = s.conn->subscribe();
  constexpr int k_threads = 16, k_each = 120;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(k_threads);
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_each && failures[t].empty(); ++i) {
        failures[t] = s.one(static_cast<std::uint64_t>(t * k_each + i));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Every echo's event went through the cache and the observers.
  int echoes = 0;
  for (int n = 0; n < k_threads * k_each; ++n) echoes += n % 8 >= 3;
  EXPECT_GE(s.observed.load(), echoes);
  EXPECT_TRUE(s.state.latest("tick"));
  auto first = subscriber.recv(Deadline::after(0ms));
  EXPECT_TRUE(first || first.error().kind == Broadcast<Event>::RecvError::Kind::Lagged);
}

TEST(ConnectionStress, ServerClosingMidRunEndsEveryCallerAtOnce) {
  Stress s;
  ASSERT_TRUE(s.conn);
  constexpr int k_threads = 16;
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(k_threads);
  std::vector<std::atomic<int>> done(k_threads);
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0;; ++i) {
        const bool after_close = closed.load();
        auto f = s.one(static_cast<std::uint64_t>(t) * 100000 + i);
        if (f.empty()) {
          ++done[t];
          continue;
        }
        if (f != k_closed_by_server && f != k_closed_queue) failures[t] = f;
        // Once closed, no caller waits for a time-out: the first failure
        // after the close is the closed error itself.
        if (!after_close && !closed.load()) failures[t] = "closed before the server closed: " + f;
        return;
      }
    });
  }
  // Every caller has had answers before the close, however slow the machine.
  const auto ready_by = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < ready_by &&
         !std::ranges::all_of(done, [](const auto& d) { return d.load() > 0; })) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  closed = true;
  const auto start = std::chrono::steady_clock::now();
  s.server.abort();
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int t = 0; t < k_threads; ++t) {
    EXPECT_EQ(failures[t], "") << t;
    EXPECT_GT(done[t].load(), 0) << t;
  }
}

// A caller that waits on the socket for an answer that does not come runs
// the write another caller hands it at once, not when it gives up.
TEST(ConnectionStress, AWaitingCallerRunsAnotherCallersWrite) {
  Stress s;
  ASSERT_TRUE(s.conn);
  // The echo's time-out ends well before the hanging request's: an echo
  // written only when that one gives up fails, however slow the machine.
  std::thread hang([&] { (void)s.conn->request_with("hang", {{"n", 0}}, 30s); });
  auto hung = s.server.wait_request("hang");
  EXPECT_TRUE(hung);
  std::this_thread::sleep_for(50ms);  // its caller settles in its wait
  auto r = s.conn->request_with("echo", {{"n", 3}}, 10s);
  EXPECT_TRUE(r) << r.error().text();
  if (hung) s.server.push(test::answer(*hung, message("hang")));
  hang.join();
}

// The last holder of the connection and its run time lets go from inside a
// dispatch observer, on the background reader: nothing waits for itself, and
// the socket goes.
TEST(ConnectionStress, ReleasedFromInsideItsOwnDispatch) {
  test::FakeServer server;
  State state;
  std::shared_ptr<Connection> conn;
  {
    auto runtime = Runtime::make();
    auto c = Connection::open(runtime, server.url(), 5s, Broadcast<Event>::channel(k_event_capacity), state);
    ASSERT_TRUE(c) << c.error().text();
    conn = *c;
  }
  std::atomic<bool> released{false};
  auto holder = std::make_shared<std::shared_ptr<Connection>>(std::move(conn));
  auto observation = (*holder)->observe([holder, &released](const json::Value& e) {
    const json::Value* t = e.find("type");
    if (t && *t == json::Value("drop") && *holder) {
      holder->reset();
      released = true;
    }
  });
  ASSERT_TRUE(server.wait_open(1));
  server.push_event(message("drop"));
  EXPECT_TRUE(server.wait_open(0));
  EXPECT_TRUE(released.load());
  observation.reset();
}

}  // namespace
}  // namespace kv
