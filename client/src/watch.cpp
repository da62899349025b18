/*
 * Implements the wait behind Watch: each constructor subscribes to the event fan-out inside the
 * step that takes the state's mark, so the receiver and the mark share a starting point. next_of
 * then reads events in arrival order and returns the first of a wanted type that passes `match`.
 * It records that event in last_, so the cache fallback of a later call does not hand it back
 * again. A refusal, falling behind, the deadline and the connection's end each close the wait in
 * their own way.
 */
#include "watch.hpp"

#include <string>

#include "fields.hpp"

namespace kv {

namespace {

std::string text_member(const json::Value& event, std::string_view key) {
  const json::Value* m = event.find(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

Watch::Watch(const Connection& conn, const State& state, bool clear_refusal) : state_(state) {
  // The subscription happens inside mark_and's callback, so no event can slip between the mark and
  // the receiver's first read.
  mark_ = state_.mark_and([&] { events_ = conn.subscribe(); }, clear_refusal);
}

Watch::Watch(const EventSender& events, const State& state, bool clear_refusal) : state_(state) {
  mark_ = state_.mark_and([&] { events_ = events.subscribe(); }, clear_refusal);
}

std::expected<Event, Error> Watch::next_of(std::initializer_list<std::string_view> types,
                                           const Match& match, const Deadline& deadline,
                                           std::string_view what, bool watch_refusal) {
  auto wanted = [&](const json::Value& e) {
    for (std::string_view type : types) {
      if (has_type(e, type)) return true;
    }
    return false;
  };
  auto take = [&](Event e) -> std::expected<Event, Error> {
    last_ = e;
    return e;
  };
  // Types are tried in the order given, and the first hit wins; nullptr means the cache has
  // nothing usable after the mark.
  auto from_cache = [&]() -> Event {
    for (std::string_view type : types) {
      Event e = state_.latest_after(type, mark_);
      if (e && e != last_ && match(*e)) return e;
    }
    return nullptr;
  };
  std::size_t after_deadline = 0;
  for (;;) {
    auto got = events_.recv(deadline, true);
    if (got) {
      const Event& e = *got;
      // A null event carries nothing to judge and is skipped.
      if (!e) continue;
      // This is checked before `wanted`, so a refusal that arrives ahead of the outcome ends the
      // wait even if it also matches.
      if (watch_refusal && has_type(*e, "capture_refused")) {
        return std::unexpected(Error::Refused{text_member(*e, "reason")});
      }
      if (wanted(*e) && match(*e)) return take(*got);
      // Past the deadline, what had already arrived is still judged, but a
      // steady stream of other events must not keep the wait from its end:
      // at most a window's worth more (an older one would have lagged).
      if (deadline.passed() && ++after_deadline > k_event_capacity) {
        if (Event c = from_cache()) return take(std::move(c));
        return std::unexpected(Error::Timeout{std::string(what)});
      }
      continue;
    }
    switch (got.error().kind) {
      // Events were lost to the fan-out's window, so the cache stands in for them; if it has
      // nothing either, a held refusal still ends the wait, and otherwise reading goes on.
      case Broadcast<Event>::RecvError::Kind::Lagged:
        if (Event e = from_cache()) return take(std::move(e));
        if (watch_refusal) {
          if (auto reason = state_.refusal()) return std::unexpected(Error::Refused{*reason});
        }
        continue;
      case Broadcast<Event>::RecvError::Kind::Timeout:
        return std::unexpected(Error::Timeout{std::string(what)});
      case Broadcast<Event>::RecvError::Kind::Closed:
      case Broadcast<Event>::RecvError::Kind::Interrupted: {
        // Closed and Interrupted report alike, using the state's recorded reason or else the
        // transport's default text.
        auto reason = state_.closed();
        return std::unexpected(
            Error::Closed{reason ? *reason : std::string(transport::k_server_closed)});
      }
    }
  }
}

}  // namespace kv
