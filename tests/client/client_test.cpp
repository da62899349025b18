// The client handle against the fake server over a real socket: connecting
// and the greeting, the device and workspace lists, and opening, creating
// and attaching workspaces.
#include "client.hpp"

#include <gtest/gtest.h>

#include <future>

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
using test::text;

// Only for literal texts known to parse, since the result is dereferenced without a check.
json::Value value_of(std::string_view t) { return *json::parse(t); }

std::string error_text(const Error& e) { return e.text(); }

// A greeting of nullopt means the server sends nothing. check asks connect to reject a protocol
// other than 8.
struct ConnectCase {
  const char* name;
  std::optional<test::Reply> greeting;
  std::chrono::milliseconds timeout;
  bool check;
  std::string want;  // "protocol N" or the error's text
};

// The protocol is read as an unsigned integer and cut to its low 32 bits, so 4294967304 = 2^32 + 8
// reads as 8. A negative value, 8.0 or a missing field reads as 0. An unchecked connect accepts
// any protocol, and a checked one names both numbers in its error.
TEST(ClientConnect, Greeting) {
  const ConnectCase cases[] = {
      {"protocol 8", text(test::server_info()), 5000ms, true, "protocol 8"},
      {"protocol 7 checked", text(test::server_info(7u)), 5000ms, true,
       "the server speaks protocol 7, this client speaks 8. Update whichever is older."},
      {"protocol 7 unchecked", text(test::server_info(7u)), 5000ms, false, "protocol 7"},
      {"no protocol checked", text(message("server_info")), 5000ms, true,
       "the server speaks protocol 0, this client speaks 8. Update whichever is older."},
      {"no protocol unchecked", text(message("server_info")), 5000ms, false, "protocol 0"},
      {"negative protocol", text(test::server_info(-8)), 5000ms, false, "protocol 0"},
      {"fraction protocol", text(test::server_info(8.0)), 5000ms, false, "protocol 0"},
      {"low 32 bits", text(test::server_info(std::uint64_t{4294967304})), 5000ms, true,
       "protocol 8"},
      {"no greeting", std::nullopt, 500ms, true, "timed out waiting for the server's greeting"},
      {"closed before greeting", test::abort_connection(), 5000ms, true,
       "the connection closed: the server closed before greeting us"},
  };
  // One runtime is shared by every case, and each case gets a fresh server.
  auto runtime = Runtime::make(2);
  for (const auto& c : cases) {
    test::FakeServer server({c.greeting});
    auto k = Korvane::connect_with(runtime, server.url(), c.timeout, c.check);
    EXPECT_EQ(k ? "protocol " + std::to_string(k->info().protocol) : error_text(k.error()), c.want)
        << c.name;
  }
}

// The connect runs on another thread so the test can push events after the socket opens. An event
// pushed before the greeting stays in the state cache, and a date that is not a string reads as
// "".
TEST(ClientConnect, GreetingFieldsAndEarlierEvents) {
  auto runtime = Runtime::make(2);
  test::FakeServer server({std::nullopt});
  auto connecting = std::async(std::launch::async, [&] {
    return Korvane::connect_with(runtime, server.url(), 5s, true);
  });
  // Pushing only after the connection is open makes sure both texts reach this client.
  ASSERT_TRUE(server.wait_open(1));
  server.push({text(message("file_state", {{"path", "/a.kvw"}})),
               text(value_of(R"({"type":"server_info","protocol":8,"version":"2.1",)"
                           R"("commit":"abc","date":7})"))});
  auto k = connecting.get();
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->info().version, "2.1");
  EXPECT_EQ(k->info().commit, "abc");
  EXPECT_EQ(k->info().date, "");
  EXPECT_EQ(client::text(*k->state().latest("file_state"), "path"), "/a.kvw");
  // Nothing is sent before (or because of) the greeting.
  EXPECT_TRUE(server.texts().empty());
}

TEST(ClientConnect, EndpointFailures) {
  auto runtime = Runtime::make(2);
  test::SilentListener silent;
  std::string refused;
  {
    test::FakeServer gone;
    refused = gone.url();
  }
  struct Case {
    std::string url;
    std::string want_prefix;
    Error::Kind kind;
  };
  const Case cases[] = {
      {silent.url(), "timed out waiting for a connection to " + silent.url(), Error::Kind::Timeout},
      {refused, "the websocket failed: ", Error::Kind::WebSocket},
      {"wss://127.0.0.1:1/", "the websocket failed: ", Error::Kind::WebSocket},
  };
  for (const auto& c : cases) {
    // Only the prefix of each error is compared, because the rest of the text comes from the
    // socket layer. rfind(prefix, 0) == 0 tests whether the text starts with it.
    auto k = Korvane::connect_with(runtime, c.url, 500ms, true);
    ASSERT_FALSE(k) << c.url;
    EXPECT_EQ(k.error().kind(), c.kind) << c.url;
    EXPECT_EQ(k.error().text().rfind(c.want_prefix, 0), 0u) << k.error().text();
  }
}

// Members are destroyed in reverse order, so the client goes before the server and the runtime. k
// is optional because it can only be filled once connect_with succeeds in SetUp.
class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> runtime = Runtime::make(2);
  test::FakeServer server;
  std::optional<Korvane> k;

  void SetUp() override {
    auto c = Korvane::connect_with(runtime, server.url(), 5s, true);
    ASSERT_TRUE(c) << c.error().text();
    k.emplace(std::move(*c));
  }

  // Pushes the event and waits until the cache holds this very push, not an
  // equal event from before, so that nothing of it is still in flight.
  void cache(const json::Value& event) {
    // The mark is taken before the push, and latest_after plus the equality check then matches
    // only this push. An equal event cached earlier therefore cannot end the wait early.
    const State::Mark mark = k->state().mark();
    server.push_event(event);
    const auto type = event.find("type")->as_string();
    ASSERT_TRUE(k->state().wait_for(
        [&](const State& s) {
          auto l = s.latest_after(type, mark);
          return l && *l == event;
        },
        5s, "the event", false));
  }
};

// Each device is written as key|name|model|probe count|serial or "-", with "|demo" added for demo
// devices.
std::string shown(const std::expected<std::vector<Device>, Error>& r) {
  if (!r) return r.error().text();
  std::string out;
  for (const auto& d : *r) {
    out += d.key + "|" + d.name + "|" + d.model + "|" + std::to_string(d.probes.size()) + "|" +
           d.serial.value_or("-") + (d.demo ? "|demo;" : ";");
  }
  return out;
}

// An object device with an empty description takes its model as its name. The key is "hw:" plus
// the serial, and a null probe still counts (2). The array form is read as serial, description,
// model. A demo entry uses the string as both key and model, with an upper-cased name plus "
// (demo)", so ß becomes STRASSE. A missing list gives no devices, while a null list or a
// non-string demo entry is an error.
TEST_F(ClientTest, Devices) {
  struct Case {
    const char* answer;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"devices","devices":[{"serial":"S1","description":"","model":"LA16",)"
       R"("probes":["R410",null],"booting":true},["S2","Bench","LA8"]],)"
       R"("demo":["logic","stra\u00dfe"]})",
       "hw:S1|LA16|LA16|2|S1;hw:S2|Bench|LA8|0|S2;logic|LOGIC (demo)|logic|0|-|demo;"
       "straße|STRASSE (demo)|straße|0|-|demo;"},
      {R"({"type":"devices"})", ""},
      {R"({"type":"devices","devices":null})",
       "could not read the message: invalid type: null, expected a sequence"},
      {R"({"type":"devices","demo":[1]})",
       "could not read the message: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    server.answer_all("list_devices", value_of(c.answer));
    EXPECT_EQ(shown(k->devices()), c.want) << c.answer;
  }
}

TEST_F(ClientTest, WorkspacesFileInfoCapabilitiesShutdown) {
  // The workspace row is read by position: the first element is the id and the fifth is
  // last_sample.
  server.answer_all("workspace_list", value_of(R"({"type":"workspaces","workspaces":[)"
                                             R"([3,"hw:S","LA","idle",-1,1000,5,0,1,false]]})"));
  auto list = k->workspaces();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].workspace_id, 3u);
  EXPECT_EQ((*list)[0].last_sample, -1);

  server.answer_all("probe_file", value_of(R"({"type":"file_info","device":"d"})"));
  auto info = k->file_info("/x.kvw");
  ASSERT_TRUE(info) << info.error().text();
  // file_info returns the whole answer, including the id 2 that the server echoes from the
  // request.
  EXPECT_EQ(json::to_text(*info), R"({"device":"d","id":2,"type":"file_info"})");

  server.answer_all("device_capabilities",
                    value_of(R"({"type":"io_done","op":"load","path":"p"})"));
  auto caps = k->capabilities("demo");
  ASSERT_TRUE(caps) << caps.error().text();
  // Any known message kind is returned as the capabilities, while an unknown type fails as a Json
  // error.
  EXPECT_EQ(caps->tag(), "io_done");
  server.answer_all("device_capabilities", value_of(R"({"type":"no_such_kind"})"));
  caps = k->capabilities("demo");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().kind(), Error::Kind::Json);

  ASSERT_TRUE(k->shutdown());
  ASSERT_TRUE(server.wait_request("shutdown"));
  const auto texts = server.texts();
  // The ids go up by one per request (2, then 3), and shutdown is sent without an id.
  EXPECT_EQ(texts[1], R"({"id":2,"path":"/x.kvw","type":"probe_file"})");
  EXPECT_EQ(texts[2], R"({"device":"demo","id":3,"type":"device_capabilities"})");
  EXPECT_EQ(texts.back(), R"({"type":"shutdown"})");
}

// A hello that names the workspace it announces.
json::Value hello(std::uint64_t id) {
  return message("hello", {{"device_name", "LA"}, {"workspace_id", id}});
}

// The handlers run on the server's side. Asking to attach to 9 gets a hello for 3 first, which the
// call must skip. A good load also sends an io_done for a save, which is ignored, and then a load
// io_done with an empty error, which counts as success. A bad load fails even though a hello came
// first. Across the cases, a cached hello with the same id is never the answer, because only the
// server's hello after the request ends the wait.
TEST_F(ClientTest, OpenCreateAttach) {
  // The server announces the workspace at once, so its "hello" may be applied
  // before the call looks at the cache.
  server.on("open_workspace", [](const json::Value& req) {
    const json::Value* a = req.find("attach");
    // Another client's workspace announced first: not the one asked for.
    if (a && a->as_u64() == 9) return replies(text(hello(3)), text(hello(9)));
    return replies(text(hello(a ? a->as_u64() : 40)));
  });
  server.on("load_workspace", [](const json::Value& req) {
    const auto path = req.find("path")->as_string();
    if (path == "/missing.kvw") {
      return replies(text(message("io_done", {{"error", "no such file"}, {"op", "load"}})));
    }
    if (path == "/bad.kvw") {
      return replies(text(hello(51)), text(message("io_done", {{"error", "not a workspace"},
                                                               {"op", "load"}})));
    }
    return replies(text(hello(50)), text(message("io_done", {{"op", "save"}})),
                   text(message("io_done", {{"error", ""}, {"op", "load"}})));
  });
  struct Case {
    const char* name;
    std::optional<std::uint64_t> cached;
    std::function<std::expected<Workspace, Error>()> call;
    std::string want;  // the workspace id or the error text
    const char* request;
  };
  const Case cases[] = {
      {"create, nothing cached", std::nullopt, [&] { return k->create("demo"); }, "40",
       R"({"device":"demo","type":"open_workspace"})"},
      {"attach, cached hello", 40, [&] { return k->attach(7); }, "7",
       R"({"attach":7,"type":"open_workspace"})"},
      {"create, cached hello", 7, [&] { return k->create("demo"); }, "40",
       R"({"device":"demo","type":"open_workspace"})"},
      {"open, cached hello", 40, [&] { return k->open("/good.kvw"); }, "50",
       R"({"path":"/good.kvw","type":"load_workspace"})"},
      {"open with a load error", 50, [&] { return k->open("/bad.kvw"); },
       "the operation failed: not a workspace", R"({"path":"/bad.kvw","type":"load_workspace"})"},
      // The cache already names the workspace: the server's own "hello" for
      // the request still ends the wait, at once.
      {"attach to the cached id", 7, [&] { return k->attach(7); }, "7",
       R"({"attach":7,"type":"open_workspace"})"},
      {"attach to it again", std::nullopt, [&] { return k->attach(7); }, "7",
       R"({"attach":7,"type":"open_workspace"})"},
      {"create, the server reuses the cached id", 40, [&] { return k->create("demo"); }, "40",
       R"({"device":"demo","type":"open_workspace"})"},
      {"attach past another workspace's hello", 40, [&] { return k->attach(9); }, "9",
       R"({"attach":9,"type":"open_workspace"})"},
      {"open, a failed load and no hello", 50, [&] { return k->open("/missing.kvw"); },
       "the operation failed: no such file", R"({"path":"/missing.kvw","type":"load_workspace"})"},
  };
  for (const auto& c : cases) {
    // The hello is fully cached before the call, so it cannot arrive while the call is waiting.
    if (c.cached) cache(hello(*c.cached));
    auto w = c.call();
    EXPECT_EQ(w ? std::to_string(w->id()) : w.error().text(), c.want) << c.name;
    // The last text the server received is the request made by this call.
    EXPECT_EQ(server.texts().back(), c.request) << c.name;
  }
}

}  // namespace
}  // namespace kv
