// Readers of the binary data pages. Every count in a page is the server's claim, not a fact: the
// readers size their results by the bytes actually present, so a lying or cut page costs no more
// memory than its own length implies.
#include "frames.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "unicode_upper.hpp"

namespace kv {
namespace {

template <class T>
T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = std::byteswap(v);
    }
    return v;
}

constexpr std::size_t k_edge_size = 9;
constexpr std::size_t k_hex_header = 12;
constexpr std::size_t k_hex_entry_size = 19;
constexpr std::size_t k_record_fixed = 20;
constexpr std::size_t k_u32 = 4;

// How many whole entries of the given width fit in the bytes after the header, capped by the claim.
std::size_t entries_present(std::size_t page_size, std::size_t header, std::size_t width,
                            std::uint32_t claimed) noexcept {
    return std::min<std::size_t>(claimed, (page_size - header) / width);
}

// Walks the fixed-width entries of a page, giving each decoded on the spot. A vector filled from two
// of these takes the count as one subtraction and writes each entry in place, whole: no zeroing
// first, no growth, no end moved entry by entry. (The category is declared random access for that
// subtraction; every dereference is a value, copied in before the next is read, which is all the
// vector asks of it.)
template <class Entry, std::size_t Width, Entry (*Decode)(const std::uint8_t*) noexcept>
class EntryCursor {
public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    EntryCursor() = default;
    explicit EntryCursor(const std::uint8_t* p) noexcept : p_(p) {}

    Entry operator*() const noexcept { return Decode(p_); }
    Entry operator[](difference_type n) const noexcept { return Decode(p_ + n * width); }
    EntryCursor& operator++() noexcept {
        p_ += Width;
        return *this;
    }
    EntryCursor operator++(int) noexcept {
        EntryCursor was = *this;
        p_ += Width;
        return was;
    }
    EntryCursor& operator--() noexcept {
        p_ -= Width;
        return *this;
    }
    EntryCursor operator--(int) noexcept {
        EntryCursor was = *this;
        p_ -= Width;
        return was;
    }
    EntryCursor& operator+=(difference_type n) noexcept {
        p_ += n * width;
        return *this;
    }
    EntryCursor& operator-=(difference_type n) noexcept {
        p_ -= n * width;
        return *this;
    }
    friend EntryCursor operator+(EntryCursor c, difference_type n) noexcept { return c += n; }
    friend EntryCursor operator+(difference_type n, EntryCursor c) noexcept { return c += n; }
    friend EntryCursor operator-(EntryCursor c, difference_type n) noexcept { return c -= n; }
    friend difference_type operator-(const EntryCursor& a, const EntryCursor& b) noexcept {
        return (a.p_ - b.p_) / width;
    }
    friend bool operator==(const EntryCursor& a, const EntryCursor& b) noexcept { return a.p_ == b.p_; }
    friend auto operator<=>(const EntryCursor& a, const EntryCursor& b) noexcept { return a.p_ <=> b.p_; }

private:
    static constexpr auto width = static_cast<difference_type>(Width);
    const std::uint8_t* p_ = nullptr;
};

template <class Entry, std::size_t Width, Entry (*Decode)(const std::uint8_t*) noexcept>
EntryCursor<Entry, Width, Decode> entry_at(const std::uint8_t* first, std::size_t k) noexcept {
    static_assert(std::random_access_iterator<EntryCursor<Entry, Width, Decode>>);
    return EntryCursor<Entry, Width, Decode>(first + k * Width);
}

Edge decode_edge(const std::uint8_t* p) noexcept { return Edge{load_le<std::int64_t>(p), p[8]}; }

// On a little-endian host an edge's 9 bytes are its first 9 bytes in memory, so an edge with 16
// bytes of page from its start on is one load, one mask (the padding comes out zero) and one store:
// the stores, not the loads, bound this loop.
#if defined(__GNUC__)
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
constexpr bool k_whole_edges = std::endian::native == std::endian::little && sizeof(Edge) == 16 &&
                               offsetof(Edge, sample) == 0 && offsetof(Edge, level) == 8;

Edge decode_whole_edge(const std::uint8_t* p) noexcept {
    constexpr Bytes16 edge_bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    v &= edge_bytes;
    // Copied rather than bit_cast: GCC then keeps the edge in one register and stores it whole.
    static_assert(std::is_trivially_copyable_v<Edge>);
    Edge e;
    std::memcpy(static_cast<void*>(&e), &v, sizeof e);
    return e;
}
#else
constexpr bool k_whole_edges = false;
constexpr auto decode_whole_edge = decode_edge;
#endif

HexByte decode_hex_byte(const std::uint8_t* p) noexcept {
    return HexByte{load_le<std::uint16_t>(p), p[2], load_le<std::int64_t>(p + 3), load_le<std::int64_t>(p + 11)};
}

std::uint64_t load_word(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

constexpr std::uint64_t k_high_bits = 0x8080808080808080u;

// The length of the ASCII run at the start of `p`, looked at 32 bytes at a time while they last:
// most texts are ASCII, and the bytes are copied after the look in one go.
std::size_t ascii_run(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; n - i >= 32; i += 32) {
        const std::uint64_t any =
            load_word(p + i) | load_word(p + i + 8) | load_word(p + i + 16) | load_word(p + i + 24);
        if ((any & k_high_bits) != 0) {
            break;
        }
    }
    for (; n - i >= 8; i += 8) {
        if ((load_word(p + i) & k_high_bits) != 0) {
            break;
        }
    }
    while (i < n && p[i] < 0x80) {
        ++i;
    }
    return i;
}

// The strings of a table, end to end with a NUL after each, in one block sized from the page: the
// bytes left after the string count bound the strings and their NULs, unless replacement
// characters (3 bytes for as little as 1) make more.
class TextBlock {
public:
    explicit TextBlock(std::size_t room) : text_(std::make_unique_for_overwrite<char[]>(room)), room_(room) {}

    void append(const void* bytes, std::size_t n) {
        make_room(n);
        std::memcpy(text_.get() + used_, bytes, n);
        used_ += n;
    }
    // The text with every invalid sequence replaced by U+FFFD, then a NUL; valid text is copied
    // once, whole.
    void add_text(const std::uint8_t* bytes, std::size_t len) {
        const std::string_view in(reinterpret_cast<const char*>(bytes), len);
        std::size_t kept_up_to = 0;
        std::size_t pos = 0;
        for (;;) {
            pos += ascii_run(bytes + pos, len - pos);
            if (pos == len) {
                break;
            }
            while (pos < len && bytes[pos] >= 0x80) {
                const Utf8Step step = utf8_step(in, pos);
                if (!step.valid) {
                    append(bytes + kept_up_to, pos - kept_up_to);
                    append("\xEF\xBF\xBD", 3);
                    kept_up_to = pos + step.length;
                }
                pos += step.length;
            }
        }
        make_room(len - kept_up_to + 1);
        std::memcpy(text_.get() + used_, bytes + kept_up_to, len - kept_up_to);
        used_ += len - kept_up_to;
        text_[used_++] = '\0';
    }
    std::size_t size() const noexcept { return used_; }
    std::unique_ptr<char[]> take() noexcept { return std::move(text_); }

private:
    void make_room(std::size_t n) {
        if (room_ - used_ >= n) {
            return;
        }
        room_ = std::max(room_ * 2, used_ + n);
        auto grown = std::make_unique_for_overwrite<char[]>(room_);
        if (used_ != 0) {
            std::memcpy(grown.get(), text_.get(), used_);
        }
        text_ = std::move(grown);
    }

    std::unique_ptr<char[]> text_;
    std::size_t room_ = 0;
    std::size_t used_ = 0;
};

}  // namespace

ItemTable::ItemTable(const std::vector<std::string>& strings) {
    std::size_t bytes = 0;
    for (const auto& s : strings) {
        bytes += s.size() + 1;
    }
    text_ = std::make_unique_for_overwrite<char[]>(bytes);
    starts_.reserve(strings.size() + 1);
    std::size_t at = 0;
    for (const auto& s : strings) {
        starts_.push_back(at);
        std::memcpy(text_.get() + at, s.data(), s.size());
        at += s.size();
        text_[at++] = '\0';
    }
    starts_.push_back(at);
}

ItemTexts::ItemTexts(const std::vector<std::string>& texts) {
    auto table = std::make_shared<ItemTable>(texts);
    for (std::uint32_t j = 0; j < table->size(); ++j) {
        table->refs.push_back(j);
    }
    count_ = table->size();
    table_ = std::move(table);
}

bool operator==(const ItemTexts& a, const ItemTexts& b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t j = 0; j < a.size(); ++j) {
        if (a[j] != b[j]) {
            return false;
        }
    }
    return true;
}

std::vector<Edge> read_transitions(std::span<const std::uint8_t> page) {
    if (page.size() < k_u32) {
        return {};
    }
    const std::uint8_t* p = page.data();
    const std::size_t count = entries_present(page.size(), k_u32, k_edge_size, load_le<std::uint32_t>(p));
    p += k_u32;
    // Whole edges up to the last one or two, which lack the 16 bytes; the vector is made once.
    const std::size_t room = page.size() - k_u32;
    const std::size_t whole = !k_whole_edges || room < 16 ? 0 : std::min(count, (room - 16) / k_edge_size + 1);
    std::vector<Edge> edges;
    edges.reserve(count);
    edges.assign(entry_at<Edge, k_edge_size, decode_whole_edge>(p, 0),
                 entry_at<Edge, k_edge_size, decode_whole_edge>(p, whole));
    edges.insert(edges.end(), entry_at<Edge, k_edge_size, decode_edge>(p, whole),
                 entry_at<Edge, k_edge_size, decode_edge>(p, count));
    return edges;
}

HexPage read_hex_page(std::span<const std::uint8_t> page) {
    HexPage out;
    if (page.size() < k_hex_header) {
        return out;
    }
    const std::uint8_t* p = page.data();
    out.generation = load_le<std::uint32_t>(p);
    out.total = load_le<std::uint32_t>(p + 4);
    const std::size_t count =
        entries_present(page.size(), k_hex_header, k_hex_entry_size, load_le<std::uint32_t>(p + 8));
    p += k_hex_header;
    out.bytes.assign(entry_at<HexByte, k_hex_entry_size, decode_hex_byte>(p, 0),
                     entry_at<HexByte, k_hex_entry_size, decode_hex_byte>(p, count));
    return out;
}

std::vector<Item> read_items(std::span<const std::uint8_t> page) {
    const std::uint8_t* p = page.data();
    const std::size_t size = page.size();
    if (size < k_u32) {
        return {};
    }
    const std::uint32_t records = load_le<std::uint32_t>(p);

    // The records are all or nothing, so they are checked before anything is allocated. Every
    // comparison is against the bytes left, which cannot overflow, rather than against pos + width.
    std::size_t pos = k_u32;
    for (std::uint32_t k = 0; k < records; ++k) {
        if (size - pos < k_record_fixed) {
            return {};
        }
        const std::size_t index_bytes = std::size_t{p[pos + 3]} * k_u32;
        pos += k_record_fixed;
        if (size - pos < index_bytes) {
            return {};
        }
        pos += index_bytes;
    }
    if (size - pos < k_u32) {
        return {};
    }
    const std::uint32_t strings = load_le<std::uint32_t>(p + pos);
    pos += k_u32;

    // The table is sized by the strings that can be present and holds those found whole.
    auto table = std::make_shared<ItemTable>();
    const std::size_t can_hold = std::min<std::size_t>(strings, (size - pos) / k_u32);
    table->starts_.reserve(can_hold + 1);
    TextBlock text(size - pos);
    std::size_t found = 0;
    for (; found < can_hold; ++found) {
        if (size - pos < k_u32) {
            break;
        }
        const std::size_t len = load_le<std::uint32_t>(p + pos);
        if (size - pos - k_u32 < len) {
            break;
        }
        pos += k_u32;
        table->starts_.push_back(text.size());
        text.add_text(p + pos, len);
        pos += len;
    }
    table->starts_.push_back(text.size());
    table->text_ = text.take();

    // The resolved indexes of all items go into one list, counted first so that it is made once.
    const std::size_t known = found;
    std::size_t resolved = 0;
    pos = k_u32;
    for (std::uint32_t k = 0; k < records; ++k) {
        const std::size_t indexes = p[pos + 3];
        for (std::size_t j = 0; j < indexes; ++j) {
            resolved += load_le<std::uint32_t>(p + pos + k_record_fixed + j * k_u32) < known;
        }
        pos += k_record_fixed + indexes * k_u32;
    }
    table->refs.resize(resolved);
    std::uint32_t* refs = table->refs.data();

    // The items hold the table as const from the start; only this reader writes to it, and an item
    // keeps positions in the list, never pointers into it.
    const std::shared_ptr<const ItemTable> shared = table;
    std::vector<Item> items(records);  // every record was found whole in the page above
    std::size_t at = 0;
    pos = k_u32;
    for (std::uint32_t k = 0; k < records; ++k) {
        const std::uint8_t* r = p + pos;
        const std::size_t first = at;
        const std::size_t indexes = r[3];
        for (std::size_t j = 0; j < indexes; ++j) {
            const std::uint32_t index = load_le<std::uint32_t>(r + k_record_fixed + j * k_u32);
            if (index < known) {
                refs[at++] = index;
            }
        }
        items[k] = Item{load_le<std::uint16_t>(r), r[2], load_le<std::int64_t>(r + 4), load_le<std::int64_t>(r + 12),
                        ItemTexts(shared, first, at - first)};
        pos += k_record_fixed + indexes * k_u32;
    }
    return items;
}

}  // namespace kv
