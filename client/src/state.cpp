// The state cache: folding events in, copying them out, and waiting on it.
#include "state.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "notifier.hpp"
#include "server_msg.hpp"

namespace kv {

namespace state {

// A linear scan over the six names with exact, case-sensitive matches, so any spelling outside the
// list, such as a capitalised one, gives false.
bool is_running(std::string_view state) noexcept {
  static constexpr std::array<std::string_view, 6> k_running = {
      "purging", "sampling", "preparing", "pretrigger", "configuring", "waiting_trigger"};
  for (auto s : k_running) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace state

namespace {

// Gives none both when the key is absent and when its member is not a string, such as a number, so
// callers cannot tell the two apart.
std::optional<std::string_view> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// The server's kinds by tag, for a lookup that allocates nothing.
class KnownKinds {
 public:
  // Pairs each tag with its index in server_msg_kinds() and sorts the pairs by tag, so that
  // position() can binary-search them; that index is also the kind's slot in Inner::known.
  KnownKinds() {
    const auto kinds = server_msg_kinds();
    for (std::size_t at = 0; at < kinds.size(); ++at) by_tag_[at] = {kinds[at].tag, at};
    std::ranges::sort(by_tag_);
  }
  // Returns the kind table's index stored beside the tag, not the position in by_tag_, and none
  // unless the tag found matches exactly.
  std::optional<std::size_t> position(std::string_view tag) const {
    auto it = std::ranges::lower_bound(by_tag_, tag, {}, &std::pair<std::string_view, std::size_t>::first);
    if (it == by_tag_.end() || it->first != tag) return std::nullopt;
    return it->second;
  }

 private:
  std::array<std::pair<std::string_view, std::size_t>, k_server_msg_kinds> by_tag_{};
};

// A function-local static is built once, on the first lookup, and C++ makes that first
// construction run on one thread only.
const KnownKinds& known_kinds() {
  static const KnownKinds kinds;
  return kinds;
}

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Shared by every copy of a State. Its mutex m guards every field, except after_checks, which is
// set before any wait and read without the lock.
struct State::Inner {
  struct Entry {
    std::shared_ptr<const json::Value> value;
    Mark seq = 0;
  };
  struct Unknown {
    std::string type;
    Entry entry;
  };

  // One slot per kind the server defines, in the kind table's order.
  std::array<Entry, k_server_msg_kinds> known;
  // The others, least recently updated first; the index's keys view the
  // types held by the list's nodes, which never move.
  std::list<Unknown> unknown;
  std::unordered_map<std::string_view, std::list<Unknown>::iterator, ViewHash, std::equal_to<>> unknown_at;

  // A known kind whose slot has never been stored gives null, just like an unknown type with no
  // entry.
  const Entry* find(std::string_view type) const {
    if (auto at = known_kinds().position(type)) return known[*at].value ? &known[*at] : nullptr;
    auto it = unknown_at.find(type);
    return it == unknown_at.end() ? nullptr : &it->second->entry;
  }

  // Known kinds overwrite their fixed slot. An unknown type already held gets the new entry and is
  // spliced to the back, the most recently updated end; splice moves no node, so the index's
  // iterator stays valid.
  void store(std::string_view type, Entry entry) {
    if (auto at = known_kinds().position(type)) {
      known[*at] = std::move(entry);
      return;
    }
    if (auto it = unknown_at.find(type); it != unknown_at.end()) {
      it->second->entry = std::move(entry);
      unknown.splice(unknown.end(), unknown, it->second);
      return;
    }
    // At the cap (1024 unknown types held), a new type evicts the one updated longest ago, and the
    // size stays 1024. The key is erased first because it views front().type, which pop_front
    // frees.
    if (unknown.size() == state::k_max_unknown_kinds) {
      unknown_at.erase(unknown.front().type);
      unknown.pop_front();
    }
    auto& added = unknown.emplace_back(Unknown{std::string(type), std::move(entry)});
    // The key views the node's own copy of the type, not the caller's view, which need not outlive
    // this call.
    unknown_at.emplace(added.type, std::prev(unknown.end()));
  }

  mutable std::mutex m;
  std::deque<std::string> log;
  std::optional<std::string> refusal;
  std::optional<std::string> closed;
  Mark seq = 0;
  std::function<void()> after_checks;
};

State::State() : inner_(std::make_shared<Inner>()), notify_(std::make_shared<Notifier>()) {}

// A message without a string "type" skips the cache and the sequence, still goes to `then`, and
// returns before notify_all, so it wakes no waiter.
void State::apply(std::shared_ptr<const json::Value> message,
                  const std::function<void(std::shared_ptr<const json::Value>)>& then) {
  if (!message) return;
  const auto type = string_member(*message, "type");
  {
    std::lock_guard lock(inner_->m);
    if (!type) {
      if (then) then(std::move(message));
      return;
    }
    // Every typed message advances the mark, including log, log_history and capture_refused, which
    // are not stored as entries, so a later mark can differ with no entry changed.
    const Mark seq = ++inner_->seq;
    if (*type == "log") {
      const auto line = string_member(*message, "line");
      inner_->log.emplace_back(line ? *line : std::string_view());
      while (inner_->log.size() > state::k_max_log_lines) inner_->log.pop_front();
    } else if (*type == "log_history") {
      // The server's own history: kept whole, the next "log" trims it.
      inner_->log.clear();
      const json::Value* lines = message->find("lines");
      if (lines && lines->is_array()) {
        for (const auto& l : lines->as_array()) {
          if (l.is_string()) inner_->log.emplace_back(l.as_string());
        }
      }
    } else if (*type == "capture_refused") {
      const auto reason = string_member(*message, "reason");
      // A missing reason holds an empty refusal. It stays until a "state" naming a running state
      // arrives or mark_and clears it.
      inner_->refusal = std::string(reason ? *reason : std::string_view());
    } else {
      if (*type == "state") {
        const auto s = string_member(*message, "state");
        // A running state clears any refusal and is then stored like any other kind.
        if (s && state::is_running(*s)) inner_->refusal.reset();
      }
      inner_->store(*type, Inner::Entry{message, seq});
    }
    // `then` runs under m; the waiters are notified only after the lock is released.
    if (then) then(std::move(message));
  }
  notify_->notify_all();
}

std::shared_ptr<const json::Value> State::latest(std::string_view type) const {
  std::lock_guard lock(inner_->m);
  const Inner::Entry* e = inner_->find(type);
  return e ? e->value : nullptr;
}

std::optional<json::Value> State::field(std::string_view type, std::string_view key) const {
  auto value = latest(type);
  if (!value) return std::nullopt;
  const json::Value* member = value->find(key);
  if (!member) return std::nullopt;
  return *member;
}

std::vector<std::string> State::log() const {
  std::lock_guard lock(inner_->m);
  return {inner_->log.begin(), inner_->log.end()};
}

std::optional<std::string> State::refusal() const {
  std::lock_guard lock(inner_->m);
  return inner_->refusal;
}

// Counts the known slots that hold a value, plus every unknown type held.
std::size_t State::kinds() const {
  std::lock_guard lock(inner_->m);
  const auto held = std::ranges::count_if(inner_->known, [](const Inner::Entry& e) { return e.value != nullptr; });
  return static_cast<std::size_t>(held) + inner_->unknown.size();
}

State::Mark State::mark() const {
  std::lock_guard lock(inner_->m);
  return inner_->seq;
}

// `also` runs under m, which is a plain std::mutex, so it must not call a State method that locks
// m; such a call would deadlock.
State::Mark State::mark_and(const std::function<void()>& also, bool clear_refusal) const {
  std::lock_guard lock(inner_->m);
  if (also) also();
  if (clear_refusal) inner_->refusal.reset();
  return inner_->seq;
}

void State::close(std::string reason) {
  {
    std::lock_guard lock(inner_->m);
    // The first reason wins; later calls only wake the waiters again.
    if (!inner_->closed) inner_->closed = std::move(reason);
  }
  notify_->notify_all();
}

std::optional<std::string> State::closed() const {
  std::lock_guard lock(inner_->m);
  return inner_->closed;
}

std::shared_ptr<const json::Value> State::latest_after(std::string_view type, Mark mark) const {
  std::lock_guard lock(inner_->m);
  const Inner::Entry* e = inner_->find(type);
  // Only an entry stored after the mark counts: with mark 7, an entry of seq 7 gives null and one
  // of seq 8 gives its value.
  if (!e || e->seq <= mark) return nullptr;
  return e->value;
}

std::expected<void, Error> State::wait_for(const Condition& condition, const Deadline& deadline,
                                           std::string_view what, bool watch_refusal) const {
  auto refused = [&]() -> std::optional<Error> {
    if (watch_refusal) {
      if (auto reason = refusal()) return Error(Error::Refused{std::move(*reason)});
    }
    if (auto reason = closed()) return Error(Error::Closed{std::move(*reason)});
    return std::nullopt;
  };
  for (;;) {
    // Registered before anything is looked at: an event, a refusal or the
    // end that lands after any of the looks below wakes the wait.
    const auto ticket = notify_->ticket();
    // The condition is checked before the refusal and the end, so a condition that already holds
    // succeeds even on a closed connection.
    if (condition(*this)) return {};
    if (auto e = refused()) return std::unexpected(std::move(*e));
    if (inner_->after_checks) inner_->after_checks();
    if (condition(*this)) return {};
    // Stops when the deadline has passed or when the notifier's wait returns false; otherwise it
    // loops with a fresh ticket.
    if (deadline.passed() || !notify_->wait(ticket, deadline)) break;
  }
  // One last look after the wait ends, so that an event landing at the deadline still counts as
  // success.
  if (condition(*this)) return {};
  if (auto e = refused()) return std::unexpected(std::move(*e));
  return std::unexpected(Error::Timeout{std::string(what)});
}

std::expected<void, Error> State::wait_for(const Condition& condition,
                                           std::chrono::steady_clock::duration timeout,
                                           std::string_view what, bool watch_refusal) const {
  return wait_for(condition, Deadline::after(timeout), what, watch_refusal);
}

void State::wake() const { notify_->notify_all(); }

// Not locked, so it must be set before any wait reads it.
void State::set_after_checks(std::function<void()> seam) { inner_->after_checks = std::move(seam); }

}  // namespace kv
