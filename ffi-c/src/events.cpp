// The event family: the latest cached message of a kind, a wait for one, the
// cached log lines, and subscriptions that call the caller back on a thread
// of their own.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/events.hpp"
#include "frame.hpp"
#include "handles.hpp"
#include "subscription.hpp"

namespace kv::ffi {
namespace {

constexpr std::string_view k_null_callback = "the event callback was NULL";
// Used as the description in "the event kinds was not valid JSON: ..." messages.
constexpr std::string_view k_event_kinds = "the event kinds";

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// Reads only what is already cached and never waits. With nothing cached for that kind, it stores
// "no <kind> event has arrived" and returns NULL.
KV_API char* kv_event_latest(kv_workspace* ws, const char* kind) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto k = text_in(kind);
  if (!k) return nullptr;
  auto event = ws->workspace.events().latest_raw(*k);
  if (!event) return remember("no " + std::string(*k) + " event has arrived"), nullptr;
  return json_out(*event);
}

KV_API char* kv_event_wait(kv_workspace* ws, const char* kind, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto k = text_in(kind);
  if (!k) return nullptr;
  const auto limit = seconds(timeout);
  auto event = run([&] { return ws->workspace.events().wait_for(*k, limit); });
  // Dereferenced twice: once for run's optional and once for the value that wait_for yields.
  return event ? json_out(**event) : nullptr;
}

KV_API char* kv_events_log(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return json_out(ws->workspace.events().log());
}

// kinds is a JSON array of strings, and NULL gives an empty list. The Delivery carries its own
// share of the run time, so the callback thread keeps it alive even if the workspace handle is
// released first. The stop flag starts false.
KV_API kv_subscription* kv_events_subscribe(kv_workspace* ws, const char* kinds,
                                            kv_event_callback callback, void* user) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  if (callback == nullptr) return remember(k_null_callback), nullptr;
  auto k = json_in<std::vector<std::string>>(kinds, k_event_kinds);
  if (!k) return nullptr;
  Delivery delivery{std::move(*k), callback, user, std::make_shared<std::atomic<bool>>(false),
                    ws->runtime, ws->workspace.events().subscribe()};
  return start(std::move(delivery));
}

// Accepts NULL as a no-op and leaves the thread's last error untouched.
KV_API void kv_events_unsubscribe(kv_subscription* subscription) noexcept {
  if (subscription == nullptr) return;
  stop(subscription);
}

}  // extern "C"
