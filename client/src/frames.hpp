// The three binary data pages the server sends instead of a JSON answer ("transitions", "hex_page",
// "items"), and the plain values read from them. The readers never fail: a short or cut page gives
// fewer entries, because a page is only ever data to show, and a partial view beats none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// One transition of a channel; the level byte is passed on as sent, whatever its value.
struct Edge {
    std::int64_t sample = 0;
    std::uint8_t level = 0;

    friend bool operator==(const Edge&, const Edge&) = default;
};

struct HexByte {
    std::uint16_t channel = 0;
    std::uint8_t byte = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const HexByte&, const HexByte&) = default;
};

// generation and total are the server's header words, passed through: the client derives nothing from them.
struct HexPage {
    std::vector<HexByte> bytes;
    std::uint32_t generation = 0;
    std::uint32_t total = 0;

    friend bool operator==(const HexPage&, const HexPage&) = default;
};

struct Item;

// The decoded string table of one items page and, in one list, the text indexes of all its items
// that resolved. Every item of the page shares it, so a page whose records all name one large text
// keeps that text once: an items page costs a small multiple of its own length, whatever it names.
// The strings sit end to end in one block, each followed by a NUL, so that a C caller can be handed
// them where they are.
class ItemTable {
public:
    ItemTable() = default;
    explicit ItemTable(const std::vector<std::string>& strings);

    std::size_t size() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    std::string_view operator[](std::size_t k) const noexcept {
        return {text_.get() + starts_[k], starts_[k + 1] - starts_[k] - 1};
    }
    // String k with its NUL: as C sees it, cut at its first NUL.
    const char* c_str(std::size_t k) const noexcept { return text_.get() + starts_[k]; }

    std::vector<std::uint32_t> refs;

private:
    friend std::vector<Item> read_items(std::span<const std::uint8_t> page);
    std::unique_ptr<char[]> text_;
    std::vector<std::size_t> starts_;  // of each string, then one past the last NUL
};

// The texts of one item, in index order: a view into its page's shared table.
class ItemTexts {
public:
    ItemTexts() = default;
    // Texts in a table of their own.
    ItemTexts(const std::vector<std::string>& texts);
    ItemTexts(std::initializer_list<std::string> texts) : ItemTexts(std::vector<std::string>(texts)) {}
    ItemTexts(std::shared_ptr<const ItemTable> table, std::size_t first, std::size_t count) noexcept
        : table_(std::move(table)), first_(first), count_(count) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::string_view operator[](std::size_t j) const noexcept { return (*table_)[index(j)]; }
    // Text j's position in the page's string table: equal for every item that names the same string.
    std::uint32_t index(std::size_t j) const noexcept { return table_->refs[first_ + j]; }
    const std::shared_ptr<const ItemTable>& table() const noexcept { return table_; }

    // Equal texts, wherever they are kept.
    friend bool operator==(const ItemTexts& a, const ItemTexts& b) noexcept;

private:
    std::shared_ptr<const ItemTable> table_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// texts holds the record's text indexes resolved through the page's string table.
struct Item {
    std::uint16_t channel = 0;
    std::uint8_t emphasis = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    ItemTexts texts;

    friend bool operator==(const Item&, const Item&) = default;
};

// Each takes the page without the binary message's 8-byte header and keeps no reference to it.
std::vector<Edge> read_transitions(std::span<const std::uint8_t> page);
HexPage read_hex_page(std::span<const std::uint8_t> page);
std::vector<Item> read_items(std::span<const std::uint8_t> page);

}  // namespace kv
