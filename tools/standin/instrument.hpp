// The stand-in instrument: the server-side state and the request handlers
// that fake_instrument serves. One instrument and a demo device; workspaces
// that capture the fixed signal of signal.hpp; one built-in decoder script
// ("uart.py") whose instances decode it; markers and measurements on it.
// Every request the library can send is answered: the ones it cannot serve
// at once with an error that names them.
//
// The fake server runs every handler on its own thread; the lock keeps that
// an implementation detail. Requests act on the workspace last opened on any
// connection: the fake server does not tell connections apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "json_value.hpp"
#include "records_marker.hpp"
#include "records_rows.hpp"
#include "records_script.hpp"
#include "signal.hpp"

namespace kv::standin {

using kv::json::Value;
using kv::test::Reply;
using Replies = std::vector<Reply>;

inline constexpr std::string_view k_decoder_script = "uart.py";

// One attached instance of the decoder script and what it decoded.
struct Decoder {
  std::uint32_t id = 0;
  std::string name;
  std::uint16_t channel = 0;
  std::int64_t baud = 115200;
  std::vector<Frame> frames;
};

struct Workspace {
  std::uint64_t id = 0;
  std::string device;  // "hw:SERIAL", or the demo device's name
  std::string device_name;
  std::string path;  // empty until saved or loaded
  bool dirty = false;
  std::string ui_state = "{}";

  std::uint64_t sample_rate = 100000000;
  std::int64_t requested_samples = 10000000;
  std::int64_t last_sample = -1;
  std::uint64_t data_gen = 0;
  std::optional<Signal> signal;  // none before the first capture

  std::vector<Decoder> decoders;
  std::map<std::uint32_t, MarkerDesc> markers;
  std::map<std::uint32_t, MeasureDesc> measures;
  std::uint32_t next_marker = 1;
  std::uint32_t next_measure = 1;
};

class Instrument {
 public:
  explicit Instrument(kv::test::FakeServer& server);

  // The greeting and the script library, sent to every client on connect.
  static Reply greeting();
  bool shutdown_requested() const { return shutdown_; }

 private:
  using Handler = Replies (Instrument::*)(const Value&);
  void serve(kv::test::FakeServer& server, std::string type, Handler handler);

  // Workspaces and files (instrument.cpp).
  Replies list_devices(const Value& r);
  Replies workspace_list(const Value& r);
  Replies probe_file(const Value& r);
  Replies open_workspace(const Value& r);
  Replies load_workspace(const Value& r);
  Replies save_workspace(const Value& r);
  Replies export_csv(const Value& r);
  Replies set_ui_state(const Value& r);
  Replies attach_device(const Value& r);
  Replies close_workspace(const Value& r);
  Replies duplicate(const Value& r);
  Replies device_info(const Value& r);

  // Capture and the signal (instrument.cpp).
  Replies start_capture(const Value& r);
  Replies stop_capture(const Value& r);
  Replies transitions(const Value& r);
  Replies next_transition(const Value& r);
  Replies detect_baud(const Value& r);

  // Markers and measurements (instrument.cpp).
  Replies add_marker(const Value& r);
  Replies move_marker(const Value& r);
  Replies remove_marker(const Value& r);
  Replies clear_annotations(const Value& r);
  Replies add_measure(const Value& r);
  Replies move_measure(const Value& r);
  Replies set_measure_kinds(const Value& r);
  Replies remove_measure(const Value& r);
  Replies clear_measures(const Value& r);

  // The script library (instrument.cpp).
  Replies sync_scripts(const Value& r);
  Replies script_usage(const Value& r);

  // The decoder and its rows (decoder.cpp).
  Replies script_gui(const Value& r);
  Replies decoder_config(const Value& r);
  Replies add_decoder(const Value& r);
  Replies update_decoder(const Value& r);
  Replies vacs(const Value& r);
  Replies stop_decoder(const Value& r);
  Replies remove_decoder(const Value& r);
  Replies relaunch_decoder(const Value& r);
  Replies packet_page(const Value& r);
  Replies packet_groups(const Value& r);
  Replies items_page(const Value& r);
  Replies hex_page_merged(const Value& r);
  Replies hex_find(const Value& r);
  Replies hex_page(const Value& r);
  Replies items(const Value& r);

  // Helpers, called with the lock held.
  Workspace& add(std::string device, std::string name);
  Workspace* current();
  Replies annotations(const Workspace& w);
  void compute(const Workspace& w, MeasureDesc& m) const;
  void decode(const Workspace& w, Decoder& d) const;
  Reply decoders_event(const Workspace& w) const;
  Replies progress(const Decoder& d, unsigned first_delay_ms) const;
  Decoder* find_decoder(Workspace& w, std::uint32_t id);

  std::mutex mutex_;
  std::map<std::uint64_t, Workspace> workspaces_;
  std::uint64_t next_id_ = 1;
  std::uint32_t next_instance_ = 1;
  std::uint64_t current_ = 0;
  std::atomic<bool> shutdown_{false};
};

// Answers shared by both halves.
Reply error_reply(const Value& request, std::string_view code, std::string_view text);
Reply unsupported(const Value& request);
Reply event(std::string_view type, json::Object members);

// Request members, with a fallback for a member that is missing or of
// another type.
std::string text_member(const Value& r, std::string_view key);
std::optional<std::int64_t> i64_member(const Value& r, std::string_view key);
std::optional<std::uint64_t> u64_member(const Value& r, std::string_view key);

}  // namespace kv::standin
