// The data queries. Paged lists go page by page straight to their consumer, their rows read straight
// from each answer's text (or, for an answer that text reading leaves to the parsed value, with the
// texts moved out of the value rather than copied), and each answer released before the next
// request: a large query then costs its rows plus about one page.
#include "api/data.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fields.hpp"
#include "json_parse.hpp"
#include "record.hpp"

namespace kv {
namespace {

// Upper bound of a sample index: as_i64 caps unsigned values at it, and one_past stays at it
// instead of overflowing.
constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();

// One past a sample, held at the largest sample so that every loop over samples still ends.
std::int64_t one_past(std::int64_t sample) noexcept { return sample == k_i64_max ? sample : sample + 1; }

// Reads a JSON integer as int64. An I64 is taken as it is, and a U64 only up to 2^63 - 1. A larger
// U64 gives none rather than wrapping to a negative sample, and so do a missing member and any
// other kind.
std::optional<std::int64_t> as_i64(const json::Value* v) noexcept {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::I64) return v->as_i64();
  if (v->kind() == json::Kind::U64 && v->as_u64() <= static_cast<std::uint64_t>(k_i64_max)) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

// A missing member gives 0.0; a present one is converted by to_f64.
double as_f64_or_zero(const json::Value* v) noexcept { return v ? v->to_f64() : 0.0; }

// One array element per id, in the given order; an empty vector gives an empty array.
json::Value id_list(const std::vector<std::uint32_t>& ids) {
  json::Array a;
  a.reserve(ids.size());
  for (std::uint32_t id : ids) a.emplace_back(id);
  return json::Value(std::move(a));
}

// Sets a member of a request's fields, keeping them sorted.
void put(json::Object& fields, std::string key, json::Value value) {
  // Needs `fields` already sorted by json::key_less. The binary search finds the first member not
  // ordered before `key`, which is either that key itself or the place where inserting keeps the
  // order.
  auto at = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const json::Member& m, const std::string& k) { return json::key_less(m.first, k); });
  // An equal key is overwritten, so a key put twice appears once with the later value; this lets
  // pages() set "offset" and "count" over whatever the base already holds.
  if (at != fields.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    fields.emplace(at, std::move(key), std::move(value));
  }
}

// Texts of a parsed row are views into its message: the record reader copies
// each one once, straight into the row.
template <class Row>
json::Result<Row> take_row(const json::Value& v) {
  // Goes through the parsed value, unlike rec::Codec::read_text, which read_rows uses on raw text.
  return rec::from_value<Row>(v);
}

}  // namespace

json::Object filter_fields(const RowFilter& filter) {
  // The filter's JSON form sits under the single key "filter", ready for further members to be
  // added with put.
  return fields({{"filter", rec::to_value(filter)}});
}

namespace data {

// The check subtracts before adding, so the uint32 sum can never wrap. For example, offset
// 4294965000 and rows 5000 give max - offset = 2295 < 5000, hence none; offset 0 and rows 5000
// give 5000.
std::optional<std::uint32_t> advance(std::uint32_t offset, std::size_t rows) noexcept {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  if (rows > max - offset) return std::nullopt;
  return static_cast<std::uint32_t>(offset + rows);
}

// A value that is not an array fails with the codec's own "expecting" wording. The first element
// that fails ends the whole list with its error, and rows already read are dropped.
template <class Row>
std::expected<std::vector<Row>, Error> take_list(const json::Value& list) {
  if (!list.is_array()) {
    return std::unexpected(Error::Json{
        json::JsonError{rec::invalid_type(list, rec::Codec<std::vector<Row>>::expecting)}});
  }
  std::vector<Row> rows;
  rows.reserve(list.as_array().size());
  for (const auto& element : list.as_array()) {
    auto row = take_row<Row>(element);
    if (!row) return std::unexpected(Error::Json{std::move(row.error())});
    rows.push_back(std::move(*row));
  }
  return rows;
}

namespace {

// A JSON list of rows in place of `rows`, room made for `room` of them at once.
template <class Row>
bool read_rows(json::TextReader& r, std::vector<Row>& rows, std::size_t room) {
  // The next non-space character must open a list and the reader must accept one more nesting
  // level; otherwise the caller falls back to the parsed value.
  if (r.peek_ws() != '[' || !r.enter()) return false;
  r.eat();
  // Cleared so that a list key met again in the same answer replaces the earlier rows, matching
  // the parsed value, where the last of repeated keys counts.
  rows.clear();
  rows.reserve(room);
  json::TextReader::Seq s;
  for (;;) {
    // seq_next gives none on malformed text, false after the closing bracket and true when another
    // element follows.
    auto more = r.seq_next(s);
    if (!more) return false;
    if (!*more) break;
    // Any row the text codec does not take as it is returns false for the whole answer, leaving
    // the wording of the fault to the value readers.
    auto row = rec::Codec<Row>::read_text(r);
    if (!row) return false;
    rows.push_back(std::move(*row));
  }
  // leave() balances the enter() above before the list's close is checked.
  r.leave();
  return r.end_seq().has_value();
}

}  // namespace

// One pass over the answer: the rows are read in place from the text, every other member is
// checked and passed over, and the last of repeated keys counts, as in the parsed value. A text
// that parses gives the value's page here or none; what fails here is left to the value's
// readers, so that a fault is worded and ordered exactly as there.
template <class Row>
std::optional<Page<Row>> read_page_text(std::string_view answer, std::string_view key, std::size_t expected,
                                        bool plain_answer) {
  json::TextReader r(answer);
  // Counts top-level "id" keys, only when plain_answer is set; anything but exactly one makes the
  // text reading give none.
  std::size_t ids = 0;
  // Stays true when there is no "type" key at all; each "type" met overwrites it, so the last one
  // decides.
  bool plain_type = true;
  // The answer must be a JSON object; an array or scalar answer goes to the value readers.
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  r.eat();
  Page<Row> page;
  json::TextReader::Seq s;
  // One buffer is reused by every parse_string call; a name is compared before the next call
  // reuses it.
  std::string scratch;
  for (;;) {
    auto more = r.map_next(s);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto name = r.parse_string(scratch);
    if (!name) return std::nullopt;
    // The list key is matched first, so a list key spelled "total", "type" or "id" is read as the
    // list and nothing else.
    const bool is_list = *name == key;
    const bool is_total = !is_list && *name == "total";
    const bool is_type = plain_answer && !is_list && *name == "type";
    ids += plain_answer && !is_list && *name == "id" ? 1 : 0;
    if (!r.map_colon()) return std::nullopt;
    if (is_type) {
      if (r.peek_ws() == '"') {
        auto type = r.parse_string(scratch);
        if (!type) return std::nullopt;
        // Only a string type can mark the answer as not plain; a "type" of any other kind is
        // passed over and counts as plain.
        plain_type = *type != "busy" && *type != "error";
      } else {
        if (!r.skip_value()) return std::nullopt;
        plain_type = true;
      }
    } else if (is_list) {
      // Room is the expected page size, capped at half the bytes still unread, since each list
      // element takes at least two characters. For example, expected 5000 with 3000 bytes left
      // reserves 1500.
      if (!read_rows(r, page.rows, std::min(expected, (answer.size() - r.index()) / 2))) return std::nullopt;
      page.listed = true;
    } else if (const int c = r.peek_ws(); is_total && (c == '-' || (c >= '0' && c <= '9'))) {
      auto n = r.parse_number();
      if (!n) return std::nullopt;
      page.total = n->kind == json::Kind::U64 ? std::optional(n->u) : std::nullopt;
    } else {
      if (!r.skip_value()) return std::nullopt;
      if (is_total) page.total.reset();
    }
  }
  r.leave();
  // Both the object's close and the end of the text must follow, so trailing content sends the
  // answer to the value readers.
  if (!r.end_map() || !r.end()) return std::nullopt;
  if (plain_answer && (ids != 1 || !plain_type)) return std::nullopt;
  if (!page.listed) page.total.reset();  // as the value gives it: nothing without a list
  return page;
}

template <class Row>
std::expected<Page<Row>, Error> read_page_value(const json::Value& answer, std::string_view key) {
  // Starts unlisted with no rows and no total: the result when the list key is missing, which is
  // not an error.
  Page<Row> page;
  const json::Value* list = answer.find(key);
  if (list == nullptr) return page;
  auto rows = take_list<Row>(*list);
  // A bad row ends the page with the row's error; no partial page is returned.
  if (!rows) return std::unexpected(std::move(rows.error()));
  page.listed = true;
  page.rows = std::move(*rows);
  // "total" is looked at only once the list was found, and only as an unsigned integer; a missing
  // total means no further pages.
  const json::Value* total = answer.find("total");
  if (total != nullptr && total->kind() == json::Kind::U64) page.total = total->as_u64();
  return page;
}

template <class Row>
std::expected<Page<Row>, Error> read_page(std::string_view answer, std::string_view key, std::size_t expected) {
  // The text is tried first without plain_answer; only when it gives none is the whole answer
  // parsed and read again through the value.
  if (auto page = read_page_text<Row>(answer, key, expected)) return std::move(*page);
  auto value = json::parse(answer);
  // A text that does not parse fails with the parser's own error.
  if (!value) return std::unexpected(Error::Json{std::move(value.error())});
  return read_page_value<Row>(*value, key);
}

// Explicit instantiations for the three row types the queries use; any other Row needs its own
// lines here and below.
template std::expected<std::vector<HexByteDesc>, Error> take_list(const json::Value&);
template std::expected<std::vector<ItemRowDesc>, Error> take_list(const json::Value&);
template std::expected<std::vector<PacketDesc>, Error> take_list(const json::Value&);
template std::optional<Page<HexByteDesc>> read_page_text(std::string_view, std::string_view, std::size_t, bool);
template std::optional<Page<ItemRowDesc>> read_page_text(std::string_view, std::string_view, std::size_t, bool);
template std::optional<Page<PacketDesc>> read_page_text(std::string_view, std::string_view, std::size_t, bool);
template std::expected<Page<HexByteDesc>, Error> read_page_value(const json::Value&, std::string_view);
template std::expected<Page<ItemRowDesc>, Error> read_page_value(const json::Value&, std::string_view);
template std::expected<Page<PacketDesc>, Error> read_page_value(const json::Value&, std::string_view);
template std::expected<Page<HexByteDesc>, Error> read_page(std::string_view, std::string_view, std::size_t);
template std::expected<Page<ItemRowDesc>, Error> read_page(std::string_view, std::string_view, std::size_t);
template std::expected<Page<PacketDesc>, Error> read_page(std::string_view, std::string_view, std::size_t);

}  // namespace data

// The connection is shared with other APIs; the State is held by value.
DataApi::DataApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// ---- signal queries -----------------------------------------------------------------------------

std::expected<std::pair<double, double>, Error> DataApi::detect_baud(std::uint16_t channel) const {
  auto answer = conn_->request("detect_baud", fields({{"channel", channel}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Each missing or non-numeric member becomes 0.0 on its own, so one present value is kept even
  // when the other is absent.
  return std::pair{as_f64_or_zero(answer->find("real")), as_f64_or_zero(answer->find("nearest"))};
}

std::expected<void, Error> DataApi::transitions(std::uint16_t channel, std::int64_t from,
                                                std::optional<std::int64_t> to, std::optional<std::size_t> enough,
                                                const EdgeSink& sink) const {
  // With no `to` and no known data, end is 0, so any from >= 0 asks nothing and succeeds with no
  // edges.
  const std::int64_t end = to ? *to : last_sample();
  std::size_t held = 0;
  std::int64_t cursor = from;
  bool first = true;
  // A start at or past the end sends no request and succeeds.
  while (cursor < end) {
    std::vector<Edge> edges;
    {
      // The page goes before the sink runs.
      auto page = conn_->request_frame(
          "transitions",
          fields({{"channel", channel}, {"from", cursor}, {"to", end}, {"max", k_edge_page}}));
      if (!page) return std::unexpected(std::move(page.error()));
      // The frame lives only in this block; the edges are moved out before it ends.
      edges = read_transitions(*page);
    }
    // An empty page ends the walk even when earlier pages were full.
    if (edges.empty()) break;
    // The next request starts one past the last edge. For example, a full page of 200000 edges
    // ending at sample 5000000 moves the cursor to 5000001.
    const std::int64_t next = one_past(edges.back().sample);
    // Only a page of exactly k_edge_page edges or more asks for another; a shorter page is taken
    // as the last.
    const bool full = edges.size() >= k_edge_page;
    // Every edge of the first page counts, also those before `from`; later pages only from the cursor.
    if (!first) std::erase_if(edges, [cursor](const Edge& e) { return e.sample < cursor; });
    first = false;
    held += edges.size();
    sink(std::move(edges));
    // next <= cursor means no progress (the last sample held at the int64 maximum, or the last
    // edge before the cursor); stopping here keeps the loop from asking for the same page for
    // ever.
    if (next <= cursor || !full) break;
    // `enough` is checked only after a page is handed over, so at least one page always reaches
    // the sink.
    if (enough && held >= *enough) break;
    cursor = next;
  }
  return {};
}

std::expected<std::vector<Edge>, Error> DataApi::transitions(std::uint16_t channel, std::int64_t from,
                                                             std::optional<std::int64_t> to,
                                                             std::optional<std::size_t> enough) const {
  std::vector<Edge> result;
  // The first page's vector is moved in whole; later pages are appended after it, keeping sample
  // order.
  auto done = transitions(channel, from, to, enough, [&](std::vector<Edge>&& edges) {
    if (result.empty()) {
      result = std::move(edges);
    } else {
      result.insert(result.end(), edges.begin(), edges.end());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return result;
}

std::expected<std::optional<std::uint8_t>, Error> DataApi::level_at(std::uint16_t channel,
                                                                    std::int64_t sample) const {
  // A window one sample wide with at most one edge; the answer's first edge supplies the level,
  // and no edge gives none.
  auto page = conn_->request_frame(
      "transitions",
      fields({{"channel", channel}, {"from", sample}, {"to", one_past(sample)}, {"max", 1u}}));
  if (!page) return std::unexpected(std::move(page.error()));
  const auto edges = read_transitions(*page);
  if (edges.empty()) return std::nullopt;
  return edges.front().level;
}

std::expected<std::optional<std::int64_t>, Error> DataApi::next_edge(std::uint16_t channel,
                                                                     std::int64_t from) const {
  // Direction 1 asks forwards from `from`.
  return seek(channel, from, 1);
}

std::expected<std::optional<std::int64_t>, Error> DataApi::previous_edge(std::uint16_t channel,
                                                                         std::int64_t from) const {
  // Direction -1 asks backwards from `from`.
  return seek(channel, from, -1);
}

std::expected<std::optional<std::int64_t>, Error> DataApi::seek(std::uint16_t channel, std::int64_t from,
                                                                std::int8_t direction) const {
  auto answer = conn_->request("next_transition",
                               fields({{"channel", channel}, {"from", from}, {"dir", direction}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A missing, negative-out-of-range or non-integer "sample" gives none, read as no edge found.
  return as_i64(answer->find("sample"));
}

std::int64_t DataApi::last_sample() const {
  // The latest cached "state" event is preferred; the "hello" event is consulted only when that
  // has no last_sample.
  auto v = state_.field("state", "last_sample");
  if (!v) v = state_.field("hello", "last_sample");
  if (!v) return 0;
  const auto last = as_i64(&*v);
  // The stored value is the last sample itself, so one is added to make the end exclusive: 999
  // gives 1000. A value that is not an integer gives 0.
  return last ? one_past(*last) : 0;
}

// ---- decoded rows -------------------------------------------------------------------------------

template <class Row>
std::expected<void, Error> DataApi::pages(std::string_view name, std::string_view key,
                                          const json::Object& base, const PageSink<Row>& sink) const {
  // Offsets count rows already received, so each request starts exactly after the previous page.
  std::uint32_t offset = 0;
  for (;;) {
    // A fresh copy for each request; put overwrites any "offset" or "count" already in `base`.
    json::Object request = base;
    put(request, "offset", offset);
    put(request, "count", k_row_page);
    std::vector<Row> rows;
    bool more = false;
    {
      // The answer's text goes as soon as its rows are read; it is checked in the same pass.
      std::optional<data::Page<Row>> page;
      // Called back by read_text with the answer's text. Unchecked, only the fast text reading is
      // tried with plain_answer set, and its success is reported back. Checked, read_page decides
      // with the value readers as the fallback, and any fault becomes the error.
      auto read = [&](std::string_view answer, bool checked) -> std::expected<bool, Error> {
        if (!checked) {
          page = data::read_page_text<Row>(answer, key, k_row_page, true);
          return page.has_value();
        }
        auto whole = data::read_page<Row>(answer, key, k_row_page);
        if (!whole) return std::unexpected(std::move(whole.error()));
        page = std::move(*whole);
        return true;
      };
      if (auto done = conn_->read_text(name, std::move(request), read); !done) {
        return std::unexpected(std::move(done.error()));
      }
      // A missing list or an empty page ends the fetch with success even if "total" promised more,
      // which also stops a server that keeps giving nothing.
      if (!page->listed || page->rows.empty()) return {};
      rows = std::move(page->rows);
      // A page that would push the offset past 2^32 - 1 fails instead of wrapping back to earlier
      // rows.
      const auto next = data::advance(offset, rows.size());
      if (!next) {
        return std::unexpected(Error::Failed{std::string(name) +
                                             " holds more rows than a 32-bit offset can page through"});
      }
      offset = *next;
      // Another request only when the total is known and still beyond the new offset. For example,
      // total 12000 gives pages of 5000, 5000 and 2000, with offsets 5000, 10000 and 12000, and
      // stops after the third. A missing total means one page.
      more = page->total && *page->total > offset;
    }
    // The sink runs after the block, so the answer and its page are already released; a sink error
    // ends the fetch with that error.
    if (auto taken = sink(std::move(rows)); !taken) return std::unexpected(std::move(taken.error()));
    if (!more) return {};
  }
}

template <class Row>
std::expected<std::vector<Row>, Error> DataApi::pages(std::string_view name, std::string_view key,
                                                      const json::Object& base) const {
  std::vector<Row> all;
  // The first page's vector is taken over whole; later rows are moved in after it.
  auto done = pages<Row>(name, key, base, [&](std::vector<Row>&& rows) -> std::expected<void, Error> {
    if (all.empty()) {
      all = std::move(rows);
    } else {
      all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return all;
}

// Instantiations for the three row types of the paged queries below.
template std::expected<void, Error> DataApi::pages(std::string_view, std::string_view, const json::Object&,
                                                   const PageSink<HexByteDesc>&) const;
template std::expected<void, Error> DataApi::pages(std::string_view, std::string_view, const json::Object&,
                                                   const PageSink<ItemRowDesc>&) const;
template std::expected<void, Error> DataApi::pages(std::string_view, std::string_view, const json::Object&,
                                                   const PageSink<PacketDesc>&) const;
template std::expected<std::vector<HexByteDesc>, Error> DataApi::pages(std::string_view, std::string_view,
                                                                       const json::Object&) const;
template std::expected<std::vector<ItemRowDesc>, Error> DataApi::pages(std::string_view, std::string_view,
                                                                       const json::Object&) const;
template std::expected<std::vector<PacketDesc>, Error> DataApi::pages(std::string_view, std::string_view,
                                                                      const json::Object&) const;

namespace {
// Request names of the three paged lists; each is paired below with the key under which its answer
// lists the rows.
constexpr std::string_view k_hex_request = "hex_page_merged";
constexpr std::string_view k_items_request = "items_page";
constexpr std::string_view k_packets_request = "packet_page";

// The filter request extended with the hidden ids, kept in sorted key order by put.
json::Object items_fields(const RowFilter& filter, const std::vector<std::uint32_t>& hidden) {
  json::Object base = filter_fields(filter);
  put(base, "hidden", id_list(hidden));
  return base;
}
}  // namespace

std::expected<std::vector<HexByteDesc>, Error> DataApi::hex(const std::vector<std::uint32_t>& hidden) const {
  // The hex list takes only the hidden ids, with no filter.
  return pages<HexByteDesc>(k_hex_request, "bytes", fields({{"hidden", id_list(hidden)}}));
}

std::expected<void, Error> DataApi::hex(const std::vector<std::uint32_t>& hidden,
                                        const PageSink<HexByteDesc>& sink) const {
  return pages<HexByteDesc>(k_hex_request, "bytes", fields({{"hidden", id_list(hidden)}}), sink);
}

std::expected<std::vector<ItemRowDesc>, Error> DataApi::items(const RowFilter& filter,
                                                              const std::vector<std::uint32_t>& hidden) const {
  return pages<ItemRowDesc>(k_items_request, "items", items_fields(filter, hidden));
}

std::expected<void, Error> DataApi::items(const RowFilter& filter, const std::vector<std::uint32_t>& hidden,
                                          const PageSink<ItemRowDesc>& sink) const {
  return pages<ItemRowDesc>(k_items_request, "items", items_fields(filter, hidden), sink);
}

std::expected<std::vector<PacketDesc>, Error> DataApi::packets(const RowFilter& filter) const {
  return pages<PacketDesc>(k_packets_request, "packets", filter_fields(filter));
}

std::expected<void, Error> DataApi::packets(const RowFilter& filter, const PageSink<PacketDesc>& sink) const {
  return pages<PacketDesc>(k_packets_request, "packets", filter_fields(filter), sink);
}

std::expected<std::vector<PacketGroup>, Error> DataApi::packet_groups(const RowFilter& filter) const {
  // The whole list comes in one answer; list_member reads it from "groups".
  auto answer = conn_->request("packet_groups", filter_fields(filter));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return list_member<PacketGroup>(*answer, "groups");
}

std::expected<std::optional<std::uint64_t>, Error> DataApi::find_hex(
    const std::vector<std::uint8_t>& pattern, std::uint64_t from, bool backwards,
    const std::vector<std::uint32_t>& hidden) const {
  json::Array bytes;
  bytes.reserve(pattern.size());
  // Each byte is sent as an unsigned number, not as a character.
  for (std::uint8_t b : pattern) bytes.emplace_back(static_cast<unsigned>(b));
  auto answer = conn_->request("hex_find", fields({{"pattern", json::Value(std::move(bytes))},
                                                   {"from", from},
                                                   {"backwards", backwards},
                                                   {"hidden", id_list(hidden)}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* index = answer->find("index");
  // A missing or non-unsigned "index" means no match and gives none, not an error.
  if (index == nullptr || index->kind() != json::Kind::U64) return std::nullopt;
  return index->as_u64();
}

std::expected<HexPage, Error> DataApi::instance_hex(std::uint32_t instance_id, std::uint32_t offset,
                                                    std::uint32_t count) const {
  auto page = conn_->request_frame(
      "hex_page", fields({{"instance_id", instance_id}, {"offset", offset}, {"count", count}}));
  if (!page) return std::unexpected(std::move(page.error()));
  // The one frame is read by read_hex_page; the offset and count are sent as given.
  return read_hex_page(*page);
}

std::expected<std::vector<Item>, Error> DataApi::instance_items(std::uint32_t instance_id, std::int64_t from,
                                                                std::optional<std::int64_t> to,
                                                                std::int64_t min_len) const {
  // The end defaults to last_sample() as in transitions, and the request is sent even when the
  // range is empty.
  const std::int64_t end = to ? *to : last_sample();
  auto page = conn_->request_frame("items", fields({{"instance_id", instance_id},
                                                    {"from", from},
                                                    {"to", end},
                                                    {"min_len", min_len},
                                                    {"with_points", false}}));
  if (!page) return std::unexpected(std::move(page.error()));
  return read_items(*page);
}

}  // namespace kv
