// The measurement family: add measurements between markers or samples,
// change, remove and clear them, wait for the server to compute them, and
// read them as a batch of rows, each with its own list of values.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/measures.hpp"
#include "batch.hpp"
#include "frame.hpp"
#include "handles.hpp"

// A snapshot like the marker batch. Each row owns its own list of values, which is read separately
// by row index through kv_measure_values_copy.
struct kv_measures {
  // One computed result: its kind text and its number.
  struct Value {
    std::string kind;
    double value = 0;
  };
  struct Row {
    std::uint32_t id = 0;
    std::uint16_t channel = 0;
    std::uint32_t marker_a = 0;
    std::uint32_t marker_b = 0;
    std::uint8_t time_precision = 0;
    std::uint8_t freq_precision = 0;
    bool computing = false;
    std::string kind;
    // Its size is what kv_measures_copy reports as value_count.
    std::vector<Value> values;
  };
  std::vector<Row> rows;
};

namespace kv::ffi {
namespace {

constexpr std::string_view k_null_measure_batch = "the measurement batch was NULL";
constexpr std::string_view k_no_such_index = "no measurement at that index";
constexpr std::string_view k_channel_range = "the channel was out of range";
constexpr std::string_view k_measure_kinds = "the measurement kinds";
// The fixed JSON array that kv_measure_kinds hands out.
constexpr std::string_view k_value_kinds =
    R"(["time","frequency","samples","edges","duty","min","max","average","rms"])";

using Kinds = std::vector<std::string>;

// Both the row kind and each value kind are cut at their first NUL. The row starts with an empty
// value list, is filled, and is then moved into the batch.
kv_measures* batch_of(const std::vector<MeasureDesc>& measures) {
  auto* batch = new kv_measures;
  batch->rows.reserve(measures.size());
  for (const auto& m : measures) {
    kv_measures::Row row{m.id,          m.channel,          m.marker_a,  m.marker_b,
                         m.time_precision, m.freq_precision, m.computing, data::text(m.kind),
                         {}};
    row.values.reserve(m.results.size());
    for (const auto& v : m.results) row.values.push_back({data::text(v.kind), v.value});
    batch->rows.push_back(std::move(row));
  }
  return batch;
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// Adds a measurement between two marker ids. kinds is a JSON array of strings: NULL means an empty
// list, but an empty text is refused. Returns the new id, or 0 with the message stored.
KV_API uint32_t kv_measure_add(kv_workspace* ws, uint32_t marker_a, uint32_t marker_b,
                               uint16_t channel, const char* kinds, uint8_t time_precision,
                               uint8_t freq_precision) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  auto k = json_in<Kinds>(kinds, k_measure_kinds);
  if (!k) return 0;
  return run([&] {
           return ws->workspace.measures().add(channel, marker_a, marker_b, *k, time_precision,
                                               freq_precision);
         })
      .value_or(0);
}

// The same as kv_measure_add, but it takes two sample positions instead of marker ids.
KV_API uint32_t kv_measure_between(kv_workspace* ws, int64_t sample_a, int64_t sample_b,
                                   uint16_t channel, const char* kinds, uint8_t time_precision,
                                   uint8_t freq_precision) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), 0;
  auto k = json_in<Kinds>(kinds, k_measure_kinds);
  if (!k) return 0;
  return run([&] {
           return ws->workspace.measures().between(channel, sample_a, sample_b, *k,
                                                   time_precision, freq_precision);
         })
      .value_or(0);
}

// The channel is signed so that any negative value leaves ch empty and move_to gets no channel.
// For example, -1 gives nullopt, 3 gives 3, and 65536 is refused rather than becoming 0.
KV_API kv_status kv_measure_move(kv_workspace* ws, uint32_t id, int64_t sample_a,
                                 int64_t sample_b, int32_t channel) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  std::optional<std::uint16_t> ch;
  if (channel >= 0) {
    // Cutting to 16 bits would move the measurement to another channel.
    if (channel > std::numeric_limits<std::uint16_t>::max()) {
      return remember(k_channel_range), KV_ERR_ARGUMENT;
    }
    ch = static_cast<std::uint16_t>(channel);
  }
  return run_status([&] { return ws->workspace.measures().move_to(id, sample_a, sample_b, ch); });
}

// Bad kinds JSON gives KV_ERR_ARGUMENT before the workspace is asked.
KV_API kv_status kv_measure_set_kinds(kv_workspace* ws, uint32_t id, const char* kinds,
                                      uint8_t time_precision, uint8_t freq_precision) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto k = json_in<Kinds>(kinds, k_measure_kinds);
  if (!k) return KV_ERR_ARGUMENT;
  return run_status([&] {
    return ws->workspace.measures().set_kinds(id, *k, time_precision, freq_precision);
  });
}

KV_API kv_status kv_measure_remove(kv_workspace* ws, uint32_t id) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.measures().remove(id); });
}

KV_API kv_status kv_measures_clear(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  return run_status([&] { return ws->workspace.measures().clear(); });
}

// Needs no workspace and returns a fresh copy on each call, to be freed with kv_string_free. The
// fixed text holds no NUL, so hand_out always succeeds unless allocation aborts.
KV_API char* kv_measure_kinds(void) noexcept {
  clear_error();
  return hand_out(k_value_kinds);
}

KV_API kv_measures* kv_measures_read(kv_workspace* ws) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  return batch_of(ws->workspace.measures().all());
}

// Blocks in the workspace's own wait, then snapshots the list it yields. Any failure, a time-out
// included, gives NULL with no status, so only kv_last_error tells the causes apart.
KV_API kv_measures* kv_measures_wait(kv_workspace* ws, double timeout) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  const auto limit = seconds(timeout);
  auto list = run([&] { return ws->workspace.measures().wait(limit); });
  return list ? batch_of(*list) : nullptr;
}

KV_API size_t kv_measures_count(const kv_measures* batch) noexcept { return count_rows(batch); }

KV_API intptr_t kv_measures_copy(const kv_measures* batch, size_t first, kv_measure* out,
                                 size_t capacity) noexcept {
  return copy_rows(batch, k_null_measure_batch, first, out, capacity,
                   [](const kv_measures::Row& row, kv_measure& c) {
                     c.id = row.id;
                     c.channel = row.channel;
                     c.marker_a = row.marker_a;
                     c.marker_b = row.marker_b;
                     c.time_precision = row.time_precision;
                     c.freq_precision = row.freq_precision;
                     c.computing = row.computing ? 1 : 0;
                     // Lets the caller size the buffer for kv_measure_values_copy.
                     c.value_count = row.values.size();
                     c.kind = row.kind.c_str();
                   });
}

// index is the row's position in the batch, not a measurement id. With 3 rows, index 3 gives -1
// and "no measurement at that index". The value kind pointers are borrowed from the batch.
KV_API intptr_t kv_measure_values_copy(const kv_measures* batch, size_t index, size_t first,
                                       kv_measure_value* out, size_t capacity) noexcept {
  clear_error();
  if (batch == nullptr) return remember(k_null_measure_batch), -1;
  if (index >= batch->rows.size()) return remember(k_no_such_index), -1;
  return copy_out(std::span(batch->rows[index].values), first, out, capacity,
                  [](const kv_measures::Value& v, kv_measure_value& c) {
                    c.kind = v.kind.c_str();
                    c.value = v.value;
                  });
}

// Frees every row and value text, so pointers copied out earlier become invalid.
KV_API void kv_measures_free(kv_measures* batch) noexcept { delete batch; }

}  // extern "C"
