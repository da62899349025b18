// The signal data functions: baud rate, edges, levels, edge search, the hex search and the packet
// groups.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/data.hpp"
#include "frame.hpp"
#include "handles.hpp"

namespace kv::ffi {
namespace {

// Used only when the pattern is NULL but its length is not 0.
constexpr std::string_view k_null_pattern = "the pattern was NULL";

// A negative end stands for the end of the captured data.
std::optional<std::int64_t> end_of(std::int64_t to) noexcept {
  // A negative end becomes no end, so the range runs to the end of the capture. For example, to =
  // -1 gives nullopt and to = 500 gives 500.
  if (to < 0) return std::nullopt;
  return to;
}

}  // namespace
}  // namespace kv::ffi

using namespace kv;
using namespace kv::ffi;

extern "C" {

// Each output pointer may be NULL, and that value is then skipped. The first of the pair is the
// measured rate and the second is the nearest standard rate. A failure keeps its message and maps
// it to a status through status_of.
KV_API kv_status kv_data_detect_baud(kv_workspace* ws, uint16_t channel, double* real,
                                     double* nearest) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), KV_ERR_ARGUMENT;
  auto rates = ws->workspace.data().detect_baud(channel);
  if (!rates) {
    remember(rates.error());
    return status_of(rates.error());
  }
  if (real != nullptr) *real = rates->first;
  if (nearest != nullptr) *nearest = rates->second;
  return KV_OK;
}

// out may be NULL only when capacity is 0. The capacity is also handed to transitions as its
// limit.
KV_API int64_t kv_data_transitions(kv_workspace* ws, uint16_t channel, int64_t from, int64_t to,
                                   kv_transition* out, size_t capacity) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  if (out == nullptr && capacity != 0) return remember(k_null_output), -1;
  // Pages beyond the caller's capacity would only be dropped, so none is asked for. The pages are
  // kept as read and copied out only once all arrived: a failure writes no row.
  std::vector<std::vector<Edge>> pages;
  auto done = ws->workspace.data().transitions(channel, from, end_of(to), capacity,
                                               [&](std::vector<Edge>&& edges) { pages.push_back(std::move(edges)); });
  if (!done) return remember(done.error()), -1;
  std::size_t n = 0;
  // The break only leaves the inner loop, but once n equals capacity every later page breaks at
  // its first edge. For example, with capacity 5 and pages of 3 and 4 edges, 3 rows come from the
  // first page and 2 from the second, and the call returns 5.
  for (const auto& page : pages) {
    for (const Edge& e : page) {
      if (n == capacity) break;
      out[n].sample = e.sample;
      out[n].level = e.level;
      ++n;
    }
  }
  return static_cast<int64_t>(n);
}

KV_API int32_t kv_data_level_at(kv_workspace* ws, uint16_t channel, int64_t sample) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  auto level = ws->workspace.data().level_at(channel, sample);
  if (!level) return remember(level.error()), -1;
  // An empty level means the sample has no known level, so it gives -1 with no message. A failed
  // request also gives -1, but with a message.
  return *level ? static_cast<int32_t>(**level) : -1;
}

KV_API int64_t kv_data_next_edge(kv_workspace* ws, uint16_t channel, int64_t from) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  auto sample = ws->workspace.data().next_edge(channel, from);
  if (!sample) return remember(sample.error()), -1;
  // When there is no edge in that direction the result is -1 with no message, unlike a failure.
  return sample->value_or(-1);
}

KV_API int64_t kv_data_previous_edge(kv_workspace* ws, uint16_t channel, int64_t from) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  auto sample = ws->workspace.data().previous_edge(channel, from);
  if (!sample) return remember(sample.error()), -1;
  return sample->value_or(-1);
}

KV_API int64_t kv_data_find_hex(kv_workspace* ws, const uint8_t* pattern, size_t pattern_len, uint64_t from,
                                bool backwards, const char* hidden) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), -1;
  // A NULL pattern with length 0 leaves the byte vector empty.
  if (pattern == nullptr && pattern_len != 0) return remember(k_null_pattern), -1;
  // hidden is read as a JSON list of instance ids. If it cannot be read, json_in's outcome stands
  // and the call returns -1.
  auto h = json_in<std::vector<std::uint32_t>>(hidden, "the hidden instances");
  if (!h) return -1;
  std::vector<std::uint8_t> bytes;
  if (pattern_len != 0) bytes.assign(pattern, pattern + pattern_len);
  auto index = ws->workspace.data().find_hex(bytes, from, backwards, *h);
  if (!index) return remember(index.error()), -1;
  // Not found gives -1 with no message.
  if (!*index) return -1;
  // An index of 2^63 or more would turn negative when cast to int64_t.
  if (**index > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    // Passed on as it is, it would wrap, possibly to -1, which reads as "not found".
    remember("the match index " + std::to_string(**index) + " does not fit a signed 64-bit number");
    return -1;
  }
  return static_cast<int64_t>(**index);
}

// The filter is read as JSON into a RowFilter, and the groups are written back out as JSON text. A
// NULL result means an unreadable filter, a NULL workspace or a failed request.
KV_API char* kv_data_packet_groups(kv_workspace* ws, const char* filter) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto f = json_in<RowFilter>(filter, "the filter");
  if (!f) return nullptr;
  auto groups = ws->workspace.data().packet_groups(*f);
  if (!groups) return remember(groups.error()), nullptr;
  return json_out(*groups);
}

}  // extern "C"
