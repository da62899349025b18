// Markers: labelled positions on the sample axis, kept by the server and
// listed, with the measurements, in its "annotations" event. Also the helpers
// the measurement group shares: placing a marker, waiting for a new
// annotation, and reading a list of annotations out of the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "json_value.hpp"
#include "record.hpp"
#include "records_marker.hpp"
#include "state.hpp"

namespace kv {

class Watch;

namespace annotation {

using Duration = std::chrono::steady_clock::duration;

// How long a new marker or measurement may take to be listed; no argument of
// the operations changes it.
inline constexpr Duration k_wait = std::chrono::seconds(30);

// The id an "add_*" answer gives under the key: its low 32 bits when it is a
// non-negative integer, else 0.
std::uint32_t new_id(const json::Value& answer, std::string_view key);

// Whether the "annotations" message lists an element with exactly this id
// under the key. Only an integer equal as a 64-bit value matches: 7.0 is not 7.
bool lists(const json::Value& annotations, std::string_view key, std::uint32_t id);

}  // namespace annotation

// Asks for a marker at the sample and waits until it is listed.
std::expected<std::uint32_t, Error> place_marker(Connection& conn, const State& state,
                                                 std::int64_t sample,
                                                 annotation::Duration wait = annotation::k_wait);

// Waits until the id is listed under the key ("markers" or "measures"). The
// cache is tested first, since the listing can arrive before the answer that
// gave the id; then every "annotations" the watch saw after its mark counts.
std::expected<void, Error> await_annotation(Watch& watch, const State& state,
                                            std::string_view key, std::uint32_t id,
                                            annotation::Duration wait = annotation::k_wait);

// The records under the key of the cached "annotations"; empty when there is
// none, the member is not an array, or any one element does not read.
template <class T>
std::vector<T> annotations(const State& state, std::string_view key) {
  auto latest = state.latest("annotations");
  if (!latest) return {};
  const json::Value* member = latest->find(key);
  if (!member || !member->is_array()) return {};
  auto list = rec::from_value<std::vector<T>>(*member);
  if (!list) return {};
  return std::move(*list);
}

class MarkersApi {
 public:
  MarkersApi(std::shared_ptr<Connection> conn, State state);

  std::expected<std::uint32_t, Error> add(std::int64_t sample) const;
  std::vector<MarkerDesc> all() const;

  // Queued only: the effect shows in later "annotations" events.
  std::expected<void, Error> move_to(std::uint32_t id, std::int64_t sample) const;
  std::expected<void, Error> remove(std::uint32_t id) const;
  // Clears markers and measurements alike.
  std::expected<void, Error> clear() const;

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
