#include "fake_c.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_server.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"

using namespace kv;

struct kvt_server {
  explicit kvt_server(test::FakeServer::Options options) : fake(std::move(options)), url(fake.url()) {}
  test::FakeServer fake;
  std::string url;
};

namespace {

json::Value parse_or_die(const char* text) {
  auto v = json::parse(text);
  if (!v) {
    std::fprintf(stderr, "fake server: bad JSON in a test script: %s\n", text);
    std::abort();
  }
  return std::move(*v);
}

std::string with_id(std::string text, std::uint32_t id) {
  const std::string n = std::to_string(id);
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + n.size())) {
    text.replace(at, 3, n);
  }
  return text;
}

test::Reply step_reply(const json::Value& step, const json::Value& request) {
  test::Reply reply;
  if (const auto* a = step.find("answer")) {
    reply = test::answer(request, *a);
  } else if (const auto* e = step.find("event")) {
    reply = test::text(*e);
  } else if (const auto* r = step.find("raw")) {
    reply = test::raw_text(with_id(r->as_string(), test::id_of(request)));
  } else if (const auto* err = step.find("error")) {
    reply = test::error_answer(request, err->as_array().at(0).as_string(),
                               err->as_array().at(1).as_string());
  } else if (const auto* b = step.find("busy")) {
    reply = test::busy_answer(request, b->as_string());
  } else if (step.find("abort")) {
    reply = test::abort_connection();
  } else {
    std::fprintf(stderr, "fake server: unknown step %s\n", json::to_text(step).c_str());
    std::abort();
  }
  if (const auto* after = step.find("after")) reply = reply.after(test::Millis(after->as_u64()));
  return reply;
}

}  // namespace

extern "C" {

kvt_server* kvt_start(const char* greeting) {
  test::FakeServer::Options options;
  if (greeting != nullptr) {
    if (*greeting == '\0') {
      options.greeting.reset();
    } else {
      options.greeting = test::raw_text(greeting);
    }
  }
  return new kvt_server(std::move(options));
}

void kvt_stop(kvt_server* server) { delete server; }

const char* kvt_url(const kvt_server* server) { return server->url.c_str(); }

void kvt_on(kvt_server* server, const char* type, const char* script) {
  json::Value steps = parse_or_die(script);
  server->fake.on(type, [steps = std::move(steps)](const json::Value& request) {
    std::vector<test::Reply> out;
    for (const auto& step : steps.as_array()) out.push_back(step_reply(step, request));
    return out;
  });
}

void kvt_push(kvt_server* server, const char* text) { server->fake.push(test::raw_text(text)); }

size_t kvt_received(kvt_server* server) { return server->fake.texts().size(); }

char* kvt_wait_request(kvt_server* server, const char* type, int millis) {
  auto request = server->fake.wait_request(type, test::Millis(millis));
  if (!request) return nullptr;
  return strdup(json::to_text(*request).c_str());
}

bool kvt_wait_open(kvt_server* server, size_t count, int millis) {
  return server->fake.wait_open(count, test::Millis(millis));
}

}  // extern "C"
