// The client handle: one connection to one server, made only once the
// server has greeted us. It opens, creates and attaches workspaces and asks
// the server about its devices, workspaces and files.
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
#include "server_msg.hpp"
#include "state.hpp"
#include "workspace.hpp"

namespace kv {

class Watch;

class Runtime;
class ScriptsApi;

inline constexpr std::uint32_t k_protocol = 8;

// The greeting as the client keeps it.
struct ServerInfo {
  std::uint32_t protocol = 0;
  std::string version;
  std::string commit;
  std::string date;
};

// One entry of the device list: hardware first, then demo devices.
struct Device {
  std::string key;
  std::string name;
  std::string model;
  std::vector<std::optional<ProbeModel>> probes;
  std::optional<std::string> serial;
  bool demo = false;
};

namespace client {

// The member under the key when it is a string, else the empty text.
std::string text(const json::Value& value, std::string_view key);

ServerInfo server_info(const json::Value& greeting);
Device hardware_device(const HwDeviceDesc& desc);
Device demo_device(std::string_view name);

}  // namespace client

class Korvane {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Opens the WebSocket within the time-out, then waits as long again for
  // the greeting; nothing is sent before it. With the check on, a server
  // speaking another protocol is refused. The time-out is also every
  // request's default.
  static std::expected<Korvane, Error> connect_with(std::shared_ptr<Runtime> runtime,
                                                    std::string_view url, Duration timeout,
                                                    bool check);

  const std::shared_ptr<Connection>& conn() const noexcept { return conn_; }
  const State& state() const noexcept { return state_; }
  const ServerInfo& info() const noexcept { return info_; }
  // The script library of the server's machine.
  ScriptsApi& scripts() const noexcept { return *scripts_; }

  // A workspace file on the server's machine; done once the server loaded it.
  std::expected<Workspace, Error> open(std::string_view path) const;
  std::expected<Workspace, Error> attach(std::uint64_t id) const;
  std::expected<Workspace, Error> create(std::string_view device) const;

  std::expected<std::vector<Device>, Error> devices() const;
  std::expected<std::vector<WorkspaceDesc>, Error> workspaces() const;
  // Whatever kind of message the server answers with.
  std::expected<ServerMsg, Error> capabilities(std::string_view device) const;
  std::expected<json::Value, Error> file_info(std::string_view path) const;
  std::expected<void, Error> shutdown() const;

 private:
  Korvane(std::shared_ptr<Connection> conn, State state, ServerInfo info);

  // Waits for the first "hello" after the watch's mark that announces a
  // workspace: any, or the one with the given id.
  std::expected<Workspace, Error> attached(Watch& watch, std::string_view what,
                                           std::optional<std::uint64_t> id) const;

  std::shared_ptr<Connection> conn_;
  State state_;
  ServerInfo info_;
  std::shared_ptr<ScriptsApi> scripts_;
};

}  // namespace kv
