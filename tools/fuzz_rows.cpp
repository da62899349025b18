// Fuzz target for the paged row answers ("packet_page", "items_page",
// "hex_page_merged"): the input is an answer's text. Reading its page straight
// from the text must give exactly what reading the parsed answer gives, rows,
// total, errors and their wording alike; a text the parser refuses must never
// be taken by the text reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/data.hpp"
#include "fuzz_check.hpp"
#include "json_parse.hpp"
#include "record.hpp"

namespace {

using kv::fuzz::broken;
using kv::fuzz::check;

template <class Row>
std::string text_of(const kv::data::Page<Row>& page) {
  std::string out = page.listed ? "listed " : "absent ";
  out += page.total ? std::to_string(*page.total) : "-";
  for (const auto& r : page.rows) out += " " + kv::rec::to_text(r);
  return out;
}

template <class Row>
void compare(std::string_view text, std::string_view key) {
  auto got = kv::data::read_page<Row>(text, key, 8);
  auto parsed = kv::json::parse(text);
  if (!parsed) {
    check(!kv::data::read_page_text<Row>(text, key).has_value(), "text reading took a text the parser refuses");
    check(!got.has_value(), "a text the parser refuses gave a page");
    return;
  }
  auto want = kv::data::read_page_value<Row>(std::move(*parsed), key);
  check(got.has_value() == want.has_value(), "text and value disagree on success");
  if (want) {
    check(text_of(*got) == text_of(*want), "text and value read different pages");
  } else {
    check(got.error().text() == want.error().text(), "text and value word a fault differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare<kv::PacketDesc>(text, "packets");
  compare<kv::ItemRowDesc>(text, "items");
  compare<kv::HexByteDesc>(text, "bytes");
  return 0;
}

#include "fuzz_replay.hpp"
