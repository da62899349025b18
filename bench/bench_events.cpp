// Event delivery, each figure next to its peer in the same run.
//
// Fan-out: events per second from the fake server over loopback to 1, 4 and
// 16 subscriptions of the C interface (each its own thread and callback),
// unfiltered and filtered to half the stream, next to one plain receiver of
// the connection's fan-out reading on its own thread (no callback thread, no
// JSON text). Each round pushes 1000 small events (inside the 1024 window)
// and waits until every subscriber has its share, so nothing is lost and the
// rate is what a subscriber actually receives.
//
// Reader: the socket reader's whole event path without the socket (parse,
// cache, fan-out to one live subscription) next to parsing the same texts
// alone, with a batch end after each round and, the worst case, after each
// event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/events.hpp"
#include "bench_report.hpp"
#include "fake_server.hpp"
#include "handles.hpp"
#include "json_parse.hpp"
#include "korvane.h"
#include "state.hpp"
#include "subscription.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int k_round = 1000;

// "tick" and "tock" alternate, so a subscription to ["tick"] gets half.
std::vector<std::string> round_of_texts() {
  std::vector<std::string> out;
  out.reserve(k_round);
  for (int i = 0; i < k_round; ++i) {
    out.push_back(std::string(R"({"type":")") + (i % 2 ? "tock" : "tick") + R"(","n":)" + std::to_string(i) +
                  R"(,"at":1712345678.25,"source":"bench"})");
  }
  return out;
}

std::vector<kv::test::Reply> round_of_events() {
  std::vector<kv::test::Reply> out;
  for (auto& t : round_of_texts()) out.push_back(kv::test::raw_text(std::move(t)));
  return out;
}

// One counter per subscriber, each on its own cache line, so that counting
// does not make the subscribers wait for each other. The bench waits until
// every subscriber has reached its due.
struct Tally {
  struct alignas(64) One {
    std::atomic<long> delivered{0};
    std::atomic<long> due{0};
    Tally* tally = nullptr;
  };
  explicit Tally(int n) : ones(static_cast<std::size_t>(n)) {
    for (auto& o : ones) o.tally = this;
  }

  std::vector<One> ones;
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;

  static void add(One& o) {
    if (o.delivered.fetch_add(1, std::memory_order_relaxed) + 1 == o.due.load(std::memory_order_relaxed)) {
      std::lock_guard lock(o.tally->m);
      ++o.tally->finished;
      o.tally->cv.notify_all();
    }
  }
  // Raises each due by `each` and waits until all reached it.
  bool round(long each) {
    {
      std::lock_guard lock(m);
      finished = 0;
    }
    for (auto& o : ones) o.due.fetch_add(each, std::memory_order_relaxed);
    return true;
  }
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return finished == static_cast<int>(ones.size()); });
  }
  long total() const {
    long n = 0;
    for (const auto& o : ones) n += o.delivered.load();
    return n;
  }
};

void on_event(const char*, void* user) { Tally::add(*static_cast<Tally::One*>(user)); }

struct Setup {
  Setup() {
    server.on("open_workspace", [](const kv::json::Value&) {
      return kv::test::replies(kv::test::text(kv::test::message("hello", {{"workspace_id", kv::json::Value(1u)}})));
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

// Pushes rounds until the bench has enough; false when a round went missing.
bool push_rounds(benchmark::State& state, Tally& tally, long each) {
  auto& s = setup();
  for (auto _ : state) {
    tally.round(each);
    s.server.push(s.events);
    if (!tally.wait()) return false;
  }
  return true;
}

void per_subscriber(benchmark::State& state, const Tally& tally, int subscribers) {
  state.SetItemsProcessed(tally.total());
  state.counters["per_sub"] =
      benchmark::Counter(static_cast<double>(tally.total()) / subscribers, benchmark::Counter::kIsRate);
}

// Subscriptions through kv_events_subscribe.
void subscriptions(benchmark::State& state, int subscribers, bool filtered) {
  auto& s = setup();
  Tally tally(subscribers);
  std::vector<kv_subscription*> subs;
  for (auto& one : tally.ones) {
    subs.push_back(kv_events_subscribe(s.ws, filtered ? R"(["tick"])" : nullptr, on_event, &one));
  }
  if (!push_rounds(state, tally, filtered ? k_round / 2 : k_round)) {
    state.SkipWithError("events were lost or late");
  }
  for (auto* sub : subs) kv_events_unsubscribe(sub);
  per_subscriber(state, tally, subscribers);
}

// The peer: the same fan-out read straight by one plain thread, with no
// callback, no JSON text and no filter.
void plain_receiver(benchmark::State& state) {
  auto& s = setup();
  Tally tally(1);
  std::atomic<bool> stop{false};
  // Made before the thread starts, so that it misses nothing.
  kv::EventReceiver rx = s.ws->workspace.events().subscribe();
  std::thread reader([&] {
    while (!stop.load(std::memory_order_acquire)) {
      if (rx.recv(kv::Deadline::after(200ms))) Tally::add(tally.ones[0]);
    }
  });
  if (!push_rounds(state, tally, k_round)) state.SkipWithError("events were lost or late");
  stop.store(true, std::memory_order_release);
  reader.join();
  per_subscriber(state, tally, 1);
}

// Parsing each text alone: the reader's least possible work per event. The
// text is copied first in both this and the dispatch, as the dispatch takes
// its own.
void parse_alone(benchmark::State& state) {
  const auto texts = round_of_texts();
  for (auto _ : state) {
    for (const auto& t : texts) {
      std::string copy = t;
      auto v = kv::json::parse(copy);
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_round,
                                             benchmark::Counter::kIsRate);
}

// The dispatch of each text as an event: parsed, applied to the cache and
// fanned out to one subscription whose thread calls a counting callback.
// The socket reader ends a batch once it has handed over what one read of
// the socket brought. A round here is 1000 events, about 60 kB of text, which
// a reader draining a flood takes in one or a few reads: `batch` is 1000 for
// that case, and 1 for the worst case, a batch end after every event (a
// reader that finds one message per read).
void dispatch_path(benchmark::State& state, int batch) {
  const auto texts = round_of_texts();
  kv::State cache;
  kv::EventSender events = kv::Broadcast<kv::Event>::channel(kv::k_event_capacity);
  kv::transport::Dispatch dispatch(std::make_shared<kv::transport::PendingTable>(), cache, events);
  Tally tally(1);
  kv_subscription* sub = kv::ffi::start(kv::ffi::Delivery{
      {}, on_event, &tally.ones[0], std::make_shared<std::atomic<bool>>(false), nullptr, events.subscribe()});
  for (auto _ : state) {
    int in_batch = 0;
    for (const auto& t : texts) {
      dispatch.on_text(t);
      if (++in_batch == batch) {
        dispatch.on_batch_end();
        in_batch = 0;
      }
    }
    if (in_batch != 0) dispatch.on_batch_end();
  }
  kv::ffi::stop(sub);
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_round,
                                             benchmark::Counter::kIsRate);
  state.counters["delivered"] = static_cast<double>(tally.total());
}

struct Fanout {
  const char* name;
  int subs;
  bool filtered;
};
constexpr Fanout k_fanouts[] = {{"subs_1", 1, false},          {"subs_4", 4, false},
                                {"subs_16", 16, false},        {"subs_1_filtered", 1, true},
                                {"subs_4_filtered", 4, true}, {"subs_16_filtered", 16, true}};

void register_all() {
  benchmark::RegisterBenchmark("plain_receiver", plain_receiver)->UseRealTime()->MinTime(1.0);
  for (const auto& f : k_fanouts) {
    benchmark::RegisterBenchmark(f.name, [f](benchmark::State& s) { subscriptions(s, f.subs, f.filtered); })
        ->UseRealTime()
        ->MinTime(1.0);
  }
  benchmark::RegisterBenchmark("parse_alone", parse_alone)->UseRealTime()->MinTime(0.5);
  benchmark::RegisterBenchmark("dispatch_path", [](benchmark::State& s) { dispatch_path(s, k_round); })
      ->UseRealTime()
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("dispatch_path_batch_1", [](benchmark::State& s) { dispatch_path(s, 1); })
      ->UseRealTime()
      ->MinTime(0.5);
}

void summary(const kv::bench::Collector& c) {
  using kv::bench::cell;
  using kv::bench::ratio;
  const double plain = c.counter("plain_receiver", "per_sub");
  std::printf("\nevents received per subscriber, against one plain receiver alone (%s/s)\n",
              cell(plain, "%.0f").c_str());
  std::printf("%-18s %14s %10s %10s\n", "case", "per sub /s", "vs plain", "goal");
  for (const auto& f : k_fanouts) {
    const double per = c.counter(f.name, "per_sub");
    // A filtered subscription is due half the stream in the same time.
    const double r = ratio(per, f.filtered ? plain / 2 : plain);
    const char* goal = f.filtered ? "" : f.subs == 16 ? ">= 0.50x" : f.subs == 4 ? ">= 0.80x" : "";
    std::printf("%-18s %14s %10s %10s\n", f.name, cell(per, "%.0f").c_str(), cell(r, "%.2fx").c_str(), goal);
  }
  const double parse = c.counter("parse_alone", "rate");
  const double path = c.counter("dispatch_path", "rate");
  const double each = c.counter("dispatch_path_batch_1", "rate");
  std::printf("\nthe reader's event path against parsing alone, events per second\n");
  std::printf("%-26s %12s %12s %10s %10s\n", "case", "parse alone", "dispatch", "ratio", "goal");
  std::printf("%-26s %12s %12s %10s %10s\n", "small events, batch 1000", cell(parse, "%.0f").c_str(),
              cell(path, "%.0f").c_str(), cell(ratio(path, parse), "%.2fx").c_str(), ">= 0.50x");
  std::printf("%-26s %12s %12s %10s %10s\n", "small events, batch 1", cell(parse, "%.0f").c_str(),
              cell(each, "%.0f").c_str(), cell(ratio(each, parse), "%.2fx").c_str(), "");
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return kv::bench::run_with_summary(argc, argv, summary);
}
