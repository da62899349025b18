// The decoder family: attached decoders, their option forms, add and update,
// VAC lists, progress and its waits, and the queued pause, remove and
// relaunch.
#include <vector>

#include "api/decoders.hpp"
#include "frame.hpp"
#include "handles.hpp"
#include "options.hpp"

namespace kv::ffi {
namespace {

// Builds one decoder's JSON object with its keys already in ascending order, which is the order
// json_out writes dynamic objects in.
json::Value decoder_value(const Decoder& d) {
  return json::make_object({
      {"file_name", json::Value(d.file_name)},
      {"instance_id", json::Value(d.instance_id)},
      {"name", json::Value(d.name)},
  });
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// Returns a caller-owned JSON array, released with kv_string_free, holding one object per decoder
// from all(). With no decoders the array is empty. A NULL workspace gives NULL and a stored
// message.
KV_API char* kv_decoders(kv_workspace* ws) noexcept {
  // Clearing first means kv_last_error reads NULL after a successful call. Every export does this
  // before anything else.
  clear_error();
  // The comma operator stores the message and yields the failure value in a single return.
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  kv::json::Array list;
  for (const auto& d : ws->workspace.decoders().all()) list.push_back(decoder_value(d));
  return json_out(kv::json::Value(std::move(list)));
}

// The time-out goes through seconds(), so a negative or NaN value waits zero and 2^64 s or more
// waits without limit. status_of maps the error kind to the returned status, for example Timeout
// gives KV_ERR_TIMEOUT.
KV_API kv_status kv_decoders_wait(kv_workspace* ws, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  const auto wait = seconds(timeout);
  return run_status([&] { return ws->workspace.decoders().wait(wait); });
}

// Returns the new instance id, or 0 on any failure. The file name and options are both checked
// before the workspace is touched, so a bad argument sends nothing. NULL options means an empty
// option list.
KV_API uint32_t kv_decoder_add(kv_workspace* ws, const char* file_name,
                               const char* options) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  auto file = text_in(file_name);
  if (!file) return 0;
  auto values = options_in(options);
  if (!values) return 0;
  auto added = run([&] { return ws->workspace.decoders().add(*file, *values); });
  // A failed run yields nullopt, and 0 then stands for the failure; the message is in
  // kv_last_error.
  return added ? added->instance_id : 0;
}

// Gives the options the decoder file offers, in the JSON description form built by options_out, or
// NULL when the name is invalid or the operation fails.
KV_API char* kv_decoder_options(kv_workspace* ws, const char* file_name) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto file = text_in(file_name);
  if (!file) return nullptr;
  return options_out(run([&] { return ws->workspace.decoders().options(*file); }));
}

// Gives the same description form, but for the options of an instance that is already attached.
KV_API char* kv_decoder_config(kv_workspace* ws, uint32_t instance_id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return options_out(run([&] { return ws->workspace.decoders().instance_options(instance_id); }));
}

// Unlike kv_decoder_add, options that fail to parse give KV_ERR_ARGUMENT here rather than a zero
// id.
KV_API kv_status kv_decoder_update(kv_workspace* ws, uint32_t instance_id,
                                   const char* options) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto values = options_in(options);
  if (!values) return KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.decoders().update(instance_id, *values); });
}

KV_API char* kv_decoder_vacs(kv_workspace* ws, uint32_t instance_id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto vacs = run([&] { return ws->workspace.decoders().vacs(instance_id); });
  return vacs ? json_out(*vacs) : nullptr;
}

// Waits for a single instance by passing a one-element list to wait_for_instances.
KV_API kv_status kv_decoder_wait(kv_workspace* ws, uint32_t instance_id, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  const auto wait = seconds(timeout);
  return run_status(
      [&] { return ws->workspace.decoders().wait_for_instances({instance_id}, wait); });
}

// Not wrapped in run, so the value is returned as it is. A NULL workspace also gives 0, which only
// kv_last_error tells apart from zero progress.
KV_API uint8_t kv_decoder_progress(kv_workspace* ws, uint32_t instance_id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  return ws->workspace.decoders().progress(instance_id);
}

// Pause, remove and relaunch share one shape: validate the handle, then map the operation's result
// to a status.
KV_API kv_status kv_decoder_pause(kv_workspace* ws, uint32_t instance_id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.decoders().pause(instance_id); });
}

KV_API kv_status kv_decoder_remove(kv_workspace* ws, uint32_t instance_id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.decoders().remove(instance_id); });
}

KV_API kv_status kv_decoder_relaunch(kv_workspace* ws, uint32_t instance_id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.decoders().relaunch(instance_id); });
}

}  // extern "C"
