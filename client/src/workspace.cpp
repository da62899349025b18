/*
 * Implements the workspace handle. Getters read fields from the shared State by message type and
 * key, and return a default when a field is missing or has the wrong kind. Plain commands only
 * send. save and export_csv build a Watch before sending and then hand it to wait_io, which waits
 * for the matching "io_done".
 */
#include "workspace.hpp"

#include <array>
#include <limits>
#include <utility>

#include "api/capture.hpp"
#include "api/data.hpp"
#include "api/decoders.hpp"
#include "api/events.hpp"
#include "api/markers.hpp"
#include "api/measures.hpp"
#include "api/patterns.hpp"
#include "ascii.hpp"
#include "fields.hpp"
#include "record.hpp"
#include "watch.hpp"

namespace kv {

namespace {

// device_info always gets this fixed limit, whatever the caller's own timing.
constexpr std::chrono::seconds k_device_info_timeout{60};
constexpr std::string_view k_io_what = "the operation to finish";
// These are the only sources export_csv accepts; anything else fails before a message is sent.
constexpr std::array<std::string_view, 4> k_export_sources = {"samples", "raw", "packets", "hex"};

// A missing field or one that is not a string gives nullopt, while an empty string is kept as it
// is.
std::optional<std::string> text_field(const State& s, std::string_view type, std::string_view key) {
  auto v = s.field(type, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A channel list that reads whole and is not empty.
std::optional<std::vector<ChannelDesc>> channel_list(const State& s, std::string_view type) {
  // A list that fails to decode or is empty counts as absent, so channels() falls through to its
  // next source.
  auto v = s.field(type, "channels");
  if (!v || !v->is_array()) return std::nullopt;
  auto list = rec::from_value<std::vector<ChannelDesc>>(*v);
  if (!list || list->empty()) return std::nullopt;
  return std::move(*list);
}

// Only a U64 value counts; a null pointer or any other kind gives 0.
std::uint64_t non_negative(const json::Value* v) {
  return v && v->kind() == json::Kind::U64 ? v->as_u64() : 0;
}


}  // namespace

// Members are built in declaration order, which puts data_ before decoders_, the only group that
// takes another group.
Workspace::Workspace(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)),
      state_(std::move(state)),
      capture_(std::make_shared<CaptureApi>(conn_, state_)),
      data_(std::make_shared<DataApi>(conn_, state_)),
      events_(std::make_shared<EventsApi>(conn_, state_)),
      markers_(std::make_shared<MarkersApi>(conn_, state_)),
      measures_(std::make_shared<MeasuresApi>(conn_, state_)),
      decoders_(std::make_shared<DecodersApi>(conn_, state_, data_)),
      patterns_(std::make_shared<PatternApi>(conn_, state_)) {}

std::uint64_t Workspace::id() const {
  auto v = state_.field("hello", "workspace_id");
  return v ? non_negative(&*v) : 0;
}

std::optional<std::string> Workspace::path() const {
  return text_field(state_, "file_state", "path");
}

bool Workspace::dirty() const {
  auto v = state_.field("file_state", "dirty");
  return v && v->is_bool() && v->as_bool();
}

std::string Workspace::device_name() const {
  // A non-empty name from "device_attached" wins; otherwise "hello" supplies it, and if that is
  // missing too the result is empty.
  if (auto name = text_field(state_, "device_attached", "device_name"); name && !name->empty()) {
    return std::move(*name);
  }
  return text_field(state_, "hello", "device_name").value_or(std::string());
}

std::vector<ChannelDesc> Workspace::channels() const {
  if (auto list = channel_list(state_, "device_attached")) return std::move(*list);
  if (auto list = channel_list(state_, "hello")) return std::move(*list);
  return {};
}

std::expected<std::uint16_t, Error> Workspace::channel(std::string_view name) const {
  const auto list = channels();
  // Only the first 65536 channels have an index to give.
  const std::size_t n = std::min<std::size_t>(list.size(),
                                              std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1);
  for (std::size_t i = 0; i < n; ++i) {
    // Each channel is tested on its name, then its label, so the lowest index that matches either
    // one wins.
    if (ascii_iequal(list[i].name, name) || ascii_iequal(list[i].ch_label, name)) {
      return static_cast<std::uint16_t>(i);
    }
  }
  // The message lists every channel's name, including any past the index limit, and is reported as
  // a Server error "no_such_channel".
  std::string message = "no channel named " + quoted(name) + "; this device has [";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) message += ", ";
    message += quoted(list[i].name);
  }
  message += ']';
  return std::unexpected(Error::Server{"no_such_channel", std::move(message)});
}

std::optional<std::string> Workspace::ui_state() const {
  return text_field(state_, "ui_state", "state");
}

std::expected<void, Error> Workspace::close() const {
  // The id comes from the cache, so without a U64 "workspace_id" in "hello" this sends 0.
  return conn_->send("close_workspace", fields({{"workspace_id", json::Value(id())}}));
}

std::expected<void, Error> Workspace::set_ui_state(std::string_view state, bool mark_dirty) const {
  return conn_->send("set_ui_state",
                     fields({{"mark_dirty", json::Value(mark_dirty)}, {"state", json::Value(state)}}));
}

std::expected<void, Error> Workspace::attach_device(std::string_view serial) const {
  return conn_->send("attach_device", fields({{"serial", json::Value(serial)}}));
}

std::expected<void, Error> Workspace::save(std::string_view path, Duration timeout) const {
  // The watch comes first: an "io_done" of an earlier save is no answer to this one.
  Watch watch(*conn_, state_);
  if (auto sent = conn_->send("save_workspace", fields({{"path", json::Value(path)}})); !sent) {
    return sent;
  }
  return wait_io(watch, "save", timeout);
}

std::expected<void, Error> Workspace::export_csv(std::string_view path,
                                                 const ExportOptions& options,
                                                 Duration timeout) const {
  bool known = false;
  // The comparison is exact and case-sensitive.
  for (auto s : k_export_sources) known = known || s == options.source;
  if (!known) {
    std::string reason = "source must be one of ";
    for (std::size_t i = 0; i < k_export_sources.size(); ++i) {
      if (i) reason += ", ";
      reason += k_export_sources[i];
    }
    return std::unexpected(Error::Failed{std::move(reason)});
  }
  // As in save, the watch must exist before the send so an earlier "io_done" is not taken as this
  // one's answer.
  Watch watch(*conn_, state_);
  auto sent = conn_->send("export_csv", fields({{"options", rec::to_value(options)},
                                                {"path", json::Value(path)}}));
  if (!sent) return sent;
  return wait_io(watch, "export", timeout);
}

std::expected<void, Error> Workspace::wait_io(Watch& watch, std::string_view op,
                                              Duration timeout) const {
  // "io_done" events are told apart only by their "op" text, "save" or "export" here.
  auto applied = [op](const json::Value& e) {
    const json::Value* o = e.find("op");
    return o && o->is_string() && o->as_string() == op;
  };
  auto done = watch.next("io_done", applied, Deadline::after(timeout), k_io_what);
  if (!done) return std::unexpected(std::move(done.error()));
  const json::Value* error = (*done)->find("error");
  // A missing, non-string or empty "error" counts as success.
  if (error && error->is_string() && !error->as_string().empty()) {
    return std::unexpected(Error::Failed{std::string(error->as_string())});
  }
  return {};
}

std::expected<json::Value, Error> Workspace::device_info() const {
  return conn_->request_with("device_info", {}, k_device_info_timeout);
}

std::expected<std::uint64_t, Error> Workspace::duplicate() const {
  auto answer = conn_->request("duplicate_workspace", {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A missing or non-U64 id in the answer gives 0 rather than an error.
  return non_negative(answer->find("workspace_id"));
}

}  // namespace kv
