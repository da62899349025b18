// The count and copy calls every row batch family shares. A batch is any
// record with a `rows` vector; `write(row, out)` fills one C row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame.hpp"

namespace kv::ffi {

// The number of rows; a NULL batch gives 0 without a message.
template <class Batch>
std::size_t count_rows(const Batch* batch) noexcept {
  clear_error();
  return batch ? batch->rows.size() : 0;
}

// Once the batch (and whatever else the family checks) passed: the output
// check, then rows start, start + 1, ... up to the capacity.
template <class Row, class Out, class Write>
std::intptr_t copy_out(std::span<const Row> rows, std::size_t start, Out* out,
                       std::size_t capacity, Write&& write) noexcept {
  if (out == nullptr && capacity != 0) return remember(k_null_output), -1;
  if (start >= rows.size()) return 0;
  const std::size_t n = std::min(capacity, rows.size() - start);
  for (std::size_t i = 0; i < n; ++i) write(rows[start + i], out[i]);
  return static_cast<std::intptr_t>(n);
}

template <class Batch, class Out, class Write>
std::intptr_t copy_rows(const Batch* batch, std::string_view null_batch, std::size_t start,
                        Out* out, std::size_t capacity, Write&& write) noexcept {
  clear_error();
  if (batch == nullptr) return remember(null_batch), -1;
  return copy_out(std::span(batch->rows), start, out, capacity, write);
}

}  // namespace kv::ffi
