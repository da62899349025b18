// Events delivered per second from the fake server over loopback to 1, 4 and
// 16 subscriptions of the C interface (each its own thread and callback),
// unfiltered and filtered to half the stream, next to the peer: one plain
// receiver of the connection's fan-out reading on its own thread, without a
// callback thread or the JSON text. Each round pushes 1000 small events
// (inside the 1024 window) and waits until every subscriber has its share,
// so nothing is lost and the rate is what a subscriber actually receives.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/events.hpp"
#include "fake_server.hpp"
#include "handles.hpp"
#include "korvane.h"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int k_round = 1000;

// "tick" and "tock" alternate, so a subscription to ["tick"] gets half.
std::vector<kv::test::Reply> round_of_events() {
  std::vector<kv::test::Reply> out;
  out.reserve(k_round);
  for (int i = 0; i < k_round; ++i) {
    out.push_back(kv::test::raw_text(std::string(R"({"type":")") + (i % 2 ? "tock" : "tick") +
                                     R"(","n":)" + std::to_string(i) + "}"));
  }
  return out;
}

// Counts deliveries and wakes the bench when every subscriber has its due.
struct Tally {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<long> delivered{0};
  std::atomic<long> due{0};

  void add() {
    if (delivered.fetch_add(1) + 1 == due.load()) {
      std::lock_guard lock(m);
      cv.notify_all();
    }
  }
  bool wait(long target) {
    std::unique_lock lock(m);
    due.store(target);
    return cv.wait_for(lock, 10s, [&] { return delivered.load() >= target; });
  }
};

void on_event(const char*, void* user) { static_cast<Tally*>(user)->add(); }

struct Setup {
  Setup() {
    server.on("open_workspace", [](const kv::json::Value&) {
      return kv::test::replies(kv::test::text(
          kv::test::message("hello", {{"workspace_id", kv::json::Value(1u)}})));
    });
    srv = kv_server_connect_with(server.url().c_str(), 10.0, true);
    if (srv == nullptr) throw std::runtime_error(kv_last_error());
    ws = kv_server_create(srv, "demo");
    if (ws == nullptr) throw std::runtime_error(kv_last_error());
  }
  ~Setup() {
    kv_workspace_free(ws);
    kv_server_disconnect(srv);
  }
  kv::test::FakeServer server;
  kv_server* srv = nullptr;
  kv_workspace* ws = nullptr;
  std::vector<kv::test::Reply> events = round_of_events();
};

Setup& setup() {
  static Setup s;
  return s;
}

// Subscriptions through kv_events_subscribe; arg 0: how many, arg 1: filtered.
void BM_Subscriptions(benchmark::State& state) {
  auto& s = setup();
  const int subscribers = static_cast<int>(state.range(0));
  const bool filtered = state.range(1) != 0;
  Tally tally;
  std::vector<kv_subscription*> subs;
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(kv_events_subscribe(s.ws, filtered ? R"(["tick"])" : nullptr, on_event, &tally));
  }
  const long per_round = static_cast<long>(subscribers) * (filtered ? k_round / 2 : k_round);
  long target = 0;
  for (auto _ : state) {
    s.server.push(s.events);
    target += per_round;
    if (!tally.wait(target)) state.SkipWithError("events were lost or late");
  }
  for (auto* sub : subs) kv_events_unsubscribe(sub);
  state.SetItemsProcessed(tally.delivered.load());
  state.counters["per_subscriber_per_s"] =
      benchmark::Counter(static_cast<double>(tally.delivered.load()) / subscribers,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Subscriptions)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->ArgNames({"subs", "filtered"})
    ->UseRealTime()
    ->MinTime(1.0);

// The peer: the same fan-out read straight by one plain thread, with no
// callback, no JSON text and no filter.
void BM_PlainReceiver(benchmark::State& state) {
  auto& s = setup();
  Tally tally;
  std::atomic<bool> stop{false};
  // Made before the thread starts, so that it misses nothing.
  kv::EventReceiver rx = s.ws->workspace.events().subscribe();
  std::thread reader([&] {
    while (!stop.load(std::memory_order_acquire)) {
      if (rx.recv(kv::Deadline::after(200ms))) tally.add();
    }
  });
  long target = 0;
  for (auto _ : state) {
    s.server.push(s.events);
    target += k_round;
    if (!tally.wait(target)) state.SkipWithError("events were lost or late");
  }
  stop.store(true, std::memory_order_release);
  reader.join();
  state.SetItemsProcessed(tally.delivered.load());
}
BENCHMARK(BM_PlainReceiver)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
