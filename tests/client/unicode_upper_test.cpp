// Full upper-casing: expansions to several characters, scripts with interleaved cases, code points
// beyond the BMP, and what becomes of bytes that are not UTF-8.
#include "unicode_upper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(UnicodeUpper, Table) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // A single input character may become several (ß to SS, ΐ to three code points) or may be left
    // alone (U+0130). Final sigma upper-cases to Σ like ordinary sigma. Each bad byte run becomes
    // U+FFFD: the cut E2 82 gives one replacement and lets 'z' through as Z, while C0 AF and the
    // surrogate ED A0 80 give one replacement per byte.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ASCII", "logic 16-pro_x{z}@`", "LOGIC 16-PRO_X{Z}@`"},
        {"sharp s becomes two letters", "stra\u00DFe", "STRASSE"},
        {"n preceded by apostrophe", "\u0149", "\u02BCN"},
        {"ligature", "\uFB03", "FFI"},
        {"Greek with diaeresis and tonos becomes three", "\u0390", "\u0399\u0308\u0301"},
        {"Greek precomposed tonos", "\u03AC\u03C2\u03C3", "\u0386\u03A3\u03A3"},
        {"combining accent left as is", "\u03B1\u0301", "\u0391\u0301"},
        {"ypogegrammeni becomes iota", "\u1FB3\u0345", "\u0391\u0399\u0399"},
        {"dotless i", "\u0131", "I"},
        {"dotted capital I unchanged", "\u0130", "\u0130"},
        {"i with combining dot above", "i\u0307", "I\u0307"},
        {"upper-case member of an interleaved pair unchanged", "\u0100\u0101\u0102\u0103", "\u0100\u0100\u0102\u0102"},
        {"title-case digraph", "\u01C5\u01C6", "\u01C4\u01C4"},
        {"beyond the BMP (Deseret)", "\U00010428\U00010400", "\U00010400\U00010400"},
        {"no case", "\u4E2D\u20AC\u0660", "\u4E2D\u20AC\u0660"},
        {"NUL byte kept", std::string("a\0b", 3), std::string("A\0B", 3)},
        {"invalid byte", "a\xFF" "b", "A\uFFFD" "B"},
        {"cut sequence does not swallow the next letter", "\xE2\x82z", "\uFFFDZ"},
        {"overlong form", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"cut at the end", "\xC3", "\uFFFD"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the assertion output, since the table is checked in one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_upper_full(c.in), c.want);
    }
}

// Guards the generated table as a whole: every mapping must land on a scalar value, whatever the
// generator's run folding did.
TEST(UnicodeUpper, EveryScalarValueGivesValidUtf8) {
    // Reused for each code point to avoid a fresh allocation per iteration.
    std::string in;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and have no well-formed UTF-8 encoding, so they are
        // skipped. The input must be valid so that any invalid byte in the output can only come
        // from the mapping.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        in.clear();
        // Standard UTF-8 encoding by range: 1, 2, 3 or 4 bytes, split at 0x80, 0x800 and 0x10000.
        // For example, U+00DF encodes as 0xC0|3 = 0xC3 followed by 0x80|0x1F = 0x9F.
        if (cp < 0x80) {
            in += static_cast<char>(cp);
        } else if (cp < 0x800) {
            in += static_cast<char>(0xC0 | (cp >> 6));
            in += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            in += static_cast<char>(0xE0 | (cp >> 12));
            in += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            in += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            in += static_cast<char>(0xF0 | (cp >> 18));
            in += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            in += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            in += static_cast<char>(0x80 | (cp & 0x3F));
        }
        const std::string out = to_upper_full(in);
        // Every scalar value must map to at least one character. The code point is printed in hex
        // so that a failure can be located.
        ASSERT_FALSE(out.empty()) << std::hex << static_cast<unsigned>(cp);
        // Walks the output one decoded sequence at a time. Each sequence must be valid, and the
        // walk advances by its length. ASSERT stops at the first bad code point instead of
        // flooding the log.
        for (std::size_t pos = 0; pos < out.size();) {
            const Utf8Step step = utf8_step(out, pos);
            ASSERT_TRUE(step.valid) << std::hex << static_cast<unsigned>(cp);
            pos += step.length;
        }
    }
}

}  // namespace
}  // namespace kv
