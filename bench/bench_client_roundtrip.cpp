// Round trip of a small request through the connection against the fake
// server, next to a raw TCP ping-pong of the same size on loopback (the floor
// the socket itself sets), and request throughput with 1 and 8 callers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "connection.hpp"
#include "fake_server.hpp"
#include "json_write.hpp"
#include "ws_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one round trip carries in each direction on the client side.
const std::string k_request = R"({"id":1000000,"type":"ping"})";

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// A plain TCP echo of fixed-size messages: the physical floor of a round trip.
void BM_RawTcpPingPong(benchmark::State& state) {
  const std::size_t size = k_request.size();
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread echo([&] {
    tcp::socket peer(ioc);
    acceptor.accept(peer);
    peer.set_option(tcp::no_delay(true));
    std::string buf(size, '\0');
    boost::system::error_code ec;
    for (;;) {
      asio::read(peer, asio::buffer(buf), ec);
      if (ec) return;
      asio::write(peer, asio::buffer(buf), ec);
      if (ec) return;
    }
  });
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  std::string out = k_request, in(size, '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    asio::write(client, asio::buffer(out));
    asio::read(client, asio::buffer(in));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  client.close();
  echo.join();
  report_percentiles(state, micros);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

struct Client {
  Client() {
    server.on("ping", [](const kv::json::Value& req) {
      return kv::test::replies(kv::test::answer(req, kv::test::message("pong")));
    });
    auto c = kv::Connection::open(runtime, server.url(), 10s, events, state);
    if (!c) throw std::runtime_error(c.error().text());
    conn = *c;
  }
  kv::test::FakeServer server;
  std::shared_ptr<kv::Runtime> runtime = kv::Runtime::make();
  kv::State state;
  kv::EventSender events = kv::Broadcast<kv::Event>::channel(kv::k_event_capacity);
  std::shared_ptr<kv::Connection> conn;
};

Client& shared_client() {
  static Client client;
  return client;
}

void BM_ConnectionRoundTrip(benchmark::State& state) {
  auto& client = shared_client();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = client.conn->request("ping", {});
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ConnectionRoundTrip)->UseRealTime();

void BM_ConnectionThroughput(benchmark::State& state) {
  auto& client = shared_client();
  for (auto _ : state) {
    auto r = client.conn->request("ping", {});
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionThroughput)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
