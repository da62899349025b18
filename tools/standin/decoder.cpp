// The built-in decoder script and the decoded rows of its instances, paged
// and filtered the way the server's row views are.
#include <algorithm>
#include <numeric>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "instrument.hpp"
#include "record.hpp"
#include "records_decoder.hpp"

namespace kv::standin {

namespace {

// Equal keys keep their order. Not std::stable_sort: its buffer is deprecated
// in the C++ library that clang builds against here, which -Werror refuses.
template <class T, class Less>
void sort_stably(std::vector<T>& v, Less less) {
  // Sorts positions instead of elements: ties go to the lower original position, which keeps equal
  // keys in order. For starts {5, 3, 5}, the order becomes 1, 0, 2.
  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(v[a], v[b])) return true;
    if (less(v[b], v[a])) return false;
    return a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  // Each element is moved exactly once into the new vector, and `v` is then replaced whole, so no
  // moved-from element stays behind.
  for (std::size_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

using kv::json::Array;
using kv::test::answer;
using kv::test::message;
using kv::test::replies;
using std::chrono::milliseconds;

// The option form of the script, at an instance's values.
Value form(std::uint16_t channel, std::int64_t baud) {
  // Every value travels as text, numbers included; the form's ids are the same ones apply()
  // accepts, so a form's values can be sent straight back.
  auto item = [](std::string_view id, std::string_view type, std::string_view caption, std::string value,
                 std::string_view unit) {
    GuiItemDesc d;
    d.id = std::string(id);
    d.item_type = std::string(type);
    d.caption = std::string(caption);
    d.value = std::move(value);
    d.unit = std::string(unit);
    return kv::rec::to_value(d);
  };
  Array items;
  items.push_back(item("ch", "ch_selector", "Channel", std::to_string(channel), ""));
  items.push_back(item("baud", "baud_selector", "Baud rate", std::to_string(baud), "bit/s"));
  return Value(std::move(items));
}

Reply gui_answer(const Value& r, Value items, std::string_view error = {}) {
  // Always a single page with no logs; the "error" member is present only when an error text is
  // given.
  json::Object m{{"items", std::move(items)}, {"logs", Value(Array{})}, {"n_pages", Value(1u)}, {"page", Value(0u)}};
  if (!error.empty()) m.emplace_back("error", Value(error));
  return answer(r, message("script_gui", std::move(m)));
}

// The values of an "add_decoder" or "update_decoder" applied to a decoder;
// the text of the first one it cannot take.
std::optional<std::string> apply(Decoder& d, const Value& r) {
  // A missing or non-array "values" changes nothing. Values are written into `d` one by one, so on
  // a refusal the earlier ones have already been applied; callers therefore pass a fresh or copied
  // decoder.
  const Value* values = r.find("values");
  if (!values || !values->is_array()) return std::nullopt;
  for (const auto& v : values->as_array()) {
    const std::string id = text_member(v, "id");
    const std::string text = text_member(v, "value");
    long long n = 0;
    // sscanf takes the leading number and ignores whatever follows it, so a text that only starts
    // with digits still counts as a number; an empty text does not.
    const bool number = std::sscanf(text.c_str(), "%lld", &n) == 1;
    if (id == "ch") {
      // The channel must lie in [0, k_channels), which is what makes the narrowing cast below hold
      // the value.
      if (!number || n < 0 || n >= k_channels) return "the device has no channel " + text;
      d.channel = static_cast<std::uint16_t>(n);
    } else if (id == "baud") {
      if (!number || n <= 0) return "a baud rate is a positive number, not " + text;
      d.baud = n;
    } else {
      return "uart.py has no option " + id;
    }
  }
  return std::nullopt;
}

// Newline and carriage return become escapes, printable ASCII stays as it is, and any other byte
// becomes \x with two upper-case hex digits, for example 0x07 gives "\x07".
std::string shown(std::uint8_t b) {
  if (b == '\n') return "\\n";
  if (b == '\r') return "\\r";
  if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", b);
  return hex;
}

// Always four characters, for example 10 gives "0x0A"; lines_of relies on this when it drops the
// "0x" with substr(2).
std::string hex_of(std::uint8_t b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", b);
  return hex;
}

// Every row of every instance that is not hidden, in sample order (instance
// order for rows starting together).
struct Row {
  // Both pointers refer into the workspace's decoders and their frames, so they are valid only
  // while those vectors stay unchanged.
  const Decoder* decoder;
  const Frame* frame;
};

// `hidden` holds instance ids. Because the sort is stable, rows with equal starts keep the decoder
// order, then the frame order.
std::vector<Row> rows_of(const Workspace& w, const std::vector<std::uint32_t>& hidden) {
  std::vector<Row> rows;
  for (const auto& d : w.decoders) {
    if (std::find(hidden.begin(), hidden.end(), d.id) != hidden.end()) continue;
    for (const auto& f : d.frames) rows.push_back({&d, &f});
  }
  sort_stably(rows, [](const Row& a, const Row& b) { return a.frame->start < b.frame->start; });
  return rows;
}

// A missing or unreadable "hidden" list means that nothing is hidden.
std::vector<std::uint32_t> hidden_of(const Value& r) {
  const Value* h = r.find("hidden");
  if (!h) return {};
  return kv::rec::from_value<std::vector<std::uint32_t>>(*h).value_or(std::vector<std::uint32_t>{});
}

// An empty text or list puts no limit on rows. from and to keep rows that overlap them: with from
// = 100, a row from 90 to 100 stays and one from 90 to 99 goes. Both duration bounds are
// inclusive.
bool matches(const RowFilter& f, std::uint32_t instance, std::uint16_t channel, std::int64_t start, std::int64_t end,
             std::string_view title, std::string_view content) {
  if (!f.title.empty() && title.find(f.title) == std::string_view::npos) return false;
  if (!f.content.empty() && content.find(f.content) == std::string_view::npos) return false;
  if (!f.sources.empty() && std::find(f.sources.begin(), f.sources.end(), instance) == f.sources.end()) return false;
  if (!f.channels.empty() && std::find(f.channels.begin(), f.channels.end(), channel) == f.channels.end()) {
    return false;
  }
  if (f.from && end < *f.from) return false;
  if (f.to && start > *f.to) return false;
  if (f.dur_min && end - start < *f.dur_min) return false;
  if (f.dur_max && end - start > *f.dur_max) return false;
  return true;
}

// The page of `all` that "offset" and "count" ask for, with the total.
template <class T>
Reply paged(const Value& r, std::string_view type, std::string_view key, const std::vector<T>& all) {
  // With no "count" the page runs from the offset to the end; an offset past the end gives an
  // empty page, while "total" is always the full size.
  const std::uint64_t offset = u64_member(r, "offset").value_or(0);
  const std::uint64_t count = u64_member(r, "count").value_or(all.size());
  Array page;
  // Comparing i - offset with count avoids computing offset + count, which could wrap for large
  // requested values.
  for (std::uint64_t i = offset; i < all.size() && i - offset < count; ++i) page.push_back(kv::rec::to_value(all[i]));
  return answer(r, message(type, {{std::string(key), Value(std::move(page))}, {"total", Value(static_cast<std::uint64_t>(all.size()))}}));
}

// The filter of a row request, or the error that answers it.
std::optional<RowFilter> filter_of(const Value& r, Replies& error) {
  // An absent or null filter reads as an empty RowFilter, which matches every row; a filter that
  // cannot be read fills `error` with a single bad_filter reply.
  const Value* f = r.find("filter");
  if (!f || f->is_null()) return RowFilter{};
  auto filter = kv::rec::from_value<RowFilter>(*f);
  if (!filter) {
    error = replies(error_reply(r, "bad_filter", "the filter was not valid: " + filter.error().message));
    return std::nullopt;
  }
  return std::move(*filter);
}

// A line of text and the frames that carry it (its newline included).
struct Line {
  std::size_t first;
  std::size_t count;
  std::string text;
};

// Each line starts where the last one ended, and trailing bytes without a newline form a final
// line. For frames 'h', 'i', '\n', 'x' the result is {0, 3, "hi"} and {3, 1, "x"}: the newline
// counts as a frame but is not part of the text.
std::vector<Line> lines_of(const Decoder& d) {
  // A line ends after its newline.
  std::vector<Line> split;
  for (std::size_t i = 0; i < d.frames.size();) {
    Line l{i, 0, {}};
    while (i < d.frames.size()) {
      const Frame& f = d.frames[i++];
      ++l.count;
      if (f.byte == '\n' && !f.framing_error) break;
      // A byte with a framing error is always shown in hex, even when it is printable.
      l.text += f.framing_error ? "\\x" + hex_of(f.byte).substr(2) : shown(f.byte);
    }
    split.push_back(std::move(l));
  }
  return split;
}

std::vector<PacketDesc> packets_of(const Workspace& w, const RowFilter& filter) {
  std::vector<PacketDesc> out;
  for (const auto& d : w.decoders) {
    for (const auto& line : lines_of(d)) {
      // Every line holds at least one frame, because the inner loop always takes one, so `last` is
      // within range.
      const Frame& first = d.frames[line.first];
      const Frame& last = d.frames[line.first + line.count - 1];
      PacketDesc root{d.id, true, d.channel, first.start, last.end, "Line", line.text, "#3cb44b", ""};
      // The root and its bytes are filtered independently, so a byte can appear in the results
      // without its line.
      if (matches(filter, d.id, d.channel, root.start, root.end, root.title, root.content)) out.push_back(root);
      for (std::size_t i = line.first; i < line.first + line.count; ++i) {
        const Frame& f = d.frames[i];
        PacketDesc p{d.id,    false, d.channel,
                     f.start, f.end, f.framing_error ? "Framing error" : "Byte",
                     hex_of(f.byte) + " '" + shown(f.byte) + "'",
                     f.framing_error ? "#e6194b" : "",
                     ""};
        if (matches(filter, d.id, d.channel, p.start, p.end, p.title, p.content)) out.push_back(std::move(p));
      }
    }
  }
  // Ordered by start; at an equal start a root comes before a byte, so a line precedes its own
  // first byte, and any other tie keeps the decoder order.
  sort_stably(out, [](const PacketDesc& a, const PacketDesc& b) {
    return a.start != b.start ? a.start < b.start : a.root && !b.root;
  });
  return out;
}

}  // namespace

// ---- the decoder -------------------------------------------------------------------------------

void Instrument::decode(const Workspace& w, Decoder& d) const {
  // With no signal there are no frames; the stored baud goes to the UART model as a double.
  d.frames = w.signal ? w.signal->uart(d.channel, static_cast<double>(d.baud)) : std::vector<Frame>{};
}

// The returned pointer is valid only until the workspace's decoder list changes.
Decoder* Instrument::find_decoder(Workspace& w, std::uint32_t id) {
  for (auto& d : w.decoders) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

Reply Instrument::decoders_event(const Workspace& w) const {
  Array list;
  for (const auto& d : w.decoders) {
    list.push_back(kv::rec::to_value(DecoderDesc{d.id, std::string(k_decoder_script), d.name}));
  }
  return event("decoders", {{"decoders", Value(std::move(list))}});
}

// Three events at 0, 50 and 100 percent, 2 ms apart, starting after first_delay_ms; only the last
// one is marked done and carries the item count.
Replies Instrument::progress(const Decoder& d, unsigned first_delay_ms) const {
  auto report = [&](unsigned percent, bool done) {
    return event("decode_progress", {{"done", Value(done)},
                                     {"instance_id", Value(d.id)},
                                     {"items", Value(done ? static_cast<std::uint64_t>(d.frames.size()) : 0u)},
                                     {"progress", Value(percent)},
                                     {"sub_items", Value(0u)}});
  };
  return replies(report(0, false).after(milliseconds(first_delay_ms)),
                 report(50, false).after(milliseconds(first_delay_ms + 2)),
                 report(100, true).after(milliseconds(first_delay_ms + 4)));
}

// Only the built-in script has a form, and it shows a default-constructed decoder's channel and
// baud.
Replies Instrument::script_gui(const Value& r) {
  const std::string file = text_member(r, "file_name");
  if (file != k_decoder_script) return replies(gui_answer(r, Value(Array{}), "no script named " + file));
  Decoder defaults;
  return replies(gui_answer(r, form(defaults.channel, defaults.baud)));
}

// A missing "instance_id" reads as 0; the form shows the instance's current values.
Replies Instrument::decoder_config(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  if (!d) return replies(gui_answer(r, Value(Array{}), "no decoder instance " + std::to_string(id)));
  return replies(gui_answer(r, form(d->channel, d->baud)));
}

Replies Instrument::add_decoder(const Value& r) {
  Workspace* w = current();
  if (!w) return replies(error_reply(r, "no_workspace", "no workspace is open"));
  const std::string file = text_member(r, "file_name");
  auto result = [&](std::string_view error, std::string_view name) {
    json::Object m;
    if (!error.empty()) m.emplace_back("error", Value(error));
    if (!name.empty()) m.emplace_back("instance_name", Value(name));
    return answer(r, message("add_decoder_result", std::move(m)));
  };
  if (file != k_decoder_script) return replies(result("no script named " + file, {}));
  Decoder d;
  // The options are applied to a fresh decoder, so a refusal adds nothing and uses up no id.
  if (auto refused = apply(d, r)) return replies(result(*refused, {}));
  // Ids come from a counter that only grows, so an id is never reused after a removal.
  d.id = next_instance_++;
  d.name = "UART " + std::to_string(d.id);
  decode(*w, d);
  w->decoders.push_back(d);
  // The replies go out in this order: the result, then the updated decoder list, then the progress
  // events.
  Replies out = replies(result({}, d.name), decoders_event(*w));
  for (auto& p : progress(d, 2)) out.push_back(std::move(p));
  return out;
}

Replies Instrument::update_decoder(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  // An update is answered with the same message kind as an add, without an instance name.
  auto result = [&](std::string_view error) {
    json::Object m;
    if (!error.empty()) m.emplace_back("error", Value(error));
    return answer(r, message("add_decoder_result", std::move(m)));
  };
  if (!d) return replies(result("no decoder instance " + std::to_string(id)));
  // Working on a copy means a refused option leaves the instance exactly as it was; the copy is
  // decoded before it replaces the original.
  Decoder changed = *d;
  if (auto refused = apply(changed, r)) return replies(result(*refused));
  decode(*w, changed);
  *d = std::move(changed);
  Replies out = replies(result({}), decoders_event(*w));
  for (auto& p : progress(*d, 2)) out.push_back(std::move(p));
  return out;
}

// Reports one 8-bit value channel from 0 to 255; the sample span is set only when the instance has
// frames.
Replies Instrument::vacs(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  if (!d) return replies(error_reply(r, "no_such_instance", "no decoder instance " + std::to_string(id)));
  // One value channel: the bytes, over the samples that carry them.
  VacDesc v;
  v.vac_id = 1;
  v.unit = "";
  v.color = "#4363d8";
  v.label = "byte";
  v.size = 8;
  v.min = 0.0;
  v.max = 255.0;
  if (!d->frames.empty()) {
    v.first_sample = d->frames.front().start;
    v.last_sample = d->frames.back().end;
  }
  return replies(answer(r, message("vacs", {{"instance_id", Value(d->id)}, {"vacs", Value(Array{kv::rec::to_value(v)})}})));
}

// Answered with a single done event at 100 percent, carrying the instance's current frame count.
Replies Instrument::stop_decoder(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  if (!d) return replies(error_reply(r, "no_such_instance", "no decoder instance " + std::to_string(id)));
  // Decoding here is over before a pause could reach it.
  return replies(event("decode_progress", {{"done", Value(true)},
                                           {"instance_id", Value(d->id)},
                                           {"items", Value(static_cast<std::uint64_t>(d->frames.size()))},
                                           {"progress", Value(100u)},
                                           {"sub_items", Value(0u)}}));
}

// The existence check comes first, so an unknown id gets an error instead of a silent no-op.
Replies Instrument::remove_decoder(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  if (!w || !find_decoder(*w, static_cast<std::uint32_t>(id))) {
    return replies(error_reply(r, "no_such_instance", "no decoder instance " + std::to_string(id)));
  }
  std::erase_if(w->decoders, [&](const Decoder& d) { return d.id == id; });
  // The only reply is the updated decoder list; no answer message goes with it.
  return replies(decoders_event(*w));
}

// Decodes again from the workspace's current signal and reports progress with no initial delay.
Replies Instrument::relaunch_decoder(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  if (!d) return replies(error_reply(r, "no_such_instance", "no decoder instance " + std::to_string(id)));
  decode(*w, *d);
  return progress(*d, 0);
}

// ---- decoded rows --------------------------------------------------------------------------------

Replies Instrument::packet_page(const Value& r) {
  Replies error;
  auto filter = filter_of(r, error);
  if (!filter) return error;
  Workspace* w = current();
  // With no workspace the page is empty and its total is 0.
  const auto all = w ? packets_of(*w, *filter) : std::vector<PacketDesc>{};
  return replies(paged(r, "packets", "packets", all));
}

// The groups follow packets_of order. A byte counts toward the last group only when it belongs to
// the same instance, so bytes before any root, or after another instance's root, are not counted
// anywhere. "offset" and "count" are not used.
Replies Instrument::packet_groups(const Value& r) {
  Replies error;
  auto filter = filter_of(r, error);
  if (!filter) return error;
  Workspace* w = current();
  // A group per root packet, its children the packets that follow it.
  std::vector<PacketGroup> groups;
  if (w) {
    for (const auto& p : packets_of(*w, *filter)) {
      if (p.root) {
        groups.push_back({p.instance_id, p.start, 0});
      } else if (!groups.empty() && groups.back().instance_id == p.instance_id) {
        ++groups.back().children;
      }
    }
  }
  Array list;
  for (const auto& g : groups) list.push_back(kv::rec::to_value(g));
  return replies(answer(r, message("packet_groups", {{"groups", Value(std::move(list))},
                                                     {"total", Value(static_cast<std::uint64_t>(groups.size()))}})));
}

// Only rows from instances that are not hidden are used; an item's title is empty, so any
// non-empty title filter drops every item.
Replies Instrument::items_page(const Value& r) {
  Replies error;
  auto filter = filter_of(r, error);
  if (!filter) return error;
  Workspace* w = current();
  std::vector<ItemRowDesc> all;
  if (w) {
    for (const auto& row : rows_of(*w, hidden_of(r))) {
      const Frame& f = *row.frame;
      ItemRowDesc item{row.decoder->id, row.decoder->channel, f.start, f.end,
                       f.framing_error ? "framing error" : shown(f.byte), static_cast<std::uint8_t>(f.framing_error)};
      if (matches(*filter, item.instance_id, item.channel, item.start, item.end, "", item.content)) {
        all.push_back(std::move(item));
      }
    }
  }
  return replies(paged(r, "item_rows", "items", all));
}

// No filter applies here: the bytes of every visible instance are merged in sample order.
Replies Instrument::hex_page_merged(const Value& r) {
  Workspace* w = current();
  std::vector<HexByteDesc> all;
  if (w) {
    for (const auto& row : rows_of(*w, hidden_of(r))) {
      all.push_back({row.decoder->channel, row.frame->start, row.frame->end, row.frame->byte});
    }
  }
  return replies(paged(r, "hex_rows", "bytes", all));
}

// The search runs over the merged byte sequence of the visible instances, and a match's index is
// its position in that sequence; an empty pattern or one longer than the bytes finds nothing.
Replies Instrument::hex_find(const Value& r) {
  Workspace* w = current();
  std::vector<std::uint8_t> bytes;
  if (w) {
    for (const auto& row : rows_of(*w, hidden_of(r))) bytes.push_back(row.frame->byte);
  }
  std::vector<std::uint8_t> pattern;
  if (const Value* p = r.find("pattern")) {
    pattern = kv::rec::from_value<std::vector<std::uint8_t>>(*p).value_or(std::vector<std::uint8_t>{});
  }
  // Every match, then the one nearest `from` in the direction asked.
  std::vector<std::uint64_t> found;
  if (!pattern.empty() && pattern.size() <= bytes.size()) {
    for (std::size_t i = 0; i + pattern.size() <= bytes.size(); ++i) {
      if (std::equal(pattern.begin(), pattern.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) found.push_back(i);
    }
  }
  const std::uint64_t from = u64_member(r, "from").value_or(0);
  const Value* back = r.find("backwards");
  const bool backwards = back && back->is_bool() && back->as_bool();
  std::optional<std::size_t> at;
  // Forwards takes the first match at or after `from`; backwards takes the last one at or before
  // it. With matches at 2, 7 and 12 and from = 8, forwards gives 12 (ordinal 3) and backwards
  // gives 7 (ordinal 2).
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (!backwards && found[k] >= from) {
      at = k;
      break;
    }
    if (backwards && found[k] <= from) at = k;
  }
  // With no match, "index" is null and "ordinal" is 0; otherwise the ordinal counts matches from
  // 1.
  return replies(answer(r, message("hex_match", {{"count", Value(static_cast<std::uint64_t>(found.size()))},
                                                 {"index", at ? Value(found[*at]) : Value()},
                                                 {"ordinal", Value(static_cast<std::uint64_t>(at ? *at + 1 : 0))}})));
}

Replies Instrument::hex_page(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  if (!d) return replies(error_reply(r, "no_such_instance", "no decoder instance " + std::to_string(id)));
  const std::uint64_t offset = u64_member(r, "offset").value_or(0);
  // Unlike paged(), a missing "count" defaults to 0 and yields an empty page; `w` cannot be null
  // here because the instance was found in it.
  const std::uint64_t count = u64_member(r, "count").value_or(0);
  std::vector<kv::test::PageHexByte> page;
  for (std::uint64_t i = offset; i < d->frames.size() && i - offset < count; ++i) {
    const Frame& f = d->frames[i];
    page.push_back({d->channel, f.byte, f.start, f.end});
  }
  // The page carries the data generation and the instance's full frame count, both narrowed to 32
  // bits.
  return replies(kv::test::frame_to(r, kv::test::hex_page(static_cast<std::uint32_t>(w->data_gen),
                                                          static_cast<std::uint32_t>(d->frames.size()), page)));
}

Replies Instrument::items(const Value& r) {
  Workspace* w = current();
  const auto id = u64_member(r, "instance_id").value_or(0);
  Decoder* d = w ? find_decoder(*w, static_cast<std::uint32_t>(id)) : nullptr;
  if (!d) return replies(error_reply(r, "no_such_instance", "no decoder instance " + std::to_string(id)));
  const std::int64_t from = i64_member(r, "from").value_or(0);
  // Frames are kept when they overlap the open range (from, to) and last at least min_len samples;
  // "to" defaults to the largest value.
  const std::int64_t to = i64_member(r, "to").value_or(INT64_MAX);
  const std::int64_t min_len = i64_member(r, "min_len").value_or(0);
  // Texts shared through the table: each once, in order of first use.
  std::vector<std::string> strings;
  std::map<std::string, std::uint32_t, std::less<>> index;
  // A text is added only on its first use and each later use gets its index. Two frames holding
  // 'A' give the table ["A", "0x41"], and both items point to 0 and 1.
  auto text = [&](std::string s) {
    auto [it, added] = index.try_emplace(s, static_cast<std::uint32_t>(strings.size()));
    if (added) strings.push_back(std::move(s));
    return it->second;
  };
  std::vector<kv::test::PageItem> page;
  for (const auto& f : d->frames) {
    if (f.end <= from || f.start >= to || f.end - f.start < min_len) continue;
    // Each item names two texts: the shown byte, or "framing error", followed by its hex form.
    page.push_back({d->channel, static_cast<std::uint8_t>(f.framing_error), f.start, f.end,
                    {text(f.framing_error ? "framing error" : shown(f.byte)), text(hex_of(f.byte))}});
  }
  return replies(kv::test::frame_to(r, kv::test::items_page(page, strings)));
}

}  // namespace kv::standin
