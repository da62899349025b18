// The connection over a real socket, against the fake server.
#include "connection.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fake_server.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"
#include "ws_link.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::message;
using test::replies;

// Parses the text and returns its members in the order written, so a test can send fields shaped
// exactly as it needs; the text must parse, since the result is dereferenced without a check.
json::Object fields(std::string_view text) { return json::members_of(*json::parse(text)); }

// Each test starts with an open connection whose greeting has already been taken off the fixture's
// subscriber, so the first event a test reads is one its own actions caused.
class ConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> runtime = Runtime::make(2);
  State state;
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  // Subscribed at construction, before SetUp opens the connection, so the server_info greeting
  // sent on open is already waiting in its queue.
  EventReceiver subscriber = events.subscribe();
  test::FakeServer server;
  // Declared after the server, so it is destroyed before the server it talks to.
  std::shared_ptr<Connection> conn;

  void SetUp() override {
    auto c = Connection::open(runtime, server.url(), 5s, events, state);
    ASSERT_TRUE(c) << c.error().text();
    conn = *c;
    // The greeting must be the first event; checking it here also ends the test early when none
    // arrives.
    ASSERT_EQ(next_event_type(), "server_info");
  }

  std::string next_event_type(Deadline d = Deadline::after(5s)) {
    auto e = subscriber.recv(d);
    // Any receive error, a time-out or a lag, gives an empty string; a string type gives the type,
    // and anything else gives the whole event as text, so a mismatch shows what actually came.
    if (!e) return "";
    const json::Value* t = (*e)->find("type");
    return t && t->is_string() ? std::string(t->as_string()) : json::to_text(**e);
  }

  Event next_event(Deadline d = Deadline::after(5s)) {
    auto e = subscriber.recv(d);
    // An Event is held through a pointer, and a null one stands for nothing received before the
    // deadline.
    return e ? *e : nullptr;
  }

  // Requests of the type are answered with this handler.
  void reply_with(std::string type, std::function<test::Reply(const json::Value&)> make) {
    // The handler is copied into the server's callback, and each request of the type gets exactly
    // the one reply it makes.
    server.on(std::move(type), [make](const json::Value& req) { return replies(make(req)); });
  }
};

TEST_F(ConnectionTest, RequestGetsItsAnswerAndTheWireShowsTheRequest) {
  server.answer_all("list_devices", message("devices", {{"demo", json::Array{"d"}}}));
  // The first request on a connection gets id 1, which the answer keeps and the wire text shows.
  auto r = conn->request("list_devices", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::to_text(*r), R"({"demo":["d"],"id":1,"type":"devices"})");
  // A null member at the top level is left off the wire while nulls inside arrays and objects
  // stay, members go in key order, and a plain send carries no id, as the second expected text
  // shows.
  ASSERT_TRUE(conn->send("set", fields(R"({"a":null,"b":[null,{"c":null}],"z":1})")));
  // Waiting for the send to reach the server keeps texts() from being read before both messages
  // have arrived.
  ASSERT_TRUE(server.wait_request("set"));
  EXPECT_EQ(server.texts(), (std::vector<std::string>{R"({"id":1,"type":"list_devices"})",
                                                      R"({"b":[null,{"c":null}],"type":"set","z":1})"}));
}

TEST_F(ConnectionTest, OnlyANonNegativeIntegerIdAnswers) {
  struct Case {
    const char* id;
    bool answers;
  };
  // Each request is the connection's first, so its id is 1.
  const Case cases[] = {{"4294967297", true}, {"1", true}, {"1.0", false}, {"-1", false},
                        {"\"1\"", false}};
  for (const auto& c : cases) {
    // Replacing the handler each round makes the server answer with this case's id, parsed as
    // written, whatever id the request carried.
    server.on("ask", [&](const json::Value&) {
      return replies(test::answer_with_id(*json::parse(c.id), message("told")));
    });
    // A fresh connection per case keeps the request's id at 1; it shares the fixture's event
    // channel, so its greeting has to be taken off the subscriber first.
    auto fresh = Connection::open(runtime, server.url(), 5s, events, state);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(next_event_type(), "server_info");
    // The short time-out for cases that do not answer keeps the loop quick, since those requests
    // can only end by timing out.
    auto r = (*fresh)->request_with("ask", {}, c.answers ? 5s : 200ms);
    EXPECT_EQ(r.has_value(), c.answers) << c.id;
    if (!c.answers) {
      EXPECT_EQ(r.error().text(), "timed out waiting for an answer to ask");
      // A reply whose id matches no request is not lost: it comes out as an event carrying the id
      // exactly as the server wrote it.
      auto e = next_event();
      ASSERT_TRUE(e) << c.id;
      EXPECT_EQ(*e->find("id"), *json::parse(c.id));
    }
  }
}

// The answer comes ten times later than the request's time-out, so it can only reach subscribers
// and the state cache, still carrying its id.
TEST_F(ConnectionTest, LateAnswerBecomesAnEvent) {
  reply_with("slow", [](const json::Value& req) {
    return answer(req, message("done")).after(300ms);
  });
  auto r = conn->request_with("slow", {}, 30ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for an answer to slow");
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(json::to_text(*e), R"({"id":1,"type":"done"})");
  EXPECT_TRUE(state.latest("done"));
}

TEST_F(ConnectionTest, ErrorBusyAndWrongAnswers) {
  reply_with("fail", [](const json::Value& req) { return test::error_answer(req, "bad", "no"); });
  reply_with("busy", [](const json::Value& req) { return test::busy_answer(req, "capturing"); });
  reply_with("json", [](const json::Value& req) { return answer(req, message("page")); });
  reply_with("frame", [](const json::Value& req) { return test::frame_to(req, test::Bytes{1, 2}); });

  // Error answers read as the message followed by the code in brackets, and busy answers name the
  // reason the server gave.
  EXPECT_EQ(conn->request("fail", {}).error().text(), "no (bad)");
  EXPECT_EQ(conn->request("busy", {}).error().text(), "the workspace is busy: capturing");
  // A request that expects JSON and gets a binary frame fails as a server error naming the request
  // and wrong_answer.
  auto binary = conn->request("frame", {});
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), Error::Kind::Server);
  EXPECT_EQ(binary.error().text(), "frame answered with a binary frame (wrong_answer)");
  auto text = conn->request_frame("json", {});
  ASSERT_FALSE(text);
  // Ids count every request on the connection: fail, busy and frame took 1 to 3, so this one is 4,
  // and the unexpected answer is quoted in full.
  EXPECT_EQ(text.error().text(), R"(json answered with {"id":4,"type":"page"} (wrong_answer))");
  auto page = conn->request_frame("frame", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(std::vector<std::uint8_t>(page->begin(), page->end()), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(ConnectionTest, RequestTextIsTheAnswerAsReceived) {
  server.on("raw", [](const json::Value& req) {
    return replies(test::raw_text(" {\"type\" : \"t\", \"id\":" + std::to_string(test::id_of(req)) + "} "));
  });
  // request_text hands back the answer's text untouched, spacing and member order included, while
  // request parses it, as the second answer with id 2 shows.
  auto text = conn->request_text("raw", {});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"( {"type" : "t", "id":1} )");
  auto value = conn->request("raw", {});
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(json::to_text(*value), R"({"id":2,"type":"t"})");
}

TEST_F(ConnectionTest, FramesShorterThanTheHeaderOrForeignAreDropped) {
  server.on("page", [](const json::Value& req) {
    // Only the last reply is a whole frame for this request with no extras; the header cut to
    // seven bytes and the replies between are passed over, so the page that comes back is the
    // empty one.
    const auto id = test::id_of(req);
    auto full = test::frame_bytes(id, {});
    return replies(test::binary(std::span(full).first(7)),
                   test::binary(test::frame_bytes(id, test::Bytes{5}, {1, 2, 3, 4})),
                   test::frame(id + 1, test::Bytes{6}), test::frame(id, {}));
  });
  auto page = conn->request_frame("page", {});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->empty());

  server.on("page", [](const json::Value& req) {
    auto full = test::frame_bytes(test::id_of(req), {});
    return replies(test::binary(std::span(full).first(7)));
  });
  // With nothing but a cut frame coming, correlate waits out its whole time-out and reports
  // Timeout rather than a read error.
  EXPECT_EQ(conn->correlate("page", {}, 200ms).error().kind(), Error::Kind::Timeout);
}

TEST_F(ConnectionTest, ServerClosingFailsPendingRequestsThenEverySend) {
  // Both the socket being dropped and a close frame are tried; the connection is reset at the end
  // of each round, so the second round opens a new one.
  for (auto close : {test::abort_connection(), test::close_frame()}) {
    if (!conn) {
      auto c = Connection::open(runtime, server.url(), 5s, events, state);
      ASSERT_TRUE(c);
      conn = *c;
      ASSERT_EQ(next_event_type(), "server_info");
    }
    std::vector<std::thread> waiting;
    std::vector<std::string> results(3);
    for (int i = 0; i < 3; ++i) {
      waiting.emplace_back([&, i] { results[i] = conn->request_with("hang", {}, 10s).error().text(); });
    }
    // All three requests are on the wire before the close, so each is pending when it comes and
    // must be ended by it.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.wait_request("hang"));
    server.push(close);
    for (auto& t : waiting) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r, "the connection closed: the server closed the connection");
    }
    // The reader has ended, and with it the queue: no waiting for time-outs.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->send("x", {}).error().text(), "the connection closed: the connection is closed");
    EXPECT_EQ(conn->request_with("x", {}, 10s).error().text(),
              "the connection closed: the connection is closed");
    // Two calls with 10 s time-outs finishing well within 5 s shows they failed at once rather
    // than waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Subscribers are not told of the close while the connection lives.
    EXPECT_EQ(subscriber.recv(Deadline::after(20ms)).error().kind,
              Broadcast<Event>::RecvError::Kind::Timeout);
    conn.reset();
  }
}

// Answers are delayed by n mod 7 milliseconds, so they come back in a different order from the
// requests; each thread checks it got its own n.
TEST_F(ConnectionTest, ManyThreadsWithAnswersOutOfOrder) {
  server.on("echo", [](const json::Value& req) {
    const auto n = req.find("n")->as_u64();
    return replies(answer(req, message("echo", {{"n", n}})).after(std::chrono::milliseconds(n % 7)));
  });
  constexpr int k_threads = 8, k_each = 40;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_each; ++i) {
        const std::uint64_t n = static_cast<std::uint64_t>(t * k_each + i);
        auto r = conn->request("echo", {{"n", n}});
        if (r && r->find("n")->as_u64() == n) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, k_threads * k_each);
}

TEST_F(ConnectionTest, StalledSubscriberLagsBehindABurst) {
  auto stalled = conn->subscribe();
  std::vector<test::Reply> burst;
  for (int i = 0; i < 1500; ++i) burst.push_back(test::text(message("tick", {{"n", i}})));
  // All 1500 ticks go out in one burst, more than the channel holds, while the stalled subscriber
  // reads nothing.
  server.push(std::move(burst));
  // The fixture's subscriber keeps up until the last tick has been fanned out.
  for (;;) {
    auto e = subscriber.recv(Deadline::after(10s));
    ASSERT_TRUE(e || e.error().kind == Broadcast<Event>::RecvError::Kind::Lagged);
    // Lag on this subscriber is allowed; the loop ends only once tick 1499, the last, has been
    // seen.
    if (e && *(*e)->find("n") == json::Value(1499)) break;
  }
  auto lag = stalled.recv(Deadline::after(0ms));
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, Broadcast<Event>::RecvError::Kind::Lagged);
  // The stalled subscriber lost the oldest ticks, 1500 minus the channel's capacity of them, and
  // its first read reports that count instead of an event.
  EXPECT_EQ(lag.error().missed, 1500u - k_event_capacity);
  // After the lag report it gets the newest ticks in order, from 1500 minus the capacity up to
  // 1499.
  for (int n = 1500 - static_cast<int>(k_event_capacity); n < 1500; ++n) {
    auto e = stalled.recv(Deadline::after(0ms));
    ASSERT_TRUE(e);
    ASSERT_EQ(*(*e)->find("n"), json::Value(n));
  }
}

TEST_F(ConnectionTest, QueuedMessagesAreWrittenWhenReleased) {
  const std::string filler(4096, 'x');
  // Five hundred sends of 4096 bytes each, about two megabytes, are queued ahead of the shutdown
  // message.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(conn->send("fill", {{"pad", filler}}));
  ASSERT_TRUE(conn->send("shutdown", {}));
  conn.reset();
  // Dropping both the connection and the run time must still write everything queued, the shutdown
  // last, and then close the socket, which wait_open(0) sees as no connection left open.
  runtime.reset();
  EXPECT_TRUE(server.wait_request("shutdown"));
  EXPECT_TRUE(server.wait_open(0));
}

TEST_F(ConnectionTest, MessageOverTheCapEndsTheConnection) {
  // One byte over the message cap ends the connection, so the pending request fails as Closed
  // instead of waiting out its 60 seconds.
  server.push(test::raw_text(std::string(transport::k_max_message_bytes + 1, ' ')));
  auto r = conn->request_with("hang", {}, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Closed);
}

TEST_F(ConnectionTest, WritingToAClosedPeerRaisesNoSignal) {
  // SIGPIPE is set to its default action, which ends the process, so the test only passes if
  // writing to a closed peer raises no such signal; the earlier handler is put back at the end.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  server.abort();
  const auto until = std::chrono::steady_clock::now() + 200ms;
  // Sends of 64 KiB go on until one fails or 200 ms pass, to keep writing after the peer is gone.
  while (std::chrono::steady_clock::now() < until && conn->send("x", {{"pad", std::string(65536, 'p')}})) {
  }
  // Whatever happened in the loop, a send after it must fail.
  EXPECT_FALSE(conn->send("x", {}));
  std::signal(SIGPIPE, previous);
}

// Every open fails within the 300 ms given: a WebSocket error for the wrong schemes, a port above
// 65535, a listener that refuses or speaks plain HTTP, and a time-out naming the URL for a
// listener that never replies.
TEST(ConnectionOpen, Failures) {
  auto runtime = Runtime::make(1);
  State state;
  auto events = Broadcast<Event>::channel(k_event_capacity);
  test::SilentListener silent;
  test::HttpListener http;
  struct Case {
    std::string url;
    Error::Kind kind;
    std::string text;  // empty: any text
  };
  const Case cases[] = {
      {"wss://127.0.0.1:4911/", Error::Kind::WebSocket, ""},
      {"http://127.0.0.1:4911/", Error::Kind::WebSocket, ""},
      {"ws://127.0.0.1:99999/", Error::Kind::WebSocket, ""},
      {test::unused_url(), Error::Kind::WebSocket, ""},
      {http.url(), Error::Kind::WebSocket, ""},
      {silent.url(), Error::Kind::Timeout, "timed out waiting for a connection to " + silent.url()},
  };
  for (const auto& c : cases) {
    auto r = Connection::open(runtime, c.url, 300ms, events, state);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    if (c.kind == Error::Kind::WebSocket) {
      EXPECT_TRUE(r.error().text().starts_with("the websocket failed: ")) << r.error().text();
    }
  }
}

// Everything an open needs, with the receiver subscribed before any open so the greeting can be
// checked.
struct Opened {
  std::shared_ptr<Runtime> runtime = Runtime::make(1);
  State state;
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  EventReceiver rx = events.subscribe();

  std::expected<std::shared_ptr<Connection>, Error> open(const std::string& url) {
    return Connection::open(runtime, url, 5s, events, state);
  }
};

// Tests look no host name up: the address is numeric, only the path and query
// are under test.
TEST(ConnectionOpen, KeepsPathAndQuery) {
  test::FakeServer server;
  Opened o;
  const auto url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket?x=1";
  auto c = o.open(url);
  ASSERT_TRUE(c) << c.error().text();
  // The greeting arriving shows the server accepted the connection made with the path and query.
  EXPECT_TRUE(o.rx.recv(Deadline::after(5s)));
}

TEST(FakeServerGreeting, WithheldDelayedOrAnyProtocol) {
  {
    // With no greeting set, the open still succeeds and no event comes within 100 ms.
    test::FakeServer server(test::FakeServer::Options{std::nullopt});
    Opened o;
    ASSERT_TRUE(o.open(server.url()));
    EXPECT_EQ(o.rx.recv(Deadline::after(100ms)).error().kind,
              Broadcast<Event>::RecvError::Kind::Timeout);
  }
  {
    // A greeting sent 100 ms late, whose protocol is a string, passes through unchanged, both as
    // the event and as the cached server_info field.
    test::FakeServer server(test::FakeServer::Options{
        test::text(test::server_info(json::Value("seven"))).after(100ms)});
    Opened o;
    ASSERT_TRUE(o.open(server.url()));
    auto e = o.rx.recv(Deadline::after(5s));
    ASSERT_TRUE(e);
    EXPECT_EQ(*(*e)->find("protocol"), json::Value("seven"));
    EXPECT_EQ(o.state.field("server_info", "protocol"), json::Value("seven"));
  }
}

}  // namespace
}  // namespace kv
