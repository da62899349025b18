// The server's messages themselves: the latest cached message of a kind, a
// wait for one, the cached log lines and a live feed of every message.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "state.hpp"
#include "transport.hpp"

namespace kv {

class EventsApi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  EventsApi(std::shared_ptr<Connection> conn, State state);

  // The latest cached message of the kind, or null. "log", "log_history" and
  // "capture_refused" are never cached as messages, so they are never found.
  Event latest_raw(std::string_view kind) const;
  // The cached log lines, oldest first.
  std::vector<std::string> log() const;
  // Every message that arrives from now on and answers no request, whatever
  // workspace it concerns, in arrival order.
  EventReceiver subscribe() const;
  // The latest cached message of the kind, as soon as there is one: one
  // cached before the call ends the wait at once.
  std::expected<Event, Error> wait_for(std::string_view kind, Duration timeout) const;

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
