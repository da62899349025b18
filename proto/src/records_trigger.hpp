// The trigger of a capture: two definitions combined by a sequence rule, with
// the trigger position and mode. The records check types only; the texts
// (edge, polarity, sequence, mode...) are the server's vocabulary and pass
// through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record.hpp"
#include "tagged.hpp"

namespace kv {

// One step of a step-sequence trigger; t_min and t_max are separate optionals, so a step may carry
// only a lower or only an upper bound.
struct TrigStepDesc {
  std::vector<std::string> cells;
  std::optional<double> t_min;
  std::optional<double> t_max;
};

// One trigger definition; its JSON form names the variant by "kind".
struct TriggerDefDesc {
  // Carries no fields: on the wire it is just the tag "none".
  struct None {};
  struct Edge {
    std::uint16_t channel = 0;
    std::string edge;
  };
  struct Logic {
    std::vector<std::uint16_t> channels;
  };
  struct Pulse {
    // 16-bit channel number, the same width the Logic channel list uses.
    std::uint16_t channel = 0;
    std::string polarity;
    std::optional<double> min_width;
    std::optional<double> max_width;
  };
  struct Steps {
    std::vector<TrigStepDesc> steps;
  };
  struct Ext {
    std::string edge;
    std::string impedance;
  };

  // The alternative order must match UnionDef<TriggerDefDesc>::tags position for position: index 3
  // is Pulse and its tag is "pulse", so a new alternative needs its tag at the same place.
  std::variant<None, Edge, Logic, Pulse, Steps, Ext> def;
};

// A whole trigger setup; both definitions are always sent, and an unused one can be None.
struct TriggerRequest {
  TriggerDefDesc trig_a;
  TriggerDefDesc trig_b;
  std::string sequence;
  float position = 0;
  // The only defaulted field: a request read without "mode" keeps the empty string.
  std::string mode;
};

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<TrigStepDesc> {
  static constexpr std::string_view expecting = "struct TrigStepDesc";
  static constexpr auto fields = std::make_tuple(required("cells", &TrigStepDesc::cells),
                                                 optional("t_min", &TrigStepDesc::t_min),
                                                 optional("t_max", &TrigStepDesc::t_max));
};

template <>
struct RecordDef<TriggerDefDesc::None> {
  static constexpr std::string_view expecting = "unit variant TriggerDefDesc::None";
  // An empty field tuple, so only the tag is read or written for this alternative.
  static constexpr auto fields = std::make_tuple();
};

template <>
struct RecordDef<TriggerDefDesc::Edge> {
  static constexpr std::string_view expecting = "struct variant TriggerDefDesc::Edge";
  static constexpr auto fields = std::make_tuple(required("channel", &TriggerDefDesc::Edge::channel),
                                                 required("edge", &TriggerDefDesc::Edge::edge));
};

template <>
struct RecordDef<TriggerDefDesc::Logic> {
  static constexpr std::string_view expecting = "struct variant TriggerDefDesc::Logic";
  static constexpr auto fields = std::make_tuple(required("channels", &TriggerDefDesc::Logic::channels));
};

template <>
struct RecordDef<TriggerDefDesc::Pulse> {
  static constexpr std::string_view expecting = "struct variant TriggerDefDesc::Pulse";
  // channel and polarity are required, while each width bound may be absent on its own.
  static constexpr auto fields = std::make_tuple(
      required("channel", &TriggerDefDesc::Pulse::channel), required("polarity", &TriggerDefDesc::Pulse::polarity),
      optional("min_width", &TriggerDefDesc::Pulse::min_width),
      optional("max_width", &TriggerDefDesc::Pulse::max_width));
};

template <>
struct RecordDef<TriggerDefDesc::Steps> {
  static constexpr std::string_view expecting = "struct variant TriggerDefDesc::Steps";
  static constexpr auto fields = std::make_tuple(required("steps", &TriggerDefDesc::Steps::steps));
};

template <>
struct RecordDef<TriggerDefDesc::Ext> {
  static constexpr std::string_view expecting = "struct variant TriggerDefDesc::Ext";
  static constexpr auto fields = std::make_tuple(required("edge", &TriggerDefDesc::Ext::edge),
                                                 required("impedance", &TriggerDefDesc::Ext::impedance));
};

template <>
struct UnionDef<TriggerDefDesc> {
  // The tag sits inside the same object as the variant's fields, under "kind", as the expecting
  // text says.
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::string_view expecting = "internally tagged enum TriggerDefDesc";
  // Six tags for the six alternatives of def, in the same order.
  static constexpr std::array<std::string_view, 6> tags{"none", "edge", "logic", "pulse", "steps", "ext"};
  static constexpr bool index_tags = true;
  static constexpr auto member = &TriggerDefDesc::def;
};

template <>
struct RecordDef<TriggerRequest> {
  static constexpr std::string_view expecting = "struct TriggerRequest";
  static constexpr auto fields = std::make_tuple(
      required("trig_a", &TriggerRequest::trig_a), required("trig_b", &TriggerRequest::trig_b),
      required("sequence", &TriggerRequest::sequence), required("position", &TriggerRequest::position),
      defaulted("mode", &TriggerRequest::mode));
};

}  // namespace kv::rec
