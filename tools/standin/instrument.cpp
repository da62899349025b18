/*
 * Plays the part of a logic-capture server for tests. The constructor registers a handler for each
 * request type on a FakeServer, and most handlers are Instrument members that run under mutex_ and
 * return the replies a real server would send, some of them delayed. State lives in workspaces_,
 * keyed by id, and current_ names the workspace that most requests act on; add creates a workspace
 * and makes it current. A capture stores a computed Signal in the workspace, and the edge, baud,
 * marker and measurement requests read it, so until start_capture has run they answer with empty
 * results or errors. Request types with no model here get an "unsupported" error.
 */
#include "instrument.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "json_write.hpp"
#include "record.hpp"

namespace kv::standin {

namespace {

using kv::json::Array;
using kv::test::answer;
using kv::test::message;
using kv::test::replies;
using kv::test::text;
using std::chrono::milliseconds;

// The serial of the one hardware device. list_devices reports it and attach_device accepts only
// this value; open_workspace also accepts k_hw_key.
constexpr std::string_view k_serial = "KV16-000042";
// The device key stored in workspaces on the hardware device, and the second form open_workspace
// accepts for it.
constexpr std::string_view k_hw_key = "hw:KV16-000042";
// The name every hardware workspace carries, also sent as the description in list_devices.
constexpr std::string_view k_hw_name = "Korvane Logic 16";
// The demo device: its key, and the name a client's device list gives it.
constexpr std::string_view k_demo_key = "logic";
constexpr std::string_view k_demo_name = "LOGIC (demo)";
// Sent as the library directory in the greeting and in each scripts event.
constexpr std::string_view k_library_dir = "/srv/korvane/scripts";

// Every request of the library that the stand-in has no model for.
constexpr std::string_view k_unsupported[] = {
    "device_capabilities", "create_script",   "duplicate_script",  "rename_script",
    "delete_scripts",      "import_script",   "import_script_url", "set_script_file_access",
    "install_scripts",     "online_scripts",  "pattern_gui",       "pattern_config",
    "add_pattern",         "update_pattern",  "preview_pattern",   "set_pattern_enabled",
    "set_generate_on_trigger", "remove_pattern", "resume_pattern",
};

// What kinds a measurement without any asks for.
constexpr std::string_view k_all_kinds[] = {"time", "frequency", "samples", "edges", "duty",
                                            "min",  "max",       "average", "rms"};

// Builds the channel list sent in hello and device_attached. It makes one object per channel, with
// its label and colour taken by index from the tables below, and its name is D followed by the
// index, so channel 3 is D3.
Array channels() {
  static constexpr std::string_view colors[] = {"#e6194b", "#3cb44b", "#ffe119", "#4363d8"};
  // Channels 0 and 1 carry the UART and clock of the computed signal; the others have empty
  // labels.
  static constexpr std::string_view labels[] = {"UART", "CLK", "", ""};
  Array out;
  for (std::uint16_t i = 0; i < k_channels; ++i) {
    out.push_back(kv::json::make_object({{"ch_label", Value(labels[i])},
                                         {"color", Value(colors[i])},
                                         {"name", Value("D" + std::to_string(i))}}));
  }
  return out;
}

// The message a client gets when it opens or attaches to a workspace. It reports the workspace's
// sample settings, data_gen and last_sample, and its state is always idle.
Reply hello(const Workspace& w) {
  return text(message("hello", {{"channels", Value(channels())},
                                {"data_gen", Value(w.data_gen)},
                                {"device_name", Value(w.device_name)},
                                {"last_sample", Value(w.last_sample)},
                                {"protocol", Value(8u)},
                                {"requested_samples", Value(w.requested_samples)},
                                {"sample_rate", Value(w.sample_rate)},
                                {"state", Value("idle")},
                                {"workspace_id", Value(w.id)}}));
}

// Reports unsaved changes and the file path. An empty path is sent as null, as for a fresh
// workspace that has not been loaded or saved.
Reply file_state(const Workspace& w) {
  return text(message("file_state", {{"dirty", Value(w.dirty)},
                                     {"legacy", Value(false)},
                                     {"path", w.path.empty() ? Value() : Value(w.path)}}));
}

// Ends a load, save or export. The error member is added only when error is non-empty, so a reply
// without it means success.
Reply io_done(std::string_view op, std::string_view path, std::string_view error = {}) {
  kv::json::Object m{{"op", Value(op)}, {"path", Value(path)}};
  if (!error.empty()) m.emplace_back("error", Value(error));
  return text(message("io_done", std::move(m)));
}

// start_capture passes -1 as last_sample while configuring and sampling, and the workspace's real
// last sample once idle.
Reply state(std::string_view s, std::int64_t last_sample, std::uint64_t data_gen) {
  return event("state", {{"data_gen", Value(data_gen)},
                         {"last_sample", Value(last_sample)},
                         {"state", Value(s)}});
}

// Describes the single built-in decoder script, the one named by k_decoder_script, as a
// one-element array. Both the greeting and scripts_event send it.
Value scripts_list() {
  ScriptDesc d;
  d.file_name = std::string(k_decoder_script);
  d.name = "UART";
  d.version = "1.0";
  d.author = "libkorvane stand-in";
  d.description = "Decodes 8N1 serial data, least significant bit first, from one channel.";
  d.capabilities.decode = true;
  return Value(Array{kv::rec::to_value(d)});
}

Reply scripts_event() {
  return event("scripts", {{"library_dir", Value(k_library_dir)}, {"scripts", scripts_list()}});
}

// The capture's signal on a channel, or the error that answers the request.
struct Channel {
  // Null when there is no current workspace or no capture yet. The callers then answer with empty
  // results or a no_signal error rather than a channel error.
  const Signal* signal = nullptr;
  std::uint16_t channel = 0;
  // Set only when the channel member is missing, is not an unsigned number, or is k_channels or
  // above. The other fields are then unused.
  std::optional<Reply> error;
};

// Reads the channel member of r. With a capture present, channel 2 yields that channel number and
// a pointer into w->signal. A negative or string channel gives the "?" message, because u64_member
// returns nothing for those.
Channel channel_of(const Workspace* w, const Value& r) {
  Channel c;
  auto ch = u64_member(r, "channel");
  if (!ch || *ch >= k_channels) {
    c.error = error_reply(r, "no_such_channel",
                          "the device has no channel " + (ch ? std::to_string(*ch) : std::string("?")));
    return c;
  }
  c.channel = static_cast<std::uint16_t>(*ch);
  // A null w, meaning no current workspace, is not an error here: the signal simply stays null.
  if (w && w->signal) c.signal = &*w->signal;
  return c;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------------

Reply event(std::string_view type, json::Object members) { return text(message(type, std::move(members))); }

// Handlers use this so that the form of the error follows the request: a request with an id gets
// an error answer through error_answer.
Reply error_reply(const Value& request, std::string_view code, std::string_view what) {
  // A request sent without an id gets the error as an event.
  if (request.find("id") == nullptr) return event("error", {{"code", Value(code)}, {"message", Value(what)}});
  return kv::test::error_answer(request, code, what);
}

// The message names the request's type, or "?" when the type is absent or not a string.
Reply unsupported(const Value& request) {
  const Value* type = request.find("type");
  const std::string name = type && type->is_string() ? std::string(type->as_string()) : std::string("?");
  return error_reply(request, "unsupported", "the stand-in does not support " + name);
}

// Returns an empty string when the key is absent or is not a string, so callers cannot tell absent
// from empty. Save and export treat both cases as no path.
std::string text_member(const Value& r, std::string_view key) {
  const Value* v = r.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Accepts a signed or an unsigned number. An unsigned value above INT64_MAX, or any other kind
// such as a string, gives nothing, so the caller's default applies.
std::optional<std::int64_t> i64_member(const Value& r, std::string_view key) {
  const Value* v = r.find(key);
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::I64) return v->as_i64();
  if (v->kind() == json::Kind::U64 && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

// Only values of kind U64 count. A value stored as I64, such as a negative number, gives nothing,
// so a channel of -1 is reported the same way as a missing channel.
std::optional<std::uint64_t> u64_member(const Value& r, std::string_view key) {
  const Value* v = r.find(key);
  if (v && v->kind() == json::Kind::U64) return v->as_u64();
  return std::nullopt;
}

// ---- set-up ------------------------------------------------------------------------------------

Reply Instrument::greeting() {
  // Two messages before the client says anything: two WebSocket text frames
  // written as one piece.
  const std::string info = kv::json::to_text(message(
      "server_info", {{"commit", Value("0000000")},
                      {"date", Value("2024-01-01")},
                      {"protocol", Value(8u)},
                      {"version", Value("0.0-stand-in")}}));
  // The same content as scripts_event, serialised here because the greeting goes out as raw frame
  // bytes rather than as message replies.
  const std::string scripts =
      kv::json::to_text(message("scripts", {{"library_dir", Value(k_library_dir)}, {"scripts", scripts_list()}}));
  return kv::test::raw_bytes(kv::test::frame_wire(kv::test::WsFrame(0x1, info)) +
                             kv::test::frame_wire(kv::test::WsFrame(0x1, scripts)));
}

// Registers handler for type so that every call takes mutex_ first. Handlers registered this way
// therefore run one at a time against workspaces_ and current_. The lambda captures this, so the
// Instrument must outlive the server's use of it.
void Instrument::serve(kv::test::FakeServer& server, std::string type, Handler handler) {
  server.on(std::move(type), [this, handler](const Value& r) {
    std::lock_guard lock(mutex_);
    return (this->*handler)(r);
  });
}

Instrument::Instrument(kv::test::FakeServer& server) {
  // Unsupported types are registered without the lock, because their replies read no Instrument
  // state.
  for (std::string_view name : k_unsupported) {
    server.on(std::string(name), [](const Value& r) { return replies(unsupported(r)); });
  }
  // Each request type maps to the member of the same name, except duplicate_workspace, which maps
  // to duplicate.
  serve(server, "list_devices", &Instrument::list_devices);
  serve(server, "workspace_list", &Instrument::workspace_list);
  serve(server, "probe_file", &Instrument::probe_file);
  serve(server, "open_workspace", &Instrument::open_workspace);
  serve(server, "load_workspace", &Instrument::load_workspace);
  serve(server, "save_workspace", &Instrument::save_workspace);
  serve(server, "export_csv", &Instrument::export_csv);
  serve(server, "set_ui_state", &Instrument::set_ui_state);
  serve(server, "attach_device", &Instrument::attach_device);
  serve(server, "close_workspace", &Instrument::close_workspace);
  serve(server, "duplicate_workspace", &Instrument::duplicate);
  serve(server, "device_info", &Instrument::device_info);
  serve(server, "start_capture", &Instrument::start_capture);
  serve(server, "stop_capture", &Instrument::stop_capture);
  serve(server, "transitions", &Instrument::transitions);
  serve(server, "next_transition", &Instrument::next_transition);
  serve(server, "detect_baud", &Instrument::detect_baud);
  serve(server, "add_marker", &Instrument::add_marker);
  serve(server, "move_marker", &Instrument::move_marker);
  serve(server, "remove_marker", &Instrument::remove_marker);
  serve(server, "clear_annotations", &Instrument::clear_annotations);
  serve(server, "add_measure", &Instrument::add_measure);
  serve(server, "move_measure", &Instrument::move_measure);
  serve(server, "set_measure_kinds", &Instrument::set_measure_kinds);
  serve(server, "remove_measure", &Instrument::remove_measure);
  serve(server, "clear_measures", &Instrument::clear_measures);
  serve(server, "sync_scripts", &Instrument::sync_scripts);
  serve(server, "script_usage", &Instrument::script_usage);
  serve(server, "script_gui", &Instrument::script_gui);
  serve(server, "decoder_config", &Instrument::decoder_config);
  serve(server, "add_decoder", &Instrument::add_decoder);
  serve(server, "update_decoder", &Instrument::update_decoder);
  serve(server, "vacs", &Instrument::vacs);
  serve(server, "stop_decoder", &Instrument::stop_decoder);
  serve(server, "remove_decoder", &Instrument::remove_decoder);
  serve(server, "relaunch_decoder", &Instrument::relaunch_decoder);
  serve(server, "packet_page", &Instrument::packet_page);
  serve(server, "packet_groups", &Instrument::packet_groups);
  serve(server, "items_page", &Instrument::items_page);
  serve(server, "hex_page_merged", &Instrument::hex_page_merged);
  serve(server, "hex_find", &Instrument::hex_find);
  serve(server, "hex_page", &Instrument::hex_page);
  serve(server, "items", &Instrument::items);
  // shutdown sets shutdown_ without taking mutex_ and sends nothing back.
  server.on("shutdown", [this](const Value&) {
    shutdown_ = true;
    return Replies{};
  });
  // One workspace is open from the start, so a first client can attach.
  std::lock_guard lock(mutex_);
  // add changes workspaces_ and current_, the same state the handlers lock mutex_ for.
  add(std::string(k_hw_key), std::string(k_hw_name));
}

// Creates a workspace with default settings, gives it the next value of next_id_, makes it current
// and returns the stored entry. load_workspace and duplicate then fill that entry through the
// returned reference.
Workspace& Instrument::add(std::string device, std::string name) {
  Workspace w;
  w.id = next_id_++;
  w.device = std::move(device);
  w.device_name = std::move(name);
  current_ = w.id;
  return workspaces_[w.id] = std::move(w);
}

// Returns null when current_ names no workspace in the map; most handlers then reply no_workspace.
Workspace* Instrument::current() {
  auto it = workspaces_.find(current_);
  return it == workspaces_.end() ? nullptr : &it->second;
}

// ---- workspaces and files ------------------------------------------------------------------------

Replies Instrument::list_devices(const Value& r) {
  // Two probe slots, the second sent as null.
  Array probes{Value("R410"), Value()};
  Array hardware{kv::json::make_object({{"booting", Value(false)},
                                        {"description", Value(k_hw_name)},
                                        {"model", Value("KV16")},
                                        {"probes", Value(std::move(probes))},
                                        {"serial", Value(k_serial)}})};
  // The demo device is listed by key only, separate from the hardware list; open_workspace turns
  // that key into a demo workspace.
  return replies(answer(r, message("hw_devices", {{"demo", Value(Array{Value(k_demo_key)})},
                                                  {"devices", Value(std::move(hardware))},
                                                  {"monitor_active", Value(true)}})));
}

// Lists every workspace, not just the current one. capturing, clients and state are fixed values;
// only the device, decoder count and sample settings come from each workspace.
Replies Instrument::workspace_list(const Value& r) {
  Array list;
  for (const auto& [id, w] : workspaces_) {
    list.push_back(kv::json::make_object({{"capturing", Value(false)},
                                          {"clients", Value(1u)},
                                          {"decoders", Value(static_cast<std::uint64_t>(w.decoders.size()))},
                                          {"device", Value(w.device)},
                                          {"device_name", Value(w.device_name)},
                                          {"last_sample", Value(w.last_sample)},
                                          {"requested_samples", Value(w.requested_samples)},
                                          {"sample_rate", Value(w.sample_rate)},
                                          {"state", Value("idle")},
                                          {"workspace_id", Value(id)}}));
  }
  return replies(answer(r, message("workspaces", {{"workspaces", Value(std::move(list))}})));
}

// Matches the path against workspaces that were loaded or saved under it; no file is read. An
// empty path never matches, not even a workspace that has no path, and answers with zero values
// and an error member.
Replies Instrument::probe_file(const Value& r) {
  std::string path = text_member(r, "path");
  for (const auto& [id, w] : workspaces_) {
    if (!path.empty() && w.path == path) {
      return replies(answer(r, message("file_info", {{"channels", Value(static_cast<unsigned>(k_channels))},
                                                     {"device", Value(w.device)},
                                                     {"device_name", Value(w.device_name)},
                                                     {"requested_samples", Value(w.requested_samples)},
                                                     {"sample_rate", Value(w.sample_rate)}})));
    }
  }
  return replies(answer(r, message("file_info", {{"channels", Value(0u)},
                                                 {"device", Value("")},
                                                 {"device_name", Value("")},
                                                 {"error", Value("no such workspace file: " + path)},
                                                 {"requested_samples", Value(0)},
                                                 {"sample_rate", Value(0u)}})));
}

// Either attaches to an existing workspace by its numeric attach id, or creates a new workspace
// for the device member. Attaching makes the workspace current and resends its hello, file state
// and decoders. Attach wins when both members are given; an attach value that is not an unsigned
// number is ignored, and the device member decides.
Replies Instrument::open_workspace(const Value& r) {
  if (const Value* id = r.find("attach"); id && id->kind() == kv::json::Kind::U64) {
    auto it = workspaces_.find(id->as_u64());
    if (it == workspaces_.end()) {
      return replies(error_reply(r, "no_such_workspace", "no workspace " + std::to_string(id->as_u64())));
    }
    current_ = it->first;
    return replies(hello(it->second), file_state(it->second), decoders_event(it->second));
  }
  std::string device = text_member(r, "device");
  // Opening always creates a fresh workspace, even when one for the same device is already open.
  if (device == k_demo_key) return replies(hello(add(std::string(k_demo_key), std::string(k_demo_name))));
  if (device == k_serial || device == k_hw_key) {
    return replies(hello(add(std::string(k_hw_key), std::string(k_hw_name))));
  }
  return replies(error_reply(r, "no_such_device", "no device " + device));
}

// Nothing is read from path. A new hardware workspace with default settings is created, made
// current and given the path, so a later probe_file finds it. An empty path is accepted and leaves
// the path empty.
Replies Instrument::load_workspace(const Value& r) {
  std::string path = text_member(r, "path");
  Workspace& w = add(std::string(k_hw_key), std::string(k_hw_name));
  w.path = path;
  return replies(hello(w), file_state(w), io_done("load", path));
}

// Failures are reported through io_done's error rather than error_reply. A success records the
// path and clears dirty, then sends file_state before io_done.
Replies Instrument::save_workspace(const Value& r) {
  std::string path = text_member(r, "path");
  Workspace* w = current();
  if (!w) return replies(io_done("save", path, "no workspace is open"));
  if (path.empty()) return replies(io_done("save", path, "no path given"));
  w->path = path;
  w->dirty = false;
  return replies(file_state(*w), io_done("save", path));
}

// Writes nothing. It checks the same two conditions as save, then reports a single step of
// progress followed by completion.
Replies Instrument::export_csv(const Value& r) {
  std::string path = text_member(r, "path");
  if (!current()) return replies(io_done("export", path, "no workspace is open"));
  if (path.empty()) return replies(io_done("export", path, "no path given"));
  return replies(event("io_progress", {{"done", Value(1u)}, {"op", Value("export")}, {"total", Value(1u)}}),
                 io_done("export", path));
}

// Stores the client's state string, empty if absent. It marks the workspace dirty only when
// mark_dirty is the boolean true; here only save_workspace clears dirty.
Replies Instrument::set_ui_state(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  w->ui_state = text_member(r, "state");
  const Value* mark = r.find("mark_dirty");
  if (mark && mark->is_bool() && mark->as_bool()) w->dirty = true;
  return replies(event("ui_state", {{"state", Value(w->ui_state)}}), file_state(*w));
}

// Only the serial is accepted, not the hw: key. The current workspace, demo or not, then becomes
// the hardware device, and its capture and annotations are kept.
Replies Instrument::attach_device(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  const std::string serial = text_member(r, "serial");
  if (serial != k_serial) return replies(error_reply(r, "no_such_device", "no device " + serial));
  w->device = k_hw_key;
  w->device_name = k_hw_name;
  return replies(event("device_attached", {{"channels", Value(channels())},
                                           {"device", Value(w->device)},
                                           {"device_name", Value(w->device_name)}}));
}

// Closes by workspace_id rather than the current workspace. Closing the current one leaves no
// workspace current, so most handlers answer no_workspace until an open, load or attach.
Replies Instrument::close_workspace(const Value& r) {
  auto id = u64_member(r, "workspace_id");
  // erase returns 0 for an unknown id, which joins the missing-id case and its "?" or numbered
  // message.
  if (!id || workspaces_.erase(*id) == 0) {
    return replies(error_reply(r, "no_such_workspace",
                               "no workspace " + (id ? std::to_string(*id) : std::string("?"))));
  }
  if (current_ == *id) current_ = 0;
  return replies(event("workspace_closed", {{"workspace_id", Value(*id)}}));
}

// Copies the whole current workspace, including its capture, markers, measures and decoders, under
// a new id and with no path, and leaves the original current.
Replies Instrument::duplicate(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  Workspace copy = *w;
  // add makes the new workspace current, so the original id is saved here and restored below.
  const std::uint64_t from = w->id;
  Workspace& added = add(copy.device, copy.device_name);
  const std::uint64_t id = added.id;
  // add fills only the id, device and name, so the copy replaces the new entry wholesale, but it
  // must first take over the new id.
  copy.id = id;
  copy.path.clear();
  added = std::move(copy);
  current_ = from;  // the copy is not opened
  return replies(answer(r, message("workspace_duplicated", {{"workspace_id", Value(id)}})));
}

// The rows are fixed: the Serial row's healthy value is null and the other two are true.
Replies Instrument::device_info(const Value& r) {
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

// ---- capture and the signal ----------------------------------------------------------------------

Replies Instrument::start_capture(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  // Missing members fall back to the workspace's previous settings, so a bare start_capture
  // repeats the last capture.
  const std::int64_t samples = i64_member(r, "samples").value_or(w->requested_samples);
  const std::uint64_t rate = u64_member(r, "sample_rate").value_or(w->sample_rate);
  // Refusals are events, not answers, and they leave the workspace unchanged.
  if (samples <= 0) return replies(event("capture_refused", {{"reason", Value("the sample count must be positive")}}));
  if (rate == 0) return replies(event("capture_refused", {{"reason", Value("the sample rate must be positive")}}));
  // Memory for the UART's edges only; the clock is computed on demand.
  w->sample_rate = rate;
  w->requested_samples = samples;
  // Replaces any previous signal. For example, 1000 samples give a last_sample of 999, and
  // data_gen goes up by one so that clients can tell the data changed.
  w->signal.emplace(rate, samples);
  w->last_sample = samples - 1;
  ++w->data_gen;
  // Decoders and measurements are rerun against the new signal before any reply is built, so the
  // delayed replies below already carry the new results.
  for (auto& d : w->decoders) decode(*w, d);
  for (auto& [id, m] : w->measures) compute(*w, m);

  const Value* trigger = r.find("trigger");
  const Value* mode = r.find("mode");
  Replies out;
  out.push_back(event("capture_config",
                      {{"edited_channels", Value(Array{})},
                       {"industrial", Value(Array{})},
                       {"logic_levels", Value(Array{})},
                       {"mode", mode && mode->is_string() ? *mode : Value("normal")},
                       {"probes", Value(Array{})},
                       {"pulls", Value(Array{})},
                       {"requested_samples", Value(samples)},
                       {"sample_rate", Value(rate)},
                       {"state_clock_channel", Value()},
                       {"state_edge", Value()},
                       {"trigger", trigger ? *trigger : Value()},
                       {"trigger_count", Value(1u)}}));
  // A capture is a few milliseconds long, whatever it would take on hardware.
  out.push_back(state("configuring", -1, w->data_gen));
  // The delays run from the reply: sampling at 5 ms, the trigger count at 10, idle with the real
  // last sample at 20, and decoder progress and annotations at 25.
  out.push_back(state("sampling", -1, w->data_gen).after(milliseconds(5)));
  out.push_back(event("trigger_count", {{"count", Value(1u)}}).after(milliseconds(10)));
  out.push_back(state("idle", w->last_sample, w->data_gen).after(milliseconds(20)));
  for (const auto& d : w->decoders) {
    for (auto& p : progress(d, 25)) out.push_back(std::move(p));
  }
  if (!w->measures.empty()) {
    // Annotations are sent only when there are measurements, because markers alone carry no values
    // that a new capture changes.
    for (auto& a : annotations(*w)) out.push_back(a.after(milliseconds(25)));
  }
  return out;
}

Replies Instrument::stop_capture(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  // Captures here end before a stop could reach them: the state stays.
  return replies(state("idle", w->last_sample, w->data_gen));
}

// Pages the edges of one channel between from and to. The defaults cover the whole capture, from 0
// to one past the last sample, and max is clamped to 32 bits, with 0 passed when absent. With no
// capture the page is empty rather than an error.
Replies Instrument::transitions(const Value& r) {
  Channel c = channel_of(current(), r);
  if (c.error) return replies(*c.error);
  std::vector<kv::test::PageEdge> edges;
  if (c.signal) {
    const std::int64_t from = i64_member(r, "from").value_or(0);
    const std::int64_t to = i64_member(r, "to").value_or(c.signal->last() + 1);
    const auto max = static_cast<std::uint32_t>(std::min<std::uint64_t>(u64_member(r, "max").value_or(0), UINT32_MAX));
    for (const auto& e : c.signal->page(c.channel, from, to, max)) edges.push_back({e.sample, e.level});
  }
  return replies(kv::test::frame_to(r, kv::test::transitions_page(edges)));
}

// A negative dir searches for an edge before from; any other value searches after it. No edge, or
// no capture, answers with sample null.
Replies Instrument::next_transition(const Value& r) {
  Channel c = channel_of(current(), r);
  if (c.error) return replies(*c.error);
  std::optional<std::int64_t> found;
  if (c.signal) {
    const std::int64_t from = i64_member(r, "from").value_or(0);
    const std::int64_t dir = i64_member(r, "dir").value_or(1);
    found = dir < 0 ? c.signal->edge_before(c.channel, from) : c.signal->edge_after(c.channel, from);
  }
  return replies(answer(r, message("next_transition", {{"sample", found ? Value(*found) : Value()}})));
}

// Unlike transitions, a missing capture here is an error, the same no_signal that a channel
// without edges gets. nearest is nearest_baud of the measured rate.
Replies Instrument::detect_baud(const Value& r) {
  Channel c = channel_of(current(), r);
  if (c.error) return replies(*c.error);
  auto real = c.signal ? c.signal->baud(c.channel) : std::nullopt;
  if (!real) {
    return replies(error_reply(r, "no_signal",
                               "channel " + std::to_string(c.channel) + " has no edges to measure a baud rate from"));
  }
  return replies(answer(r, message("baud_detect", {{"nearest", Value(nearest_baud(*real))}, {"real", Value(*real)}})));
}

// ---- markers and measurements ---------------------------------------------------------------

void Instrument::compute(const Workspace& w, MeasureDesc& m) const {
  m.results.clear();
  m.computing = false;
  auto a = w.markers.find(m.marker_a);
  auto b = w.markers.find(m.marker_b);
  if (!w.signal || a == w.markers.end() || b == w.markers.end()) return;
  std::vector<std::string> kinds = m.kinds;
  if (kinds.empty()) kinds.assign(std::begin(k_all_kinds), std::end(k_all_kinds));
  for (const auto& kind : kinds) {
    if (auto v = w.signal->measure(kind, m.channel, a->second.sample, b->second.sample)) {
      m.results.push_back(MeasureValue{kind, *v});
    }
  }
}

// Sends the full marker and measurement lists each time, not just a change; each marker and
// measurement handler in this file ends a success with them.
Replies Instrument::annotations(const Workspace& w) {
  Array markers;
  Array measures;
  for (const auto& [id, m] : w.markers) markers.push_back(kv::rec::to_value(m));
  for (const auto& [id, m] : w.measures) measures.push_back(kv::rec::to_value(m));
  return replies(event("annotations", {{"markers", Value(std::move(markers))}, {"measures", Value(std::move(measures))}}));
}

// Ids come from the workspace's next_marker and the label follows the id, so id 3 gives M3. A
// missing sample puts the marker at 0. The answer comes before the annotations.
Replies Instrument::add_marker(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  MarkerDesc m;
  m.id = w->next_marker++;
  m.label = "M" + std::to_string(m.id);
  m.sample = i64_member(r, "sample").value_or(0);
  w->markers[m.id] = m;
  Replies out = replies(answer(r, message("marker_added", {{"marker_id", Value(m.id)}})));
  for (auto& a : annotations(*w)) out.push_back(std::move(a));
  return out;
}

Replies Instrument::move_marker(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  auto id = u64_member(r, "marker_id");
  // When u64_member yields nothing the lookup maps to end(), so a missing id and an unknown id
  // give the same error.
  auto it = id ? w->markers.find(static_cast<std::uint32_t>(*id)) : w->markers.end();
  if (it == w->markers.end()) return replies(error_reply(r, "no_such_marker", "no marker with that id"));
  // Only the measurements that use this marker are recomputed.
  it->second.sample = i64_member(r, "sample").value_or(it->second.sample);
  for (auto& [mid, m] : w->measures) {
    if (m.marker_a == it->first || m.marker_b == it->first) compute(*w, m);
  }
  return annotations(*w);
}

Replies Instrument::remove_marker(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  auto id = u64_member(r, "marker_id");
  if (!id || w->markers.erase(static_cast<std::uint32_t>(*id)) == 0) {
    return replies(error_reply(r, "no_such_marker", "no marker with that id"));
  }
  // A measurement needs both its markers.
  std::erase_if(w->measures, [&](const auto& e) { return e.second.marker_a == *id || e.second.marker_b == *id; });
  return annotations(*w);
}

// next_marker and next_measure are kept, so new markers and measurements do not reuse old ids.
Replies Instrument::clear_annotations(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  w->markers.clear();
  w->measures.clear();
  return annotations(*w);
}

// Builds the measurement by passing the request through the record conversion, with defaults
// filled in: channel 0, both precisions 3, no kinds and markers 0. Type errors in the request
// therefore come back as bad_request, carrying the conversion's message.
Replies Instrument::add_measure(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  auto m = kv::rec::from_value<MeasureDesc>(Value(kv::json::make_object(
      {{"channel", r.find("channel") ? *r.find("channel") : Value(0u)},
       {"computing", Value(true)},
       {"freq_precision", r.find("freq_precision") ? *r.find("freq_precision") : Value(3u)},
       {"id", Value(w->next_measure)},
       {"kind", Value(text_member(r, "kind"))},
       {"kinds", r.find("kinds") ? *r.find("kinds") : Value(Array{})},
       {"marker_a", r.find("marker_a") ? *r.find("marker_a") : Value(0u)},
       {"marker_b", r.find("marker_b") ? *r.find("marker_b") : Value(0u)},
       {"results", Value(Array{})},
       {"time_precision", r.find("time_precision") ? *r.find("time_precision") : Value(3u)}})));
  if (!m) return replies(error_reply(r, "bad_request", "the measurement was not valid: " + m.error().message));
  // Markers are checked after the conversion, so a request without marker members refers to marker
  // 0, which must exist.
  if (!w->markers.contains(m->marker_a) || !w->markers.contains(m->marker_b)) {
    return replies(error_reply(r, "no_such_marker", "a measurement needs two existing markers"));
  }
  if (m->channel >= k_channels) {
    return replies(error_reply(r, "no_such_channel", "the device has no channel " + std::to_string(m->channel)));
  }
  // The id counter advances only once the measurement has been accepted, so refused requests use
  // up no id.
  ++w->next_measure;
  const std::uint32_t id = m->id;
  // Listed computing first, then with its values, as a server busy with it would.
  w->measures[id] = *m;
  Replies out = replies(answer(r, message("measure_added", {{"measure_id", Value(id)}})));
  for (auto& a : annotations(*w)) out.push_back(std::move(a));
  compute(*w, w->measures[id]);
  // Each after() call pushes a delayed copy; the copies taken before compute were pushed without a
  // delay.
  for (auto& a : annotations(*w)) out.push_back(a.after(milliseconds(5)));
  return out;
}

// Moves the measurement's markers, not the measurement itself, so other measurements that share a
// marker move too; that is why every measurement is recomputed. A channel of k_channels or above
// is ignored silently rather than refused.
Replies Instrument::move_measure(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  auto id = u64_member(r, "measure_id");
  auto it = id ? w->measures.find(static_cast<std::uint32_t>(*id)) : w->measures.end();
  if (it == w->measures.end()) return replies(error_reply(r, "no_such_measure", "no measurement with that id"));
  MeasureDesc& m = it->second;
  if (auto a = i64_member(r, "sample_a"); a && w->markers.contains(m.marker_a)) w->markers[m.marker_a].sample = *a;
  if (auto b = i64_member(r, "sample_b"); b && w->markers.contains(m.marker_b)) w->markers[m.marker_b].sample = *b;
  if (auto ch = u64_member(r, "channel"); ch && *ch < k_channels) m.channel = static_cast<std::uint16_t>(*ch);
  for (auto& [mid, each] : w->measures) compute(*w, each);
  return annotations(*w);
}

// Each member is optional. A kinds value that does not convert to a list of strings is ignored
// silently, while an empty list means all kinds again at compute time.
Replies Instrument::set_measure_kinds(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  auto id = u64_member(r, "measure_id");
  auto it = id ? w->measures.find(static_cast<std::uint32_t>(*id)) : w->measures.end();
  if (it == w->measures.end()) return replies(error_reply(r, "no_such_measure", "no measurement with that id"));
  if (const Value* k = r.find("kinds")) {
    if (auto kinds = kv::rec::from_value<std::vector<std::string>>(*k)) it->second.kinds = std::move(*kinds);
  }
  if (auto t = u64_member(r, "time_precision")) it->second.time_precision = static_cast<std::uint8_t>(*t);
  if (auto f = u64_member(r, "freq_precision")) it->second.freq_precision = static_cast<std::uint8_t>(*f);
  compute(*w, it->second);
  return annotations(*w);
}

// The markers stay when their measurement is removed; only remove_marker cascades, and it does so
// in the other direction.
Replies Instrument::remove_measure(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  auto id = u64_member(r, "measure_id");
  if (!id || w->measures.erase(static_cast<std::uint32_t>(*id)) == 0) {
    return replies(error_reply(r, "no_such_measure", "no measurement with that id"));
  }
  return annotations(*w);
}

Replies Instrument::clear_measures(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  w->measures.clear();
  return annotations(*w);
}

// ---- the script library -----------------------------------------------------------------------

Replies Instrument::sync_scripts(const Value&) {
  // Nothing to fetch: the one script is built in.
  return replies(scripts_event(), event("script_sync", {{"downloaded", Value(0u)},
                                                        {"failed", Value(0u)},
                                                        {"skipped", Value(1u)},
                                                        {"status", Value("done")},
                                                        {"updated", Value(0u)}}));
}

// Counts decoders across all workspaces and charges each one to the single script. For example,
// workspaces with 2 and 0 decoders give 2 instances in 1 workspace.
Replies Instrument::script_usage(const Value& r) {
  std::uint64_t instances = 0;
  std::uint64_t workspaces = 0;
  for (const auto& [id, w] : workspaces_) {
    instances += w.decoders.size();
    if (!w.decoders.empty()) ++workspaces;
  }
  Array usage{kv::json::make_object({{"file_name", Value(k_decoder_script)},
                                     {"instances", Value(instances)},
                                     {"workspaces", Value(workspaces)}})};
  return replies(answer(r, message("script_usage", {{"usage", Value(std::move(usage))}})));
}

}  // namespace kv::standin
