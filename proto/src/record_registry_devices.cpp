// Registry entries: devices, capture inputs, thresholds, triggers and
// trigger-engine limits.
#include "record_registry_part.hpp"
#include "records_capture.hpp"
#include "records_device.hpp"
#include "records_trigger.hpp"

namespace kv::rec {

std::span<const RecordEntry> device_record_entries() {
  // Each KV_RECORD pairs the type's spelled-out name, which find_record compares against, with
  // round_trip instantiated for that type.
  static constexpr RecordEntry entries[] = {
      KV_RECORD(ChannelDesc),   KV_RECORD(HwDeviceDesc),       KV_RECORD(ProbeModel),
      KV_RECORD(DeviceInfoRow), KV_RECORD(FirmwareImageState), KV_RECORD(FirmwareState),
      KV_RECORD(IndustrialInputDesc), KV_RECORD(IndustrialDesc), KV_RECORD(ThresholdRangeDesc),
      KV_RECORD(ThresholdPresetDesc), KV_RECORD(TrigStepDesc), KV_RECORD(TriggerDefDesc), KV_RECORD(TriggerRequest),
      KV_RECORD(TrigTimingDesc), KV_RECORD(PreTrigLimitDesc),
  };
  // The array is static, so the span stays valid after return. These entries come first in the
  // joined registry.
  return entries;
}

}  // namespace kv::rec
