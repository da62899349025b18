// Binary page readers: cut and malformed pages of each format, UTF-8 repair in the string table,
// the single allocation of a large transitions page, and the bounded cost of an items page whose
// records all name one large text.
#include "frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Counts allocations made while a test asks for it. Replacing the global operator new is the only
// way to see allocations made inside the reader; it forwards to malloc, so nothing else changes.
namespace {
// Checked by every allocation; a test sets it just before one reader call and clears it just
// after, so the counts cover that call only.
std::atomic<bool> g_counting{false};
// Number of operator new calls made while counting is on; reset by the test that reads it.
std::atomic<std::size_t> g_allocations{0};
// Sum of the sizes asked for while counting is on, used to bound a reader's total memory rather
// than its number of calls.
std::atomic<std::size_t> g_bytes{0};
}  // namespace

// Replaces the global operator new for the whole test binary; counting costs two relaxed atomic
// adds and changes nothing about the memory handed out.
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    // A zero-byte request is raised to one byte, because malloc(0) may return null, which would
    // wrongly end in bad_alloc below.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    // Failure must throw rather than return null, as the replaceable operator new is required to.
    throw std::bad_alloc();
}
// GCC pairs the malloc inside operator new with the free inside operator delete once both are
// inlined, and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too, so that deletes the compiler routes here also free memory that
// came from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kv {
namespace {

// Count and length fields set to this claim about four billion entries, far past any page, to show
// that readers stop at the bytes actually present.
constexpr std::uint32_t k_huge = std::numeric_limits<std::uint32_t>::max();
// The i64 extremes check that all eight bytes are read and that the sign survives.
constexpr std::int64_t k_min_i64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k_max_i64 = std::numeric_limits<std::int64_t>::max();

// Writes page fields little-endian, so each case reads like the page layout it builds.
struct PageBytes {
    // Grows only by appending; every builder returns *this so a case's page reads left to right as
    // its layout.
    std::vector<std::uint8_t> bytes;

    PageBytes& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    PageBytes& u16(std::uint16_t v) { return le(v, 2); }
    PageBytes& u32(std::uint32_t v) { return le(v, 4); }
    // Cast to unsigned so the shifts in le are well defined; -1 writes eight 0xFF bytes.
    PageBytes& i64(std::int64_t v) { return le(static_cast<std::uint64_t>(v), 8); }
    PageBytes& raw(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A u32 length then the raw bytes: str("bc") appends 02 00 00 00 62 63.
    PageBytes& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
    // Pads with 0xAA rather than zero, so a stray read of padding would show as a wrong value.
    PageBytes& fill(std::size_t n) {
        bytes.insert(bytes.end(), n, 0xAA);
        return *this;
    }
    // One edge is nine bytes: the i64 sample, then the level byte.
    PageBytes& edge(std::int64_t sample, std::uint8_t level) { return i64(sample).u8(level); }
    // One hex entry is nineteen bytes: u16 channel, u8 byte, i64 start, i64 end.
    PageBytes& hex(std::uint16_t channel, std::uint8_t byte, std::int64_t start, std::int64_t end) {
        return u16(channel).u8(byte).i64(start).i64(end);
    }
    // The fixed part is twenty bytes (2+1+1+8+8), then four bytes per index; the index count fits
    // in one byte, so a record names at most 255 texts.
    PageBytes& record(std::uint16_t channel, std::uint8_t emphasis, std::int64_t start, std::int64_t end,
                 std::vector<std::uint32_t> indexes) {
        u16(channel).u8(emphasis).u8(static_cast<std::uint8_t>(indexes.size())).i64(start).i64(end);
        for (std::uint32_t i : indexes) u32(i);
        return *this;
    }
    // Drops the last n bytes; n must not exceed the current size.
    PageBytes& cut(std::size_t n) {
        bytes.resize(bytes.size() - n);
        return *this;
    }

private:
    // Lowest byte first: u16(0xBEEF) appends EF then BE.
    PageBytes& le(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
};

struct TransitionsCase {
    const char* name;
    PageBytes page;
    std::vector<Edge> want;
};

// A transitions page is a u32 count N then N nine-byte edges; the cases show that only whole edges
// are kept and that N never forces reads past the page end.
TEST(Frames, TransitionsPages) {
    const std::vector<TransitionsCase> cases = {
        {"empty page", PageBytes{}, {}},
        {"3 bytes", PageBytes{}.u8(1).u8(0).u8(0), {}},
        {"N = 0", PageBytes{}.u32(0), {}},
        {"N = 0 ignores what follows", PageBytes{}.u32(0).edge(5, 1), {}},
        {"N = 2, second edge cut after 5 bytes", PageBytes{}.u32(2).edge(10, 1).fill(5), {{10, 1}}},
        {"N = 2, cut one byte short", PageBytes{}.u32(2).edge(10, 1).edge(20, 0).cut(1), {{10, 1}}},
        {"N = 1 with 7 extra bytes", PageBytes{}.u32(1).edge(10, 1).fill(7), {{10, 1}}},
        {"first edge cut", PageBytes{}.u32(1).edge(10, 1).cut(1), {}},
        {"level bytes unchanged", PageBytes{}.u32(3).edge(1, 2).edge(2, 255).edge(3, 0), {{1, 2}, {2, 255}, {3, 0}}},
        {"sample little-endian and signed",
         PageBytes{}.u32(3).edge(0x0102030405060708, 1).edge(k_min_i64, 0).edge(-1, 1),
         {{0x0102030405060708, 1}, {k_min_i64, 0}, {-1, 1}}},
        {"claimed count far beyond the page", PageBytes{}.u32(k_huge).edge(7, 1).edge(8, 0), {{7, 1}, {8, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edges = read_transitions(c.page.bytes);
        EXPECT_EQ(edges, c.want);
        // Capacity at most the page's byte count: with the k_huge claim, reserving by N alone
        // would ask for billions of edges.
        EXPECT_LE(edges.capacity(), c.page.bytes.size());
    }
}

// Every edge is read alike, whether or not the page holds bytes past it: the level byte's
// neighbours, in the page or beyond, never leak into an edge.
TEST(Frames, TransitionsEdgesNearThePageEnd) {
    // Every pairing of one to five edges with zero to nine trailing bytes, so an edge ending at,
    // near or well before the page end is read alike.
    for (std::size_t n = 1; n <= 5; ++n) {
        for (std::size_t extra = 0; extra <= 9; ++extra) {
            SCOPED_TRACE(::testing::Message() << n << " edges, " << extra << " bytes after them");
            PageBytes page;
            page.u32(static_cast<std::uint32_t>(n));
            std::vector<Edge> want;
            for (std::size_t k = 0; k < n; ++k) {
                // Samples have the top bit set, so they are negative, and each byte of an edge
                // differs, so a byte taken from a neighbour would change the result.
                const Edge e{static_cast<std::int64_t>(0x8070605040302010u + k * 0x0101010101010101u),
                             static_cast<std::uint8_t>(0xF0 + k)};
                page.edge(e.sample, e.level);
                want.push_back(e);
            }
            page.bytes.insert(page.bytes.end(), extra, 0xEE);
            const auto edges = read_transitions(page.bytes);
            EXPECT_EQ(edges, want);
            // Exactly n, not n plus spare: the reader reserves for whole edges only.
            EXPECT_EQ(edges.capacity(), n);
        }
    }
}

struct HexCase {
    const char* name;
    PageBytes page;
    HexPage want;
};

// A hex page is two u32 header words, a u32 count N, then nineteen-byte entries; below twelve
// bytes the header words are dropped as well, while at twelve they pass through even with no entry
// present.
TEST(Frames, HexPages) {
    const HexByte a{0xBEEF, 0xAB, -1, k_max_i64};
    const HexByte b{1, 0x00, 0x0102030405060708, 0x1112131415161718};
    const HexByte c{0, 0xFF, k_min_i64, 0};
    auto put = [](PageBytes& p, const HexByte& h) -> PageBytes& { return p.hex(h.channel, h.byte, h.start, h.end); };
    // Takes the page by value and appends the given entries in order.
    auto with = [&](PageBytes p, std::initializer_list<HexByte> entries) {
        for (const auto& h : entries) put(p, h);
        return p;
    };
    const std::vector<HexCase> cases = {
        {"empty page", PageBytes{}, {}},
        {"8 bytes: header words dropped", PageBytes{}.u32(7).u32(9), {}},
        {"11 bytes: header words dropped", PageBytes{}.u32(7).u32(9).u8(1).u8(0).u8(0), {}},
        {"exactly 12 bytes with N = 5", PageBytes{}.u32(7).u32(9).u32(5), {{}, 7, 9}},
        {"N = 3, third entry cut after 10 bytes", with(PageBytes{}.u32(7).u32(9).u32(3), {a, b}).fill(10),
         {{a, b}, 7, 9}},
        {"N = 1 with extra bytes", with(PageBytes{}.u32(7).u32(9).u32(1), {a, b}), {{a}, 7, 9}},
        {"first entry cut by one byte", with(PageBytes{}.u32(7).u32(9).u32(1), {a}).cut(1), {{}, 7, 9}},
        {"fields little-endian, header words passed through",
         with(PageBytes{}.u32(k_huge).u32(0x01020304).u32(3), {a, b, c}), {{a, b, c}, k_huge, 0x01020304}},
        {"claimed count far beyond the page", with(PageBytes{}.u32(0).u32(0).u32(k_huge), {c}), {{c}, 0, 0}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const HexPage got = read_hex_page(t.page.bytes);
        EXPECT_EQ(got, t.want);
        // As with transitions, the reserve is bounded by the bytes present, not by the claimed
        // count.
        EXPECT_LE(got.bytes.capacity(), t.page.bytes.size());
    }
}

struct ItemsCase {
    const char* name;
    PageBytes page;
    std::vector<Item> want;
};

// An items page is a u32 record count, the records, then a u32 string count S and S
// length-prefixed strings; the cases show that a missing or cut string count, or any cut record,
// empties the whole result.
TEST(Frames, ItemsPages) {
    // The second record's indexes {1, 0} name "bc" then "a" once the table is "a", "bc".
    auto two_records = [] {
        return PageBytes{}.u32(2).record(3, 1, -5, 9, {0}).record(0xFFFF, 255, k_min_i64, k_max_i64, {1, 0});
    };
    const Item first{3, 1, -5, 9, {"a"}};
    const Item second{0xFFFF, 255, k_min_i64, k_max_i64, {"bc", "a"}};
    const std::vector<ItemsCase> cases = {
        {"empty page", PageBytes{}, {}},
        {"3 bytes", PageBytes{}.u8(0).u8(0).u8(0), {}},
        {"N = 0 without string count", PageBytes{}.u32(0), {}},
        {"N = 0 with S = 0", PageBytes{}.u32(0).u32(0), {}},
        {"string count cut", two_records().u8(2).u8(0), {}},
        {"records complete, no string count", two_records(), {}},
        {"second record cut in its fixed part", PageBytes{}.u32(2).record(1, 0, 0, 1, {}).record(2, 0, 0, 1, {}).cut(1),
         {}},
        {"second record cut in its indexes: first record discarded too",
         PageBytes{}.u32(2).record(1, 0, 0, 1, {}).record(2, 0, 0, 1, {0, 1}).cut(2), {}},
        {"claimed record count beyond the page",
         PageBytes{}.u32(k_huge).record(1, 0, 0, 1, {}).u32(0), {}},
        {"S = 0: every item with no texts", two_records().u32(0),
         {{3, 1, -5, 9, {}}, {0xFFFF, 255, k_min_i64, k_max_i64, {}}}},
        {"whole page, fields little-endian", two_records().u32(2).str("a").str("bc"), {first, second}},
        {"bytes after the table ignored", two_records().u32(2).str("a").str("bc").fill(9), {first, second}},
        {"S = 3 with two strings: index 2 skipped",
         PageBytes{}.u32(1).record(0, 0, 0, 0, {2, 0, 1}).u32(3).str("x").str("y"), {{0, 0, 0, 0, {"x", "y"}}}},
        {"third string's length cut",
         PageBytes{}.u32(1).record(0, 0, 0, 0, {2, 1}).u32(3).str("x").str("y").u8(1).u8(0), {{0, 0, 0, 0, {"y"}}}},
        {"third string's text cut",
         PageBytes{}.u32(1).record(0, 0, 0, 0, {2, 1}).u32(3).str("x").str("y").str("zzz").cut(1),
         {{0, 0, 0, 0, {"y"}}}},
        {"string length beyond the page",
         PageBytes{}.u32(1).record(0, 0, 0, 0, {0, 1}).u32(2).str("x").u32(k_huge).raw("abc"), {{0, 0, 0, 0, {"x"}}}},
        {"claimed string count beyond the page",
         PageBytes{}.u32(1).record(0, 0, 0, 0, {0}).u32(k_huge).str("x"), {{0, 0, 0, 0, {"x"}}}},
        {"n = 0 gives no texts", PageBytes{}.u32(1).record(4, 0, 0, 0, {}).u32(1).str("x"), {{4, 0, 0, 0, {}}}},
        {"repeated and out-of-range indexes",
         PageBytes{}.u32(1).record(0, 0, 0, 0, {1, 7, 1, k_huge}).u32(3).str("a").str("b").str("c"),
         {{0, 0, 0, 0, {"b", "b"}}}},
        {"empty string is the empty text", PageBytes{}.u32(1).record(0, 0, 0, 0, {0}).u32(1).str(""),
         {{0, 0, 0, 0, {""}}}},
        {"record with 255 indexes",
         PageBytes{}.u32(1).record(0, 0, 0, 0, std::vector<std::uint32_t>(255, 0)).u32(1).str("q"),
         {{0, 0, 0, 0, std::vector<std::string>(255, "q")}}},
    };
    // Only the value is checked here; the allocation bound for items is tested separately below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_items(c.page.bytes), c.want);
    }
}

// Each maximal invalid subpart becomes one U+FFFD; a byte that may start the next character is never
// swallowed into the fault before it.
TEST(Frames, ItemTextsRepairInvalidUtf8) {
    struct Vector {
        const char* name;
        std::string in;
        std::string want;
    };
    // The UTF-8 encoding of U+FFFD, the replacement each invalid subpart becomes.
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Vector> vectors = {
        {"ASCII over several words", "The quick brown fox jumps", "The quick brown fox jumps"},
        {"NUL byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"2, 3 and 4 byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x90\x90\xA8", "\xC3\xA9\xE2\x82\xAC\xF0\x90\x90\xA8"},
        {"edges of the scalar range", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"U+FFFD itself", r, r},
        {"byte 0xFF", "\xFF", r},
        {"0xFF among ASCII words", "abcdefgh\xFFijklmnop", "abcdefgh" + r + "ijklmnop"},
        {"bytes 0xF5 to 0xFE", "\xF5\xF8\xFE", r + r + r},
        {"lone continuation bytes", "\x80\xBF", r + r},
        {"overlong two-byte form", "\xC0\xAF", r + r},
        {"C1 lead", "\xC1\xBF", r + r},
        {"overlong three-byte form", "\xE0\x80\x80", r + r + r},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"three-byte form cut at the end", "a\xE2\x82", "a" + r},
        {"four-byte form cut at the end", "\xF0\x9F\x98", r},
        {"cut form followed by ASCII", "\xE2\x82" "A", r + "A"},
        {"cut form followed by a lead byte", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
        {"faults past whole 32-byte ASCII blocks", std::string(37, 'a') + "\xFF" + std::string(40, 'b') + "\xC3",
         std::string(37, 'a') + r + std::string(40, 'b') + r},
        {"a character across a block's end", std::string(31, 'a') + "\xE2\x82\xAC" + std::string(33, 'c'),
         std::string(31, 'a') + "\xE2\x82\xAC" + std::string(33, 'c')},
        {"replacements outgrowing the page", std::string(70, '\xFF'), [&] {
             std::string all;
             for (int i = 0; i < 70; ++i) all += r;
             return all;
         }()},
        {"Unicode's example of maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    // Each input becomes the only string of a one-record page whose single index is 0, so the
    // repaired text is the item's only text.
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const PageBytes page = PageBytes{}.u32(1).record(0, 0, 0, 0, {0}).u32(1).str(v.in);
        const auto items = read_items(page.bytes);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_EQ(items[0].texts.size(), 1u);
        EXPECT_EQ(items[0].texts[0], v.want);
    }
}

// 200,000 edges make a page of 1,800,004 bytes; a single allocation shows the reader sizes its
// vector once instead of growing it step by step.
TEST(Frames, LargeTransitionsPageAllocatesOnce) {
    constexpr std::uint32_t n = 200'000;
    PageBytes page;
    page.u32(n);
    // The level alternates 0, 1, so the last edge (k = 199,999) has level 1 and sample 599,997.
    for (std::uint32_t k = 0; k < n; ++k) page.edge(std::int64_t{k} * 3, static_cast<std::uint8_t>(k & 1));

    // Reset before counting is switched on, so the page built above is not included.
    g_allocations = 0;
    g_counting = true;
    const auto edges = read_transitions(page.bytes);
    g_counting = false;

    EXPECT_EQ(g_allocations.load(), 1u);
    ASSERT_EQ(edges.size(), n);
    EXPECT_EQ(edges.back(), (Edge{std::int64_t{n - 1} * 3, 1}));
}

// Every record names the same large text 255 times: a reader that copied each text per item would
// ask for 4096 x 255 x 64 KiB, about 64 GiB.
TEST(Frames, ItemsPageNamingOneLargeTextStaysSmall) {
    // 4096 records each naming string 0 a full 255 times; the table holds one 64 KiB text.
    constexpr std::uint32_t records = 4096;
    const std::string large(64 * 1024, 'x');
    PageBytes page;
    page.u32(records);
    for (std::uint32_t k = 0; k < records; ++k) {
        page.record(static_cast<std::uint16_t>(k), 0, k, k + 1, std::vector<std::uint32_t>(255, 0));
    }
    // The page comes to 4 + 4096 x 1040 + 4 + 4 + 65,536 = 4,325,388 bytes, about 4.1 MiB.
    page.u32(1).str(large);

    g_bytes = 0;
    g_counting = true;
    const auto items = read_items(page.bytes);
    g_counting = false;

    // Three times the page, about 13 MB, leaves room for the item vector and the text table but
    // not for a copy of the text per index.
    EXPECT_LE(g_bytes.load(), 3 * page.bytes.size());
    ASSERT_EQ(items.size(), records);
    EXPECT_EQ(items.back().channel, records - 1);
    ASSERT_EQ(items.back().texts.size(), 255u);
    EXPECT_EQ(items.back().texts[254], large);
    // The first and last items point at the same bytes, so the text is held once and referred to
    // by every index.
    EXPECT_EQ(items.front().texts[0].data(), items.back().texts[0].data());  // one text, shared
}

}  // namespace
}  // namespace kv
