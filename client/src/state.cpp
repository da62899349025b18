// The state cache: folding events in, copying them out, and waiting on it.
#include "state.hpp"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "notifier.hpp"

namespace kv {

namespace state {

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

std::optional<std::string_view> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

}  // namespace

struct State::Inner {
  struct Entry {
    std::shared_ptr<const json::Value> value;
    Mark seq = 0;
  };

  mutable std::mutex m;
  std::map<std::string, Entry, std::less<>> latest;
  std::deque<std::string> log;
  std::optional<std::string> refusal;
  std::optional<std::string> closed;
  Mark seq = 0;
};

State::State() : inner_(std::make_shared<Inner>()), notify_(std::make_shared<Notifier>()) {}

void State::apply(std::shared_ptr<const json::Value> message,
                  const std::function<void(const std::shared_ptr<const json::Value>&)>& then) {
  if (!message) return;
  const auto type = string_member(*message, "type");
  {
    std::lock_guard lock(inner_->m);
    if (!type) {
      if (then) then(message);
      return;
    }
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
      inner_->refusal = std::string(reason ? *reason : std::string_view());
    } else {
      if (*type == "state") {
        const auto s = string_member(*message, "state");
        if (s && state::is_running(*s)) inner_->refusal.reset();
      }
      auto it = inner_->latest.find(*type);
      if (it == inner_->latest.end()) {
        inner_->latest.emplace(std::string(*type), Inner::Entry{message, seq});
      } else {
        it->second = Inner::Entry{message, seq};
      }
    }
    if (then) then(message);
  }
  notify_->notify_all();
}

std::shared_ptr<const json::Value> State::latest(std::string_view type) const {
  std::lock_guard lock(inner_->m);
  auto it = inner_->latest.find(type);
  return it == inner_->latest.end() ? nullptr : it->second.value;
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

State::Mark State::mark() const {
  std::lock_guard lock(inner_->m);
  return inner_->seq;
}

State::Mark State::mark_and(const std::function<void()>& also, bool clear_refusal) const {
  std::lock_guard lock(inner_->m);
  if (also) also();
  if (clear_refusal) inner_->refusal.reset();
  return inner_->seq;
}

void State::close(std::string reason) {
  {
    std::lock_guard lock(inner_->m);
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
  auto it = inner_->latest.find(type);
  if (it == inner_->latest.end() || it->second.seq <= mark) return nullptr;
  return it->second.value;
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
    if (condition(*this)) return {};
    if (auto e = refused()) return std::unexpected(std::move(*e));
    // Registering before the second test closes the window in which an event
    // applied between the test and the wait would go unnoticed.
    const auto ticket = notify_->ticket();
    if (condition(*this)) return {};
    if (deadline.passed() || !notify_->wait(ticket, deadline)) break;
  }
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

}  // namespace kv
