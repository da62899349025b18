// Capture inputs, logic thresholds and the limits of the trigger engine, as
// the instrument reports them and as a capture sets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record.hpp"

namespace kv {

// One capture input line. All three fields are read as required, so these defaults only seed a
// default-constructed value and never stand in for a missing key.
struct IndustrialInputDesc {
  std::uint16_t channel = 0;
  std::string bus;
  bool termination = false;
};

// termination is text here but a bool in IndustrialInputDesc, so a value can't be copied straight
// from one record to the other.
struct IndustrialDesc {
  bool enabled = false;
  std::string termination;
};

struct ThresholdPresetDesc {
  float logic = 0;
  float threshold = 0;
};

// presets holds ThresholdPresetDesc records, each read and written through its own RecordDef
// below.
struct ThresholdRangeDesc {
  float min = 0;
  float max = 0;
  float step = 0;
  std::vector<ThresholdPresetDesc> presets;
};

struct TrigTimingDesc {
  std::uint32_t base_clock_hz = 0;
  std::uint32_t delta_time_bits = 0;
  std::uint32_t clk_div_bits = 0;
  std::uint32_t min_clock_hz = 0;
  std::uint32_t max_steps = 0;
};

// samples is signed 64-bit, the same width as the sample positions in markers and decoded rows.
struct PreTrigLimitDesc {
  std::string kind;
  std::int64_t samples = 0;
};

}  // namespace kv

namespace kv::rec {

// Tuple order sets the field order of the record's array form, so reordering entries changes what
// is written and what is accepted.
template <>
struct RecordDef<IndustrialInputDesc> {
  static constexpr std::string_view expecting = "struct IndustrialInputDesc";
  static constexpr auto fields = std::make_tuple(required("channel", &IndustrialInputDesc::channel),
                                                 required("bus", &IndustrialInputDesc::bus),
                                                 required("termination", &IndustrialInputDesc::termination));
};

template <>
struct RecordDef<IndustrialDesc> {
  static constexpr std::string_view expecting = "struct IndustrialDesc";
  static constexpr auto fields = std::make_tuple(required("enabled", &IndustrialDesc::enabled),
                                                 required("termination", &IndustrialDesc::termination));
};

template <>
struct RecordDef<ThresholdPresetDesc> {
  static constexpr std::string_view expecting = "struct ThresholdPresetDesc";
  static constexpr auto fields = std::make_tuple(required("logic", &ThresholdPresetDesc::logic),
                                                 required("threshold", &ThresholdPresetDesc::threshold));
};

template <>
struct RecordDef<ThresholdRangeDesc> {
  static constexpr std::string_view expecting = "struct ThresholdRangeDesc";
  // presets is required, so its key must be present even when there are no presets.
  static constexpr auto fields = std::make_tuple(
      required("min", &ThresholdRangeDesc::min), required("max", &ThresholdRangeDesc::max),
      required("step", &ThresholdRangeDesc::step), required("presets", &ThresholdRangeDesc::presets));
};

template <>
struct RecordDef<TrigTimingDesc> {
  static constexpr std::string_view expecting = "struct TrigTimingDesc";
  static constexpr auto fields = std::make_tuple(
      required("base_clock_hz", &TrigTimingDesc::base_clock_hz),
      required("delta_time_bits", &TrigTimingDesc::delta_time_bits),
      required("clk_div_bits", &TrigTimingDesc::clk_div_bits),
      required("min_clock_hz", &TrigTimingDesc::min_clock_hz), required("max_steps", &TrigTimingDesc::max_steps));
};

template <>
struct RecordDef<PreTrigLimitDesc> {
  static constexpr std::string_view expecting = "struct PreTrigLimitDesc";
  // Both fields are required, and kind is free text, checked against no list here.
  static constexpr auto fields =
      std::make_tuple(required("kind", &PreTrigLimitDesc::kind), required("samples", &PreTrigLimitDesc::samples));
};

}  // namespace kv::rec
