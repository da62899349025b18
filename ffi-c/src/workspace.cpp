// The workspace family: the cache-derived getters, the queued edits, the
// waits for saves and exports, and the release of the handle.
#include <optional>
#include <string>
#include <vector>

#include "frame.hpp"
#include "handles.hpp"
#include "record.hpp"

namespace kv::ffi {

// The export options as callers write them; every key may be left out.
struct Export {
  std::string source = "samples";
  std::vector<std::uint16_t> channels;
  std::vector<std::uint32_t> instances;
  std::string separator = ",";
  bool decimal_comma = false;
  std::optional<std::uint32_t> from_marker;
  std::optional<std::uint32_t> to_marker;
};

}  // namespace kv::ffi

namespace kv::rec {

// Tells the record reader how JSON maps onto Export: each key named here fills its member, and a
// key left out keeps the member's initializer. The tuple's order is also the order of the fields
// when a caller writes an array instead of an object. deny_unknown makes any other key a read
// failure.
template <>
struct RecordDef<ffi::Export> {
  using E = ffi::Export;
  static constexpr std::string_view expecting = "struct Export";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(
      defaulted("source", &E::source), defaulted("channels", &E::channels),
      defaulted("instances", &E::instances), defaulted("separator", &E::separator),
      defaulted("decimal_comma", &E::decimal_comma), defaulted("from_marker", &E::from_marker),
      defaulted("to_marker", &E::to_marker));
};

}  // namespace kv::rec

namespace kv::ffi {
namespace {

constexpr std::string_view k_never_saved = "this workspace has never been saved";
constexpr std::string_view k_no_view_state = "this workspace carries no view state";

// The braced list fills ExportOptions by position, so its order must follow the order of
// ExportOptions' members; the texts and lists are moved out of the parsed record.
ExportOptions options_of(Export e) {
  return ExportOptions{std::move(e.source), std::move(e.channels), std::move(e.instances),
                       std::move(e.separator), e.decimal_comma, e.from_marker, e.to_marker};
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// 0 is both the failure value and the answer when no id is known; after a 0, only kv_last_error
// tells a NULL handle from an unknown id.
KV_API uint64_t kv_workspace_id(kv_workspace* ws) noexcept {
  clear_error();
  // The comma expression stores the message first, then yields the failure value; each getter
  // below uses the same pattern.
  if (ws == nullptr) return remember(k_null_workspace), 0;
  return ws->workspace.id();
}

KV_API char* kv_workspace_path(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  // The path comes from the cache and is empty until the server has reported one, which gives the
  // state message rather than an empty text.
  auto path = ws->workspace.path();
  if (!path) return remember(k_never_saved), nullptr;
  return hand_out(*path);
}

KV_API bool kv_workspace_dirty(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), false;
  return ws->workspace.dirty();
}

KV_API char* kv_workspace_device_name(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return hand_out(ws->workspace.device_name());
}

KV_API char* kv_workspace_channels(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return json_out(ws->workspace.channels());
}

KV_API int32_t kv_workspace_channel(kv_workspace* ws, const char* name) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  auto n = text_in(name);
  if (!n) return -1;
  // run turns a failure, such as no matching channel, into an empty result and leaves its message.
  // An index found fits int32_t because it is at most 65535.
  auto index = run([&] { return ws->workspace.channel(*n); });
  return index ? static_cast<int32_t>(*index) : -1;
}

KV_API char* kv_workspace_ui_state(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto state = ws->workspace.ui_state();
  if (!state) return remember(k_no_view_state), nullptr;
  return hand_out(*state);
}

KV_API kv_status kv_workspace_close(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  // Only queues the close; the handle stays valid and still has to go through kv_workspace_free.
  return run_status([&] { return ws->workspace.close(); });
}

KV_API kv_status kv_workspace_set_ui_state(kv_workspace* ws, const char* state,
                                           bool mark_dirty) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto s = text_in(state);
  if (!s) return KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.set_ui_state(*s, mark_dirty); });
}

KV_API kv_status kv_workspace_attach_device(kv_workspace* ws, const char* serial) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto s = text_in(serial);
  if (!s) return KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.attach_device(*s); });
}

KV_API kv_status kv_workspace_save(kv_workspace* ws, const char* path, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto p = text_in(path);
  if (!p) return KV_ERR_ARGUMENT;
  // The time-out is converted before the request, so negative or NaN seconds become zero and huge
  // values mean no limit.
  const auto wait = seconds(timeout);
  return run_status([&] { return ws->workspace.save(*p, wait); });
}

KV_API kv_status kv_workspace_export_csv(kv_workspace* ws, const char* path, const char* options,
                                         double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto p = text_in(path);
  if (!p) return KV_ERR_ARGUMENT;
  // A NULL options text reads as every default. A text that does not read fails here with
  // KV_ERR_ARGUMENT, before anything is sent; "the export options" names the argument in the
  // stored message.
  auto e = json_in<Export>(options, "the export options");
  if (!e) return KV_ERR_ARGUMENT;
  const auto opts = options_of(std::move(*e));
  const auto wait = seconds(timeout);
  return run_status([&] { return ws->workspace.export_csv(*p, opts, wait); });
}

KV_API char* kv_workspace_device_info(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto answer = run([&] { return ws->workspace.device_info(); });
  if (!answer) return nullptr;
  return json_out(*answer);
}

KV_API uint64_t kv_workspace_duplicate(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  // value_or(0) gives 0 both on failure, which leaves a message, and when the answer carried no
  // usable id, which leaves none.
  return run([&] { return ws->workspace.duplicate(); }).value_or(0);
}

// Does not clear the last error, unlike the calls above. Deleting NULL does nothing; when this was
// the connection's last handle, the delete waits for the connection to close.
KV_API void kv_workspace_free(kv_workspace* ws) noexcept { delete ws; }

}  // extern "C"
