// Full Unicode upper-casing over a compiled-in table (tools/gen_unicode_upper.py writes it), so the
// library needs no ICU or locale data at run time and upper-cases the same on every host.
#include "unicode_upper.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "json_write.hpp"

namespace kv {
namespace {

struct UpperRange {
    char32_t first;
    char32_t last;
    std::uint8_t stride;
    std::int32_t delta;
};

struct UpperExpansion {
    char32_t from;
    char32_t to[3];  // unused slots are 0; no expansion contains U+0000
};

#include "unicode_upper_table.inc"

void append_upper(std::string& out, char32_t cp) {
    const auto exp = std::lower_bound(std::begin(k_upper_expansions), std::end(k_upper_expansions), cp,
                                      [](const UpperExpansion& e, char32_t c) { return e.from < c; });
    if (exp != std::end(k_upper_expansions) && exp->from == cp) {
        for (char32_t to : exp->to) {
            if (to != 0) json::append_utf8(to, out);
        }
        return;
    }
    // The last range starting at or before cp is the only one that can hold it.
    const auto next = std::upper_bound(std::begin(k_upper_ranges), std::end(k_upper_ranges), cp,
                                       [](char32_t c, const UpperRange& r) { return c < r.first; });
    if (next != std::begin(k_upper_ranges)) {
        const UpperRange& r = *std::prev(next);
        if (cp <= r.last && (cp - r.first) % r.stride == 0) {
            cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
        }
    }
    json::append_utf8(cp, out);
}

}  // namespace

std::string to_upper_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = utf8_step(utf8, pos);
        pos += step.length;
        if (step.code_point >= U'a' && step.code_point <= U'z') {
            out.push_back(static_cast<char>(step.code_point - 0x20));
        } else if (step.code_point < 0x80) {
            out.push_back(static_cast<char>(step.code_point));
        } else {
            // An invalid step carries U+FFFD, which has no upper-case form and is written as is.
            append_upper(out, step.code_point);
        }
    }
    return out;
}

}  // namespace kv
