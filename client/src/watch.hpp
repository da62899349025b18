// Waiting for what a request caused. A watch is made before the request is
// queued and sees every event that arrives after that point, in arrival
// order, so an outcome that came and went in a burst is not missed, one left
// over from an earlier operation is not taken, and one that a later event of
// the same type replaced in the cache is still found. The result is the very
// event that matched, so callers read their answer from it.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "connection.hpp"
#include "deadline.hpp"
#include "error.hpp"
#include "json_value.hpp"
#include "state.hpp"
#include "transport.hpp"

namespace kv {

class Watch {
 public:
  using Match = std::function<bool(const json::Value& event)>;

  // With clear_refusal, a capture refusal held from earlier goes in the same
  // step as the mark, so that only a refusal of what follows is seen.
  Watch(const Connection& conn, const State& state, bool clear_refusal = false);
  // The same over the fan-out itself, for a dispatch driven without a socket.
  Watch(const EventSender& events, const State& state, bool clear_refusal = false);

  State::Mark mark() const noexcept { return mark_; }

  // The next event of the type, after the mark and after whatever an earlier
  // call returned, for which `match` holds. Fails with Error::Refused when a
  // "capture_refused" arrives first (with watch_refusal), Error::Closed when
  // the connection ends, Error::Timeout naming `what` at the deadline. When
  // the watch falls behind the fan-out's window it judges the cache's newest
  // event of the type after the mark instead of the ones it lost.
  std::expected<Event, Error> next(std::string_view type, const Match& match,
                                   const Deadline& deadline, std::string_view what,
                                   bool watch_refusal = false) {
    return next_of({type}, match, deadline, what, watch_refusal);
  }
  // The same over events of several types, for a wait that one of several
  // outcomes may end; `match` sees each of them.
  std::expected<Event, Error> next_of(std::initializer_list<std::string_view> types,
                                      const Match& match, const Deadline& deadline,
                                      std::string_view what, bool watch_refusal = false);

 private:
  State state_;
  EventReceiver events_;
  State::Mark mark_ = 0;
  Event last_;  // the event the previous call returned
};

}  // namespace kv
