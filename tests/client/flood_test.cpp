// The connection against a server that floods it with events: a release
// still ends promptly and leaves no thread or socket behind, and requests
// still get their answers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "connection.hpp"
#include "fake_server.hpp"
#include "ws_link.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::message;
using test::millis;

std::uint64_t ahead(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

test::Reply tick(std::uint64_t n) { return test::text(message("tick", {{"n", n}})); }

bool local_port_is(int fd, std::uint16_t port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) return false;
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) == port;
}

// The process's threads and descriptors, by identity ("thread TID",
// "fd N socket:[INODE]"), leaving out the server's sockets (its listener and
// the sockets it accepted), which close on the server's own time. A release
// must leave nothing that was not there before it; what was there and has
// gone since (a descriptor some other part of the process had open for a
// moment) is no concern of the client's.
struct Footprint {
  std::set<std::string> items;

  static Footprint of_client(std::uint16_t server_port) {
    Footprint f;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') f.items.insert(std::string("thread ") + e->d_name);
      }
      ::closedir(d);
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own || local_port_is(fd, server_port)) continue;
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const auto n = ::readlink(link.c_str(), target, sizeof target);
        if (n < 0) continue;  // closed while we looked
        f.items.insert("fd " + std::string(e->d_name) + " " + std::string(target, static_cast<std::size_t>(n)));
      }
      ::closedir(d);
    }
    return f;
  }

  // What this footprint holds that `before` did not, one item per line.
  std::string added_since(const Footprint& before) const {
    std::string added;
    for (const auto& item : items) {
      if (!before.items.contains(item)) added += item + "\n";
    }
    return added;
  }
};

// Pins the calling thread, and every thread it starts meanwhile (the fake
// server's and the connection's), to one CPU: the reader then shares its
// core with the flood it reads.
class OneCore {
 public:
  OneCore() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        sched_setaffinity(0, sizeof one, &one);
        break;
      }
    }
  }
  ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t saved_;
};

// What a server handle holds, released the way its release does: the share
// of the run time first, then the client.
struct Handle {
  Korvane client;
  std::shared_ptr<Runtime> runtime;
};

TEST(Flood, ReleaseEndsPromptlyAndLeavesNothingBehind) {
  OneCore pinned;
  test::FakeServer server;
  server.flood(tick);
  double worst_ms = 0;
  for (int run = 0; run < 20; ++run) {
    const auto before = Footprint::of_client(server.port());
    auto runtime = Runtime::make();
    auto client = Korvane::connect_with(runtime, server.url(), 5s, true);
    ASSERT_TRUE(client) << client.error().text();
    auto* handle = new Handle{std::move(*client), std::move(runtime)};
    // A subscriber that never reads, as a stalled program's would be.
    auto stalled = handle->client.conn()->subscribe();
    ASSERT_TRUE(handle->client.state()
                    .wait_for([](const State& s) { return s.latest("tick") != nullptr; }, 5s, "a tick", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(run % 5 * 10));
    const auto t0 = Clock::now();
    delete handle;
    const auto took = Clock::now() - t0;
    EXPECT_EQ(Footprint::of_client(server.port()).added_since(before), "") << "run " << run;
    EXPECT_LT(took, 3s) << "run " << run;
    worst_ms = std::max(worst_ms, millis(took));
  }
  std::printf("release under a flood on one core, worst of 20: %.1f ms (%llu events sent)\n", worst_ms,
              static_cast<unsigned long long>(server.flooded()));
  ::testing::Test::RecordProperty("release_worst_ms", std::to_string(worst_ms));
}

// The last holder of a connection may let it go on the reader's own thread
// (here an observer, which runs there): that thread stops the reader and
// ends on its own once the release returns, instead of waiting for itself.
TEST(Flood, LastReleaseOnTheReaderThread) {
  test::FakeServer server;
  const auto before = Footprint::of_client(server.port());
  {
    auto runtime = Runtime::make();
    State state;
    auto events = Broadcast<Event>::channel(k_event_capacity);
    auto opened = Connection::open(runtime, server.url(), 5s, events, state);
    ASSERT_TRUE(opened) << opened.error().text();
    std::mutex m;
    std::shared_ptr<Connection> last = *opened;
    auto observation = last->observe([&](const json::Value& event) {
      const json::Value* type = event.find("type");
      if (type == nullptr || !type->is_string() || type->as_string() != "bye") return;
      std::shared_ptr<Connection> going;
      std::lock_guard lock(m);
      going = std::move(last);
    });
    ASSERT_TRUE(server.wait_open(1));
    opened->reset();
    runtime.reset();
    server.flood(tick);
    server.push_event(message("bye"));
    ASSERT_TRUE(server.wait_open(0, 10s));
    server.stop_flood();
    {
      std::lock_guard lock(m);
      EXPECT_FALSE(last);
    }
  }
  const auto until = Clock::now() + 5s;
  while (!Footprint::of_client(server.port()).added_since(before).empty() && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Footprint::of_client(server.port()).added_since(before), "");
}

// Events come as fast as the server can write them: a request's answer
// queues behind the events already sent, and its caller must have it once
// the client has read those, not when the flood lets up (it never does
// here). How long that reading takes is the machine's affair (a sanitized
// client on two busy cores reads a few thousand events a second, with
// thousands queued in the sockets), so each answer is judged against the
// backlog it had to read first, at the rate the client read during that
// very wait.
TEST(Flood, RequestsAreAnsweredWithinTheirTimeOut) {
  test::FakeServer server;
  // Flood messages are written on the server's thread, where this runs: the
  // answer goes out right behind the `behind` events counted here.
  server.on("echo", [&server](const json::Value& req) {
    return test::replies(test::answer(req, message("echo", {{"behind", server.flooded()}})));
  });
  auto runtime = Runtime::make();
  State state;
  auto events = Broadcast<Event>::channel(k_event_capacity);
  auto subscriber = events.subscribe();
  auto conn = Connection::open(runtime, server.url(), 5s, events, state);
  ASSERT_TRUE(conn) << conn.error().text();

  // Events the client has read so far (ticks count from 0).
  auto read_so_far = [&state]() -> std::uint64_t {
    const auto t = state.latest("tick");
    const json::Value* n = t ? t->find("n") : nullptr;
    return n != nullptr && n->is_integer() ? n->as_u64() + 1 : 0;
  };

  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    auto r = (*conn)->request("echo", {});
    EXPECT_TRUE(r) << r.error().text();
    quiet.push_back(millis(Clock::now() - t0));
  }
  std::sort(quiet.begin(), quiet.end());

  server.flood(tick);
  ASSERT_TRUE(state.wait_for([](const State& s) { return s.latest("tick") != nullptr; }, 5s, "a tick", false));
  // The client's reading rate under this flood, on this machine, now.
  const auto rate_from = read_so_far();
  const auto rate_t0 = Clock::now();
  std::this_thread::sleep_for(500ms);
  const double per_ms = static_cast<double>(ahead(read_so_far(), rate_from)) / millis(Clock::now() - rate_t0);
  ASSERT_GT(per_ms, 0.0) << "the client read nothing of the flood";

  struct Round {
    double ms;          // from the request to its answer in the caller's hands
    double backlog_ms;  // of that, reading the events ahead of the answer
  };
  std::vector<Round> flooded;
  for (int i = 0; i < 10; ++i) {
    const auto already = read_so_far();
    // Long enough for the backlog the sockets hold now to be read four times
    // over: a caller starved behind the events still runs out of it.
    const auto queued_ms = static_cast<double>(ahead(server.flooded(), already)) / per_ms;
    const auto timeout = 5s + std::chrono::milliseconds(static_cast<std::int64_t>(4 * queued_ms));
    const auto t0 = Clock::now();
    auto r = (*conn)->request_with("echo", {}, timeout);
    const double took = millis(Clock::now() - t0);
    const auto read = ahead(read_so_far(), already);
    ASSERT_TRUE(r) << r.error().text() << " (after " << took << " ms, with " << queued_ms
                   << " ms of events queued ahead)";
    const json::Value* behind = r->find("behind");
    ASSERT_TRUE(behind != nullptr && behind->is_integer());
    const auto backlog = ahead(behind->as_u64(), already);
    // The share of the wait that went on reading what was ahead of the
    // answer; what the client read past it before the caller had it may be
    // a burst or two and a scheduler's delay, not a flood's worth.
    const double backlog_ms =
        read > 0 ? took * static_cast<double>(std::min(backlog, read)) / static_cast<double>(read) : 0;
    flooded.push_back({took, backlog_ms});
    EXPECT_LT(took, 3 * backlog_ms + 1000)
        << "request " << i << ": " << backlog << " events ahead of the answer, " << read << " read meanwhile";
  }
  server.stop_flood();

  std::sort(flooded.begin(), flooded.end(), [](const Round& a, const Round& b) { return a.ms < b.ms; });
  const Round& median = flooded[flooded.size() / 2];
  std::printf("request under a flood: median %.2f ms (behind %.2f ms of events), worst %.2f ms (behind %.2f ms);"
              " quiet: median %.3f ms, worst %.3f ms (client reads %.0f events/s)\n",
              median.ms, median.backlog_ms, flooded.back().ms, flooded.back().backlog_ms, quiet[quiet.size() / 2],
              quiet.back(), per_ms * 1000);
  ::testing::Test::RecordProperty("flooded_median_ms", std::to_string(median.ms));
  ::testing::Test::RecordProperty("quiet_median_ms", std::to_string(quiet[quiet.size() / 2]));
}

}  // namespace
}  // namespace kv
