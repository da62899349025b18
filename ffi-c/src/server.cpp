// The server family: the connection handle, the workspace handles made
// through it, and the server-wide questions.
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "frame.hpp"
#include "handles.hpp"
#include "server_msg.hpp"

namespace kv::ffi {
namespace {

// The endpoint is used only when kv_server_connect_with is given a NULL url.
constexpr std::string_view k_default_endpoint = "ws://127.0.0.1:4911/";
// This is the wait that kv_server_connect passes on, together with check set to true.
constexpr double k_default_connect_seconds = 30.0;

// A failed open, create or attach leaves its error as the stored message and gives NULL. A new
// handle gets the server's runtime along with the workspace.
kv_workspace* workspace_of(kv_server* server, std::expected<Workspace, Error> ws) {
  if (!ws) {
    remember(ws.error());
    return nullptr;
  }
  return new kv_workspace{server->runtime, std::move(*ws)};
}

// The keys are written in ascending order. serial is JSON null when the device reports none.
json::Value device_value(const Device& d) {
  return json::make_object({
      {"demo", json::Value(d.demo)},
      {"key", json::Value(d.key)},
      {"model", json::Value(d.model)},
      {"name", json::Value(d.name)},
      {"serial", d.serial ? json::Value(*d.serial) : json::Value(nullptr)},
  });
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// A NULL url means the default endpoint. A url that is given but refused by text_in ends the call
// without falling back to the default.
KV_API kv_server* kv_server_connect_with(const char* url, double timeout, bool check) noexcept {
  clear_error();
  std::string endpoint(k_default_endpoint);
  if (url != nullptr) {
    auto text = text_in(url);
    if (!text) return nullptr;
    endpoint = *text;
  }
  std::shared_ptr<kv::Runtime> runtime;
  // Runtime::make may throw std::system_error. The code is turned into the stored message, because
  // nothing may escape this noexcept entry point.
  try {
    runtime = kv::Runtime::make();
  } catch (const std::system_error& e) {
    remember("could not start a runtime: " + e.code().message());
    return nullptr;
  }
  // On failure the run time goes with this frame: its workers stop and the
  // tasks the connect started end with them.
  auto client = run([&] { return kv::Korvane::connect_with(runtime, endpoint, seconds(timeout), check); });
  if (!client) return nullptr;
  // The runtime is moved into the handle only after the connect succeeded, so a failed connect
  // leaves nothing behind.
  return new kv_server{std::move(*client), std::move(runtime)};
}

// This is the same as kv_server_connect_with with the default wait and check set to true.
KV_API kv_server* kv_server_connect(const char* url) noexcept {
  clear_error();
  return kv_server_connect_with(url, k_default_connect_seconds, true);
}

KV_API void kv_server_disconnect(kv_server* server) noexcept { delete server; }

// The path must be accepted by text_in before the server is asked; the result becomes a handle
// through workspace_of.
KV_API kv_workspace* kv_server_open(kv_server* server, const char* path) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto p = text_in(path);
  if (!p) return nullptr;
  return workspace_of(server, server->client.open(*p));
}

KV_API kv_workspace* kv_server_create(kv_server* server, const char* device) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto d = text_in(device);
  if (!d) return nullptr;
  return workspace_of(server, server->client.create(*d));
}

// Attaching takes a numeric id, so there is no text to check before asking the server.
KV_API kv_workspace* kv_server_attach(kv_server* server, uint64_t id) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  return workspace_of(server, server->client.attach(id));
}

KV_API char* kv_server_devices(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  // The device list is built into a JSON array in the order the server gave it, one object per
  // device.
  auto devices = run([&] { return server->client.devices(); });
  if (!devices) return nullptr;
  kv::json::Array out;
  out.reserve(devices->size());
  for (const auto& d : *devices) out.push_back(device_value(d));
  return json_out(kv::json::Value(std::move(out)));
}

KV_API char* kv_server_info(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  // info() is read directly, not through run, so only the null handle can fail here.
  const kv::ServerInfo& info = server->client.info();
  return json_out(kv::json::make_object({
      {"commit", kv::json::Value(info.commit)},
      {"date", kv::json::Value(info.date)},
      {"protocol", kv::json::Value(info.protocol)},
      {"version", kv::json::Value(info.version)},
  }));
}

KV_API char* kv_server_workspaces(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto list = run([&] { return server->client.workspaces(); });
  if (!list) return nullptr;
  return json_out(*list);
}

KV_API char* kv_server_capabilities(kv_server* server, const char* device) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto d = text_in(device);
  if (!d) return nullptr;
  auto msg = run([&] { return server->client.capabilities(*d); });
  if (!msg) return nullptr;
  // The capabilities answer is turned into text by server_msg_text, not by the JSON writer used
  // elsewhere in this file.
  return hand_out(kv::server_msg_text(*msg));
}

KV_API char* kv_server_file_info(kv_server* server, const char* path) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto p = text_in(path);
  if (!p) return nullptr;
  auto answer = run([&] { return server->client.file_info(*p); });
  if (!answer) return nullptr;
  return json_out(*answer);
}

// Only the status comes back; a failure leaves its message stored as elsewhere.
KV_API kv_status kv_server_shutdown(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), KV_ERR_ARGUMENT;
  return run_status([&] { return server->client.shutdown(); });
}

}  // extern "C"
