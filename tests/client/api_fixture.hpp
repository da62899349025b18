// A client and a workspace on the fake server, shared by the tests of the
// operation groups: canned answers from JSON texts, events pushed and known
// to be applied, and the requests as the server received them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "fake_server.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"
#include "workspace.hpp"
#include "ws_link.hpp"

namespace kv::test {

inline json::Value parsed(std::string_view t) {
  auto v = json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? std::move(*v) : json::Value();
}

// Each step is {"answer": {...}} (the request's id added) or {"event": {...}},
// optionally with "after": milliseconds; a null script leaves the request
// unanswered.
inline Handler scripted(std::string_view script) {
  auto steps = parsed(script);
  return [steps](const json::Value& request) {
    std::vector<Reply> out;
    if (!steps.is_array()) return out;
    for (const auto& step : steps.as_array()) {
      Reply r;
      if (const json::Value* a = step.find("answer")) r = answer(request, *a);
      if (const json::Value* e = step.find("event")) r = text(*e);
      if (const json::Value* after = step.find("after")) r = r.after(Millis(after->as_u64()));
      out.push_back(std::move(r));
    }
    return out;
  };
}

// The members an error carries, for comparing failures in tables.
inline std::string shown(const Error& e) {
  std::string out = e.text();
  if (const auto* other = e.get<Error::Other>(); other && !other->logs.empty()) {
    out += " logs=";
    for (const auto& l : other->logs) out += "[" + l + "]";
  }
  return out;
}

// A new item's id, or the error, for comparing in tables.
inline std::string outcome(const std::expected<std::uint32_t, Error>& r) {
  return r ? "id " + std::to_string(*r) : r.error().text();
}

class ApiTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<Runtime> runtime = Runtime::make(2);
  FakeServer server;
  std::optional<Korvane> k;
  std::optional<Workspace> ws;

  void SetUp() override { reconnect(); }

  // A fresh connection, cache and workspace (and so fresh operation groups).
  void reconnect() {
    ws.reset();
    k.reset();
    auto c = Korvane::connect_with(runtime, server.url(), std::chrono::seconds(5), true);
    ASSERT_TRUE(c) << c.error().text();
    k.emplace(std::move(*c));
    ws.emplace(k->conn(), k->state());
  }

  void script(std::string type, std::string_view steps) { server.on(std::move(type), scripted(steps)); }

  // Pushes the events and returns once the client applied every one of them:
  // a marker event after them is in the cache.
  void push(const std::vector<std::string>& events) {
    for (const auto& e : events) server.push(raw_text(e));
    const auto n = ++barriers_;
    server.push_event(message("test_barrier", {{"n", json::Value(n)}}));
    ASSERT_TRUE(k->state().wait_for(
        [n](const State& s) {
          auto b = s.latest("test_barrier");
          const json::Value* got = b ? b->find("n") : nullptr;
          return got && *got == json::Value(n);
        },
        std::chrono::seconds(5), "the barrier", false));
  }

  // Pushes the events and waits until the last one is cached.
  void cache(const std::vector<std::string>& events) {
    json::Value last;
    for (const auto& e : events) {
      last = parsed(e);
      server.push_event(last);
    }
    if (events.empty()) return;
    const auto type = last.find("type")->as_string();
    ASSERT_TRUE(k->state().wait_for(
        [&](const State& s) {
          auto l = s.latest(type);
          return l && *l == last;
        },
        std::chrono::seconds(5), "the events", false));
  }

  // Pushes an "annotations" event and waits until that very message is cached.
  void annotate(std::string_view event) {
    const json::Value v = parsed(event);
    server.push_event(v);
    ASSERT_TRUE(k->state().wait_for(
        [&](const State& s) {
          auto l = s.latest("annotations");
          return l && *l == v;
        },
        std::chrono::seconds(5), "the annotations", false));
  }

  // The next request of the type as the server received it, without its id
  // (which only shows whether one was sent).
  std::string sent(std::string_view type) {
    auto request = server.wait_request(type, Millis(2000));
    if (!request) return "(nothing)";
    json::Object members;
    bool had_id = false;
    for (const auto& [key, value] : request->as_object()) {
      if (key == "id") had_id = true;
      else members.emplace_back(key, value);
    }
    return (had_id ? "id " : "") + json::to_text(json::Value(std::move(members)));
  }

  // Whether anything of the type reached the server: a shutdown queued after
  // it is the barrier.
  bool nothing_sent(std::string_view type) {
    EXPECT_TRUE(k->shutdown());
    EXPECT_TRUE(server.wait_request("shutdown", Millis(2000)));
    return !server.wait_request(type, Millis(0));
  }

  // Until the client saw the connection end.
  void wait_closed() {
    server.abort();
    auto r = k->state().wait_for([](const State&) { return false; }, std::chrono::seconds(5),
                                 "the close", false);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), Error::Kind::Closed);
  }

 private:
  std::uint64_t barriers_ = 0;
};

}  // namespace kv::test
