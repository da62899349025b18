// The trigger builders for C callers: each gives the JSON text of a trigger
// request to put under "trigger" in a capture request. They talk to no server.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "frame.hpp"
#include "json_write.hpp"
#include "record.hpp"
#include "trigger.hpp"

namespace kv::ffi {
namespace {

constexpr std::string_view k_null_channels = "the channel list was NULL";
constexpr std::string_view k_position_nan = "the trigger position was not a number";
constexpr std::string_view k_not_built = "a trigger was not one this library built: ";
constexpr std::string_view k_steps = "the steps";
constexpr std::array<std::string_view, 4> k_orders = {"a_or_b", "a_then_b", "b_then_a",
                                                      "a_and_b"};

// The position and mode the caller gives, applied last. A position that is
// not a number would be written as null, which no reader takes back.
std::optional<TriggerRequest> shape(TriggerRequest request, double position, const char* mode) {
  const float at = json::narrow_f32(position);
  if (std::isnan(at)) {
    remember(k_position_nan);
    return std::nullopt;
  }
  request = TriggerExt::at(std::move(request), at);
  if (mode == nullptr) return request;
  auto m = text_in(mode);
  if (!m) return std::nullopt;
  if (*m == "single") return TriggerExt::mode(std::move(request), false);
  if (*m == "normal") return TriggerExt::mode(std::move(request), true);
  remember("a trigger mode is \"single\" or \"normal\", not \"" + std::string(*m) + "\"");
  return std::nullopt;
}

char* shaped(TriggerRequest request, double position, const char* mode) {
  auto r = shape(std::move(request), position, mode);
  return r ? json_out(*r) : nullptr;
}

// A trigger text as the sequence takes it: one this library wrote.
std::optional<TriggerRequest> trigger_in(const char* text) {
  auto t = text_in(text);
  if (!t) return std::nullopt;
  auto read = rec::from_text<TriggerRequest>(*t);
  if (!read) {
    remember(std::string(k_not_built) + read.error().to_string());
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;
using kv::Trigger;

extern "C" {

KV_API char* kv_trigger_edge(uint16_t channel, const char* edge, double position,
                             const char* mode) noexcept {
  clear_error();
  auto e = text_in(edge);
  if (!e) return nullptr;
  if (*e == "rising") return shaped(Trigger::rising(channel), position, mode);
  if (*e == "falling") return shaped(Trigger::falling(channel), position, mode);
  remember("an edge is \"rising\" or \"falling\", not \"" + std::string(*e) + "\"");
  return nullptr;
}

KV_API char* kv_trigger_pulse(uint16_t channel, const char* polarity, double min_width,
                              double max_width, double position, const char* mode) noexcept {
  clear_error();
  auto p = text_in(polarity);
  if (!p) return nullptr;
  // A negative width means none; not-a-number is kept and written as null.
  auto width = [](double w) { return w < 0.0 ? std::nullopt : std::optional<double>(w); };
  return shaped(Trigger::pulse(channel, std::string(*p), width(min_width), width(max_width)),
                position, mode);
}

KV_API char* kv_trigger_logic(const uint16_t* channels, size_t count, double position,
                              const char* mode) noexcept {
  clear_error();
  if (channels == nullptr && count != 0) return remember(k_null_channels), nullptr;
  std::vector<std::uint16_t> list;
  if (count != 0) list.assign(channels, channels + count);
  return shaped(kv::trigger::request({kv::TriggerDefDesc::Logic{std::move(list)}}, std::nullopt,
                                     false, 0.0f, kv::trigger::k_default_sequence),
                position, mode);
}

KV_API char* kv_trigger_external(const char* edge, const char* impedance, double position,
                                 const char* mode) noexcept {
  clear_error();
  // Both are checked; when both fail, the second's message stays.
  auto e = text_in(edge);
  auto i = text_in(impedance);
  if (!e || !i) return nullptr;
  return shaped(Trigger::external(std::string(*e), std::string(*i)), position, mode);
}

KV_API char* kv_trigger_steps(const char* steps, double position, const char* mode) noexcept {
  clear_error();
  auto list = json_in<std::vector<kv::TrigStepDesc>>(steps, k_steps);
  if (!list) return nullptr;
  return shaped(Trigger::steps(std::move(*list)), position, mode);
}

KV_API char* kv_trigger_immediate(void) noexcept {
  clear_error();
  return json_out(Trigger::immediate());
}

KV_API char* kv_trigger_sequence(const char* a, const char* b, const char* order) noexcept {
  clear_error();
  auto o = text_in(order);
  if (!o) return nullptr;
  bool known = false;
  for (auto k : k_orders) known = known || k == *o;
  if (!known) {
    std::string message = "an order is one of ";
    for (std::size_t i = 0; i < k_orders.size(); ++i) {
      if (i) message += ", ";
      message += k_orders[i];
    }
    message += ", not \"" + std::string(*o) + "\"";
    remember(message);
    return nullptr;
  }
  // Both are read; when both fail, B's message stays.
  auto ta = trigger_in(a);
  auto tb = trigger_in(b);
  if (!ta || !tb) return nullptr;
  return json_out(Trigger::sequence(std::move(*ta), std::move(*tb), *o));
}

}  // extern "C"
