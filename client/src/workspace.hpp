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
  // Waits for an "io_done" of the op applied after the mark and fails with
  // the error text it carries.
  std::expected<void, Error> wait_io(std::string_view op, Duration timeout,
                                     State::Mark since) const;

  // The whole "device_info" answer.
  std::expected<json::Value, Error> device_info() const;
  // The id of the copy; the copy is not opened.
  std::expected<std::uint64_t, Error> duplicate() const;

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
  // The operation groups (capture, data, decoders, markers, measures,
  // patterns, events) join here, each over the same connection and cache.
};

}  // namespace kv
