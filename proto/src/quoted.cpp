#include "quoted.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "json_write.hpp"
#include "utf8.hpp"

namespace kv::json {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unprintable_table.inc"

// A binary search that relies on the table being sorted by first and free of overlaps. Only the
// range just before the first one starting past c can contain c.
bool unprintable(char32_t c) noexcept {
  // The first range past c, then whether the one before it holds c.
  const auto* next = std::upper_bound(std::begin(k_unprintable), std::end(k_unprintable), c,
                                      [](char32_t v, const CodeRange& r) { return v < r.first; });
  return next != std::begin(k_unprintable) && c <= std::prev(next)->last;
}

void append_escape(char32_t c, std::string& out) {
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(digits, r.ptr);
  out += '}';
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_step(text, pos);
    const std::string_view raw = text.substr(pos, step.length);
    pos += step.length;
    const char32_t c = step.code_point;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // Invalid steps are checked only after the switch above has handled the escapable characters.
    if (!step.valid) {
      append_utf8(k_replacement_char, out);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (unprintable(c)) {
      append_escape(c, out);
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

}  // namespace kv::json
