// Markers on the sample axis and the measurements taken between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record.hpp"

namespace kv {

// A point on the sample axis, where sample is signed 64-bit like the row start and end positions.
struct MarkerDesc {
  std::uint32_t id = 0;
  std::string label;
  std::int64_t sample = 0;
  bool trigger = false;
};

struct MeasureValue {
  std::string kind;
  double value = 0;
};

// marker_a and marker_b share MarkerDesc::id's type, and results nests MeasureValue records, each
// a kind paired with a double.
struct MeasureDesc {
  std::uint32_t id = 0;
  std::string kind;
  std::uint16_t channel = 0;
  std::uint32_t marker_a = 0;
  std::uint32_t marker_b = 0;
  std::vector<std::string> kinds;
  // Both precisions are 8-bit unsigned, so they range from 0 to 255.
  std::uint8_t time_precision = 0;
  std::uint8_t freq_precision = 0;
  bool computing = false;
  std::vector<MeasureValue> results;
};

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<MarkerDesc> {
  static constexpr std::string_view expecting = "struct MarkerDesc";
  // trigger is defaulted, so a marker read without that key has trigger false.
  static constexpr auto fields =
      std::make_tuple(required("id", &MarkerDesc::id), required("label", &MarkerDesc::label),
                      required("sample", &MarkerDesc::sample), defaulted("trigger", &MarkerDesc::trigger));
};

template <>
struct RecordDef<MeasureValue> {
  static constexpr std::string_view expecting = "struct MeasureValue";
  static constexpr auto fields =
      std::make_tuple(required("kind", &MeasureValue::kind), required("value", &MeasureValue::value));
};

template <>
struct RecordDef<MeasureDesc> {
  static constexpr std::string_view expecting = "struct MeasureDesc";
  // All ten fields are required, including the kinds and results lists, so none falls back to a
  // default on read.
  static constexpr auto fields = std::make_tuple(
      required("id", &MeasureDesc::id), required("kind", &MeasureDesc::kind),
      required("channel", &MeasureDesc::channel), required("marker_a", &MeasureDesc::marker_a),
      required("marker_b", &MeasureDesc::marker_b), required("kinds", &MeasureDesc::kinds),
      required("time_precision", &MeasureDesc::time_precision),
      required("freq_precision", &MeasureDesc::freq_precision), required("computing", &MeasureDesc::computing),
      required("results", &MeasureDesc::results));
};

}  // namespace kv::rec
