// Fuzz target for the server message envelope: any bytes go through the
// parser and the ServerMsg reader; whatever reads is written, and the written
// text must parse and read back to the same text. The one way back that may
// fail is a non-finite float, which the writer writes as null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_parse.hpp"
#include "server_msg.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kv::json::parse(text);
  if (!v) return 0;
  auto m = kv::read_server_msg(*v);
  if (!m) return 0;
  std::string out = kv::server_msg_text(*m);
  if (!out.starts_with("{\"type\":\"" + std::string(m->tag()) + "\"")) broken("tag not first", out);
  auto v2 = kv::json::parse(out);
  if (!v2) broken("written text does not parse", out);
  auto m2 = kv::read_server_msg(*v2);
  if (!m2) {
    const auto& e = m2.error().message;
    if (e != "invalid type: null, expected f32" && e != "invalid type: null, expected f64") broken(e.c_str(), out);
    return 0;
  }
  if (m2->position() != m->position()) broken("kind changed", out);
  if (kv::server_msg_text(*m2) != out) broken("written twice, not the same", out);
  return 0;
}

#include "fuzz_replay.hpp"
