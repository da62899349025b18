#include "record_registry.hpp"

#include "json_parse.hpp"
#include "record.hpp"
#include "records_capture.hpp"
#include "records_decoder.hpp"
#include "records_device.hpp"
#include "records_marker.hpp"
#include "records_rows.hpp"
#include "records_script.hpp"
#include "records_trigger.hpp"
#include "records_workspace.hpp"

namespace kv::rec {

namespace {

template <class T>
std::expected<std::string, json::JsonError> round_trip(std::string_view text, ReadPath path, bool as_value) {
  Result<T> t;
  if (path == ReadPath::Text) {
    t = from_text<T>(text);
  } else {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    t = path == ReadPath::Value ? from_value<T>(*v) : from_body<T>(*v);
  }
  if (!t) return std::unexpected(std::move(t.error()));
  if (as_value) return json::to_text(to_value(*t));
  return to_text(*t);
}

#define KV_RECORD(T) RecordEntry{#T, &round_trip<T>}

constexpr RecordEntry k_entries[] = {
    KV_RECORD(ChannelDesc),   KV_RECORD(HwDeviceDesc),       KV_RECORD(ProbeModel),
    KV_RECORD(DeviceInfoRow), KV_RECORD(FirmwareImageState), KV_RECORD(FirmwareState),
    // Capture inputs, thresholds, triggers and trigger-engine limits.
    KV_RECORD(IndustrialInputDesc), KV_RECORD(IndustrialDesc), KV_RECORD(ThresholdRangeDesc),
    KV_RECORD(ThresholdPresetDesc), KV_RECORD(TrigStepDesc), KV_RECORD(TriggerDefDesc), KV_RECORD(TriggerRequest),
    KV_RECORD(TrigTimingDesc), KV_RECORD(PreTrigLimitDesc),
    // Workspaces and server services.
    KV_RECORD(WorkspaceDesc), KV_RECORD(CrashDesc), KV_RECORD(RecoveredDesc), KV_RECORD(ProxyMode),
    KV_RECORD(OverlayChannel), KV_RECORD(OverlayEdge), KV_RECORD(ExportOptions),
    // Annotations.
    KV_RECORD(MarkerDesc), KV_RECORD(MeasureDesc), KV_RECORD(MeasureValue),
    // Script library and option forms.
    KV_RECORD(ScriptCaps), KV_RECORD(ScriptDesc), KV_RECORD(ScriptDetail), KV_RECORD(OnlineScriptDesc),
    KV_RECORD(ScriptUsageDesc), KV_RECORD(GuiItemDesc), KV_RECORD(GuiValue),
    // Script instances.
    KV_RECORD(DecoderDesc), KV_RECORD(VacDesc), KV_RECORD(PatternDesc),
    // Decoded rows.
    KV_RECORD(PacketDesc), KV_RECORD(PacketGroup), KV_RECORD(ItemRowDesc), KV_RECORD(HexByteDesc),
    KV_RECORD(RowFilter),
};

}  // namespace

std::span<const RecordEntry> record_entries() { return k_entries; }

const RecordEntry* find_record(std::string_view name) {
  for (const auto& e : k_entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace kv::rec
