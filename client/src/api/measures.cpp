/*
 * Implements the measurement group in the same way as the markers. add requests "add_measure" with
 * a watch already in place, then waits for the new id under "measures". between chains two marker
 * placements and add. wait holds a condition over the cached list through the state's wait. The
 * other edits only queue a message through send, and their effect appears in later "annotations"
 * events. Reading goes through the shared annotations template, so a list with any unreadable
 * element reads as empty.
 */
#include "api/measures.hpp"

#include <algorithm>
#include <utility>

#include "api/markers.hpp"
#include "fields.hpp"
#include "watch.hpp"

namespace kv {

namespace {

// The text the state's wait is given to name what it waited for.
constexpr std::string_view k_finished_what = "the measurements to finish";

// Shared by add and set_kinds, so both send the kinds list in the same form.
json::Value kinds_value(const std::vector<std::string>& kinds) {
  return rec::to_value(kinds);
}

}  // namespace

MeasuresApi::MeasuresApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

std::expected<std::uint32_t, Error> MeasuresApi::add(std::uint16_t channel,
                                                     std::uint32_t marker_a,
                                                     std::uint32_t marker_b,
                                                     const std::vector<std::string>& kinds,
                                                     std::uint8_t time_precision,
                                                     std::uint8_t freq_precision) const {
  // Made before the request, so an "annotations" event that lists the new measurement before the
  // answer arrives still counts.
  Watch watch(*conn_, state_);
  // The kind is always "standard". The channel and the two precisions are passed as unsigned
  // values.
  auto answer = conn_->request(
      "add_measure", fields({{"channel", json::Value(unsigned{channel})},
                             {"freq_precision", json::Value(unsigned{freq_precision})},
                             {"kind", json::Value("standard")},
                             {"kinds", kinds_value(kinds)},
                             {"marker_a", json::Value(marker_a)},
                             {"marker_b", json::Value(marker_b)},
                             {"time_precision", json::Value(unsigned{time_precision})}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A missing or non-integer "measure_id" gives 0, which is then waited for like any id.
  const std::uint32_t id = annotation::new_id(*answer, "measure_id");
  // The default 30-second annotation::k_wait applies, since add takes no wait argument.
  if (auto listed = await_annotation(watch, state_, "measures", id); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return id;
}

std::expected<std::uint32_t, Error> MeasuresApi::between(std::uint16_t channel,
                                                         std::int64_t sample_a,
                                                         std::int64_t sample_b,
                                                         const std::vector<std::string>& kinds,
                                                         std::uint8_t time_precision,
                                                         std::uint8_t freq_precision) const {
  // place_marker returns only once its marker is listed, so the second request starts after the
  // first marker already shows.
  auto a = place_marker(*conn_, state_, sample_a);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = place_marker(*conn_, state_, sample_b);
  if (!b) return std::unexpected(std::move(b.error()));
  // Both ids are listed by now, so the measurement refers to markers the server already reports.
  return add(channel, *a, *b, kinds, time_precision, freq_precision);
}

std::expected<std::vector<MeasureDesc>, Error> MeasuresApi::wait(Duration timeout) const {
  // The list the condition judged is the result, so that a later event
  // cannot hand back a list still computing.
  std::vector<MeasureDesc> list;
  // An empty list counts as finished. This covers no cached "annotations", a missing "measures"
  // member, or any unreadable element. In each of these cases the wait ends at once with an empty
  // result.
  auto finished = [&](const State& s) {
    list = annotations<MeasureDesc>(s, "measures");
    return std::none_of(list.begin(), list.end(), [](const MeasureDesc& m) { return m.computing; });
  };
  if (auto waited = state_.wait_for(finished, timeout, k_finished_what, false); !waited) {
    return std::unexpected(std::move(waited.error()));
  }
  return list;
}

std::vector<MeasureDesc> MeasuresApi::all() const {
  return annotations<MeasureDesc>(state_, "measures");
}

std::expected<void, Error> MeasuresApi::move_to(std::uint32_t id, std::int64_t sample_a,
                                                std::int64_t sample_b,
                                                std::optional<std::uint16_t> channel) const {
  // An absent channel is a null field, which the request leaves out.
  return conn_->send("move_measure",
                     fields({{"channel", channel ? json::Value(unsigned{*channel}) : json::Value()},
                             {"measure_id", json::Value(id)},
                             {"sample_a", json::Value(sample_a)},
                             {"sample_b", json::Value(sample_b)}}));
}

// Kinds and both precisions always travel together, so changing one means resending the others.
// Nothing waits for the change to be listed.
std::expected<void, Error> MeasuresApi::set_kinds(std::uint32_t id,
                                                  const std::vector<std::string>& kinds,
                                                  std::uint8_t time_precision,
                                                  std::uint8_t freq_precision) const {
  return conn_->send("set_measure_kinds",
                     fields({{"freq_precision", json::Value(unsigned{freq_precision})},
                             {"kinds", kinds_value(kinds)},
                             {"measure_id", json::Value(id)},
                             {"time_precision", json::Value(unsigned{time_precision})}}));
}

std::expected<void, Error> MeasuresApi::remove(std::uint32_t id) const {
  return conn_->send("remove_measure", fields({{"measure_id", json::Value(id)}}));
}

// Sends "clear_measures", while MarkersApi::clear sends "clear_annotations".
std::expected<void, Error> MeasuresApi::clear() const {
  return conn_->send("clear_measures", {});
}

}  // namespace kv
