// The kind table of ServerMsg: for each kind its tag, its error text and its
// fields with their reading rules, in declaration order. The reader and the
// writer (server_msg.cpp) are made from this table and nothing else.
//
// Rules, as the array form sees them:
//   KV_REQ  required: the key must be there; the element must be there.
//   KV_OPT  optional: absent key or null gives none; the element must be there.
//   KV_DEF  defaulted: absent key gives the default (none for an optional
//           type); the array may end at this field and reading goes on.
// A field's key is its member's name: the wire has no renamed keys.
#pragma once

#include <string_view>
#include <tuple>

#include "record.hpp"
#include "server_msg.hpp"

namespace kv::rec {

#define KV_REQ(m) required(#m, &K::m)
#define KV_OPT(m) optional(#m, &K::m)
#define KV_DEF(m) defaulted(#m, &K::m)
#define KV_KIND(Name, tag_text, ...)                                                 \
  template <>                                                                        \
  struct RecordDef<ServerMsg::Name> {                                                \
    using K = ServerMsg::Name;                                                       \
    static constexpr std::string_view tag = tag_text;                                \
    static constexpr std::string_view expecting = "struct variant ServerMsg::" #Name; \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);                     \
  }

// ---- greeting, files, devices and firmware ----
KV_KIND(ServerInfo, "server_info", KV_REQ(protocol), KV_REQ(version), KV_REQ(commit), KV_REQ(date));
KV_KIND(Hello, "hello", KV_REQ(protocol), KV_REQ(workspace_id), KV_REQ(device_name), KV_REQ(sample_rate),
        KV_REQ(requested_samples), KV_REQ(channels), KV_REQ(state), KV_REQ(last_sample), KV_REQ(data_gen));
KV_KIND(FileInfo, "file_info", KV_REQ(id), KV_REQ(device), KV_REQ(device_name), KV_REQ(channels),
        KV_REQ(sample_rate), KV_REQ(requested_samples), KV_DEF(error));
// "error" may be left off the array, but "rows" after it may not: an array
// still needs all five.
KV_KIND(DeviceInfo, "device_info", KV_REQ(id), KV_REQ(serial), KV_REQ(model), KV_DEF(error), KV_REQ(rows));
KV_KIND(FirmwareStatus, "firmware_status", KV_REQ(id), KV_REQ(serial), KV_REQ(model), KV_REQ(release),
        KV_REQ(state), KV_REQ(images), KV_DEF(error));
KV_KIND(FirmwareProgress, "firmware_progress", KV_REQ(step), KV_REQ(done), KV_REQ(total));
KV_KIND(FirmwareDone, "firmware_done", KV_DEF(error));

// ---- settings and reports ----
KV_KIND(AutosaveState, "autosave_state", KV_REQ(enabled), KV_REQ(interval_s), KV_REQ(max_mb), KV_REQ(dir),
        KV_REQ(recovered));
KV_KIND(CrashState, "crash_state", KV_REQ(crashes), KV_REQ(log_dir));
KV_KIND(ReportText, "report_text", KV_REQ(id), KV_REQ(text));
KV_KIND(ReportSent, "report_sent", KV_REQ(id), KV_DEF(error));
KV_KIND(ProxyState, "proxy_state", KV_REQ(mode), KV_REQ(host), KV_REQ(port), KV_REQ(user),
        KV_REQ(has_password), KV_DEF(effective), KV_DEF(note));

// ---- workspace ----
KV_KIND(WorkspaceDuplicated, "workspace_duplicated", KV_REQ(id), KV_REQ(workspace_id));
KV_KIND(IoProgress, "io_progress", KV_REQ(op), KV_REQ(done), KV_REQ(total));
KV_KIND(IoDone, "io_done", KV_REQ(op), KV_REQ(path), KV_DEF(error));
// A leading field that may be left off: an array that ends before it also
// lacks the required field after it, and fails there.
KV_KIND(Busy, "busy", KV_DEF(id), KV_REQ(reason));
KV_KIND(Error, "error", KV_DEF(id), KV_REQ(code), KV_REQ(message));
KV_KIND(FileState, "file_state", KV_DEF(path), KV_REQ(dirty), KV_DEF(legacy));
KV_KIND(UiState, "ui_state", KV_REQ(state));
KV_KIND(DeviceOffer, "device_offer", KV_REQ(captured_on), KV_REQ(serial), KV_REQ(description));
KV_KIND(DeviceAttached, "device_attached", KV_REQ(device), KV_REQ(device_name), KV_REQ(channels));
KV_KIND(Workspaces, "workspaces", KV_REQ(id), KV_REQ(workspaces));
KV_KIND(WorkspaceClosed, "workspace_closed", KV_REQ(workspace_id));

// ---- capture state ----
KV_KIND(CaptureConfig, "capture_config", KV_REQ(sample_rate), KV_REQ(requested_samples), KV_REQ(mode),
        KV_OPT(state_clock_channel), KV_OPT(state_edge), KV_REQ(logic_levels), KV_REQ(industrial),
        KV_REQ(pulls), KV_REQ(probes), KV_OPT(trigger), KV_REQ(trigger_count), KV_DEF(edited_channels));
KV_KIND(TriggerCount, "trigger_count", KV_REQ(count));

// The one field the writer leaves out when it is none.
template <>
struct RecordDef<ServerMsg::State> {
  using K = ServerMsg::State;
  static constexpr std::string_view tag = "state";
  static constexpr std::string_view expecting = "struct variant ServerMsg::State";
  static constexpr auto fields = std::make_tuple(KV_REQ(state), KV_REQ(last_sample), KV_REQ(data_gen),
                                                 KV_DEF(detail));
  static constexpr std::string_view left_out_when_none = "detail";
};

KV_KIND(Progress, "progress", KV_REQ(last_sample), KV_REQ(data_gen));
KV_KIND(PretrigProgress, "pretrig_progress", KV_REQ(ms_left), KV_REQ(ms_total));
KV_KIND(Log, "log", KV_REQ(line));
KV_KIND(CaptureRefused, "capture_refused", KV_REQ(reason));
KV_KIND(LogHistory, "log_history", KV_REQ(lines));
KV_KIND(NextTransition, "next_transition", KV_REQ(id), KV_OPT(sample));

// ---- capabilities and the script library ----
KV_KIND(Capabilities, "capabilities", KV_REQ(id), KV_REQ(device), KV_REQ(sample_rates), KV_REQ(sample_depths),
        KV_REQ(logic_levels), KV_DEF(custom_threshold), KV_REQ(logic_level_groups), KV_REQ(probes),
        KV_REQ(state_clock_channels), KV_REQ(default_state_edge), KV_REQ(industrial_inputs),
        KV_REQ(channel_pulls), KV_REQ(pattern_generator), KV_DEF(pre_trig_limit), KV_REQ(trigger_engines),
        KV_REQ(can_ext_trig_in), KV_REQ(can_ext_trig_out), KV_REQ(trig_timing), KV_DEF(error));
KV_KIND(HwDevices, "hw_devices", KV_DEF(id), KV_REQ(devices), KV_REQ(monitor_active), KV_REQ(demo));
KV_KIND(Scripts, "scripts", KV_REQ(scripts), KV_REQ(library_dir), KV_OPT(vscode_path));
KV_KIND(ScriptSync, "script_sync", KV_REQ(status), KV_REQ(downloaded), KV_REQ(updated), KV_REQ(skipped),
        KV_REQ(failed), KV_OPT(error));
KV_KIND(OnlineScripts, "online_scripts", KV_REQ(id), KV_REQ(scripts), KV_OPT(error));
KV_KIND(ScriptDetails, "script_details", KV_REQ(id), KV_OPT(details), KV_OPT(error));
KV_KIND(ScriptOpResult, "script_op_result", KV_REQ(id), KV_OPT(error), KV_REQ(affected),
        KV_REQ(skipped_modified), KV_REQ(failed));
KV_KIND(ScriptUsage, "script_usage", KV_REQ(id), KV_REQ(usage));
KV_KIND(ScriptGui, "script_gui", KV_REQ(id), KV_REQ(n_pages), KV_DEF(page), KV_REQ(items), KV_OPT(error),
        KV_REQ(logs));

// ---- decoders and generators ----
KV_KIND(AddDecoderResult, "add_decoder_result", KV_REQ(id), KV_OPT(error), KV_OPT(instance_name));
KV_KIND(Decoders, "decoders", KV_REQ(decoders));
KV_KIND(Vacs, "vacs", KV_REQ(id), KV_REQ(instance_id), KV_REQ(vacs));
KV_KIND(DecodeProgress, "decode_progress", KV_REQ(instance_id), KV_REQ(progress), KV_REQ(items),
        KV_REQ(sub_items), KV_REQ(done));
KV_KIND(AddPatternResult, "add_pattern_result", KV_REQ(id), KV_OPT(error), KV_OPT(instance_name));
KV_KIND(PatternGenerator, "pattern_generator", KV_OPT(generator), KV_REQ(generate_on_trigger));
KV_KIND(PatternPreview, "pattern_preview", KV_REQ(status), KV_OPT(error), KV_REQ(logs));

// ---- data pages ----
KV_KIND(BaudDetect, "baud_detect", KV_REQ(id), KV_REQ(real), KV_REQ(nearest));
KV_KIND(Packets, "packets", KV_REQ(id), KV_REQ(total), KV_REQ(packets));
KV_KIND(PacketGroups, "packet_groups", KV_REQ(id), KV_REQ(total), KV_REQ(groups));
KV_KIND(ItemRows, "item_rows", KV_REQ(id), KV_REQ(total), KV_REQ(items));
KV_KIND(HexRows, "hex_rows", KV_REQ(id), KV_REQ(total), KV_REQ(bytes));
KV_KIND(HexMatch, "hex_match", KV_REQ(id), KV_OPT(index), KV_REQ(ordinal), KV_REQ(count));

// ---- annotations and overlay ----
KV_KIND(MarkerAdded, "marker_added", KV_REQ(id), KV_REQ(marker_id));
KV_KIND(MeasureAdded, "measure_added", KV_REQ(id), KV_REQ(measure_id));
KV_KIND(Annotations, "annotations", KV_REQ(markers), KV_REQ(measures));
KV_KIND(Overlay, "overlay", KV_REQ(active), KV_REQ(can_undo), KV_REQ(can_redo), KV_REQ(channels));

#undef KV_KIND
#undef KV_DEF
#undef KV_OPT
#undef KV_REQ

}  // namespace kv::rec
