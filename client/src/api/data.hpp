// Signal queries and decoded row queries, with their paging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "frames.hpp"
#include "json_value.hpp"
#include "records_rows.hpp"
#include "state.hpp"

namespace kv {

// The request fields {"filter": the filter as a JSON object}: all eight keys, an unset bound as null.
json::Object filter_fields(const RowFilter& filter);

class DataApi {
 public:
  // Edges asked for in one "transitions" request; a page this full hints that more follow.
  static constexpr std::uint32_t k_edge_page = 200000;
  // Rows asked for in one request of a paged list.
  static constexpr std::uint32_t k_row_page = 5000;

  // Receives the rows of one page as soon as they are read; an error ends the fetch with it.
  template <class Row>
  using PageSink = std::function<std::expected<void, Error>(std::vector<Row>&& rows)>;

  DataApi(std::shared_ptr<Connection> conn, State state);

  // ---- signal queries ----

  // (real, nearest); a missing or non-numeric value gives 0.0.
  std::expected<std::pair<double, double>, Error> detect_baud(std::uint16_t channel) const;
  // The edges from `from` up to `to` (default: last_sample()), fetched page by page. With `enough`,
  // no page is asked for once that many edges are held (one page is always asked for, so that a
  // failure shows); the edges held are then the first of the full answer.
  std::expected<std::vector<Edge>, Error> transitions(
      std::uint16_t channel, std::int64_t from, std::optional<std::int64_t> to,
      std::optional<std::size_t> enough = std::nullopt) const;
  // The same, handing over the edges of each page as it is read.
  using EdgeSink = std::function<void(std::vector<Edge>&& edges)>;
  std::expected<void, Error> transitions(std::uint16_t channel, std::int64_t from,
                                         std::optional<std::int64_t> to, std::optional<std::size_t> enough,
                                         const EdgeSink& sink) const;
  std::expected<std::optional<std::uint8_t>, Error> level_at(std::uint16_t channel,
                                                             std::int64_t sample) const;
  std::expected<std::optional<std::int64_t>, Error> next_edge(std::uint16_t channel,
                                                              std::int64_t from) const;
  std::expected<std::optional<std::int64_t>, Error> previous_edge(std::uint16_t channel,
                                                                  std::int64_t from) const;
  std::expected<std::optional<std::int64_t>, Error> seek(std::uint16_t channel, std::int64_t from,
                                                         std::int8_t direction) const;
  // The exclusive end of the captured data from the cache; 0 when unknown. Never fails or waits.
  std::int64_t last_sample() const;

  // ---- decoded rows ----

  // The generic paged fetch: "offset" and "count" set on a copy of `base` for each request, the
  // list under `key` read as Row. Rows go to `sink` page by page; a failure on any page ends the
  // fetch with it. Defined for HexByteDesc, ItemRowDesc and PacketDesc.
  template <class Row>
  std::expected<void, Error> pages(std::string_view name, std::string_view key,
                                   const json::Object& base, const PageSink<Row>& sink) const;
  // The same, gathering every row; on a failure only the error is returned.
  template <class Row>
  std::expected<std::vector<Row>, Error> pages(std::string_view name, std::string_view key,
                                               const json::Object& base) const;

  std::expected<std::vector<HexByteDesc>, Error> hex(const std::vector<std::uint32_t>& hidden) const;
  std::expected<void, Error> hex(const std::vector<std::uint32_t>& hidden,
                                 const PageSink<HexByteDesc>& sink) const;
  std::expected<std::vector<ItemRowDesc>, Error> items(const RowFilter& filter,
                                                       const std::vector<std::uint32_t>& hidden) const;
  std::expected<void, Error> items(const RowFilter& filter, const std::vector<std::uint32_t>& hidden,
                                   const PageSink<ItemRowDesc>& sink) const;
  std::expected<std::vector<PacketDesc>, Error> packets(const RowFilter& filter) const;
  std::expected<void, Error> packets(const RowFilter& filter, const PageSink<PacketDesc>& sink) const;
  // One request, no paging.
  std::expected<std::vector<PacketGroup>, Error> packet_groups(const RowFilter& filter) const;
  std::expected<std::optional<std::uint64_t>, Error> find_hex(
      const std::vector<std::uint8_t>& pattern, std::uint64_t from, bool backwards,
      const std::vector<std::uint32_t>& hidden) const;
  std::expected<HexPage, Error> instance_hex(std::uint32_t instance_id, std::uint32_t offset,
                                             std::uint32_t count) const;
  // Asks even when from >= the end.
  std::expected<std::vector<Item>, Error> instance_items(std::uint32_t instance_id, std::int64_t from,
                                                         std::optional<std::int64_t> to,
                                                         std::int64_t min_len) const;

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

namespace data {

// The offset after `rows` more rows, or none when it would pass 2^32 - 1: asking again from a
// wrapped offset would repeat the data for ever.
std::optional<std::uint32_t> advance(std::uint32_t offset, std::size_t rows) noexcept;

// The rows of one JSON list, read as Row: each text is copied once, from the value into its row.
template <class Row>
std::expected<std::vector<Row>, Error> take_list(const json::Value& list);

// What one answer of a paged list holds.
template <class Row>
struct Page {
  bool listed = false;  // the list's key is present
  std::vector<Row> rows;
  std::optional<std::uint64_t> total;  // a non-negative integer "total"
};

// One answer's page read straight from its text into the rows, room made at once for `expected`
// rows (as far as the text can hold them). None when the text holds anything this reading does not
// take as it is (a fault, a row with a repeated key): reading through the parsed value then decides.
// `plain_answer`: none also unless the text has exactly one top-level "id" and its "type" (if any) is
// neither "busy" nor "error", so that a text routed on its head alone is taken only when the full
// routing rules would have given it the same way.
template <class Row>
std::optional<Page<Row>> read_page_text(std::string_view answer, std::string_view key, std::size_t expected = 0,
                                        bool plain_answer = false);
// The same through the parsed value: the last of repeated keys
// counts, and faults are reported as the value's readers word them.
template <class Row>
std::expected<Page<Row>, Error> read_page_value(const json::Value& answer, std::string_view key);
// From the text where it can, through the value otherwise: the result is the value's in every case.
template <class Row>
std::expected<Page<Row>, Error> read_page(std::string_view answer, std::string_view key, std::size_t expected = 0);

}  // namespace data
}  // namespace kv
