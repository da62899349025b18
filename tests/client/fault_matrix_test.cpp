// The connection against a hostile or broken server, as a table: every way the
// opening or the WebSocket can break ends with the right error within a bound
// (not at the requests' time-outs), closes the socket, lets go of everything
// the connection held and leaves the run time able to serve the next one; and
// a server that is merely slow, silent or odd keeps its connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "fake_server.hpp"
#include "json_write.hpp"
#include "ws_link.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;
using test::WsFrame;
using test::millis;

// Far beyond every bound below: a request that waits this long shows that
// nothing ended it.
constexpr auto k_request_timeout = 30s;
// ThreadSanitizer slows the fake server's writing of the 65 MiB message
// several times over; the bounds are about our reaction, not its speed.
#if defined(__SANITIZE_THREAD__)
constexpr int k_slowdown = 4;
#else
constexpr int k_slowdown = 1;
#endif
// How long a broken connection may take to fail its requests, and to let its
// socket go (the closing handshake is bounded at about a second).
constexpr auto k_fail_bound = 3s * k_slowdown;
constexpr auto k_close_bound = 4s * k_slowdown;

constexpr std::string_view k_server_closed = "the connection closed: the server closed the connection";
constexpr std::string_view k_queue_closed = "the connection closed: the connection is closed";

Reply raw_frame(const WsFrame& f) { return test::raw_bytes(test::frame_wire(f)); }

double ms_since(Clock::time_point start) { return millis(Clock::now() - start); }

std::string type_of(const json::Value& v) {
  const json::Value* t = v.find("type");
  return t && t->is_string() ? std::string(t->as_string()) : json::to_text(v);
}

// ---- the opening fails --------------------------------------------------------

struct Endpoint {
  std::shared_ptr<void> keep;  // the listener
  std::string url;
};

template <class L, class... A>
Endpoint listen(A&&... args) {
  auto l = std::make_shared<L>(std::forward<A>(args)...);
  return {l, l->url()};
}

struct OpenCase {
  const char* name;
  std::function<Endpoint()> endpoint;
  Error::Kind kind;
};
// Test listings show the case by its name, not as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const std::string k_upgrade_head =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";

const OpenCase k_open_cases[] = {
    {"NothingListens", [] { return Endpoint{nullptr, test::unused_url()}; }, Error::Kind::WebSocket},
    {"NoHandshake", [] { return listen<test::SilentListener>(); }, Error::Kind::Timeout},
    {"HttpWithoutUpgrade", [] { return listen<test::HttpListener>(); }, Error::Kind::WebSocket},
    {"GarbageHandshakeThenHeld", [] { return listen<test::RawListener>(std::string("\x16\x03\x01garbage\r\n\r\n")); },
     Error::Kind::WebSocket},
    {"GarbageHandshakeThenClosed",
     [] { return listen<test::RawListener>(std::string("\x00\xFF\xFE\r\n\r\n", 7), true); }, Error::Kind::WebSocket},
    {"WrongAcceptKey",
     [] { return listen<test::RawListener>(k_upgrade_head + "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n"); },
     Error::Kind::WebSocket},
    {"HandshakeCutThenClosed", [] { return listen<test::RawListener>(k_upgrade_head, true); },
     Error::Kind::WebSocket},
    {"HandshakeCutThenHeld", [] { return listen<test::RawListener>(k_upgrade_head); }, Error::Kind::Timeout},
};

class OpenFault : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFault, FailsWithinTheConnectTimeOut) {
  const auto& c = GetParam();
  auto runtime = Runtime::make(1);
  State state;
  auto ep = c.endpoint();
  const auto start = Clock::now();
  auto r = Connection::open(runtime, ep.url, 500ms, Broadcast<Event>::channel(k_event_capacity), state);
  const double took = ms_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
  EXPECT_LT(took, 3000.0);
  // Where it went wrong, as tried: host and port, nothing looked up.
  const auto host_port = ep.url.substr(5, ep.url.size() - 6);  // ws://HOST:PORT/
  if (c.kind == Error::Kind::WebSocket) {
    EXPECT_TRUE(r.error().text().starts_with("the websocket failed: " + host_port + ": ")) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), "timed out waiting for a connection to " + ep.url);
  }
  std::printf("[ matrix   ] open %-28s %-9s %7.1f ms  %s\n", c.name,
              c.kind == Error::Kind::Timeout ? "Timeout" : "WebSocket", took, r.error().text().c_str());
}

INSTANTIATE_TEST_SUITE_P(Matrix, OpenFault, ::testing::ValuesIn(k_open_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the WebSocket breaks while requests wait ------------------------------------

struct BreakCase {
  const char* name;
  std::function<std::vector<Reply>()> after_request;  // what the server does then
  // Bytes the client must read before the break shows, when that is enough
  // to take the machine's time: the bound grows by the time reading them
  // takes in this run.
  std::size_t reads_first = 0;
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

// The server falls silent first, so that it neither answers the client's
// closing handshake nor ends the stream: the socket stays open unless the
// client closes it.
std::vector<Reply> raw(std::initializer_list<Reply> r) {
  std::vector<Reply> out{test::go_silent()};
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

const BreakCase k_break_cases[] = {
    {"Abort", [] { return test::replies(test::abort_connection()); }},
    {"CloseFrame", [] { return test::replies(test::close_frame()); }},
    {"CloseFrameHeldOpen", [] { return raw({raw_frame(WsFrame(0x8, "\x03\xE8"))}); }},
    {"CloseFrameBadPayloadHeldOpen", [] { return raw({raw_frame(WsFrame(0x8, "\x03"))}); }},
    {"CloseFrameBadCodeHeldOpen", [] { return raw({raw_frame(WsFrame(0x8, "\x03\xE7"))}); }},
    {"AbortMidFrame",
     [] { return raw({test::raw_bytes(test::frame_wire(WsFrame(0x1, R"({"type":"half"})")).substr(0, 6)),
                      test::abort_connection().after(50ms)}); }},
    {"GarbageBytesHeldOpen", [] { return raw({test::raw_bytes("HTTP/1.1 500 Oops\r\n\r\n")}); }},
    {"HeaderClaims1GiB", [] { return raw({raw_frame(WsFrame(0x1).claim(std::uint64_t{1} << 30))}); }},
    {"HeaderClaims2Pow63", [] { return raw({raw_frame(WsFrame(0x2).claim(std::uint64_t{1} << 63))}); }},
    {"HeaderClaimsOneByteOverTheCap",
     [] { return raw({raw_frame(WsFrame(0x2).claim(transport::k_max_message_bytes + 1))}); }},
    {"MessageOverTheCap",
     [] { return test::replies(test::raw_text(std::string(transport::k_max_message_bytes + (1 << 20), ' '))); },
     transport::k_max_message_bytes},
    {"InvalidUtf8Text", [] { return raw({raw_frame(WsFrame(0x1, "{\"type\":\"\xC0\xAF\"}"))}); }},
    {"MaskedFrame", [] { return raw({raw_frame(WsFrame(0x1, R"({"type":"x"})").mask())}); }},
    {"ReservedBits", [] { return raw({raw_frame(WsFrame(0x1, "{}").reserved(0x4))}); }},
    {"UnknownOpcode", [] { return raw({raw_frame(WsFrame(0x3, "{}"))}); }},
    {"FragmentedPing", [] { return raw({raw_frame(WsFrame(0x9, "p").unfinished())}); }},
    {"OverlongPing", [] { return raw({raw_frame(WsFrame(0x9, std::string(126, 'p')))}); }},
    {"ContinuationWithoutStart", [] { return raw({raw_frame(WsFrame(0x0, "{}"))}); }},
    {"NewMessageInsideAFragmentedOne",
     [] { return raw({raw_frame(WsFrame(0x1, "{").unfinished()),
                      raw_frame(WsFrame(0x1, "}"))}); }},
    {"EventThenGarbage",
     [] { return raw({test::raw_bytes(test::frame_wire(WsFrame(0x1, R"({"type":"event"})")) + std::string("\xFF\x00", 2))}); }},
};

struct MatrixConnection {
  std::shared_ptr<Runtime> runtime = Runtime::make(1);
  State state;
  std::shared_ptr<Connection> conn;
  EventReceiver events;

  explicit MatrixConnection(const std::string& url) {
    auto sender = Broadcast<Event>::channel(k_event_capacity);
    events = sender.subscribe();
    // The connection holds the only sender: the stream closes when it and
    // everything that held it have gone.
    auto c = Connection::open(runtime, url, 5s, std::move(sender), state);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    conn = *c;
    auto greeting = events.recv(Deadline::after(5s));
    EXPECT_TRUE(greeting && type_of(**greeting) == "server_info");
  }
};

class BreakFault : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakFault, FailsEveryWaitAtOnceAndLetsTheSocketGo) {
  const auto& c = GetParam();
  test::FakeServer server;
  server.on("break", [&](const json::Value&) { return c.after_request(); });
  server.answer_all("ping", test::message("pong"));
  // An answer behind `n` bytes of blanks (JSON allows them), read whole.
  server.on("blanks", [](const json::Value& req) {
    auto a = test::answer(req, test::message("blanks"));
    a.data.insert(0, req.find("n")->as_u64(), ' ');
    return test::replies(std::move(a));
  });
  MatrixConnection o(server.url());
  ASSERT_TRUE(o.conn);

  Clock::duration fail_bound = k_fail_bound;
  if (c.reads_first > 0) {
    // Reading a quarter of it, twice over for a machine that slows down
    // meanwhile. A text that is read whole is also parsed, which the one
    // over the cap is not: more headroom still.
    const auto start = Clock::now();
    auto r = o.conn->request_with("blanks", {{"n", c.reads_first / 4}}, k_request_timeout);
    ASSERT_TRUE(r) << r.error().text();
    fail_bound += 2 * 4 * (Clock::now() - start);
  }
  // The waits below stay far beyond the bound, however far it grew.
  const auto wait_limit = std::max<Clock::duration>(k_request_timeout, 3 * fail_bound);

  // Waits of every kind: a request the server ignores, a cache wait, an event
  // wait that stops when the connection ends, and the request that breaks it.
  std::string hang_error;
  std::thread hang([&] { hang_error = o.conn->request_with("hang", {}, wait_limit).error().text(); });
  ASSERT_TRUE(server.wait_request("hang"));
  std::string state_error;
  std::thread cache([&] {
    auto r = o.state.wait_for([](const State& s) { return s.latest("never") != nullptr; }, wait_limit,
                              "never", false);
    state_error = r ? "" : r.error().text();
  });
  std::thread stream([&] {
    for (;;) {
      auto e = o.events.recv(Deadline::after(wait_limit), true);
      if (!e && e.error().kind != Broadcast<Event>::RecvError::Kind::Lagged) {
        EXPECT_EQ(e.error().kind, Broadcast<Event>::RecvError::Kind::Interrupted);
        return;
      }
    }
  });

  const auto start = Clock::now();
  auto r = o.conn->request_with("break", {}, wait_limit);
  const double failed_ms = ms_since(start);
  hang.join();
  cache.join();
  stream.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), k_server_closed);
  EXPECT_EQ(hang_error, k_server_closed);
  EXPECT_FALSE(state_error.empty());
  EXPECT_LT(failed_ms, millis(fail_bound));

  // Every later use fails at once.
  EXPECT_EQ(o.conn->send("x", {}).error().text(), k_queue_closed);
  EXPECT_EQ(o.conn->request_with("x", {}, wait_limit).error().text(), k_queue_closed);

  // The client ends the socket itself, whatever the server does.
  EXPECT_TRUE(server.wait_open(0, std::chrono::duration_cast<test::Millis>(k_close_bound)));
  const double closed_ms = ms_since(start);

  // Nothing stays behind once the caller lets go: the event stream's last
  // sender belonged to the connection.
  o.conn.reset();
  auto end = o.events.recv(Deadline::after(2s));
  EXPECT_FALSE(end);
  if (!end) {
    EXPECT_EQ(end.error().kind, Broadcast<Event>::RecvError::Kind::Closed);
  }

  // The run time serves the next connection.
  {
    auto next = Connection::open(o.runtime, server.url(), 5s, Broadcast<Event>::channel(k_event_capacity), o.state);
    ASSERT_TRUE(next) << next.error().text();
    auto pong = (*next)->request("ping", {});
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_EQ(type_of(*pong), "pong");
  }
  std::printf("[ matrix   ] break %-30s Closed  failed in %7.1f ms (bound %.0f), socket gone in %7.1f ms\n",
              c.name, failed_ms, millis(fail_bound), closed_ms);
}

INSTANTIATE_TEST_SUITE_P(Matrix, BreakFault, ::testing::ValuesIn(k_break_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- slow, silent or odd servers keep their connection ---------------------------

struct KeepCase {
  const char* name;
  std::function<std::vector<Reply>(const json::Value& request)> answer;
  std::chrono::milliseconds timeout;
  const char* outcome;  // the answer's type, or the error's text
};
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

// The answer's frame written one byte at a time.
std::vector<Reply> trickle(const json::Value& request, std::chrono::milliseconds every) {
  const auto wire = test::frame_wire(WsFrame(0x1, json::to_text(test::message("slow", {{"id", request.find("id")->as_u64()}}))));
  std::vector<Reply> out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    out.push_back(test::raw_bytes(wire.substr(i, 1)).after(every * static_cast<int>(i + 1)));
  }
  return out;
}

std::vector<Reply> with_answer(std::vector<Reply> before, const json::Value& request) {
  before.push_back(test::answer(request, test::message("done")));
  return before;
}

const KeepCase k_keep_cases[] = {
    {"NoAnswer", [](const json::Value&) { return std::vector<Reply>{}; }, 300ms,
     "timed out waiting for an answer to ask"},
    {"WrongIds",
     [](const json::Value& req) {
       return test::replies(test::answer_with_id(json::Value(test::id_of(req) + 1000), test::message("other")),
                            test::answer_with_id(json::Value("1"), test::message("other")),
                            test::answer_with_id(json::Value(-1), test::message("other")));
     },
     300ms, "timed out waiting for an answer to ask"},
    {"UnknownIdPage",
     [](const json::Value& req) {
       return with_answer({test::frame(test::id_of(req) + 7, test::Bytes{1, 2, 3})}, req);
     },
     5s, "done"},
    {"ForeignAndShortFrames",
     [](const json::Value& req) {
       return with_answer({test::binary(test::Bytes{1, 2, 3}),
                           test::binary(test::frame_bytes(test::id_of(req), test::Bytes{9}, {1, 2, 3, 4}))},
                          req);
     },
     5s, "done"},
    {"NotJsonAndEmptyTexts",
     [](const json::Value& req) { return with_answer({test::raw_text("{oops"), test::raw_text("")}, req); }, 5s,
     "done"},
    {"PingAndUnaskedPong",
     [](const json::Value& req) {
       return with_answer({raw_frame(WsFrame(0x9, "hi")), raw_frame(WsFrame(0xA))}, req);
     },
     5s, "done"},
    {"FragmentedAnswer",
     [](const json::Value& req) {
       const auto text = json::to_text(test::message("done", {{"id", req.find("id")->as_u64()}}));
       return test::replies(raw_frame(WsFrame(0x1, text.substr(0, 3)).unfinished()),
                            raw_frame(WsFrame(0x9, "between")),
                            raw_frame(WsFrame(0x0, text.substr(3, 4)).unfinished()),
                            raw_frame(WsFrame(0x0, text.substr(7))));
     },
     5s, "done"},
    {"OneBytePer30ms", [](const json::Value& req) { return trickle(req, 30ms); }, 10s, "slow"},
    {"SilentFor1500ms",
     [](const json::Value& req) { return test::replies(test::answer(req, test::message("done")).after(1500ms)); },
     10s, "done"},
    {"Burst20000EventsFirst",
     [](const json::Value& req) {
       std::vector<Reply> burst;
       for (int i = 0; i < 20000; ++i) burst.push_back(test::text(test::message("tick", {{"n", i}})));
       return with_answer(std::move(burst), req);
     },
     20s, "done"},
};

class KeepFault : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepFault, TheConnectionStays) {
  const auto& c = GetParam();
  test::FakeServer server;
  server.on("ask", [&](const json::Value& req) { return c.answer(req); });
  server.answer_all("ping", test::message("pong"));
  MatrixConnection o(server.url());
  ASSERT_TRUE(o.conn);

  const auto start = Clock::now();
  auto r = o.conn->request_with("ask", {}, c.timeout);
  const double took = ms_since(start);
  EXPECT_EQ(r ? type_of(*r) : r.error().text(), c.outcome);
  // Still open and answering, on the same socket.
  auto pong = o.conn->request("ping", {});
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(type_of(*pong), "pong");
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_TRUE(server.wait_open(1, 0ms));
  std::printf("[ matrix   ] keep %-31s %-40s %7.1f ms\n", c.name, c.outcome, took);
}

INSTANTIATE_TEST_SUITE_P(Matrix, KeepFault, ::testing::ValuesIn(k_keep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv
