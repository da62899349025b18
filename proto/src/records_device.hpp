// Instruments, their channels, information rows and firmware state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"

namespace kv {

struct ChannelDesc {
  std::string name;
  std::string color;
  std::string ch_label;
};

// Enumerator order must stay in step with EnumDef<ProbeModel>::texts below, which lists one text
// per enumerator at the same position.
enum class ProbeModel : std::uint8_t { R410, R411, R412, Unknown };

struct HwDeviceDesc {
  std::string serial;
  std::string description;
  std::string model;
  // An empty optional is kept apart from ProbeModel::Unknown, so the list can carry both an absent
  // model and an unknown one.
  std::vector<std::optional<ProbeModel>> probes;
  bool booting = false;
};

struct DeviceInfoRow {
  std::string label;
  std::string value;
  std::optional<bool> healthy;
  bool dim = false;
};

struct FirmwareImageState {
  std::string kind;
  std::string label;
  bool up_to_date = false;
};

// Order must match EnumDef<FirmwareState>::texts, which spells these in lower snake case, unlike
// ProbeModel's upper-case texts.
enum class FirmwareState : std::uint8_t { UpToDate, UpdateAvailable, Unknown };

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<ChannelDesc> {
  static constexpr std::string_view expecting = "struct ChannelDesc";
  static constexpr auto fields = std::make_tuple(required("name", &ChannelDesc::name),
                                                 required("color", &ChannelDesc::color),
                                                 required("ch_label", &ChannelDesc::ch_label));
};

template <>
struct EnumDef<ProbeModel> {
  // Four texts for four enumerators, index for index: R412 is index 2 and reads as "R412". A new
  // model needs its text added at the matching position.
  static constexpr std::array<std::string_view, 4> texts{"R410", "R411", "R412", "UNKNOWN"};
};

template <>
struct RecordDef<HwDeviceDesc> {
  static constexpr std::string_view expecting = "struct HwDeviceDesc";
  // probes and booting are defaulted, so a device record without them reads as having no probes
  // and not booting.
  static constexpr auto fields = std::make_tuple(
      required("serial", &HwDeviceDesc::serial), required("description", &HwDeviceDesc::description),
      required("model", &HwDeviceDesc::model), defaulted("probes", &HwDeviceDesc::probes),
      defaulted("booting", &HwDeviceDesc::booting));
};

template <>
struct RecordDef<DeviceInfoRow> {
  static constexpr std::string_view expecting = "struct DeviceInfoRow";
  // healthy has three states (absent, true or false), while dim falls back to false when left off.
  static constexpr auto fields =
      std::make_tuple(required("label", &DeviceInfoRow::label), required("value", &DeviceInfoRow::value),
                      defaulted("healthy", &DeviceInfoRow::healthy), defaulted("dim", &DeviceInfoRow::dim));
};

template <>
struct RecordDef<FirmwareImageState> {
  static constexpr std::string_view expecting = "struct FirmwareImageState";
  // All three fields are required, so up_to_date must be given explicitly.
  static constexpr auto fields = std::make_tuple(required("kind", &FirmwareImageState::kind),
                                                 required("label", &FirmwareImageState::label),
                                                 required("up_to_date", &FirmwareImageState::up_to_date));
};

template <>
struct EnumDef<FirmwareState> {
  static constexpr std::array<std::string_view, 3> texts{"up_to_date", "update_available", "unknown"};
};

}  // namespace kv::rec
