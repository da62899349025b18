/*
 * Builds TriggerRequest values and holds no state. trigger::request fills every field of one,
 * clamping the position and turning the mode flag into text. Each Trigger constructor goes through
 * plain, which passes no second definition, single mode, position 0 and the default sequence.
 * TriggerExt changes the position or mode of an existing request.
 */
#include "trigger.hpp"

#include <utility>

namespace kv {

namespace trigger {

namespace {

// The single-precision value nearest to 0.9.
constexpr float k_max_position = 0.9f;

}  // namespace

float clamp_position(float position) noexcept {
  // Comparisons, not min/max: they leave NaN and -0.0 as they are.
  if (position < 0.0f) position = 0.0f;
  // For example, 0.95f is cut to k_max_position, while 0.5f fails both tests and comes back as it
  // was.
  if (position > k_max_position) position = k_max_position;
  return position;
}

// false gives "single", the mode every builder here starts with.
std::string mode_text(bool normal) { return normal ? "normal" : "single"; }

TriggerRequest request(TriggerDefDesc a, std::optional<TriggerDefDesc> b, bool normal,
                       float position, std::string_view sequence) {
  TriggerRequest r;
  r.trig_a = std::move(a);
  // An absent second definition becomes kind None, so trig_b is always set.
  r.trig_b = b ? std::move(*b) : TriggerDefDesc{TriggerDefDesc::None{}};
  r.sequence = std::string(sequence);
  r.position = clamp_position(position);
  r.mode = mode_text(normal);
  return r;
}

}  // namespace trigger

namespace {

TriggerRequest plain(TriggerDefDesc def) {
  return trigger::request(std::move(def), std::nullopt, false, 0.0f,
                          trigger::k_default_sequence);
}

}  // namespace

TriggerRequest Trigger::rising(std::uint16_t channel) {
  return plain({TriggerDefDesc::Edge{channel, "rising"}});
}

TriggerRequest Trigger::falling(std::uint16_t channel) {
  return plain({TriggerDefDesc::Edge{channel, "falling"}});
}

TriggerRequest Trigger::pulse(std::uint16_t channel, std::string polarity,
                              std::optional<double> min_width, std::optional<double> max_width) {
  return plain({TriggerDefDesc::Pulse{channel, std::move(polarity), min_width, max_width}});
}

TriggerRequest Trigger::steps(std::vector<TrigStepDesc> steps) {
  return plain({TriggerDefDesc::Steps{std::move(steps)}});
}

TriggerRequest Trigger::external(std::string edge, std::string impedance) {
  return plain({TriggerDefDesc::Ext{std::move(edge), std::move(impedance)}});
}

TriggerRequest Trigger::immediate() { return plain({TriggerDefDesc::None{}}); }

TriggerRequest Trigger::sequence(TriggerRequest a, TriggerRequest b, std::string_view sequence) {
  // a.position goes through clamp_position again, which leaves an already clamped value unchanged.
  return trigger::request(std::move(a.trig_a), std::move(b.trig_a), false, a.position, sequence);
}

TriggerRequest TriggerExt::at(TriggerRequest request, float position) {
  // Clamped as request() does, so at(r, 2.0f) yields 0.9f.
  request.position = trigger::clamp_position(position);
  return request;
}

TriggerRequest TriggerExt::mode(TriggerRequest request, bool normal) {
  request.mode = trigger::mode_text(normal);
  return request;
}

}  // namespace kv
