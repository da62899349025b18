#include "api/capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "deadline.hpp"
#include "fields.hpp"
#include "watch.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto k_start_limit = 30s;
constexpr std::string_view k_start_what = "the capture to start";
constexpr std::string_view k_finish_what = "the capture to finish";

constexpr std::uint64_t k_i64_max_u64 = std::numeric_limits<std::int64_t>::max();

// An integer that fits a signed 64-bit number. Non-negative integers are held
// unsigned, so those above 2^63 - 1 do not.
std::optional<std::int64_t> as_i64(const json::Value& v) {
  if (v.kind() == json::Kind::I64) return v.as_i64();
  if (v.kind() == json::Kind::U64 && v.as_u64() <= k_i64_max_u64) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const std::optional<json::Value>& v) {
  if (v && v->kind() == json::Kind::U64) return v->as_u64();
  return std::nullopt;
}

std::optional<std::string_view> state_text(const json::Value& event) {
  const json::Value* s = event.find("state");
  if (s && s->is_string()) return s->as_string();
  return std::nullopt;
}

// The "last_sample" of a finished state event (finished() checked it).
std::int64_t last_sample_of(const json::Value& event) {
  const json::Value* v = event.find("last_sample");
  return v ? as_i64(*v).value_or(-1) : -1;
}

template <class T>
json::Value value_of(const std::optional<T>& v) {
  return v ? rec::to_value(*v) : json::Value();
}

}  // namespace

namespace capture {

bool started(const json::Value& event) {
  const auto s = state_text(event);
  return s && state::is_running(*s);
}

bool finished(const json::Value& event) {
  const auto s = state_text(event);
  if (!s || state::is_running(*s)) return false;
  const json::Value* last = event.find("last_sample");
  if (!last) return false;
  auto n = as_i64(*last);
  return n && *n >= 0;
}

bool sendable(const CaptureRequest& request) {
  return !request.trigger || std::isfinite(request.trigger->position);
}

}  // namespace capture

CaptureApi::CaptureApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

CaptureApi::~CaptureApi() = default;

std::expected<std::unique_ptr<Watch>, Error> CaptureApi::begin(const CaptureRequest& request,
                                                                Event* before) const {
  if (!capture::sendable(request)) {
    return std::unexpected(
        Error::Json{json::JsonError{std::string(capture::k_position_not_finite)}});
  }
  json::Object f = fields({
      {"samples", value_of(request.samples)},
      {"sample_rate", value_of(request.sample_rate)},
      {"mode", value_of(request.mode)},
      {"trigger", value_of(request.trigger)},
      {"logic_levels", value_of(request.logic_levels)},
      {"pulls", value_of(request.pulls)},
      {"probes", value_of(request.probes)},
      {"industrial", value_of(request.industrial)},
      {"state_clock_channel", value_of(request.state_clock_channel)},
      {"state_edge", value_of(request.state_edge)},
  });
  // Marked before the message is queued, refusal cleared in the same step:
  // an earlier capture's refusal or outcome is no answer to this start, and
  // this start's own refusal cannot be wiped.
  auto watch = std::make_unique<Watch>(*conn_, state_, true);
  if (before) *before = state_.latest("state");
  if (auto sent = conn_->send("start_capture", std::move(f)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return watch;
}

std::expected<void, Error> CaptureApi::start(const CaptureRequest& request) const {
  auto watch = begin(request);
  if (!watch) return std::unexpected(std::move(watch.error()));
  std::lock_guard lock(m_);
  started_ = (*watch)->mark();
  watch_ = std::move(*watch);
  return {};
}

std::expected<void, Error> CaptureApi::stop() const { return conn_->send("stop_capture", {}); }

std::expected<std::int64_t, Error> CaptureApi::run(const CaptureRequest& request,
                                                   Duration timeout) const {
  Event before;
  auto begun = begin(request, &before);
  if (!begun) return std::unexpected(std::move(begun.error()));
  Watch& watch = **begun;
  {
    std::lock_guard lock(m_);
    started_ = watch.mark();
    watch_.reset();
  }
  // A finished state after the mark may still be the previous capture's,
  // sent before the server took this start (a repeat of its idle state, a
  // late duplicate): it counts only when it shows other data than the state
  // cached when the start was queued. In a burst the new capture may have
  // come and gone before this thread looks, hence a finished state at all.
  auto same = [&](const json::Value& e, std::string_view key) {
    const json::Value* a = e.find(key);
    const json::Value* b = before->find(key);
    return (a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b);
  };
  auto new_capture = [&](const json::Value& e) {
    return !before || !same(e, "data_gen") || !same(e, "last_sample");
  };
  // A running state already cached starts the capture at once.
  if (auto cached = state_.latest("state"); !cached || !capture::started(*cached)) {
    auto start_by = Deadline::after(std::min<Duration>(timeout, k_start_limit));
    auto e = watch.next(
        "state",
        [&](const json::Value& e) {
          return capture::started(e) || (capture::finished(e) && new_capture(e));
        },
        start_by, k_start_what, true);
    if (!e) return std::unexpected(std::move(e.error()));
    if (capture::finished(**e)) return last_sample_of(**e);
  }
  return finish(watch, timeout);
}

std::expected<std::int64_t, Error> CaptureApi::finish(Watch& watch, Duration timeout) const {
  auto e = watch.next("state", capture::finished, Deadline::after(timeout), k_finish_what, true);
  if (!e) return std::unexpected(std::move(e.error()));
  return last_sample_of(**e);
}

std::expected<std::int64_t, Error> CaptureApi::wait(Duration timeout) const {
  std::optional<State::Mark> since;
  std::unique_ptr<Watch> own;
  {
    std::lock_guard lock(m_);
    since = started_;
    own = std::move(watch_);
  }
  if (own) {
    auto r = finish(*own, timeout);
    // Not finished yet: a later wait goes on watching this capture.
    if (!r && (r.error().kind() == Error::Kind::Timeout)) {
      std::lock_guard lock(m_);
      if (started_ == since && !watch_) watch_ = std::move(own);
    }
    return r;
  }
  // Watch from here on; what came before is judged from the cache: since the
  // last start of this group, or whatever is cached when there was none.
  Watch watch(*conn_, state_);
  if (auto e = state_.latest_after("state", since.value_or(0)); e && capture::finished(*e)) {
    return since ? last_sample_of(*e) : last_sample();
  }
  if (auto reason = state_.refusal()) return std::unexpected(Error::Refused{std::move(*reason)});
  return finish(watch, timeout);
}

std::string CaptureApi::state() const {
  auto v = state_.field("state", "state");
  return v && v->is_string() ? std::string(v->as_string()) : std::string("idle");
}

bool CaptureApi::running() const { return state::is_running(state()); }

std::optional<ServerMsg> CaptureApi::config() const {
  auto latest = state_.latest("capture_config");
  if (!latest) return std::nullopt;
  auto msg = read_server_msg(*latest);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

std::uint64_t CaptureApi::sample_rate() const {
  if (auto r = as_u64(state_.field("capture_config", "sample_rate"))) return *r;
  return as_u64(state_.field("hello", "sample_rate")).value_or(0);
}

std::uint32_t CaptureApi::trigger_count() const {
  auto v = state_.field("trigger_count", "count");
  if (!v) v = state_.field("capture_config", "trigger_count");
  // The low 32 bits of a larger count.
  return static_cast<std::uint32_t>(as_u64(v).value_or(0));
}

std::int64_t CaptureApi::last_sample() const {
  auto v = state_.field("state", "last_sample");
  if (!v) v = state_.field("hello", "last_sample");
  return v ? as_i64(*v).value_or(-1) : -1;
}

double CaptureApi::seconds(std::int64_t samples) const {
  const std::uint64_t rate = sample_rate();
  if (rate == 0) return 0.0;
  return static_cast<double>(samples) / static_cast<double>(rate);
}

}  // namespace kv
