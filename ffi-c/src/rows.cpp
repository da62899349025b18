// The decoded-row batches: packets, items and hex bytes. A read builds its batch straight from
// each page as it arrives, so the records of the whole query never live beside the batch. Rows sit
// in blocks that never move and texts in one arena, so a batch costs about its rows and their text
// bytes, however many pages made it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "api/data.hpp"
#include "batch.hpp"
#include "frame.hpp"
#include "handles.hpp"

namespace kv::ffi {
namespace {

constexpr std::string_view k_null_packets = "the packet batch was NULL";
constexpr std::string_view k_null_items = "the item batch was NULL";
constexpr std::string_view k_null_hex = "the hex batch was NULL";
constexpr std::string_view k_filter = "the filter";
constexpr std::string_view k_hidden = "the hidden instances";

// Rows in blocks that double up to a fixed size and then stay at it: adding never moves a row, and
// what is set aside beyond the rows is at most one block.
template <class Row>
class Rows {
 public:
  std::size_t size() const noexcept { return size_; }

  // A new row, zeroed whole, padding included, so that a whole-row copy hands out no stale bytes.
  Row& add() {
    if (size_ == end_) {
      const std::size_t n = std::clamp<std::size_t>(size_, k_first, k_largest);
      blocks_.push_back(Block{std::make_unique_for_overwrite<Row[]>(n), end_});
      end_ += n;
    }
    Block& b = blocks_.back();
    Row& row = b.rows[size_ - b.start];
    std::memset(static_cast<void*>(&row), 0, sizeof row);
    ++size_;
    return row;
  }

  // The rows from i (below size()) to the end of i's block.
  std::span<const Row> from(std::size_t i) const noexcept {
    auto b = std::upper_bound(blocks_.begin(), blocks_.end(), i,
                              [](std::size_t at, const Block& block) { return at < block.start; });
    --b;
    const std::size_t block_end = std::next(b) == blocks_.end() ? size_ : std::next(b)->start;
    return {b->rows.get() + (i - b->start), block_end - i};
  }

 private:
  static constexpr std::size_t k_first = 64;
  static constexpr std::size_t k_largest = 8192;
  struct Block {
    std::unique_ptr<Row[]> rows;
    std::size_t start;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t end_ = 0;  // rows the blocks can hold
};

// The texts of a batch, each NUL-terminated and cut at its first NUL (all a C caller could see of
// it), packed into large blocks. A text too long to pack well gets a block of its own, so no block
// wastes more than an eighth of itself.
class Texts {
 public:
  const char* add(std::string_view text) {
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
      text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    }
    if (text.empty()) return "";
    const std::size_t need = text.size() + 1;
    char* at;
    if (need > k_block / 8) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
      at = blocks_.back().get();
    } else {
      if (need > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(k_block));
        next_ = blocks_.back().get();
        left_ = k_block;
      }
      at = next_;
      next_ += need;
      left_ -= need;
    }
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return at;
  }

 private:
  static constexpr std::size_t k_block = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// copy_rows for rows kept in blocks: the same checks and results, block by block.
template <class Batch, class Out, class Write>
std::intptr_t copy_blocks(const Batch* batch, std::string_view null_batch, std::size_t start, Out* out,
                          std::size_t capacity, Write&& write) noexcept {
  clear_error();
  if (batch == nullptr) return remember(null_batch), -1;
  const auto& rows = batch->rows;
  if (out == nullptr && capacity != 0) return remember(k_null_output), -1;
  std::size_t done = 0;
  while (done < capacity && start < rows.size() && rows.size() - start > done) {
    done += static_cast<std::size_t>(copy_out(rows.from(start + done), 0, out + done, capacity - done, write));
  }
  return static_cast<std::intptr_t>(done);
}

}  // namespace
}  // namespace kv::ffi

struct kv_packets {
  kv::ffi::Rows<kv_packet> rows;
  kv::ffi::Texts texts;
};

struct kv_items {
  kv::ffi::Rows<kv_item> rows;
  kv::ffi::Texts texts;
  // The string tables of binary pages, whose texts the rows point into where they are.
  std::vector<std::shared_ptr<const kv::ItemTable>> tables;
};

struct kv_hex {
  kv::ffi::Rows<kv_hex_byte> rows;
  std::uint32_t generation = 0;
  std::uint32_t total = 0;
};

using namespace kv;
using namespace kv::ffi;

namespace {

void add_hex(kv_hex& batch, std::uint16_t channel, std::uint8_t byte, std::int64_t start, std::int64_t end) {
  kv_hex_byte& row = batch.rows.add();
  row.channel = channel;
  row.start = start;
  row.end = end;
  row.byte = byte;
}

}  // namespace

extern "C" {

// ---- packets ----

KV_API kv_packets* kv_packets_read(kv_workspace* ws, const char* filter) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto f = json_in<RowFilter>(filter, k_filter);
  if (!f) return nullptr;
  auto batch = std::make_unique<kv_packets>();
  auto done = ws->workspace.data().packets(*f, [&](std::vector<PacketDesc>&& page) -> std::expected<void, Error> {
    for (const PacketDesc& p : page) {
      kv_packet& row = batch->rows.add();
      row.instance_id = p.instance_id;
      row.root = p.root ? 1 : 0;
      row.channel = p.channel;
      row.start = p.start;
      row.end = p.end;
      row.title = batch->texts.add(p.title);
      row.content = batch->texts.add(p.content);
      row.title_bg = batch->texts.add(p.title_bg);
      row.content_bg = batch->texts.add(p.content_bg);
    }
    return {};
  });
  if (!done) return remember(done.error()), nullptr;
  return batch.release();
}

KV_API size_t kv_packets_count(const kv_packets* batch) noexcept { return count_rows(batch); }

KV_API intptr_t kv_packets_copy(const kv_packets* batch, size_t start, kv_packet* out, size_t capacity) noexcept {
  // Field by field: the padding of the caller's rows stays as it was.
  return copy_blocks(batch, k_null_packets, start, out, capacity, [](const kv_packet& row, kv_packet& o) {
    o.instance_id = row.instance_id;
    o.root = row.root;
    o.channel = row.channel;
    o.start = row.start;
    o.end = row.end;
    o.title = row.title;
    o.content = row.content;
    o.title_bg = row.title_bg;
    o.content_bg = row.content_bg;
  });
}

KV_API void kv_packets_free(kv_packets* batch) noexcept { delete batch; }

// ---- items ----

KV_API kv_items* kv_items_read(kv_workspace* ws, const char* filter, const char* hidden) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto f = json_in<RowFilter>(filter, k_filter);
  if (!f) return nullptr;
  auto h = json_in<std::vector<std::uint32_t>>(hidden, k_hidden);
  if (!h) return nullptr;
  auto batch = std::make_unique<kv_items>();
  auto done = ws->workspace.data().items(*f, *h, [&](std::vector<ItemRowDesc>&& page) -> std::expected<void, Error> {
    for (const ItemRowDesc& i : page) {
      kv_item& row = batch->rows.add();
      row.instance_id = i.instance_id;
      row.channel = i.channel;
      row.start = i.start;
      row.end = i.end;
      row.emphasis = i.emphasis;
      row.content = batch->texts.add(i.content);
    }
    return {};
  });
  if (!done) return remember(done.error()), nullptr;
  return batch.release();
}

KV_API kv_items* kv_items_read_instance(kv_workspace* ws, uint32_t instance_id, int64_t from, int64_t to,
                                        int64_t min_len) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto page = ws->workspace.data().instance_items(instance_id, from, to < 0 ? std::nullopt : std::optional(to),
                                                  min_len);
  if (!page) return remember(page.error()), nullptr;
  auto batch = std::make_unique<kv_items>();
  // The items of a page share its string table, which the batch keeps: every text was copied once,
  // from the page into the table, NUL-terminated, however many items name it.
  const ItemTable* table = nullptr;
  for (const Item& item : *page) {
    kv_item& row = batch->rows.add();
    row.instance_id = instance_id;
    row.channel = item.channel;
    row.start = item.start;
    row.end = item.end;
    row.emphasis = item.emphasis;
    if (item.texts.empty()) {
      row.content = "";
      continue;
    }
    if (item.texts.table().get() != table) {
      table = item.texts.table().get();
      batch->tables.push_back(item.texts.table());
    }
    row.content = table->c_str(item.texts.index(0));
  }
  return batch.release();
}

KV_API size_t kv_items_count(const kv_items* batch) noexcept { return count_rows(batch); }

KV_API intptr_t kv_items_copy(const kv_items* batch, size_t start, kv_item* out, size_t capacity) noexcept {
  return copy_blocks(batch, k_null_items, start, out, capacity, [](const kv_item& row, kv_item& o) {
    o.instance_id = row.instance_id;
    o.channel = row.channel;
    o.start = row.start;
    o.end = row.end;
    o.emphasis = row.emphasis;
    o.content = row.content;
  });
}

KV_API void kv_items_free(kv_items* batch) noexcept { delete batch; }

// ---- hex bytes ----

KV_API kv_hex* kv_hex_read(kv_workspace* ws, const char* hidden) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto h = json_in<std::vector<std::uint32_t>>(hidden, k_hidden);
  if (!h) return nullptr;
  auto batch = std::make_unique<kv_hex>();
  auto done = ws->workspace.data().hex(*h, [&](std::vector<HexByteDesc>&& page) -> std::expected<void, Error> {
    for (const HexByteDesc& b : page) add_hex(*batch, b.channel, b.byte, b.start, b.end);
    return {};
  });
  if (!done) return remember(done.error()), nullptr;
  batch->total = static_cast<std::uint32_t>(batch->rows.size());
  return batch.release();
}

KV_API kv_hex* kv_hex_read_instance(kv_workspace* ws, uint32_t instance_id, uint32_t offset,
                                    uint32_t count) noexcept {
  clear_error();
  if (ws == nullptr) return remember(k_null_workspace), nullptr;
  auto page = ws->workspace.data().instance_hex(instance_id, offset, count);
  if (!page) return remember(page.error()), nullptr;
  auto batch = std::make_unique<kv_hex>();
  for (const HexByte& b : page->bytes) add_hex(*batch, b.channel, b.byte, b.start, b.end);
  batch->generation = page->generation;
  batch->total = page->total;
  return batch.release();
}

KV_API size_t kv_hex_count(const kv_hex* batch) noexcept { return count_rows(batch); }

KV_API intptr_t kv_hex_copy(const kv_hex* batch, size_t start, kv_hex_byte* out, size_t capacity) noexcept {
  // Whole rows: the batch's rows were zeroed before their fields were set.
  return copy_blocks(batch, k_null_hex, start, out, capacity, [](const kv_hex_byte& row, kv_hex_byte& o) {
    std::memcpy(static_cast<void*>(&o), &row, sizeof row);
  });
}

KV_API uint32_t kv_hex_generation(const kv_hex* batch) noexcept {
  clear_error();
  return batch ? batch->generation : 0;
}

KV_API uint32_t kv_hex_total(const kv_hex* batch) noexcept {
  clear_error();
  return batch ? batch->total : 0;
}

KV_API void kv_hex_free(kv_hex* batch) noexcept { delete batch; }

}  // extern "C"
