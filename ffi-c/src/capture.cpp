// The capture family: start, stop, run and wait for captures, and the
// getters over the cache.
#include <optional>
#include <string>

#include "api/capture.hpp"
#include "frame.hpp"
#include "handles.hpp"
#include "server_msg.hpp"

namespace kv::ffi {
namespace {

// Names the request argument in both kinds of message, the one json_in gives for unreadable text
// and the one below for a parsed but unsendable request.
constexpr std::string_view k_request = "the capture request";
constexpr std::string_view k_no_config = "no capture has been configured yet";

// Every entry point below checks the workspace for NULL before it calls this, since it
// dereferences the handle.
CaptureApi& capture_of(kv_workspace* ws) { return ws->workspace.capture(); }

// A request that reads as JSON but cannot be sent is the caller's own bad
// argument, not a bad message of the server's.
std::optional<kv::CaptureRequest> request_in(const char* text) noexcept {
  // Text that does not read as a CaptureRequest comes back empty from json_in and is passed on as
  // it is; only a parsed request that sendable rejects gets the message below.
  auto r = json_in<kv::CaptureRequest>(text, k_request);
  if (r && !kv::capture::sendable(*r)) {
    remember(std::string(k_request) + " was not valid: " +
             std::string(kv::capture::k_position_not_finite));
    return std::nullopt;
  }
  return r;
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// Returns the index of the last captured sample. -1 stands for every failure: a NULL workspace, an
// unusable request, or an empty result from run, which value_or turns into -1.
KV_API int64_t kv_capture_run(kv_workspace* ws, const char* request, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  auto r = request_in(request);
  if (!r) return -1;
  // The timeout is converted once, before the call, so the lambda only carries the resulting wait.
  const auto wait = seconds(timeout);
  return run([&] { return capture_of(ws).run(*r, wait); }).value_or(-1);
}

// A NULL workspace and an unusable request both give KV_ERR_ARGUMENT, and neither reaches the
// capture.
KV_API kv_status kv_capture_start(kv_workspace* ws, const char* request) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto r = request_in(request);
  if (!r) return KV_ERR_ARGUMENT;
  return run_status([&] { return capture_of(ws).start(*r); });
}

KV_API kv_status kv_capture_stop(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return capture_of(ws).stop(); });
}

KV_API int64_t kv_capture_wait(kv_workspace* ws, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  const auto wait = seconds(timeout);
  return run([&] { return capture_of(ws).wait(wait); }).value_or(-1);
}

// A NULL workspace gives NULL with a message; otherwise the state text goes through hand_out.
KV_API char* kv_capture_state(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return hand_out(capture_of(ws).state());
}

KV_API bool kv_capture_running(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), false;
  return capture_of(ws).running();
}

KV_API char* kv_capture_config(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto config = capture_of(ws).config();
  // Before any capture is configured there is nothing to serialize, so NULL comes back with its
  // own message rather than an empty text.
  if (!config) return remember(k_no_config), nullptr;
  return hand_out(kv::server_msg_text(*config));
}

// 0 is also the answer for a NULL workspace; only the message kept by remember tells the two
// apart.
KV_API uint64_t kv_capture_sample_rate(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  return capture_of(ws).sample_rate();
}

KV_API uint32_t kv_capture_trigger_count(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  return capture_of(ws).trigger_count();
}

KV_API int64_t kv_capture_last_sample(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  return capture_of(ws).last_sample();
}

// Converts a count of samples to seconds; a caller holding the last index passes last + 1 as the
// count.
KV_API double kv_capture_seconds(kv_workspace* ws, int64_t samples) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0.0;
  return capture_of(ws).seconds(samples);
}

}  // extern "C"
