/*
 * Implements the marker group over a Connection and its State cache. Adding a marker is a request
 * whose answer gives an id, followed by a wait for that id in an "annotations" event; moving,
 * removing and clearing only queue a message through send. A Watch made before each adding request
 * marks where new events start to count. await_annotation checks the cached event first and then
 * the watched events, all under one deadline.
 */
#include "api/markers.hpp"

#include <utility>

#include "fields.hpp"
#include "watch.hpp"

namespace kv {

namespace annotation {

namespace {
// The text the watch is given to name what it waited for.
constexpr std::string_view k_what = "the new annotation";
}  // namespace

// No value, or a value of any other kind, gives 0. For example, 4294967297 (2^32 + 1) gives 1.
std::uint32_t new_id(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.find(key);
  return v && v->kind() == json::Kind::U64 ? static_cast<std::uint32_t>(v->as_u64()) : 0;
}

// A missing or non-array member lists nothing. An element without a U64 "id" is skipped and does
// not end the search.
bool lists(const json::Value& annotations, std::string_view key, std::uint32_t id) {
  const json::Value* member = annotations.find(key);
  if (!member || !member->is_array()) return false;
  for (const auto& element : member->as_array()) {
    const json::Value* v = element.find("id");
    if (v && v->kind() == json::Kind::U64 && v->as_u64() == id) return true;
  }
  return false;
}

}  // namespace annotation

std::expected<std::uint32_t, Error> place_marker(Connection& conn, const State& state,
                                                 std::int64_t sample, annotation::Duration wait) {
  // The watch exists before the request, so an "annotations" event that arrives while the request
  // is in flight is still seen.
  Watch watch(conn, state);
  auto answer = conn.request("add_marker", fields({{"sample", json::Value(sample)}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A missing id is 0, and that 0 is still waited for.
  const std::uint32_t id = annotation::new_id(*answer, "marker_id");
  if (auto listed = await_annotation(watch, state, "markers", id, wait); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return id;
}

std::expected<void, Error> await_annotation(Watch& watch, const State& state,
                                            std::string_view key, std::uint32_t id,
                                            annotation::Duration wait) {
  // The deadline starts before the cache test, so the cache test and the watched events share one
  // bound of wait.
  const Deadline deadline = Deadline::after(wait);
  if (auto cached = state.latest("annotations"); cached && annotation::lists(*cached, key, id)) {
    return {};
  }
  auto listed = watch.next(
      "annotations", [&](const json::Value& e) { return annotation::lists(e, key, id); },
      deadline, annotation::k_what);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return {};
}

MarkersApi::MarkersApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// The default annotation::k_wait applies.
std::expected<std::uint32_t, Error> MarkersApi::add(std::int64_t sample) const {
  return place_marker(*conn_, state_, sample);
}

std::vector<MarkerDesc> MarkersApi::all() const {
  return annotations<MarkerDesc>(state_, "markers");
}

std::expected<void, Error> MarkersApi::move_to(std::uint32_t id, std::int64_t sample) const {
  return conn_->send("move_marker",
                     fields({{"marker_id", json::Value(id)}, {"sample", json::Value(sample)}}));
}

std::expected<void, Error> MarkersApi::remove(std::uint32_t id) const {
  return conn_->send("remove_marker", fields({{"marker_id", json::Value(id)}}));
}

std::expected<void, Error> MarkersApi::clear() const {
  return conn_->send("clear_annotations", {});
}

}  // namespace kv
