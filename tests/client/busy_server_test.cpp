// Many callers on one connection while the server keeps its socket full of
// small events: a caller comes back within its time-out, answered or not,
// however long the server goes on sending. The one reading when its answer
// comes in must not stay to read for the others for as long as the socket
// holds messages, which under such a server is for ever.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "fake_server.hpp"
#include "ws_link.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::message;
using test::millis;

// Sets an option on every TCP socket of this process whose own address
// (peer false) or peer's address (peer true) has the given port.
int set_on_sockets(std::uint16_t port, bool peer, int option, int value) {
  int set = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (got != 0 || a.ss_family != AF_INET || ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) != port) {
      continue;
    }
    // A listener has no peer.
    sockaddr_storage other{};
    len = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &len) != 0) continue;
    set += ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
  }
  ::closedir(d);
  return set;
}

TEST(BusyServer, NoCallerOutstaysItsTimeOut) {
  constexpr int k_callers = 8;
  constexpr auto k_timeout = 1s;
  // Room for a loaded machine and a sanitizer's slowness; a caller that
  // outstays its bound does so for as long as the events keep coming,
  // seconds here.
  constexpr auto k_slack = 500ms;
  constexpr auto k_busy_for = 4s;

  test::FakeServer server;
  server.answer_all("echo", message("echo"));
  auto runtime = Runtime::make();
  State state;
  auto events = Broadcast<Event>::channel(k_event_capacity);
  auto conn = Connection::open(runtime, server.url(), 5s, events, state);
  ASSERT_TRUE(conn) << conn.error().text();
  // Over loopback a reader's receive buffer stays small and runs dry once
  // per window, however fast the server writes; a wide one on the client's
  // side keeps it full, as over a real network, and a narrow one on the
  // server's side keeps the backlog (and so the answers' wait) short.
  ASSERT_EQ(set_on_sockets(server.port(), true, SO_RCVBUF, 512 << 10), 1);
  ASSERT_EQ(set_on_sockets(server.port(), false, SO_SNDBUF, 64 << 10), 1);
  // Many small events to a write, made once: the server outruns any reader.
  std::string burst;
  for (int i = 0; i < 256; ++i) {
    burst += test::frame_wire(test::WsFrame(0x1, R"({"type":"tick","n":)" + std::to_string(i) + "}"));
  }
  server.flood([burst](std::uint64_t) { return test::raw_bytes(burst); });
  ASSERT_TRUE(state.wait_for([](const State& s) { return s.latest("tick") != nullptr; }, 5s, "a tick", false));

  struct Tally {
    int answered = 0;
    int timed_out = 0;
    std::string other;  // the first failure that is neither
    Clock::duration worst{};
  };
  std::vector<Tally> tallies(k_callers);
  const auto busy_until = Clock::now() + k_busy_for;
  std::vector<std::thread> callers;
  for (int c = 0; c < k_callers; ++c) {
    callers.emplace_back([&, c] {
      Tally& t = tallies[static_cast<std::size_t>(c)];
      while (Clock::now() < busy_until) {
        const auto t0 = Clock::now();
        auto r = (*conn)->request_with("echo", {}, k_timeout);
        t.worst = std::max(t.worst, Clock::now() - t0);
        if (r) {
          ++t.answered;
        } else if (r.error().text() == "timed out waiting for an answer to echo") {
          ++t.timed_out;
        } else if (t.other.empty()) {
          t.other = r.error().text();
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  server.stop_flood();

  Tally all;
  for (const auto& t : tallies) {
    all.answered += t.answered;
    all.timed_out += t.timed_out;
    all.worst = std::max(all.worst, t.worst);
    EXPECT_EQ(t.other, "");
  }
  std::printf("%d callers under a flood: %d answered, %d timed out, slowest call %.1f ms (%llu bursts of 256 events sent)\n",
              k_callers, all.answered, all.timed_out, millis(all.worst),
              static_cast<unsigned long long>(server.flooded()));
  // Answered or timed out (how many of each the machine's speed decides),
  // none later than its bound.
  EXPECT_LE(all.worst, k_timeout + k_slack);
}

}  // namespace
}  // namespace kv
