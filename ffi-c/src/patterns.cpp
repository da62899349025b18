// The pattern generator family: option forms, add and update, the preview,
// the attached generator over the cache, and the queued switches.
#include <vector>

#include "api/patterns.hpp"
#include "frame.hpp"
#include "handles.hpp"
#include "options.hpp"

namespace kv::ffi {
namespace {

// kv_pattern_add reports this when the add call itself succeeded but its result holds no
// description. The caller then gets NULL with this message, not an empty JSON text.
constexpr std::string_view k_no_description =
    "the script attached but the server described no generator";
// kv_pattern_current reports this when current() is empty. It is the only failure that call can
// report once the handle is known.
constexpr std::string_view k_none_attached = "no generator is attached";

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// Each entry point clears the stored message first, so a message left after a NULL return belongs
// to this call. options_out turns a failed run into NULL, as its declaration promises.
KV_API char* kv_pattern_options(kv_workspace* ws, const char* file_name) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto file = text_in(file_name);
  if (!file) return nullptr;
  return options_out(run([&] { return ws->workspace.patterns().options(*file); }));
}

// This takes the same path as kv_pattern_options, but with no file name to check, so only the null
// handle or the call itself can fail.
KV_API char* kv_pattern_config(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return options_out(run([&] { return ws->workspace.patterns().config(); }));
}

// The name and the option values are both checked before the workspace is reached. A refused
// option text returns NULL with the message options_in stored.
KV_API char* kv_pattern_add(kv_workspace* ws, const char* file_name, const char* options) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto file = text_in(file_name);
  if (!file) return nullptr;
  auto values = options_in(options);
  if (!values) return nullptr;
  // The result is wrapped twice. The outer layer is empty when run failed and kept its message.
  // The inner layer is empty when the script attached but no description came back. For example,
  // an outer value that holds an empty inner one ends at k_no_description.
  auto added = run([&] { return ws->workspace.patterns().add(*file, *values); });
  if (!added) return nullptr;
  if (!*added) return remember(k_no_description), nullptr;
  return json_out(**added);
}

KV_API kv_status kv_pattern_update(kv_workspace* ws, const char* options) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto values = options_in(options);
  if (!values) return KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.patterns().update(*values); });
}

// The timeout is converted outside the lambda, so the conversion happens once, before run starts.
KV_API kv_status kv_pattern_preview(kv_workspace* ws, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  const auto wait = seconds(timeout);
  return run_status([&] { return ws->workspace.patterns().preview(wait); });
}

KV_API char* kv_pattern_current(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  // current() is called directly, not through run, so here an empty result means only that none is
  // attached.
  auto current = ws->workspace.patterns().current();
  if (!current) return remember(k_none_attached), nullptr;
  return json_out(*current);
}

// A false return comes both from a null handle and from a real answer. Only the stored message
// tells them apart.
KV_API bool kv_pattern_generate_on_trigger(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), false;
  return ws->workspace.patterns().generate_on_trigger();
}

KV_API kv_status kv_pattern_set_enabled(kv_workspace* ws, bool enabled) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.patterns().set_enabled(enabled); });
}

KV_API kv_status kv_pattern_set_generate_on_trigger(kv_workspace* ws, bool enabled) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.patterns().set_generate_on_trigger(enabled); });
}

KV_API kv_status kv_pattern_remove(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.patterns().remove(); });
}

KV_API kv_status kv_pattern_resume(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.patterns().resume(); });
}

}  // extern "C"
