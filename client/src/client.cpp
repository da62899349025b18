/*
 * Builds the client handle on top of a Connection and runs the workspace calls. connect_with
 * subscribes to the event fan-out before the socket opens, then waits for a "server_info"
 * greeting, falling back to the State cache if the receiver lags; a Korvane exists only after that
 * greeting. Each workspace call creates a Watch on the connection and state before sending its
 * request, then waits for a matching "hello" (open also waits for the "load" io_done). The query
 * calls are id-matched requests whose answers are read into records.
 */
#include "client.hpp"

#include <utility>

#include "api/scripts.hpp"
#include "fields.hpp"
#include "record.hpp"
#include "watch.hpp"
#include "unicode_upper.hpp"
#include "ws_link.hpp"

namespace kv {

namespace {

// Bounds the wait for the announcing "hello" in every workspace call, whatever the connection's
// own time-out; in open it covers the hello and any early load result together.
constexpr std::chrono::seconds k_hello_timeout{60};
// Bounds only the wait for a load result that had not come by the time the "hello" arrived.
constexpr std::chrono::seconds k_load_timeout{600};

constexpr std::string_view k_greeting_what = "the server's greeting";

}  // namespace

namespace client {

std::string text(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  // A missing member and a non-string member both give the empty string, so callers cannot tell
  // them from an empty value.
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

ServerInfo server_info(const json::Value& greeting) {
  ServerInfo info;
  // A missing or non-integer protocol leaves 0, which connect_with refuses when the check is on,
  // since k_protocol is 8.
  const json::Value* p = greeting.find("protocol");
  // Negative integers are never stored unsigned, so this is "non-negative".
  if (p && p->kind() == json::Kind::U64) info.protocol = static_cast<std::uint32_t>(p->as_u64());
  info.version = text(greeting, "version");
  info.commit = text(greeting, "commit");
  info.date = text(greeting, "date");
  return info;
}

Device hardware_device(const HwDeviceDesc& desc) {
  Device d;
  // The "hw:" prefix keeps hardware keys apart from demo keys, which are the bare name; serial
  // "A1" gives "hw:A1".
  d.key = "hw:" + desc.serial;
  // An empty description falls back to the model, so the display name is never the empty
  // description.
  d.name = desc.description.empty() ? desc.model : desc.description;
  d.model = desc.model;
  d.probes = desc.probes;
  d.serial = desc.serial;
  return d;
}

Device demo_device(std::string_view name) {
  Device d;
  d.key = std::string(name);
  // Only the display name is altered; key and model keep the name exactly as the server listed it,
  // and demo entries carry no probes or serial.
  d.name = to_upper_full(name) + " (demo)";
  d.model = std::string(name);
  d.demo = true;
  return d;
}

}  // namespace client

Korvane::Korvane(std::shared_ptr<Connection> conn, State state, ServerInfo info)
    : conn_(std::move(conn)),
      state_(std::move(state)),
      info_(std::move(info)),
      scripts_(std::make_shared<ScriptsApi>(conn_, state_)) {}

std::expected<Korvane, Error> Korvane::connect_with(std::shared_ptr<Runtime> runtime,
                                                    std::string_view url, Duration timeout,
                                                    bool check) {
  // The sender is handed on to the connection; receivers made from it see only events sent after
  // they subscribe.
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  // Made before the socket opens, so the greeting cannot slip past it.
  EventReceiver greeting = events.subscribe();
  State state;
  auto conn = Connection::open(std::move(runtime), url, timeout, std::move(events), state);
  if (!conn) return std::unexpected(std::move(conn.error()));

  // A fresh period: opening the socket may have used up the first one.
  const Deadline deadline = Deadline::after(timeout);
  Event hello;
  // Event tests false until a greeting is found, either from the stream or from the cache.
  while (!hello) {
    if (deadline.passed()) return std::unexpected(Error::Timeout{std::string(k_greeting_what)});
    auto next = greeting.recv(deadline, true);
    if (next) {
      // Anything else was already applied to the cache by the reader.
      if (*next && has_type(**next, "server_info")) hello = std::move(*next);
      continue;
    }
    switch (next.error().kind) {
      case Broadcast<Event>::RecvError::Kind::Lagged:
        // A flood right behind the greeting may have pushed it out of the
        // window; the cache still holds it, and nothing older can be there.
        if (Event cached = state.latest("server_info")) hello = std::move(cached);
        continue;
      case Broadcast<Event>::RecvError::Kind::Closed:
      case Broadcast<Event>::RecvError::Kind::Interrupted:
        // An interrupted receive is treated like a closed one: no greeting can still come.
        return std::unexpected(Error::Closed{"the server closed before greeting us"});
      case Broadcast<Event>::RecvError::Kind::Timeout:
        return std::unexpected(Error::Timeout{std::string(k_greeting_what)});
    }
  }

  ServerInfo info = client::server_info(*hello);
  // With the check off, any protocol is accepted, including the 0 left by a greeting without one.
  if (check && info.protocol != k_protocol) {
    return std::unexpected(Error::Protocol{info.protocol, k_protocol});
  }
  return Korvane(std::move(*conn), std::move(state), std::move(info));
}

std::expected<Workspace, Error> Korvane::attached(Watch& watch, std::string_view what,
                                                  std::optional<std::uint64_t> id) const {
  // Judged from the stream after the mark, not against a cached baseline: the
  // server may announce the very id the cache already holds.
  auto announces = [&](const json::Value& e) {
    const json::Value* ws = e.find("workspace_id");
    if (!ws) return false;
    // With an id, only an unsigned integer equal to it matches; attach(5) takes workspace_id 5 and
    // skips 6 or the string "5". Without one, any hello carrying workspace_id matches.
    return !id || (ws->kind() == json::Kind::U64 && ws->as_u64() == *id);
  };
  auto hello = watch.next("hello", announces, Deadline::after(k_hello_timeout), what);
  if (!hello) return std::unexpected(std::move(hello.error()));
  // The workspace is built from the shared connection and state, not from the hello's contents.
  return Workspace(conn_, state_);
}

std::expected<Workspace, Error> Korvane::attach(std::uint64_t id) const {
  // The watch is made before the request goes out, so a "hello" that arrives at once is still
  // after its mark.
  Watch watch(*conn_, state_);
  if (auto sent = conn_->send("open_workspace", fields({{"attach", json::Value(id)}})); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return attached(watch, "workspace " + std::to_string(id), id);
}

std::expected<Workspace, Error> Korvane::create(std::string_view device) const {
  Watch watch(*conn_, state_);
  if (auto sent = conn_->send("open_workspace", fields({{"device", json::Value(device)}})); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // No id is known yet, so the first workspace announced after the mark is taken.
  return attached(watch, "a workspace on " + std::string(device), std::nullopt);
}

std::expected<Workspace, Error> Korvane::open(std::string_view path) const {
  Watch watch(*conn_, state_);
  if (auto sent = conn_->send("load_workspace", fields({{"path", json::Value(path)}})); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const std::string what = "the workspace from " + std::string(path);

  // Nothing in the "io_done" ties it to this request: any "load" after the
  // request was queued ends the wait, one that came before the "hello" too. A
  // failed load may come without any "hello", so it ends the "hello" wait.
  auto is_load = [](const json::Value& e) {
    const json::Value* op = e.find("op");
    return has_type(e, "io_done") && op && op->is_string() && op->as_string() == "load";
  };
  auto load_error = [](const json::Value& done) -> std::optional<std::string> {
    const json::Value* error = done.find("error");
    if (error && error->is_string() && !error->as_string().empty()) {
      return std::string(error->as_string());
    }
    return std::nullopt;
  };
  auto hello_or_load = [&](const json::Value& e) {
    return is_load(e) || (has_type(e, "hello") && e.find("workspace_id") != nullptr);
  };
  // One deadline covers every pass of the loop, so skipped events do not extend the 60 s wait.
  const Deadline hello_by = Deadline::after(k_hello_timeout);
  Event loaded;
  for (;;) {
    auto e = watch.next_of({"hello", "io_done"}, hello_or_load, hello_by, what);
    if (!e) return std::unexpected(std::move(e.error()));
    // A load result seen before the hello is kept and the wait goes on; the hello ends the loop.
    // Load then hello skips the second wait; hello first leaves loaded empty and waits up to 600
    // s.
    if (!is_load(**e)) break;
    // An "error" member that is empty or not a string counts as success.
    if (auto failed = load_error(**e)) return std::unexpected(Error::Failed{std::move(*failed)});
    loaded = std::move(*e);
  }
  if (!loaded) {
    auto done = watch.next("io_done", is_load, Deadline::after(k_load_timeout), what);
    if (!done) return std::unexpected(std::move(done.error()));
    if (auto failed = load_error(**done)) return std::unexpected(Error::Failed{std::move(*failed)});
  }
  return Workspace(conn_, state_);
}

std::expected<std::vector<Device>, Error> Korvane::devices() const {
  auto answer = conn_->request("list_devices", {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Both lists must read; a malformed member fails the whole call rather than giving a partial
  // list.
  auto hardware = list_member<HwDeviceDesc>(*answer, "devices");
  if (!hardware) return std::unexpected(std::move(hardware.error()));
  auto demo = list_member<std::string>(*answer, "demo");
  if (!demo) return std::unexpected(std::move(demo.error()));
  std::vector<Device> out;
  out.reserve(hardware->size() + demo->size());
  for (const auto& h : *hardware) out.push_back(client::hardware_device(h));
  for (const auto& name : *demo) out.push_back(client::demo_device(name));
  return out;
}

std::expected<std::vector<WorkspaceDesc>, Error> Korvane::workspaces() const {
  auto answer = conn_->request("workspace_list", {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return list_member<WorkspaceDesc>(*answer, "workspaces");
}

std::expected<ServerMsg, Error> Korvane::capabilities(std::string_view device) const {
  auto answer = conn_->request("device_capabilities", fields({{"device", json::Value(device)}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto msg = read_server_msg(*answer);
  // A parse failure of the answer becomes a JSON error, not a server error.
  if (!msg) return std::unexpected(Error::Json{std::move(msg.error())});
  return std::move(*msg);
}

std::expected<json::Value, Error> Korvane::file_info(std::string_view path) const {
  return conn_->request("probe_file", fields({{"path", json::Value(path)}}));
}

// Success means only that the message was queued on the link; no answer is awaited.
std::expected<void, Error> Korvane::shutdown() const { return conn_->send("shutdown", {}); }

}  // namespace kv
