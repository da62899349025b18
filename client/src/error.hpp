// The one error type of every client operation, and the quoted form used
// wherever a caller's text is shown back inside a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json_error.hpp"
#include "quoted.hpp"

namespace kv {

class Error {
 public:
  struct Closed {
    std::string reason;
  };
  struct Server {
    std::string code;
    std::string message;
  };
  struct Timeout {
    std::string what;
  };
  struct Protocol {
    std::uint32_t server = 0;
    std::uint32_t client = 0;
  };
  struct Refused {
    std::string reason;
  };
  struct Busy {
    std::string reason;
  };
  struct Other {
    std::string message;
    std::vector<std::string> logs;
  };
  struct Failed {
    std::string reason;
  };
  struct UnknownOption {
    std::string name;
    std::vector<std::string> ids;
  };
  struct Json {
    json::JsonError error;
  };
  struct WebSocket {
    std::string message;
  };

  // The position of each kind is observable: the C status mapping goes by it.
  enum class Kind : std::uint8_t {
    Closed,
    Server,
    Timeout,
    Protocol,
    Refused,
    Busy,
    Other,
    Failed,
    UnknownOption,
    Json,
    WebSocket,
  };

  using Variant = std::variant<Closed, Server, Timeout, Protocol, Refused, Busy, Other, Failed,
                               UnknownOption, Json, WebSocket>;

  template <class K>
    requires std::is_constructible_v<Variant, K&&>
  Error(K&& k) : v_(std::forward<K>(k)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& value() const noexcept { return v_; }
  template <class K>
  const K* get() const noexcept {
    return std::get_if<K>(&v_);
  }

  // The message shown to callers; nothing is added around the kind's text.
  std::string text() const;

 private:
  Variant v_;
};

// The quoted form of a text in every error message that quotes one.
using json::quoted;

}  // namespace kv
