// UTF-8 as everything that reads untrusted text checks and decodes it:
// well-formed in the Unicode Standard's sense (no overlong forms, no
// surrogates, nothing above U+10FFFF). One set of rules serves the JSON
// reader's check, the upper-casing and the quoted form of error texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv::json {

// What a lead byte of 0x80 or more asks of the bytes after it: how many
// continuation bytes follow (0: it cannot start a sequence), and the range the
// first of them must lie in (narrower than 80..BF for some leads).
struct Utf8Lead {
  unsigned char more = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};  // overlong below
  if (c == 0xED) return {2, 0x80, 0x9F};  // surrogates above
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};  // overlong below
  if (c == 0xF4) return {3, 0x80, 0x8F};  // above U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  return {};
}

// The length of the well-formed sequence that starts at s[0], a byte of 0x80
// or more (at most n bytes are looked at, n > 0); 0 when there is none.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t n) noexcept {
  const Utf8Lead lead = utf8_lead(s[0]);
  if (lead.more == 0 || n <= lead.more) return 0;
  if (s[1] < lead.lo || s[1] > lead.hi) return 0;
  for (std::size_t k = 2; k <= lead.more; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  return std::size_t{lead.more} + 1;
}

inline constexpr char32_t k_replacement_char = U'\uFFFD';

// One decoded code point, or one maximal invalid subpart (valid false,
// code_point U+FFFD).
struct Utf8Step {
  char32_t code_point = k_replacement_char;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence starting at text[pos] (pos < text.size()). An invalid
// sequence is cut at its maximal subpart (the longest prefix that could still
// start a well-formed sequence, at least one byte), so that replacing each
// step by U+FFFD is the Standard's recommended practice and never swallows a
// byte that could begin the next character.
constexpr Utf8Step utf8_step(std::string_view text, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = at(pos);
  if (first < 0x80) return {first, 1, true};
  const Utf8Lead lead = utf8_lead(first);
  if (lead.more == 0) return {};
  char32_t cp = first & (0x3Fu >> lead.more);
  unsigned char lo = lead.lo;
  unsigned char hi = lead.hi;
  std::size_t len = 1;
  for (; len <= lead.more; ++len) {
    if (pos + len >= text.size()) return {k_replacement_char, len, false};
    const unsigned char b = at(pos + len);
    if (b < lo || b > hi) return {k_replacement_char, len, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len, true};
}

}  // namespace kv::json
