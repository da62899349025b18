// Builders of the capture trigger: one constructor per kind of definition,
// and two adjustments of an existing request. They only assemble values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records_trigger.hpp"

namespace kv {

namespace trigger {

inline constexpr std::string_view k_default_sequence = "a_or_b";

// The position kept within 0.0 .. 0.9 in single precision; not-a-number and
// a negative zero pass through unchanged.
float clamp_position(float position) noexcept;

std::string mode_text(bool normal);

// No second definition stands for a definition of kind "none".
TriggerRequest request(TriggerDefDesc a, std::optional<TriggerDefDesc> b, bool normal,
                       float position, std::string_view sequence);

}  // namespace trigger

// Each constructor gives a single-shot request at position 0 combining its
// definition with "none" by "a_or_b", except `sequence`.
struct Trigger {
  static TriggerRequest rising(std::uint16_t channel);
  static TriggerRequest falling(std::uint16_t channel);
  static TriggerRequest pulse(std::uint16_t channel, std::string polarity,
                              std::optional<double> min_width, std::optional<double> max_width);
  static TriggerRequest steps(std::vector<TrigStepDesc> steps);
  static TriggerRequest external(std::string edge, std::string impedance);
  static TriggerRequest immediate();
  // A's first definition, then B's, combined by the given rule at A's
  // position; everything else of A and B is dropped and the mode is single.
  static TriggerRequest sequence(TriggerRequest a, TriggerRequest b, std::string_view sequence);
};

struct TriggerExt {
  static TriggerRequest at(TriggerRequest request, float position);
  static TriggerRequest mode(TriggerRequest request, bool normal);
};

}  // namespace kv
