// kvprobe: the JSON readers and writers from the command line, for
// conformance runs, fuzzing by hand and quick checks.
//   kvprobe parse                      stdin -> Value -> compact text
//   kvprobe read TYPE text|value|body [--as value]
//   kvprobe message                    stdin -> Value -> ServerMsg -> compact text
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json_parse.hpp"
#include "json_write.hpp"
#include "record_registry.hpp"
#include "server_msg.hpp"

namespace {

// Every misuse ends here: the usage line goes to standard error and the 2 it returns becomes the
// exit status, so callers simply return its value.
int usage() {
  std::fputs("usage: kvprobe parse | kvprobe read TYPE text|value|body [--as value] | kvprobe message\n",
             stderr);
  return 2;
}

// An unknown record type: the usage line, then every name the probe knows.
int unknown_record(std::string_view name) {
  // The usage line comes first, so an unknown type looks like any other misuse, followed by the
  // list of known names.
  usage();
  std::fprintf(stderr, "kvprobe: no record type \"%.*s\"; the types:\n", static_cast<int>(name.size()),
               name.data());
  // Sorted so that the list reads the same whatever order the registry keeps its entries in.
  std::vector<std::string_view> names;
  for (const auto& e : kv::rec::record_entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  std::size_t column = 0;
  for (std::string_view n : names) {
    // Wraps before a name that would pass column 78, counting its separating space; for example,
    // at column 75 a four-letter name needs 75 + 1 + 4 = 80, so it starts a new line.
    if (column > 0 && column + 1 + n.size() > 78) {
      std::fputc('\n', stderr);
      column = 0;
    }
    // The column grows by what fprintf reports as written: the two-space indent opening a line or
    // the single space between names, plus the name.
    column += static_cast<std::size_t>(
        std::fprintf(stderr, "%s%.*s", column ? " " : "  ", static_cast<int>(n.size()), n.data()));
  }
  std::fputc('\n', stderr);
  return 2;
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Failures are printed on standard output with an "error:" prefix and exit 1; a success is written
// with fwrite, so a NUL inside the text passes through, then a newline.
int print(const std::expected<std::string, kv::json::JsonError>& r) {
  if (!r) {
    std::printf("error: %s\n", r.error().to_string().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "parse" && argc == 2) {
    auto v = kv::json::parse(read_stdin());
    // The parse error is rewrapped so that it takes the same print path as a failed write.
    if (!v) return print(std::unexpected(v.error()));
    return print(kv::json::to_text(*v));
  }
  if (cmd == "message" && argc == 2) {
    auto v = kv::json::parse(read_stdin());
    if (!v) return print(std::unexpected(v.error()));
    auto m = kv::read_server_msg(*v);
    if (!m) return print(std::unexpected(m.error()));
    return print(kv::server_msg_text(*m));
  }
  // "read" takes exactly TYPE and PATH, or those followed by the pair "--as value"; five arguments
  // fall through to the usage line.
  if (cmd == "read" && (argc == 4 || argc == 6)) {
    const auto* entry = kv::rec::find_record(argv[2]);
    if (!entry) return unknown_record(argv[2]);
    std::string_view path = argv[3];
    kv::rec::ReadPath p;
    if (path == "text") p = kv::rec::ReadPath::Text;
    else if (path == "value") p = kv::rec::ReadPath::Value;
    else if (path == "body") p = kv::rec::ReadPath::Body;
    else return usage();
    bool as_value = false;
    if (argc == 6) {
      if (std::string_view(argv[4]) != "--as" || std::string_view(argv[5]) != "value") return usage();
      as_value = true;
    }
    // Standard input is read only once every argument has been checked, so a bad command line
    // never waits on input.
    return print(entry->round_trip(read_stdin(), p, as_value));
  }
  return usage();
}
