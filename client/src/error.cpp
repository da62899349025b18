// Texts of the client errors: the only place where they are composed.
#include "error.hpp"

#include <charconv>
#include <type_traits>

namespace kv {

namespace {

// Ten characters hold the largest 32-bit value, 4294967295, so to_chars always fits and its error
// code is not consulted.
std::string decimal(std::uint32_t n) {
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  return std::string(digits, end);
}

// Separators go only between items, so an empty list appends nothing and an UnknownOption text
// then ends with "It takes: ".
void append_joined(const std::vector<std::string>& items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
}

}  // namespace

// Each alternative maps to exactly one text; the final branch's static_assert makes adding a
// Variant alternative without its own branch a compile error.
std::string Error::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, Closed>) {
          return "the connection closed: " + e.reason;
        } else if constexpr (std::is_same_v<K, Server>) {
          // The server's message comes first and its code follows in parentheses, e.g. "no such
          // key (not_found)".
          return e.message + " (" + e.code + ")";
        } else if constexpr (std::is_same_v<K, Timeout>) {
          return "timed out waiting for " + e.what;
        } else if constexpr (std::is_same_v<K, Protocol>) {
          // Example: server 3, client 2 gives "the server speaks protocol 3, this client speaks 2.
          // Update whichever is older."
          return "the server speaks protocol " + decimal(e.server) +
                 ", this client speaks " + decimal(e.client) +
                 ". Update whichever is older.";
        } else if constexpr (std::is_same_v<K, Refused>) {
          return "the capture was refused: " + e.reason;
        } else if constexpr (std::is_same_v<K, Busy>) {
          return "the workspace is busy: " + e.reason;
        } else if constexpr (std::is_same_v<K, Other>) {
          // The logs of Other are not part of the text.
          return e.message;
        } else if constexpr (std::is_same_v<K, Failed>) {
          return "the operation failed: " + e.reason;
        } else if constexpr (std::is_same_v<K, UnknownOption>) {
          std::string out = quoted(e.name) + " is not an option of this script. It takes: ";
          append_joined(e.ids, out);
          return out;
        } else if constexpr (std::is_same_v<K, Json>) {
          return "could not read the message: " + e.error.to_string();
        } else {
          static_assert(std::is_same_v<K, WebSocket>);
          return "the websocket failed: " + e.message;
        }
      },
      v_);
}

}  // namespace kv
