// Fuzz target for the binary page readers. Raw bytes alone rarely make a page
// whose counts, lengths and indexes agree, so the input is a recipe: it builds
// a valid page of the chosen kind from a model, then perhaps breaks it (a
// count that lies, a length that lies, a cut, trailing bytes). A page left
// valid must read back as exactly the model; any page must read without a
// fault, and never give more entries than its bytes can hold.
//
// Recipe: byte 0 picks the page kind (low 2 bits, 3 = the input read as a
// page as it is), the break (bits 2-4) and the scale (bits 5-7); bytes 1-4
// are the break's argument; the rest feeds the model, one field at a time.
// The scale repeats the entries the recipe gave up to 256 times over (to at
// most 64 KiB of page), so that large pages are within reach of a short
// input.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "frames.hpp"
#include "fuzz_check.hpp"
#include "json_reader.hpp"

namespace {

using kv::fuzz::broken;
using kv::fuzz::check;

// Fields are taken whole, little-endian; past the end they read as zero.
class Recipe {
 public:
  Recipe(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t u16() { return take<std::uint16_t>(); }
  std::uint32_t u32() { return take<std::uint32_t>(); }
  std::int64_t i64() { return static_cast<std::int64_t>(take<std::uint64_t>()); }

 private:
  template <class T>
  T take() {
    std::uint8_t raw[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), n_ - i_);
    std::memcpy(raw, d_ + i_, n);
    i_ += n;
    T v;
    std::memcpy(&v, raw, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }

  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// A page made at its full size at once and filled a whole field at a time.
class Page {
 public:
  explicit Page(std::size_t size) : b_(size) {}
  void u8(std::uint8_t v) { put(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v)); }
  void set_u32(std::size_t at, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(b_.data() + at, &v, sizeof v);
  }
  void append(const std::string& s) {
    std::memcpy(b_.data() + at_, s.data(), s.size());
    at_ += s.size();
  }
  // Where the next field goes; the page is whole once it reaches the size.
  std::size_t at() const { return at_; }
  std::size_t size() const { return b_.size(); }
  std::vector<std::uint8_t>& bytes() { return b_; }

 private:
  template <class T>
  void put(T v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(b_.data() + at_, &v, sizeof v);
    at_ += sizeof v;
  }

  std::vector<std::uint8_t> b_;
  std::size_t at_ = 0;
};

// How far the scale may grow a page.
constexpr std::size_t k_max_page = std::size_t{64} << 10;

// The entries a scaled model holds: the recipe's own, repeated, within the
// page bound. Half the scales leave the page as the recipe made it, so that
// large pages stay a small share of the runs.
std::size_t scaled(std::size_t given, unsigned scale, std::size_t entry_size) {
  static constexpr std::size_t k_times[8] = {1, 1, 1, 1, 4, 16, 64, 256};
  if (given == 0) return 0;
  return std::max(given, std::min(given * k_times[scale & 7], k_max_page / entry_size));
}

enum class Break { None, CountUp, CountDown, Cut, Trail, LengthLies, IndexOut, Flip };

// Where a count or a length sits, for the breaks that make it lie.
struct Places {
  std::size_t count = 0;
  std::vector<std::size_t> lengths;
};

// Text for a string table entry: short and often valid, sometimes not UTF-8.
std::string text_from(Recipe& r) {
  const std::size_t len = r.u8() % 24;
  const std::uint8_t style = r.u8();
  std::string s;
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint8_t b = r.u8();
    s.push_back(static_cast<char>(style & 1 ? b : 'a' + b % 26));
  }
  return s;
}

void apply(Break b, std::uint32_t arg, Page& page, const Places& places) {
  auto& bytes = page.bytes();
  switch (b) {
    case Break::None: break;
    case Break::CountUp: page.set_u32(places.count, arg | 1u << (arg % 32)); break;
    case Break::CountDown: {
      std::uint32_t c = bytes[places.count] | bytes[places.count + 1] << 8;
      page.set_u32(places.count, c > 0 ? arg % c : 0);
      break;
    }
    case Break::Cut: bytes.resize(bytes.empty() ? 0 : arg % bytes.size()); break;
    case Break::Trail: bytes.resize(bytes.size() + arg % 64, static_cast<std::uint8_t>(arg >> 8)); break;
    case Break::LengthLies:
      if (!places.lengths.empty()) page.set_u32(places.lengths[arg % places.lengths.size()], arg >> 3);
      break;
    case Break::IndexOut: break;  // built into the model
    case Break::Flip:
      if (!bytes.empty()) bytes[arg % bytes.size()] ^= static_cast<std::uint8_t>(1u << (arg >> 29));
      break;
  }
}

// The recipe's entries, repeated in order up to `total`.
template <class T>
void repeat(std::vector<T>& model, std::size_t total) {
  const std::size_t given = model.size();
  model.reserve(total);
  for (std::size_t k = given; k < total; ++k) model.push_back(model[k % given]);
}

void transitions(Recipe& r, Break b, std::uint32_t arg, unsigned scale) {
  std::vector<kv::Edge> model;
  const std::size_t n = r.u8();
  for (std::size_t k = 0; k < n && r.more(); ++k) model.push_back({r.i64(), r.u8()});
  repeat(model, scaled(model.size(), scale, 9));
  Page page(4 + model.size() * 9);
  page.u32(static_cast<std::uint32_t>(model.size()));
  for (const auto& e : model) page.i64(e.sample), page.u8(e.level);
  apply(b, arg, page, Places{0, {}});
  const auto got = kv::read_transitions(page.bytes());
  check(got.size() <= (page.size() < 4 ? 0 : (page.size() - 4) / 9), "transitions: more edges than bytes");
  if (b == Break::None) check(got == model, "transitions: a valid page read back differently");
}

void hex(Recipe& r, Break b, std::uint32_t arg, unsigned scale) {
  kv::HexPage model;
  model.generation = r.u32();
  model.total = r.u32();
  const std::size_t n = r.u8();
  for (std::size_t k = 0; k < n && r.more(); ++k) model.bytes.push_back({r.u16(), r.u8(), r.i64(), r.i64()});
  repeat(model.bytes, scaled(model.bytes.size(), scale, 19));
  Page page(12 + model.bytes.size() * 19);
  page.u32(model.generation);
  page.u32(model.total);
  page.u32(static_cast<std::uint32_t>(model.bytes.size()));
  for (const auto& h : model.bytes) page.u16(h.channel), page.u8(h.byte), page.i64(h.start), page.i64(h.end);
  apply(b, arg, page, Places{8, {}});
  const auto got = kv::read_hex_page(page.bytes());
  check(got.bytes.size() <= (page.size() < 12 ? 0 : (page.size() - 12) / 19), "hex: more bytes than the page holds");
  if (b == Break::None) check(got == model, "hex: a valid page read back differently");
}

void items(Recipe& r, Break b, std::uint32_t arg, unsigned scale) {
  // The string table first, so that the records can point into it.
  std::vector<std::string> table;
  const std::size_t strings = r.u8() % 16;
  for (std::size_t k = 0; k < strings && r.more(); ++k) table.push_back(text_from(r));
  repeat(table, scaled(table.size(), scale, 16));
  // The hostile shape: few strings, many records each naming them many
  // times; the reader must keep each text once and stay within the page.
  const bool hostile = r.u8() % 8 == 0;
  // The records as written, their indexes in one list, then the model they
  // must read back as: every record's texts in one table shared like the
  // page's. A repeated record is the same record again, down to its texts.
  struct Record {
    std::uint16_t channel;
    std::uint8_t emphasis;
    std::int64_t start, end;
    std::size_t first, count;          // its indexes in `indexes`
    std::size_t ref_first, ref_count;  // its texts in the model's table
  };
  std::vector<Record> written;
  std::vector<std::uint32_t> indexes;
  auto shared = std::make_shared<kv::ItemTable>(table);
  const std::size_t records = hostile ? r.u8() % 64 : r.u8() % 32;
  for (std::size_t k = 0; k < records && r.more(); ++k) {
    Record rec{r.u16(), r.u8(), r.i64(), r.i64(), indexes.size(), 0, shared->refs.size(), 0};
    rec.count = hostile ? 255 : r.u8() % 8;
    for (std::size_t j = 0; j < rec.count; ++j) {
      std::uint32_t at = hostile ? static_cast<std::uint32_t>(j % std::max<std::size_t>(table.size(), 1)) : r.u8();
      if (b != Break::IndexOut && !table.empty()) at %= static_cast<std::uint32_t>(table.size());
      indexes.push_back(at);
      if (at < table.size()) shared->refs.push_back(at);
    }
    rec.ref_count = shared->refs.size() - rec.ref_first;
    written.push_back(rec);
  }
  if (!written.empty()) {
    const std::size_t given_bytes = 20 * written.size() + 4 * indexes.size();
    repeat(written, scaled(written.size(), scale, given_bytes / written.size()));
  }
  std::vector<kv::Item> model;
  model.reserve(written.size());
  for (const auto& rec : written) {
    model.push_back({rec.channel, rec.emphasis, rec.start, rec.end, kv::ItemTexts(shared, rec.ref_first, rec.ref_count)});
  }
  std::size_t page_bytes = 8;
  for (const auto& rec : written) page_bytes += 20 + 4 * rec.count;
  for (const auto& t : table) page_bytes += 4 + t.size();
  Page page(page_bytes);
  Places places;
  page.u32(static_cast<std::uint32_t>(written.size()));
  for (const auto& rec : written) {
    page.u16(rec.channel);
    page.u8(rec.emphasis);
    page.u8(static_cast<std::uint8_t>(rec.count));
    page.i64(rec.start);
    page.i64(rec.end);
    for (std::size_t j = 0; j < rec.count; ++j) page.u32(indexes[rec.first + j]);
  }
  places.count = 0;
  page.u32(static_cast<std::uint32_t>(table.size()));
  for (const auto& s : table) {
    places.lengths.push_back(page.at());
    page.u32(static_cast<std::uint32_t>(s.size()));
    page.append(s);
  }
  apply(b, arg, page, places);
  const auto got = kv::read_items(page.bytes());
  check(got.size() <= page.size() / 20, "items: more records than bytes");
  // The records share their page's table: each table's texts judged once.
  const kv::ItemTable* judged = nullptr;
  for (const auto& item : got) {
    check(item.texts.size() <= 255, "items: more texts than a record can name");
    if (item.texts.empty() || item.texts.table().get() == judged) continue;
    judged = item.texts.table().get();
    for (std::uint32_t at : judged->refs) {
      check(at < judged->size(), "items: a text index outside its table");
    }
    for (std::size_t k = 0; k < judged->size(); ++k) {
      check(kv::json::is_utf8((*judged)[k]), "items: a text that is not UTF-8");
    }
  }
  if (b == Break::None || b == Break::IndexOut) {
    // Valid texts read back as they are; the others with replacements.
    bool all_valid = std::all_of(table.begin(), table.end(), [](const std::string& s) { return kv::json::is_utf8(s); });
    if (all_valid) check(got == model, "items: a valid page read back differently");
    else check(got.size() == model.size(), "items: a valid page lost records");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const unsigned kind = data[0] & 3;
  const auto b = static_cast<Break>((data[0] >> 2) & 7);
  const unsigned scale = data[0] >> 5;
  const std::uint32_t arg = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                            static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  Recipe r(data + 5, size - 5);
  switch (kind) {
    case 0: transitions(r, b, arg, scale); break;
    case 1: hex(r, b, arg, scale); break;
    case 2: items(r, b, arg, scale); break;
    default: {
      const std::span<const std::uint8_t> page(data + 5, size - 5);
      (void)kv::read_transitions(page);
      (void)kv::read_hex_page(page);
      (void)kv::read_items(page);
      break;
    }
  }
  return 0;
}

#include "fuzz_replay.hpp"
