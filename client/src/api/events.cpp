#include "api/events.hpp"

#include <utility>

namespace kv {

EventsApi::EventsApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

Event EventsApi::latest_raw(std::string_view kind) const { return state_.latest(kind); }

std::vector<std::string> EventsApi::log() const { return state_.log(); }

EventReceiver EventsApi::subscribe() const { return conn_->subscribe(); }

std::expected<Event, Error> EventsApi::wait_for(std::string_view kind, Duration timeout) const {
  const std::string what = "a " + std::string(kind) + " event";
  // The message found by the condition is the result, so that one replaced
  // between the test and a second read is not lost.
  Event found;
  auto cached = [&](const State& s) {
    found = s.latest(kind);
    return found != nullptr;
  };
  if (auto waited = state_.wait_for(cached, timeout, what, false); !waited) {
    return std::unexpected(std::move(waited.error()));
  }
  return found;
}

}  // namespace kv
