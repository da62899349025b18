// Measurements: values the server computes on one channel between two
// markers, listed under "measures" of its "annotations" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "records_marker.hpp"
#include "state.hpp"

namespace kv {

class MeasuresApi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  MeasuresApi(std::shared_ptr<Connection> conn, State state);

  // A "standard" measurement between two existing markers; the kinds go to
  // the server as given. Waits until it is listed.
  std::expected<std::uint32_t, Error> add(std::uint16_t channel, std::uint32_t marker_a,
                                          std::uint32_t marker_b,
                                          const std::vector<std::string>& kinds,
                                          std::uint8_t time_precision,
                                          std::uint8_t freq_precision) const;
  // Places two markers, one after the other, then adds the measurement
  // between them. Markers already placed stay when a later step fails.
  std::expected<std::uint32_t, Error> between(std::uint16_t channel, std::int64_t sample_a,
                                              std::int64_t sample_b,
                                              const std::vector<std::string>& kinds,
                                              std::uint8_t time_precision,
                                              std::uint8_t freq_precision) const;
  // The measurements once none is computing. It judges the cached list, so
  // right after an edit it can still see the values from before it.
  std::expected<std::vector<MeasureDesc>, Error> wait(Duration timeout) const;
  std::vector<MeasureDesc> all() const;

  // Queued only: the effect shows in later "annotations" events. Without a
  // channel the measurement keeps its own.
  std::expected<void, Error> move_to(std::uint32_t id, std::int64_t sample_a,
                                     std::int64_t sample_b,
                                     std::optional<std::uint16_t> channel) const;
  std::expected<void, Error> set_kinds(std::uint32_t id, const std::vector<std::string>& kinds,
                                       std::uint8_t time_precision,
                                       std::uint8_t freq_precision) const;
  std::expected<void, Error> remove(std::uint32_t id) const;
  std::expected<void, Error> clear() const;

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
