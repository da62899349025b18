// Script instances running in a workspace: decoders, their VAC lists and the
// pattern generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "record.hpp"

namespace kv {

struct DecoderDesc {
  std::uint32_t instance_id = 0;
  std::string file_name;
  std::string name;
};

struct VacDesc {
  std::int64_t vac_id = 0;
  std::string unit;
  std::string color;
  std::string label;
  std::uint8_t size = 0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::int64_t> first_sample;
  std::optional<std::int64_t> last_sample;
};

struct PatternDesc {
  std::uint32_t instance_id = 0;
  std::string file_name;
  std::string name;
  bool enabled = false;
  bool pausable = false;
  bool paused = false;
};

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<DecoderDesc> {
  static constexpr std::string_view expecting = "struct DecoderDesc";
  static constexpr auto fields =
      std::make_tuple(required("instance_id", &DecoderDesc::instance_id),
                      required("file_name", &DecoderDesc::file_name), required("name", &DecoderDesc::name));
};

// min and max keep their places in the array form (null for absent); the two
// sample bounds came later and may be left off its end.
template <>
struct RecordDef<VacDesc> {
  static constexpr std::string_view expecting = "struct VacDesc";
  static constexpr auto fields = std::make_tuple(
      required("vac_id", &VacDesc::vac_id), required("unit", &VacDesc::unit), required("color", &VacDesc::color),
      required("label", &VacDesc::label), required("size", &VacDesc::size), optional("min", &VacDesc::min),
      optional("max", &VacDesc::max), defaulted("first_sample", &VacDesc::first_sample),
      defaulted("last_sample", &VacDesc::last_sample));
};

template <>
struct RecordDef<PatternDesc> {
  static constexpr std::string_view expecting = "struct PatternDesc";
  static constexpr auto fields = std::make_tuple(
      required("instance_id", &PatternDesc::instance_id), required("file_name", &PatternDesc::file_name),
      required("name", &PatternDesc::name), required("enabled", &PatternDesc::enabled),
      required("pausable", &PatternDesc::pausable), required("paused", &PatternDesc::paused));
};

}  // namespace kv::rec
