/*
 * Puts a C interface over test::FakeServer so C tests can start a fake, script its replies per
 * request type, push unsolicited text and read back the requests it received. A script is a JSON
 * array of steps. Each step is an object whose first recognised key picks the reply kind, with an
 * optional after delay, and step_reply builds one test::Reply from a step and the request that
 * triggered it. kvt_on replays the same steps on every request of a type, while kvt_on_calls hands
 * the n-th call the n-th step array. Malformed scripts or unknown steps abort the process.
 */
#include "fake_c.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"

using namespace kv;

// fake is declared before url, so it is built first and url can copy its address. kvt_url then
// returns a pointer that stays valid until kvt_stop.
struct kvt_server {
  explicit kvt_server(test::FakeServer::Options options) : fake(std::move(options)), url(fake.url()) {}
  test::FakeServer fake;
  std::string url;
};

namespace {

// Test scripts are fixed text, so bad JSON aborts the process with the text printed rather than
// returning an error.
json::Value parse_or_die(const char* text) {
  auto v = json::parse(text);
  if (!v) {
    std::fprintf(stderr, "fake server: bad JSON in a test script: %s\n", text);
    std::abort();
  }
  return std::move(*v);
}

// Replaces every "$ID" with the request's decimal id. The search resumes after the inserted
// digits, so "$ID-$ID" with id 7 becomes "7-7".
std::string with_id(std::string text, std::uint32_t id) {
  const std::string n = std::to_string(id);
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + n.size())) {
    text.replace(at, 3, n);
  }
  return text;
}

[[noreturn]] void bad_step(const json::Value& step) {
  std::fprintf(stderr, "fake server: unknown step %s\n", json::to_text(step).c_str());
  std::abort();
}

// Values parsed as signed are taken as they are. Any other value is read as unsigned and cast.
std::int64_t int_of(const json::Value& v) {
  return v.kind() == json::Kind::I64 ? v.as_i64() : static_cast<std::int64_t>(v.as_u64());
}

// Reads two hex digits per byte. A trailing odd digit is dropped, so "0a1" gives the single byte
// 0x0a, and stoul throws on a non-hex pair.
test::Bytes hex_digits(const std::string& digits) {
  test::Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Object form: {"from":10,"count":3} makes the edges (10,0), (11,1), (12,0), with the level
// alternating from 0. Array form: explicit [position, level] pairs.
test::Bytes transitions_of(const json::Value& spec) {
  std::vector<test::PageEdge> edges;
  if (spec.is_object()) {
    const std::int64_t from = int_of(*spec.find("from"));
    const std::uint64_t count = spec.find("count")->as_u64();
    edges.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      edges.push_back({from + static_cast<std::int64_t>(k), static_cast<std::uint8_t>(k & 1)});
    }
  } else {
    for (const auto& e : spec.as_array()) {
      edges.push_back({int_of(e.as_array().at(0)), static_cast<std::uint8_t>(e.as_array().at(1).as_u64())});
    }
  }
  return test::transitions_page(edges);
}

// Expects [u32, u32, [[u16, u8, int, int], ...]] and passes the fields through to test::hex_page
// in that order.
test::Bytes hex_page_of(const json::Value& spec) {
  const auto& a = spec.as_array();
  std::vector<test::PageHexByte> bytes;
  for (const auto& b : a.at(2).as_array()) {
    const auto& f = b.as_array();
    bytes.push_back({static_cast<std::uint16_t>(f.at(0).as_u64()), static_cast<std::uint8_t>(f.at(1).as_u64()),
                     int_of(f.at(2)), int_of(f.at(3))});
  }
  return test::hex_page(static_cast<std::uint32_t>(a.at(0).as_u64()), static_cast<std::uint32_t>(a.at(1).as_u64()),
                        bytes);
}

// Expects [[item, ...], [string, ...]], where each item is [u16, u8, int, int, [u32, ...]].
test::Bytes items_of(const json::Value& spec) {
  const auto& a = spec.as_array();
  std::vector<test::PageItem> items;
  for (const auto& i : a.at(0).as_array()) {
    const auto& f = i.as_array();
    test::PageItem item{static_cast<std::uint16_t>(f.at(0).as_u64()), static_cast<std::uint8_t>(f.at(1).as_u64()),
                        int_of(f.at(2)), int_of(f.at(3)), {}};
    for (const auto& t : f.at(4).as_array()) item.texts.push_back(static_cast<std::uint32_t>(t.as_u64()));
    items.push_back(std::move(item));
  }
  std::vector<std::string> strings;
  for (const auto& s : a.at(1).as_array()) strings.emplace_back(s.as_string());
  return test::items_page(items, strings);
}

// The keys are tried in this order, so a step with two kinds uses the first one matched. An after
// value in milliseconds delays whichever reply was built.
test::Reply step_reply(const json::Value& step, const json::Value& request) {
  test::Reply reply;
  if (const auto* a = step.find("answer")) {
    reply = test::answer(request, *a);
  } else if (const auto* e = step.find("event")) {
    reply = test::text(*e);
  } else if (const auto* r = step.find("raw")) {
    reply = test::raw_text(with_id(std::string(r->as_string()), test::id_of(request)));
  } else if (const auto* err = step.find("error")) {
    reply = test::error_answer(request, err->as_array().at(0).as_string(),
                               err->as_array().at(1).as_string());
  } else if (const auto* b = step.find("busy")) {
    reply = test::busy_answer(request, b->as_string());
  } else if (step.find("abort")) {
    reply = test::abort_connection();
  } else if (const auto* f = step.find("frame")) {
    reply = test::frame_to(request, hex_digits(std::string(f->as_string())));
  } else if (const auto* t = step.find("transitions")) {
    reply = test::frame_to(request, transitions_of(*t));
  } else if (const auto* h = step.find("hex_page")) {
    reply = test::frame_to(request, hex_page_of(*h));
  } else if (const auto* i = step.find("items")) {
    reply = test::frame_to(request, items_of(*i));
  } else {
    bad_step(step);
  }
  if (const auto* after = step.find("after")) reply = reply.after(test::Millis(after->as_u64()));
  return reply;
}

}  // namespace

extern "C" {

// NULL keeps the fake's default greeting, an empty string removes it, and any other text replaces
// it.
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

// The steps are parsed once and moved into the handler. Every request of this type gets the whole
// step list again.
void kvt_on(kvt_server* server, const char* type, const char* script) {
  json::Value steps = parse_or_die(script);
  server->fake.on(type, [steps = std::move(steps)](const json::Value& request) {
    std::vector<test::Reply> out;
    for (const auto& step : steps.as_array()) out.push_back(step_reply(step, request));
    return out;
  });
}

// The call counter is shared by the handler's copies and guarded by a mutex. Calls past the last
// step array get no reply at all.
void kvt_on_calls(kvt_server* server, const char* type, const char* scripts) {
  json::Value all = parse_or_die(scripts);
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  server->fake.on(type, [all = std::move(all), state](const json::Value& request) {
    std::size_t n;
    {
      std::lock_guard lock(state->first);
      n = state->second++;
    }
    std::vector<test::Reply> out;
    if (n >= all.as_array().size()) return out;
    for (const auto& step : all.as_array()[n].as_array()) out.push_back(step_reply(step, request));
    return out;
  });
}

void kvt_push(kvt_server* server, const char* text) { server->fake.push(test::raw_text(text)); }

size_t kvt_received(kvt_server* server) { return server->fake.texts().size(); }

// Returns NULL on time-out. Otherwise it returns a strdup copy that the caller must free.
char* kvt_wait_request(kvt_server* server, const char* type, int millis) {
  auto request = server->fake.wait_request(type, test::Millis(millis));
  if (!request) return nullptr;
  return strdup(json::to_text(*request).c_str());
}

bool kvt_wait_open(kvt_server* server, size_t count, int millis) {
  return server->fake.wait_open(count, test::Millis(millis));
}

}  // extern "C"
