// The handle on one open workspace of the server. It keeps no workspace data
// of its own: the getters read the connection's state cache, which every
// workspace of one client shares, so they report the latest messages of the
// connection whichever workspace they concern.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "json_value.hpp"
#include "records_device.hpp"
#include "records_workspace.hpp"
#include "state.hpp"

namespace kv {

class Watch;
class CaptureApi;
class DataApi;
class EventsApi;
class MarkersApi;
class MeasuresApi;
class DecodersApi;
class PatternApi;

class Workspace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Only the client handle makes one, once the server announced the workspace.
  Workspace(std::shared_ptr<Connection> conn, State state);

  const std::shared_ptr<Connection>& conn() const noexcept { return conn_; }
  const State& state() const noexcept { return state_; }

  // Getters over the cache; they never fail and never wait.
  std::uint64_t id() const;
  std::optional<std::string> path() const;
  bool dirty() const;
  std::string device_name() const;
  std::vector<ChannelDesc> channels() const;
  // The first channel whose name, or else label, equals the name with ASCII
  // case ignored.
  std::expected<std::uint16_t, Error> channel(std::string_view name) const;
  std::optional<std::string> ui_state() const;

  // Sent without waiting for anything.
  std::expected<void, Error> close() const;
  std::expected<void, Error> set_ui_state(std::string_view state, bool mark_dirty) const;
  std::expected<void, Error> attach_device(std::string_view serial) const;

  // Sent, then the server's "io_done" of this very request is awaited.
  std::expected<void, Error> save(std::string_view path, Duration timeout) const;
  std::expected<void, Error> export_csv(std::string_view path, const ExportOptions& options,
                                        Duration timeout) const;

  // The operation groups, each over the same connection and cache.
  CaptureApi& capture() const noexcept { return *capture_; }
  DataApi& data() const noexcept { return *data_; }
  EventsApi& events() const noexcept { return *events_; }
  MarkersApi& markers() const noexcept { return *markers_; }
  MeasuresApi& measures() const noexcept { return *measures_; }
  DecodersApi& decoders() const noexcept { return *decoders_; }
  PatternApi& patterns() const noexcept { return *patterns_; }

  // The whole "device_info" answer.
  std::expected<json::Value, Error> device_info() const;
  // The id of the copy; the copy is not opened.
  std::expected<std::uint64_t, Error> duplicate() const;

 private:
  // Waits for the watch's next "io_done" of the op and fails with the error
  // text it carries.
  std::expected<void, Error> wait_io(Watch& watch, std::string_view op, Duration timeout) const;

  std::shared_ptr<Connection> conn_;
  State state_;
  // Shared, so that a Workspace stays a cheap value; copies share the groups.
  std::shared_ptr<CaptureApi> capture_;
  std::shared_ptr<DataApi> data_;
  std::shared_ptr<EventsApi> events_;
  std::shared_ptr<MarkersApi> markers_;
  std::shared_ptr<MeasuresApi> measures_;
  std::shared_ptr<DecodersApi> decoders_;
  std::shared_ptr<PatternApi> patterns_;
};

}  // namespace kv
