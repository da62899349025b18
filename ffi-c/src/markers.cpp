// The marker family: place, move, remove and clear markers, and read them
// as a batch of fixed-layout rows.
#include <cstdint>
#include <string>
#include <vector>

#include "api/markers.hpp"
#include "batch.hpp"
#include "frame.hpp"
#include "handles.hpp"

// A snapshot owned by the library. The label pointers that kv_markers_copy writes point into these
// rows and stay valid only until kv_markers_free.
struct kv_markers {
  struct Row {
    std::uint32_t id = 0;
    std::int64_t sample = 0;
    bool trigger = false;
    std::string label;  // the text the C row points into
  };
  std::vector<Row> rows;
};

namespace kv::ffi {
namespace {

constexpr std::string_view k_null_marker_batch = "the marker batch was NULL";

// data::text cuts each label at its first NUL, so the C string that c_str() gives is exactly the
// stored text.
kv_markers* batch_of(const std::vector<MarkerDesc>& markers) {
  auto* batch = new kv_markers;
  batch->rows.reserve(markers.size());
  for (const auto& m : markers) batch->rows.push_back({m.id, m.sample, m.trigger, data::text(m.label)});
  return batch;
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// value_or(0) turns a failed add into id 0, with the message stored.
KV_API uint32_t kv_marker_add(kv_workspace* ws, int64_t sample) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  return run([&] { return ws->workspace.markers().add(sample); }).value_or(0);
}

KV_API kv_status kv_marker_move(kv_workspace* ws, uint32_t id, int64_t sample) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.markers().move_to(id, sample); });
}

KV_API kv_status kv_marker_remove(kv_workspace* ws, uint32_t id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.markers().remove(id); });
}

KV_API kv_status kv_markers_clear(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.markers().clear(); });
}

// Not wrapped in run, so apart from a NULL workspace this path stores no error. Changes made after
// the call do not alter the batch.
KV_API kv_markers* kv_markers_read(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return batch_of(ws->workspace.markers().all());
}

KV_API size_t kv_markers_count(const kv_markers* batch) noexcept { return count_rows(batch); }

KV_API intptr_t kv_markers_copy(const kv_markers* batch, size_t first, kv_marker* out,
                                size_t capacity) noexcept {
  // The lambda fills one C row per batch row. The label is borrowed from the batch, not copied.
  return copy_rows(batch, k_null_marker_batch, first, out, capacity,
                   [](const kv_markers::Row& row, kv_marker& c) {
                     c.id = row.id;
                     c.sample = row.sample;
                     // The bool crosses the boundary as 1 or 0.
                     c.trigger = row.trigger ? 1 : 0;
                     c.label = row.label.c_str();
                   });
}

// delete on NULL does nothing, so freeing a NULL batch is harmless.
KV_API void kv_markers_free(kv_markers* batch) noexcept { delete batch; }

}  // extern "C"
