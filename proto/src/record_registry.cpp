#include "record_registry.hpp"

#include "json_parse.hpp"
#include "record.hpp"
#include "records_capture.hpp"
#include "records_device.hpp"
#include "records_trigger.hpp"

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
