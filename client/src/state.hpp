// The client's cache of what the server announced: the latest event of each
// type (of the types the server does not define, a bounded number), the
// server's log lines and the last capture refusal, plus the wait that every
// operation uses to sleep until a condition over the cache holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "error.hpp"
#include "json_value.hpp"

namespace kv {

class Notifier;

namespace state {

inline constexpr std::size_t k_max_log_lines = 2000;
// Every kind of message the server defines keeps its latest event; of the
// kinds it does not define, only this many, those updated longest ago going
// first, so that a server inventing kinds cannot grow the client without end.
inline constexpr std::size_t k_max_unknown_kinds = 1024;

// True for the six capture states in which a capture runs.
bool is_running(std::string_view state) noexcept;

}  // namespace state

// A small value: copies share one cache and one notifier.
class State {
 public:
  using Condition = std::function<bool(const State&)>;
  // The arrival sequence number of the last event applied; 0 before any.
  using Mark = std::uint64_t;

  State();

  // Folds one message into the cache and wakes every waiter. Only the socket
  // reader calls this, one message at a time. `then` runs with the cache
  // still locked, for every message (typed or not), so that a watch made
  // under the same lock sees the fan-out exactly from its mark on; it is
  // handed the message itself, so passing it on costs no further share.
  void apply(std::shared_ptr<const json::Value> message,
             const std::function<void(std::shared_ptr<const json::Value>)>& then = {});

  // The connection ended: every wait wakes, and one whose condition does not
  // hold then fails with Error::Closed and the reason.
  void close(std::string reason);
  std::optional<std::string> closed() const;

  std::shared_ptr<const json::Value> latest(std::string_view type) const;
  // The member of the latest event of the type; a member present with null
  // gives null, not none.
  std::optional<json::Value> field(std::string_view type, std::string_view key) const;
  std::vector<std::string> log() const;
  std::optional<std::string> refusal() const;
  // How many types have a latest event held.
  std::size_t kinds() const;

  // Lets a wait ignore outcomes left over from earlier operations: take a
  // mark before queuing the request, then ask for an event newer than it.
  Mark mark() const;
  // Takes the mark and runs `also` under the same lock (a receiver made there
  // sees exactly the events after the mark). With clear_refusal, a refusal
  // held from an earlier capture goes in the same step.
  Mark mark_and(const std::function<void()>& also, bool clear_refusal = false) const;
  std::shared_ptr<const json::Value> latest_after(std::string_view type, Mark mark) const;

  // Sleeps until the condition holds (success), a refusal is held while
  // watched (Error::Refused), the connection ends (Error::Closed) or the
  // deadline passes (Error::Timeout naming what). The condition runs without the cache locked, any number of times.
  std::expected<void, Error> wait_for(const Condition& condition, const Deadline& deadline,
                                      std::string_view what, bool watch_refusal) const;
  std::expected<void, Error> wait_for(const Condition& condition,
                                      std::chrono::steady_clock::duration timeout,
                                      std::string_view what, bool watch_refusal) const;

  // Wakes every waiter without a change, for watchers that keep state of
  // their own beside the cache.
  void wake() const;

  // For tests: runs in every pass of a wait just after the refusal and the
  // end were looked at, where what lands must still end the wait at once.
  // Set before any wait starts; unset, it costs a wait one test.
  void set_after_checks(std::function<void()> seam);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<Notifier> notify_;
};

}  // namespace kv
