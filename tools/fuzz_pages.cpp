// Fuzz target for the binary page readers. Raw bytes alone rarely make a page
// whose counts, lengths and indexes agree, so the input is a recipe: it builds
// a valid page of the chosen kind from a model, then perhaps breaks it (a
// count that lies, a length that lies, a cut, trailing bytes). A page left
// valid must read back as exactly the model; any page must read without a
// fault, and never give more entries than its bytes can hold.
//
// Recipe: byte 0 picks the page kind (low 2 bits, 3 = the input read as a
// page as it is) and the break (bits 2-4); bytes 1-4 are the break's
// argument; the rest feeds the model, one field at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frames.hpp"
#include "fuzz_check.hpp"
#include "json_reader.hpp"

namespace {

using kv::fuzz::broken;
using kv::fuzz::check;

class Recipe {
 public:
  Recipe(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
  std::int64_t i64() { return static_cast<std::int64_t>(static_cast<std::uint64_t>(u32()) | std::uint64_t{u32()} << 32); }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

class Page {
 public:
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
  void set_u32(std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b_[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  void append(const std::string& s) { b_.insert(b_.end(), s.begin(), s.end()); }
  std::size_t size() const { return b_.size(); }
  std::vector<std::uint8_t>& bytes() { return b_; }

 private:
  void put(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  std::vector<std::uint8_t> b_;
};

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

void transitions(Recipe& r, Break b, std::uint32_t arg) {
  std::vector<kv::Edge> model;
  const std::size_t n = r.u8();
  for (std::size_t k = 0; k < n && r.more(); ++k) model.push_back({r.i64(), r.u8()});
  Page page;
  page.u32(static_cast<std::uint32_t>(model.size()));
  for (const auto& e : model) page.i64(e.sample), page.u8(e.level);
  apply(b, arg, page, Places{0, {}});
  const auto got = kv::read_transitions(page.bytes());
  check(got.size() <= (page.size() < 4 ? 0 : (page.size() - 4) / 9), "transitions: more edges than bytes");
  if (b == Break::None) check(got == model, "transitions: a valid page read back differently");
}

void hex(Recipe& r, Break b, std::uint32_t arg) {
  kv::HexPage model;
  model.generation = r.u32();
  model.total = r.u32();
  const std::size_t n = r.u8();
  for (std::size_t k = 0; k < n && r.more(); ++k) model.bytes.push_back({r.u16(), r.u8(), r.i64(), r.i64()});
  Page page;
  page.u32(model.generation);
  page.u32(model.total);
  page.u32(static_cast<std::uint32_t>(model.bytes.size()));
  for (const auto& h : model.bytes) page.u16(h.channel), page.u8(h.byte), page.i64(h.start), page.i64(h.end);
  apply(b, arg, page, Places{8, {}});
  const auto got = kv::read_hex_page(page.bytes());
  check(got.bytes.size() <= (page.size() < 12 ? 0 : (page.size() - 12) / 19), "hex: more bytes than the page holds");
  if (b == Break::None) check(got == model, "hex: a valid page read back differently");
}

void items(Recipe& r, Break b, std::uint32_t arg) {
  // The string table first, so that the records can point into it.
  std::vector<std::string> table;
  const std::size_t strings = r.u8() % 16;
  for (std::size_t k = 0; k < strings && r.more(); ++k) table.push_back(text_from(r));
  // The hostile shape: few strings, many records each naming them many
  // times; the reader must keep each text once and stay within the page.
  const bool hostile = r.u8() % 8 == 0;
  std::vector<kv::Item> model;
  std::vector<std::vector<std::uint32_t>> indexes;
  const std::size_t records = hostile ? r.u8() % 64 : r.u8() % 32;
  for (std::size_t k = 0; k < records && r.more(); ++k) {
    kv::Item item{r.u16(), r.u8(), r.i64(), r.i64(), {}};
    std::vector<std::uint32_t> idx;
    std::vector<std::string> texts;
    const std::size_t count = hostile ? 255 : r.u8() % 8;
    for (std::size_t j = 0; j < count; ++j) {
      std::uint32_t at = hostile ? static_cast<std::uint32_t>(j % std::max<std::size_t>(table.size(), 1)) : r.u8();
      if (b != Break::IndexOut && !table.empty()) at %= static_cast<std::uint32_t>(table.size());
      idx.push_back(at);
      if (at < table.size()) texts.push_back(table[at]);
    }
    item.texts = kv::ItemTexts(std::move(texts));
    model.push_back(std::move(item));
    indexes.push_back(std::move(idx));
  }
  Page page;
  Places places;
  page.u32(static_cast<std::uint32_t>(model.size()));
  for (std::size_t k = 0; k < model.size(); ++k) {
    const auto& item = model[k];
    page.u16(item.channel);
    page.u8(item.emphasis);
    page.u8(static_cast<std::uint8_t>(indexes[k].size()));
    page.i64(item.start);
    page.i64(item.end);
    for (auto at : indexes[k]) page.u32(at);
  }
  places.count = 0;
  page.u32(static_cast<std::uint32_t>(table.size()));
  for (const auto& s : table) {
    places.lengths.push_back(page.size());
    page.u32(static_cast<std::uint32_t>(s.size()));
    page.append(s);
  }
  apply(b, arg, page, places);
  const auto got = kv::read_items(page.bytes());
  check(got.size() <= page.size() / 20, "items: more records than bytes");
  for (const auto& item : got) {
    check(item.texts.size() <= 255, "items: more texts than a record can name");
    for (std::size_t j = 0; j < item.texts.size(); ++j) {
      check(kv::json::is_utf8(item.texts[j]), "items: a text that is not UTF-8");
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
  const std::uint32_t arg = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                            static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  Recipe r(data + 5, size - 5);
  switch (kind) {
    case 0: transitions(r, b, arg); break;
    case 1: hex(r, b, arg); break;
    case 2: items(r, b, arg); break;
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
