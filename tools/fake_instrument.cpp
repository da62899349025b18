// fake_instrument: a stand-in instrument server for trying the examples
// without hardware.
//
//   fake_instrument [PORT]
//
// Listens on 127.0.0.1:PORT (0, the default, lets the system choose), prints
// its URL on the first line of standard output, and serves any number of
// clients, at once or one after another, until it gets SIGINT or SIGTERM or
// a client asks it to "shutdown"; then it exits 0.
//
// It greets with protocol 8 and keeps a small, plausible state shared by all
// clients: one instrument and one demo device; workspaces that can be listed,
// created, attached, loaded, saved, exported, copied and closed. Paths are
// only remembered: the stand-in writes no file.
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "fake_server.hpp"
#include "json_parse.hpp"

namespace {

using kv::json::Array;
using kv::json::Value;
using kv::test::Reply;
using kv::test::answer;
using kv::test::message;
using kv::test::replies;
using kv::test::text;

constexpr std::string_view k_serial = "KV16-000042";
constexpr std::string_view k_hw_key = "hw:KV16-000042";
constexpr std::string_view k_hw_name = "Korvane Logic 16";

volatile std::sig_atomic_t g_stop = 0;
std::atomic<bool> g_shutdown{false};

extern "C" void on_signal(int) { g_stop = 1; }

const Value* member(const Value& v, std::string_view key) { return v.find(key); }

std::string text_of(const Value& request, std::string_view key) {
  const Value* v = member(request, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Workspace {
  std::uint64_t id = 0;
  std::string device;       // "hw:SERIAL" or "demo:NAME"
  std::string device_name;
  std::string path;         // empty until saved or loaded
  bool dirty = false;
  std::string ui_state = "{}";
};

// The server's state, shared by every client; the fake server calls the
// handlers on its own thread, the lock keeps that an implementation detail.
class Instrument {
 public:
  explicit Instrument(kv::test::FakeServer& server) {
    server.on("list_devices", [this](const Value& r) { return list_devices(r); });
    server.on("workspace_list", [this](const Value& r) { return workspace_list(r); });
    server.on("device_capabilities", [this](const Value& r) { return capabilities(r); });
    server.on("probe_file", [this](const Value& r) { return probe_file(r); });
    server.on("open_workspace", [this](const Value& r) { return open_workspace(r); });
    server.on("load_workspace", [this](const Value& r) { return load_workspace(r); });
    server.on("save_workspace", [this](const Value& r) { return save_workspace(r); });
    server.on("export_csv", [this](const Value& r) { return export_csv(r); });
    server.on("set_ui_state", [this](const Value& r) { return set_ui_state(r); });
    server.on("attach_device", [this](const Value& r) { return attach_device(r); });
    server.on("close_workspace", [this](const Value& r) { return close_workspace(r); });
    server.on("duplicate_workspace", [this](const Value& r) { return duplicate(r); });
    server.on("device_info", [this](const Value& r) { return device_info(r); });
    server.on("shutdown", [](const Value&) {
      g_shutdown = true;
      return std::vector<Reply>{};
    });
    // One workspace is open from the start, so a first client can attach.
    add("hw:KV16-000042", std::string(k_hw_name));
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Workspace> workspaces_;
  std::uint64_t next_id_ = 1;
  // The workspace each request acts on: the last one opened on any
  // connection (the fake server does not tell connections apart).
  std::uint64_t current_ = 0;

  static Array channels() {
    static constexpr std::string_view colors[] = {"#e6194b", "#3cb44b", "#ffe119", "#4363d8"};
    Array out;
    for (int i = 0; i < 4; ++i) {
      out.push_back(kv::json::make_object({{"ch_label", Value(i == 0 ? "CLK" : "")},
                                           {"color", Value(colors[i])},
                                           {"name", Value("D" + std::to_string(i))}}));
    }
    return out;
  }

  Workspace& add(std::string device, std::string name) {
    Workspace w;
    w.id = next_id_++;
    w.device = std::move(device);
    w.device_name = std::move(name);
    current_ = w.id;
    return workspaces_[w.id] = std::move(w);
  }

  static Reply hello(const Workspace& w) {
    return text(message("hello", {{"channels", Value(channels())},
                                  {"data_gen", Value(0u)},
                                  {"device_name", Value(w.device_name)},
                                  {"last_sample", Value(-1)},
                                  {"protocol", Value(8u)},
                                  {"requested_samples", Value(10000000)},
                                  {"sample_rate", Value(std::uint64_t{100000000})},
                                  {"state", Value("idle")},
                                  {"workspace_id", Value(w.id)}}));
  }

  static Reply file_state(const Workspace& w) {
    return text(message("file_state", {{"dirty", Value(w.dirty)},
                                       {"legacy", Value(false)},
                                       {"path", w.path.empty() ? Value() : Value(w.path)}}));
  }

  static Reply io_done(std::string_view op, std::string_view path, std::string_view error = {}) {
    kv::json::Object m{{"op", Value(op)}, {"path", Value(path)}};
    if (!error.empty()) m.emplace_back("error", Value(error));
    return text(message("io_done", std::move(m)));
  }

  Workspace* current() {
    auto it = workspaces_.find(current_);
    return it == workspaces_.end() ? nullptr : &it->second;
  }

  std::vector<Reply> list_devices(const Value& r) {
    Array probes{Value("R410"), Value()};
    Array hardware{kv::json::make_object({{"booting", Value(false)},
                                          {"description", Value(k_hw_name)},
                                          {"model", Value("KV16")},
                                          {"probes", Value(std::move(probes))},
                                          {"serial", Value(k_serial)}})};
    return replies(answer(r, message("hw_devices", {{"demo", Value(Array{Value("logic")})},
                                                    {"devices", Value(std::move(hardware))},
                                                    {"monitor_active", Value(true)}})));
  }

  std::vector<Reply> workspace_list(const Value& r) {
    std::lock_guard lock(mutex_);
    Array list;
    for (const auto& [id, w] : workspaces_) {
      list.push_back(kv::json::make_object({{"capturing", Value(false)},
                                            {"clients", Value(1u)},
                                            {"decoders", Value(0u)},
                                            {"device", Value(w.device)},
                                            {"device_name", Value(w.device_name)},
                                            {"last_sample", Value(-1)},
                                            {"requested_samples", Value(10000000)},
                                            {"sample_rate", Value(std::uint64_t{100000000})},
                                            {"state", Value("idle")},
                                            {"workspace_id", Value(id)}}));
    }
    return replies(answer(r, message("workspaces", {{"workspaces", Value(std::move(list))}})));
  }

  std::vector<Reply> capabilities(const Value& r) {
    // The stand-in has no capture engine to describe.
    return replies(kv::test::error_answer(r, "unsupported",
                                          "the stand-in server describes no capabilities"));
  }

  std::vector<Reply> probe_file(const Value& r) {
    std::string path = text_of(r, "path");
    std::lock_guard lock(mutex_);
    for (const auto& [id, w] : workspaces_) {
      if (!path.empty() && w.path == path) {
        return replies(answer(r, message("file_info", {{"channels", Value(4u)},
                                                       {"device", Value(w.device)},
                                                       {"device_name", Value(w.device_name)},
                                                       {"requested_samples", Value(10000000)},
                                                       {"sample_rate", Value(std::uint64_t{100000000})}})));
      }
    }
    return replies(answer(r, message("file_info", {{"channels", Value(0u)},
                                                   {"device", Value("")},
                                                   {"device_name", Value("")},
                                                   {"error", Value("no such workspace file: " + path)},
                                                   {"requested_samples", Value(0)},
                                                   {"sample_rate", Value(0u)}})));
  }

  std::vector<Reply> open_workspace(const Value& r) {
    std::lock_guard lock(mutex_);
    if (const Value* id = member(r, "attach"); id && id->kind() == kv::json::Kind::U64) {
      auto it = workspaces_.find(id->as_u64());
      if (it == workspaces_.end()) {
        return replies(kv::test::error_answer(r, "no_such_workspace",
                                              "no workspace " + std::to_string(id->as_u64())));
      }
      current_ = it->first;
      return replies(hello(it->second), file_state(it->second));
    }
    std::string device = text_of(r, "device");
    if (device == "logic" || device == "demo:logic") {
      return replies(hello(add("demo:logic", "Demo logic")));
    }
    if (device == k_serial || device == k_hw_key) {
      return replies(hello(add(std::string(k_hw_key), std::string(k_hw_name))));
    }
    return replies(kv::test::error_answer(r, "no_such_device", "no device " + device));
  }

  std::vector<Reply> load_workspace(const Value& r) {
    std::string path = text_of(r, "path");
    std::lock_guard lock(mutex_);
    Workspace& w = add(std::string(k_hw_key), std::string(k_hw_name));
    w.path = path;
    return replies(hello(w), file_state(w), io_done("load", path));
  }

  std::vector<Reply> save_workspace(const Value& r) {
    std::string path = text_of(r, "path");
    std::lock_guard lock(mutex_);
    Workspace* w = current();
    if (!w) return replies(io_done("save", path, "no workspace is open"));
    if (path.empty()) return replies(io_done("save", path, "no path given"));
    w->path = path;
    w->dirty = false;
    return replies(file_state(*w), io_done("save", path));
  }

  std::vector<Reply> export_csv(const Value& r) {
    std::string path = text_of(r, "path");
    std::lock_guard lock(mutex_);
    if (!current()) return replies(io_done("export", path, "no workspace is open"));
    if (path.empty()) return replies(io_done("export", path, "no path given"));
    return replies(text(message("io_progress", {{"done", Value(1u)}, {"op", Value("export")},
                                                {"total", Value(1u)}})),
                   io_done("export", path));
  }

  std::vector<Reply> set_ui_state(const Value& r) {
    std::lock_guard lock(mutex_);
    Workspace* w = current();
    if (!w) return {};
    w->ui_state = text_of(r, "state");
    const Value* mark = member(r, "mark_dirty");
    if (mark && mark->is_bool() && mark->as_bool()) w->dirty = true;
    return replies(text(message("ui_state", {{"state", Value(w->ui_state)}})), file_state(*w));
  }

  std::vector<Reply> attach_device(const Value& r) {
    std::lock_guard lock(mutex_);
    Workspace* w = current();
    if (!w || text_of(r, "serial") != k_serial) return {};
    w->device = k_hw_key;
    w->device_name = k_hw_name;
    return replies(text(message("device_attached", {{"channels", Value(channels())},
                                                    {"device", Value(w->device)},
                                                    {"device_name", Value(w->device_name)}})));
  }

  std::vector<Reply> close_workspace(const Value& r) {
    std::lock_guard lock(mutex_);
    const Value* id = member(r, "workspace_id");
    if (!id || id->kind() != kv::json::Kind::U64 || workspaces_.erase(id->as_u64()) == 0) return {};
    if (current_ == id->as_u64()) current_ = 0;
    return replies(text(message("workspace_closed", {{"workspace_id", *id}})));
  }

  std::vector<Reply> duplicate(const Value& r) {
    std::lock_guard lock(mutex_);
    Workspace* w = current();
    if (!w) return replies(kv::test::error_answer(r, "no_workspace", "no workspace is open"));
    Workspace copy = *w;
    std::uint64_t from = w->id;
    Workspace& added = add(copy.device, copy.device_name);
    added.ui_state = copy.ui_state;
    current_ = from;  // the copy is not opened
    return replies(answer(r, message("workspace_duplicated", {{"workspace_id", Value(added.id)}})));
  }

  std::vector<Reply> device_info(const Value& r) {
    Array rows;
    auto row = [&](std::string_view label, std::string_view value, Value healthy) {
      rows.push_back(kv::json::make_object({{"dim", Value(false)},
                                            {"healthy", std::move(healthy)},
                                            {"label", Value(label)},
                                            {"value", Value(value)}}));
    };
    row("Serial", k_serial, Value());
    row("Firmware", "1.0.0-stand-in", Value(true));
    row("USB link", "5 Gbit/s", Value(true));
    return replies(answer(r, message("device_info", {{"model", Value("KV16")},
                                                     {"rows", Value(std::move(rows))},
                                                     {"serial", Value(k_serial)}})));
  }
};

bool number(const char* text, std::uint16_t& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc > 2 || (argc == 2 && !number(argv[1], port))) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  try {
    kv::test::FakeServer::Options options;
    options.greeting = text(*kv::json::parse(
        R"({"type":"server_info","protocol":8,"version":"0.0-stand-in",)"
        R"("commit":"0000000","date":"2024-01-01"})"));
    options.port = port;
    kv::test::FakeServer server(std::move(options));
    Instrument instrument(server);

    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    while (!g_stop && !g_shutdown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fake_instrument: cannot listen on 127.0.0.1:%u: %s\n", unsigned{port},
                 e.code().message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_instrument: %s\n", e.what());
    return 1;
  }
}
