// Round trip of a small request, side by side in one loop against one echo
// WebSocket server on loopback: our connection's request, a synchronous
// Beast client (write, then read, on one stream) and a raw TCP ping-pong of
// the same size (the floor the socket itself sets). Each iteration does one
// of each, so the ratios come from the same moments of a noisy machine;
// "layout" runs them with the threads left to the scheduler, with each
// client and its server on one core (the library's own cost shows), and with
// clients on one core and servers on another (a wake-up across cores, as
// between a client and an instrument server).
// Then many callers: 8 threads on one connection against one thread on it
// and against a synchronous client that keeps 8 requests in flight on its
// one stream (depth-8 pipelining), in the same layouts, with p99 latency.
// The run ends with a table of the ratios.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "connection.hpp"
#include "ws_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Where the threads run. Left to the scheduler, a client and its server
// thread land on one core or on two at random, and a wake-up across cores
// costs this machine 10 to 80 us: whichever client a run places badly loses
// by up to 10x. Pinned, every client meets the same placement.
enum Layout { k_free = 0, k_one_core = 1, k_two_cores = 2 };

// The CPUs this process may use, the last two of them for a pinned run.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

void pin_this_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The CPU that server threads started from now on pin themselves to, or -1.
std::atomic<int> g_server_cpu{-1};

void pin_server_thread() {
  if (const int cpu = g_server_cpu.load(); cpu >= 0) pin_this_thread(cpu);
}

// Pins the calling thread (and the threads it starts, such as our
// connection's reader) and the servers to come for its lifetime.
class Placement {
 public:
  explicit Placement(Layout layout) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    const auto cpus = allowed_cpus();
    if (layout == k_free || cpus.size() < 2) return;
    const int client = cpus[cpus.size() - 1];
    pin_this_thread(client);
    g_server_cpu = layout == k_one_core ? client : cpus[cpus.size() - 2];
  }
  ~Placement() {
    g_server_cpu = -1;
    sched_setaffinity(0, sizeof saved_, &saved_);
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

 private:
  cpu_set_t saved_;
};

// What our connection writes for request("ping", {}) with a 7-digit id.
const std::string k_request = R"({"id":1000000,"type":"ping"})";

// Answers each {"id":N,...} with {"id":N,"type":"pong"}; a thread per
// connection, each synchronous.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket s(ioc_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::thread([s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
    }
  }

  static std::string answer_to(std::string_view request) {
    std::string out = R"({"id":)";
    const auto at = request.find(R"("id":)");
    if (at != std::string_view::npos) {
      auto digits = request.substr(at + 5);
      out.append(digits.substr(0, digits.find_first_not_of("0123456789")));
    } else {
      out += "0";
    }
    out += R"(,"type":"pong"})";
    return out;
  }

  static void serve(tcp::socket s) {
    pin_server_thread();
    beast::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf, ec);
      if (ec) return;
      const auto data = buf.cdata();
      const std::string reply = answer_to({static_cast<const char*>(data.data()), data.size()});
      buf.consume(buf.size());
      ws.write(asio::buffer(reply), ec);
      if (ec) return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A plain TCP echo of fixed-size messages.
class RawEcho {
 public:
  explicit RawEcho(std::size_t size)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(ioc_) {
    thread_ = std::thread([this, size] {
      pin_server_thread();
      tcp::socket peer(ioc_);
      acceptor_.accept(peer);
      peer.set_option(tcp::no_delay(true));
      std::string buf(size, '\0');
      beast::error_code ec;
      for (;;) {
        asio::read(peer, asio::buffer(buf), ec);
        if (ec) return;
        asio::write(peer, asio::buffer(buf), ec);
        if (ec) return;
      }
    });
    client_.connect(acceptor_.local_endpoint());
    client_.set_option(tcp::no_delay(true));
  }
  ~RawEcho() {
    client_.close();
    thread_.join();
  }
  void round_trip(std::string& out, std::string& in) {
    asio::write(client_, asio::buffer(out));
    asio::read(client_, asio::buffer(in));
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  std::thread thread_;
};

struct SyncClient {
  explicit SyncClient(std::uint16_t port) : ws(ioc) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);
  }
  void round_trip(const std::string& request) {
    ws.write(asio::buffer(request));
    buf.consume(buf.size());
    ws.read(buf);
  }
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
};

struct Ours {
  explicit Ours(const std::string& url) {
    auto c = kv::Connection::open(runtime, url, 10s, events, state);
    if (!c) throw std::runtime_error(c.error().text());
    conn = *c;
  }
  std::shared_ptr<kv::Runtime> runtime = kv::Runtime::make();
  kv::State state;
  kv::EventSender events = kv::Broadcast<kv::Event>::channel(kv::k_event_capacity);
  std::shared_ptr<kv::Connection> conn;
};

// Never destroyed: its threads block in accept and read until the process ends.
EchoServer& echo_server() {
  static auto* server = new EchoServer;
  return *server;
}

// The ratios each layout's runs leave for the table at the end, by layout
// and figure (the last run of a benchmark wins).
std::mutex g_summary_m;
std::map<std::string, std::map<std::string, double>> g_summary;
const char* layout_name(Layout l) { return l == k_free ? "free" : l == k_one_core ? "one core" : "two cores"; }
void note(Layout l, const std::string& figure, double value) {
  std::lock_guard lock(g_summary_m);
  g_summary[layout_name(l)][figure] = value;
}

double percentile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Context switches of the whole process (clients and servers) so far: on one
// core they are most of a request's cost.
double switches_now() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
}

// A pinned layout needs two CPUs; the benchmark is skipped without them.
bool can_place(benchmark::State& state, Layout layout) {
  if (layout == k_free || allowed_cpus().size() >= 2) return true;
  state.SkipWithError("pinning needs two CPUs");
  return false;
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_RoundTripSideBySide(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  if (!can_place(state, layout)) return;
  Placement placement(layout);
  auto& server = echo_server();
  Ours ours(server.url());
  SyncClient sync(server.port());
  RawEcho raw(k_request.size());
  std::string out = k_request, in(k_request.size(), '\0');
  std::vector<double> t_ours, t_sync, t_raw;
  // Each client goes first in turn: the one after a pause meets colder
  // caches and a core woken from idle.
  auto run_ours = [&] {
    const auto t0 = Clock::now();
    auto r = ours.conn->request("ping", {});
    t_ours.push_back(micros_since(t0));
    if (!r) state.SkipWithError(r.error().text().c_str());
  };
  auto run_sync = [&] {
    const auto t0 = Clock::now();
    sync.round_trip(k_request);
    t_sync.push_back(micros_since(t0));
  };
  auto run_raw = [&] {
    const auto t0 = Clock::now();
    raw.round_trip(out, in);
    t_raw.push_back(micros_since(t0));
  };
  unsigned turn = 0;
  for (auto _ : state) {
    switch (turn++ % 3) {
      case 0: run_ours(); run_sync(); run_raw(); break;
      case 1: run_sync(); run_raw(); run_ours(); break;
      default: run_raw(); run_ours(); run_sync(); break;
    }
  }
  if (t_ours.empty()) return;
  const double o50 = percentile(t_ours, 0.50), o99 = percentile(t_ours, 0.99);
  const double s50 = percentile(t_sync, 0.50), s99 = percentile(t_sync, 0.99);
  const double r50 = percentile(t_raw, 0.50), r99 = percentile(t_raw, 0.99);
  state.counters["ours_p50_us"] = o50;
  state.counters["ours_p99_us"] = o99;
  state.counters["sync_p50_us"] = s50;
  state.counters["sync_p99_us"] = s99;
  state.counters["raw_p50_us"] = r50;
  state.counters["raw_p99_us"] = r99;
  state.counters["ours/sync_p50"] = o50 / s50;
  state.counters["ours/sync_p99"] = o99 / s99;
  state.counters["ours/raw_p50"] = o50 / r50;
  state.counters["ours/raw_p99"] = o99 / r99;
  note(layout, "1 caller p50 ours/sync", o50 / s50);
  note(layout, "1 caller p99 ours/sync", o99 / s99);
}
BENCHMARK(BM_RoundTripSideBySide)
    ->ArgName("layout")
    ->Arg(k_free)
    ->Arg(k_one_core)
    ->Arg(k_two_cores)
    ->UseRealTime()
    ->Iterations(20000);

// The client thread's own CPU time per request, user and system, each client
// alone, in the pinned layouts. With the server on another core the client's
// core idles between requests and its caches go cold, so the round trip pays
// for what the client touches, not only for what it runs. The kernel splits
// a thread's time into user and system by sampling: compare runs, not digits.
struct ThreadTimes {
  double user_us = 0, sys_us = 0;
  static ThreadTimes now() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(r.ru_utime), us(r.ru_stime)};
  }
};

template <class RoundTrip>
double cpu_per_request(benchmark::State& state, RoundTrip round_trip) {
  for (int i = 0; i < 1000; ++i) round_trip();
  const auto t0 = ThreadTimes::now();
  for (auto _ : state) round_trip();
  const auto t1 = ThreadTimes::now();
  const auto n = static_cast<double>(state.iterations());
  state.counters["user_us"] = (t1.user_us - t0.user_us) / n;
  state.counters["sys_us"] = (t1.sys_us - t0.sys_us) / n;
  return (t1.user_us - t0.user_us + t1.sys_us - t0.sys_us) / n;
}

void BM_ClientCpuOurs(benchmark::State& state) {
  Placement placement(static_cast<Layout>(state.range(0)));
  Ours ours(echo_server().url());
  const double us = cpu_per_request(state, [&] {
    if (auto r = ours.conn->request("ping", {}); !r) state.SkipWithError(r.error().text().c_str());
  });
  note(static_cast<Layout>(state.range(0)), "cpu ours us", us);
}
BENCHMARK(BM_ClientCpuOurs)->Arg(k_one_core)->Arg(k_two_cores)->UseRealTime()->Iterations(20000);

void BM_ClientCpuSync(benchmark::State& state) {
  Placement placement(static_cast<Layout>(state.range(0)));
  SyncClient sync(echo_server().port());
  const double us = cpu_per_request(state, [&] { sync.round_trip(k_request); });
  note(static_cast<Layout>(state.range(0)), "cpu sync us", us);
}
BENCHMARK(BM_ClientCpuSync)->Arg(k_one_core)->Arg(k_two_cores)->UseRealTime()->Iterations(20000);

Ours& shared_ours() {
  static Ours ours(echo_server().url());
  return ours;
}

void BM_ConnectionThroughput(benchmark::State& state) {
  auto& ours = shared_ours();
  for (auto _ : state) {
    auto r = ours.conn->request("ping", {});
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionThroughput)->Threads(1)->Threads(8)->UseRealTime();

// A synchronous client that keeps `depth` requests in flight on its one
// stream: it writes the first `depth`, then one more after each answer it
// reads. The server answers in order, so the n-th answer is the n-th
// request's; latency runs from a request's write to its answer's read.
struct PipelinedSync {
  explicit PipelinedSync(std::uint16_t port) : client(port) {}
  // Requests per second over `count` requests; latencies appended.
  double run(int count, int depth, std::vector<double>& latencies) {
    std::deque<Clock::time_point> sent;
    const auto t0 = Clock::now();
    int written = 0, read = 0;
    while (read < count) {
      while (written < count && written - read < depth) {
        sent.push_back(Clock::now());
        client.ws.write(asio::buffer(k_request));
        ++written;
      }
      client.buf.consume(client.buf.size());
      client.ws.read(client.buf);
      latencies.push_back(micros_since(sent.front()));
      sent.pop_front();
      ++read;
    }
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  SyncClient client;
};

// `callers` threads share one connection, `count` requests in all.
double ours_callers(Ours& ours, int callers, int count, std::vector<double>& latencies, benchmark::State& state) {
  std::vector<std::vector<double>> each(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = each[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(count / callers));
      for (int i = 0; i < count / callers; ++i) {
        const auto t = Clock::now();
        if (!ours.conn->request("ping", {})) failed = true;
        mine.push_back(micros_since(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double rate = (count / callers * callers) / std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) state.SkipWithError("a request failed");
  for (auto& v : each) latencies.insert(latencies.end(), v.begin(), v.end());
  return rate;
}

// 8 callers on one connection against 1 caller on it and against a depth-8
// pipelined synchronous client, each in turn within every iteration.
void BM_ManyCallers(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  if (!can_place(state, layout)) return;
  Placement placement(layout);
  auto& server = echo_server();
  Ours ours(server.url());
  PipelinedSync piped(server.port());
  constexpr int k_count = 4000;
  double r8 = 0, r1 = 0, rp = 0;
  double s8 = 0, s1 = 0, sp = 0;  // context switches
  std::vector<double> l8, l1, lp;
  unsigned turn = 0;
  auto counted = [](double& switches, auto run) {
    const double before = switches_now();
    run();
    switches += switches_now() - before;
  };
  for (auto _ : state) {
    auto run8 = [&] { counted(s8, [&] { r8 += ours_callers(ours, 8, k_count, l8, state); }); };
    auto run1 = [&] { counted(s1, [&] { r1 += ours_callers(ours, 1, k_count, l1, state); }); };
    auto runp = [&] { counted(sp, [&] { rp += piped.run(k_count, 8, lp); }); };
    switch (turn++ % 3) {
      case 0: run8(); run1(); runp(); break;
      case 1: run1(); runp(); run8(); break;
      default: runp(); run8(); run1(); break;
    }
  }
  if (l8.empty()) return;
  const double p8 = percentile(l8, 0.99), p1 = percentile(l1, 0.99), pp = percentile(lp, 0.99);
  state.counters["ours8_rps"] = r8 / turn;
  state.counters["ours1_rps"] = r1 / turn;
  state.counters["piped8_rps"] = rp / turn;
  state.counters["ours8/ours1"] = r8 / r1;
  state.counters["ours8/piped8"] = r8 / rp;
  state.counters["ours8_p99_us"] = p8;
  state.counters["ours1_p99_us"] = p1;
  state.counters["piped8_p99_us"] = pp;
  const double requests = static_cast<double>(turn) * k_count;
  state.counters["ours8_switches"] = s8 / requests;
  state.counters["ours1_switches"] = s1 / requests;
  state.counters["piped8_switches"] = sp / requests;
  note(layout, "8 callers / 1 caller (req/s)", r8 / r1);
  note(layout, "8 callers / pipelined depth 8 (req/s)", r8 / rp);
  note(layout, "8 callers p99 us", p8);
  note(layout, "pipelined depth 8 p99 us", pp);
  note(layout, "switches per request, 8 callers", s8 / requests);
  note(layout, "switches per request, 1 caller", s1 / requests);
  note(layout, "switches per request, pipelined", sp / requests);
}
BENCHMARK(BM_ManyCallers)
    ->ArgName("layout")
    ->Arg(k_free)
    ->Arg(k_one_core)
    ->Arg(k_two_cores)
    ->UseRealTime()
    ->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::lock_guard lock(g_summary_m);
  std::printf("\n%-40s", "figure");
  for (const char* l : {"free", "one core", "two cores"}) std::printf("%12s", l);
  std::printf("\n");
  std::map<std::string, int> figures;
  for (const auto& [layout, values] : g_summary) {
    for (const auto& [figure, v] : values) figures[figure] = 0;
  }
  for (const auto& [figure, unused] : figures) {
    std::printf("%-40s", figure.c_str());
    for (const char* l : {"free", "one core", "two cores"}) {
      auto it = g_summary[l].find(figure);
      if (it == g_summary[l].end()) std::printf("%12s", "-");
      else std::printf("%12.3f", it->second);
    }
    std::printf("\n");
  }
  for (const char* l : {"one core", "two cores"}) {
    auto& v = g_summary[l];
    if (v.contains("cpu ours us") && v.contains("cpu sync us")) {
      std::printf("client CPU per request ours/sync, %s: %.3f\n", l, v["cpu ours us"] / v["cpu sync us"]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
