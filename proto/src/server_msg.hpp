// The typed server message: one alternative per kind, in the server's own
// order, each a plain record whose members are its fields in wire order.
//
// Most of the client handles messages as JSON values; a message is read into
// this type only where a whole message is handed on (the capabilities answer,
// the capture configuration), and the writer is how it is handed on.
//
// The reading rules of every field (required, optional, defaulted) live in
// the kind table, server_msg_table.hpp, from which reader and writer are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"
#include "records_capture.hpp"
#include "records_decoder.hpp"
#include "records_device.hpp"
#include "records_marker.hpp"
#include "records_rows.hpp"
#include "records_script.hpp"
#include "records_trigger.hpp"
#include "records_workspace.hpp"

namespace kv {

struct ServerMsg {
  // ---- greeting, files, devices and firmware ----
  struct ServerInfo {
    std::uint32_t protocol = 0;
    std::string version;
    std::string commit;
    std::string date;
  };
  struct Hello {
    std::uint32_t protocol = 0;
    std::uint64_t workspace_id = 0;
    std::string device_name;
    std::uint64_t sample_rate = 0;
    std::int64_t requested_samples = 0;
    std::vector<ChannelDesc> channels;
    std::string state;
    std::int64_t last_sample = 0;
    std::uint64_t data_gen = 0;
  };
  struct FileInfo {
    std::uint32_t id = 0;
    std::string device;
    std::string device_name;
    std::uint32_t channels = 0;
    std::uint64_t sample_rate = 0;
    std::int64_t requested_samples = 0;
    std::optional<std::string> error;
  };
  struct DeviceInfo {
    std::uint32_t id = 0;
    std::string serial;
    std::string model;
    std::optional<std::string> error;
    std::vector<DeviceInfoRow> rows;
  };
  struct FirmwareStatus {
    std::uint32_t id = 0;
    std::string serial;
    std::string model;
    std::string release;
    FirmwareState state{};
    std::vector<FirmwareImageState> images;
    std::optional<std::string> error;
  };
  struct FirmwareProgress {
    std::string step;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct FirmwareDone {
    std::optional<std::string> error;
  };

  // ---- settings and reports ----
  struct AutosaveState {
    bool enabled = false;
    std::uint32_t interval_s = 0;
    std::uint32_t max_mb = 0;
    std::string dir;
    std::vector<RecoveredDesc> recovered;
  };
  struct CrashState {
    std::vector<CrashDesc> crashes;
    std::string log_dir;
  };
  struct ReportText {
    std::uint32_t id = 0;
    std::string text;
  };
  struct ReportSent {
    std::uint32_t id = 0;
    std::optional<std::string> error;
  };
  struct ProxyState {
    ProxyMode mode{};
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    bool has_password = false;
    std::optional<std::string> effective;
    std::optional<std::string> note;
  };

  // ---- workspace ----
  struct WorkspaceDuplicated {
    std::uint32_t id = 0;
    std::uint64_t workspace_id = 0;
  };
  struct IoProgress {
    std::string op;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  struct IoDone {
    std::string op;
    std::string path;
    std::optional<std::string> error;
  };
  struct Busy {
    std::optional<std::uint32_t> id;
    std::string reason;
  };
  struct Error {
    std::optional<std::uint32_t> id;
    std::string code;
    std::string message;
  };
  struct FileState {
    std::optional<std::string> path;
    bool dirty = false;
    bool legacy = false;
  };
  struct UiState {
    std::string state;
  };
  struct DeviceOffer {
    std::string captured_on;
    std::string serial;
    std::string description;
  };
  struct DeviceAttached {
    std::string device;
    std::string device_name;
    std::vector<ChannelDesc> channels;
  };
  struct Workspaces {
    std::uint32_t id = 0;
    std::vector<WorkspaceDesc> workspaces;
  };
  struct WorkspaceClosed {
    std::uint64_t workspace_id = 0;
  };

  // ---- capture state ----
  struct CaptureConfig {
    std::uint64_t sample_rate = 0;
    std::int64_t requested_samples = 0;
    std::string mode;
    std::optional<std::uint16_t> state_clock_channel;
    std::optional<std::string> state_edge;
    std::vector<float> logic_levels;
    std::vector<IndustrialDesc> industrial;
    std::vector<std::string> pulls;
    std::vector<std::string> probes;
    std::optional<TriggerRequest> trigger;
    std::uint32_t trigger_count = 0;
    std::vector<std::uint16_t> edited_channels;
  };
  struct TriggerCount {
    std::uint32_t count = 0;
  };
  struct State {
    std::string state;
    std::int64_t last_sample = 0;
    std::uint64_t data_gen = 0;
    std::optional<std::string> detail;
  };
  struct Progress {
    std::int64_t last_sample = 0;
    std::uint64_t data_gen = 0;
  };
  struct PretrigProgress {
    std::int64_t ms_left = 0;
    std::int64_t ms_total = 0;
  };
  struct Log {
    std::string line;
  };
  struct CaptureRefused {
    std::string reason;
  };
  struct LogHistory {
    std::vector<std::string> lines;
  };
  struct NextTransition {
    std::uint32_t id = 0;
    std::optional<std::int64_t> sample;
  };

  // ---- capabilities and the script library ----
  struct Capabilities {
    std::uint32_t id = 0;
    std::string device;
    std::vector<std::uint64_t> sample_rates;
    std::vector<std::int64_t> sample_depths;
    std::vector<float> logic_levels;
    std::optional<ThresholdRangeDesc> custom_threshold;
    std::vector<std::string> logic_level_groups;
    std::vector<std::string> probes;
    std::vector<std::uint16_t> state_clock_channels;
    std::string default_state_edge;
    std::vector<IndustrialInputDesc> industrial_inputs;
    bool channel_pulls = false;
    bool pattern_generator = false;
    std::optional<PreTrigLimitDesc> pre_trig_limit;
    std::uint32_t trigger_engines = 0;
    bool can_ext_trig_in = false;
    bool can_ext_trig_out = false;
    TrigTimingDesc trig_timing{};
    std::optional<std::string> error;
  };
  struct HwDevices {
    std::optional<std::uint32_t> id;
    std::vector<HwDeviceDesc> devices;
    bool monitor_active = false;
    std::vector<std::string> demo;
  };
  struct Scripts {
    std::vector<ScriptDesc> scripts;
    std::string library_dir;
    std::optional<std::string> vscode_path;
  };
  struct ScriptSync {
    std::string status;
    std::uint32_t downloaded = 0;
    std::uint32_t updated = 0;
    std::uint32_t skipped = 0;
    std::uint32_t failed = 0;
    std::optional<std::string> error;
  };
  struct OnlineScripts {
    std::uint32_t id = 0;
    std::vector<OnlineScriptDesc> scripts;
    std::optional<std::string> error;
  };
  struct ScriptDetails {
    std::uint32_t id = 0;
    std::optional<ScriptDetail> details;
    std::optional<std::string> error;
  };
  struct ScriptOpResult {
    std::uint32_t id = 0;
    std::optional<std::string> error;
    std::vector<std::string> affected;
    std::vector<std::string> skipped_modified;
    std::vector<std::string> failed;
  };
  struct ScriptUsage {
    std::uint32_t id = 0;
    std::vector<ScriptUsageDesc> usage;
  };
  struct ScriptGui {
    std::uint32_t id = 0;
    std::uint32_t n_pages = 0;
    std::uint32_t page = 0;
    std::vector<GuiItemDesc> items;
    std::optional<std::string> error;
    std::vector<std::string> logs;
  };

  // ---- decoders and generators ----
  struct AddDecoderResult {
    std::uint32_t id = 0;
    std::optional<std::string> error;
    std::optional<std::string> instance_name;
  };
  struct Decoders {
    std::vector<DecoderDesc> decoders;
  };
  struct Vacs {
    std::uint32_t id = 0;
    std::uint32_t instance_id = 0;
    std::vector<VacDesc> vacs;
  };
  struct DecodeProgress {
    std::uint32_t instance_id = 0;
    std::uint8_t progress = 0;
    std::uint64_t items = 0;
    std::uint64_t sub_items = 0;
    bool done = false;
  };
  struct AddPatternResult {
    std::uint32_t id = 0;
    std::optional<std::string> error;
    std::optional<std::string> instance_name;
  };
  struct PatternGenerator {
    std::optional<PatternDesc> generator;
    bool generate_on_trigger = false;
  };
  struct PatternPreview {
    std::string status;
    std::optional<std::string> error;
    std::vector<std::string> logs;
  };

  // ---- data pages ----
  struct BaudDetect {
    std::uint32_t id = 0;
    double real = 0;
    double nearest = 0;
  };
  struct Packets {
    std::uint32_t id = 0;
    std::uint64_t total = 0;
    std::vector<PacketDesc> packets;
  };
  struct PacketGroups {
    std::uint32_t id = 0;
    std::uint64_t total = 0;
    std::vector<PacketGroup> groups;
  };
  struct ItemRows {
    std::uint32_t id = 0;
    std::uint64_t total = 0;
    std::vector<ItemRowDesc> items;
  };
  struct HexRows {
    std::uint32_t id = 0;
    std::uint64_t total = 0;
    std::vector<HexByteDesc> bytes;
  };
  struct HexMatch {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> index;
    std::uint64_t ordinal = 0;
    std::uint64_t count = 0;
  };

  // ---- annotations and overlay ----
  struct MarkerAdded {
    std::uint32_t id = 0;
    std::uint32_t marker_id = 0;
  };
  struct MeasureAdded {
    std::uint32_t id = 0;
    std::uint32_t measure_id = 0;
  };
  struct Annotations {
    std::vector<MarkerDesc> markers;
    std::vector<MeasureDesc> measures;
  };
  struct Overlay {
    bool active = false;
    bool can_undo = false;
    bool can_redo = false;
    std::vector<OverlayChannel> channels;
  };

  // The order of the alternatives is the server's order of the kinds: the
  // unknown-kind error lists the tags in it.
  using Variant =
      std::variant<ServerInfo, Hello, FileInfo, DeviceInfo, FirmwareStatus, FirmwareProgress, FirmwareDone,
                   AutosaveState, CrashState, ReportText, ReportSent, ProxyState, WorkspaceDuplicated, IoProgress,
                   IoDone, Busy, Error, FileState, UiState, DeviceOffer, DeviceAttached, Workspaces,
                   WorkspaceClosed, CaptureConfig, TriggerCount, State, Progress, PretrigProgress, Log,
                   CaptureRefused, LogHistory, NextTransition, Capabilities, HwDevices, Scripts, ScriptSync,
                   OnlineScripts, ScriptDetails, ScriptOpResult, ScriptUsage, ScriptGui, AddDecoderResult,
                   Decoders, Vacs, DecodeProgress, AddPatternResult, PatternGenerator, PatternPreview,
                   BaudDetect, Packets, PacketGroups, ItemRows, HexRows, HexMatch, MarkerAdded, MeasureAdded,
                   Annotations, Overlay>;

  Variant value;

  // No default message: a message is always of some kind.
  template <class K, class... A>
  explicit ServerMsg(std::in_place_type_t<K> kind, A&&... args) : value(kind, std::forward<A>(args)...) {}
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, ServerMsg> && std::is_constructible_v<Variant, K &&>)
  ServerMsg(K&& kind) : value(std::forward<K>(kind)) {}
  // Copied, moved and destroyed out of line (server_msg.cpp): inline, every
  // file that passes a message on would compile these for all the kinds.
  ServerMsg(const ServerMsg& other);
  ServerMsg(ServerMsg&& other) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  ServerMsg& operator=(const ServerMsg& other);
  ServerMsg& operator=(ServerMsg&& other) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~ServerMsg();

  // The kind's place in the server's order, 0 to 57.
  std::size_t position() const noexcept { return value.index(); }
  // The text of the "type" member, as "server_info".
  std::string_view tag() const noexcept;

  template <class K>
  static constexpr std::size_t position_of() noexcept {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t at = 0;
      ((std::is_same_v<K, std::variant_alternative_t<I, Variant>> ? void(at = I) : void()), ...);
      return at;
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  }
  template <class K>
  static std::string_view tag_of() noexcept;

  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(value);
  }
  template <class K>
  const K* get_if() const noexcept {
    return std::get_if<K>(&value);
  }
  template <class K>
  K* get_if() noexcept {
    return std::get_if<K>(&value);
  }
};

inline constexpr std::size_t k_server_msg_kinds = std::variant_size_v<ServerMsg::Variant>;
static_assert(k_server_msg_kinds == 58);

// What the kind table says of one kind, for checks and tools.
struct ServerMsgKind {
  std::string_view tag;        // "server_info"
  std::string_view expecting;  // "struct variant ServerMsg::ServerInfo"
  std::size_t field_count;
};
// All kinds, in the server's order.
std::span<const ServerMsgKind> server_msg_kinds() noexcept;

inline std::string_view ServerMsg::tag() const noexcept { return server_msg_kinds()[position()].tag; }

template <class K>
std::string_view ServerMsg::tag_of() noexcept {
  static_assert(std::is_same_v<K, std::variant_alternative_t<position_of<K>(), Variant>>, "not a kind");
  return server_msg_kinds()[position_of<K>()].tag;
}

// Reads a parsed message, as an object with a "type" member or as an array
// whose first element is the tag. The kind is settled before any field is
// looked at. Errors carry no place: the text was parsed before.
json::Result<ServerMsg> read_server_msg(const json::Value& v);

// Compact text: "type" first, then every field in declaration order (an
// absent optional value as null; only "detail" of "state" is left out when
// absent). Cannot fail.
void write_server_msg(const ServerMsg& m, std::string& out);
std::string server_msg_text(const ServerMsg& m);

}  // namespace kv
