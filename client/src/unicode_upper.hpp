// Full Unicode upper-casing of UTF-8 text, and the one UTF-8 decoding step that every reader of
// untrusted text in the client shares, so that invalid input is replaced the same way everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr char32_t k_replacement_char = U'\uFFFD';

// One decoded code point, or one maximal invalid subpart (valid false, code_point U+FFFD).
struct Utf8Step {
    char32_t code_point = k_replacement_char;
    std::size_t length = 1;
    bool valid = false;
};

// Decodes the sequence starting at text[pos] (pos < text.size()). Well-formedness is that of the
// Unicode Standard (no overlong forms, no surrogates, nothing above U+10FFFF). An invalid sequence
// is cut at its maximal subpart (the longest prefix that could still start a well-formed sequence,
// at least one byte), so that replacing each step by U+FFFD is the Standard's recommended practice
// and never swallows a byte that could begin the next character.
constexpr Utf8Step utf8_step(std::string_view text, std::size_t pos) noexcept {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;  // the second byte's range narrows for some leads
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {};
    }
    std::size_t len = 1;
    for (; len <= need; ++len) {
        if (pos + len >= text.size()) {
            return {k_replacement_char, len, false};
        }
        const unsigned char b = at(pos + len);
        if (b < lo || b > hi) {
            return {k_replacement_char, len, false};
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, len, true};
}

// Upper-cases with Unicode's full, language-neutral mappings, so one character may become several
// ("ß" gives "SS", "ŉ" gives "ʼN"); no locale and no context (Turkish "i" gives "I"). Each maximal
// invalid subpart of the input becomes U+FFFD, so the result is always valid UTF-8.
std::string to_upper_full(std::string_view utf8);

}  // namespace kv
