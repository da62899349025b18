// Capture operations: the options of a capture start, start and stop, the
// waits for a capture to start and to finish, and the getters over the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "record.hpp"
#include "records_capture.hpp"
#include "records_trigger.hpp"
#include "server_msg.hpp"
#include "state.hpp"

namespace kv {

class Watch;

// The options of one capture start as a calling program gives them. An
// absent option is not sent, so the server keeps its own setting for it.
struct CaptureRequest {
  std::optional<std::int64_t> samples;
  std::optional<std::uint64_t> sample_rate;
  std::optional<TriggerRequest> trigger;
  std::optional<std::string> mode;
  std::optional<std::vector<double>> logic_levels;
  std::optional<std::vector<std::string>> pulls;
  std::optional<std::vector<std::string>> probes;
  std::optional<std::vector<IndustrialDesc>> industrial;
  std::optional<std::uint16_t> state_clock_channel;
  std::optional<std::string> state_edge;
};

namespace capture {

// The two conditions the waits judge a "state" event by.
bool started(const json::Value& state_event);
// Stopped after producing samples: a state that is not running, with a last
// sample of 0 or more.
bool finished(const json::Value& state_event);

// A trigger position that is not finite as f32 is written as null, which the
// server would refuse or misread: such a request is never sent.
inline constexpr std::string_view k_position_not_finite = "the trigger position was not finite";
bool sendable(const CaptureRequest& request);

}  // namespace capture

class CaptureApi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  CaptureApi(std::shared_ptr<Connection> conn, State state);
  ~CaptureApi();
  CaptureApi(const CaptureApi&) = delete;
  CaptureApi& operator=(const CaptureApi&) = delete;

  // Queue "start_capture" (or "stop_capture") and return; nothing is awaited.
  // A capture refusal held from earlier is dropped as the start is queued, and
  // the next `wait` waits for this capture.
  std::expected<void, Error> start(const CaptureRequest& request) const;
  std::expected<void, Error> stop() const;

  // Starts, waits up to min(timeout, 30 s) for the capture to start, then up
  // to the whole time-out again for it to finish: the last sample. Neither
  // wait stops the capture when it fails.
  std::expected<std::int64_t, Error> run(const CaptureRequest& request, Duration timeout) const;
  // Waits for the capture started by the last `start` to finish; without one,
  // for the cache to show a finished capture. Sends nothing.
  std::expected<std::int64_t, Error> wait(Duration timeout) const;

  // Getters over the cache; they never fail and never wait.
  std::string state() const;
  bool running() const;
  std::optional<ServerMsg> config() const;
  std::uint64_t sample_rate() const;
  std::uint32_t trigger_count() const;
  std::int64_t last_sample() const;
  double seconds(std::int64_t samples) const;

 private:
  // The request's fields, then a watch marked (refusal cleared) as the
  // request is queued.
  // Queues the start behind a new watch; `before` receives the "state" event
  // cached at that moment.
  std::expected<std::unique_ptr<Watch>, Error> begin(const CaptureRequest& request,
                                                     Event* before = nullptr) const;
  std::expected<std::int64_t, Error> finish(Watch& watch, Duration timeout) const;

  std::shared_ptr<Connection> conn_;
  State state_;

  // What the last `start` left for a later `wait`: its mark, and its watch
  // until a wait takes it (a second wait meanwhile judges the cache after
  // the mark).
  mutable std::mutex m_;
  mutable std::optional<State::Mark> started_;
  mutable std::unique_ptr<Watch> watch_;
};

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<CaptureRequest> {
  using R = CaptureRequest;
  static constexpr std::string_view expecting = "struct CaptureRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(
      defaulted("samples", &R::samples), defaulted("sample_rate", &R::sample_rate),
      defaulted("trigger", &R::trigger), defaulted("mode", &R::mode),
      defaulted("logic_levels", &R::logic_levels), defaulted("pulls", &R::pulls),
      defaulted("probes", &R::probes), defaulted("industrial", &R::industrial),
      defaulted("state_clock_channel", &R::state_clock_channel),
      defaulted("state_edge", &R::state_edge));
};

}  // namespace kv::rec
