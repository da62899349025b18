// The three binary data pages the server sends instead of a JSON answer ("transitions", "hex_page",
// "items"), and the plain values read from them. The readers never fail: a short or cut page gives
// fewer entries, because a page is only ever data to show, and a partial view beats none.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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

// texts holds the record's text indexes resolved through the page's string table, each an own copy.
struct Item {
    std::uint16_t channel = 0;
    std::uint8_t emphasis = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<std::string> texts;

    friend bool operator==(const Item&, const Item&) = default;
};

// Each takes the page without the binary message's 8-byte header and keeps no reference to it.
std::vector<Edge> read_transitions(std::span<const std::uint8_t> page);
HexPage read_hex_page(std::span<const std::uint8_t> page);
std::vector<Item> read_items(std::span<const std::uint8_t> page);

}  // namespace kv
