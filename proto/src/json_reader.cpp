// The strict byte reader: tokens, nesting, closing checks and error places.
#include "json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <new>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_arena.hpp"
#include "json_key_order.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"
#include "quoted.hpp"

namespace kv::json {

namespace {

constexpr std::string_view k_eof_value = "EOF while parsing a value";
constexpr std::string_view k_eof_string = "EOF while parsing a string";

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the float literal that overflowed or underflowed was large: the
// decimal exponent of its first non-zero digit is positive.
bool literal_is_large(std::string_view lit) noexcept {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  std::int64_t lead = 0;  // exponent of the first non-zero digit, before 'e'
  bool found = false, after_point = false;
  std::int64_t int_digits = 0, frac_zeros = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    char c = lit[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!found) {
      if (c == '0') {
        if (after_point) ++frac_zeros;
        continue;
      }
      found = true;
      if (after_point) lead = -frac_zeros - 1;
    }
    if (found && !after_point) ++int_digits;
  }
  if (found && int_digits > 0) lead = int_digits - 1;
  std::int64_t exp = 0;
  bool neg_exp = false;
  if (i < lit.size()) {
    ++i;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg_exp = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
  }
  return lead + (neg_exp ? -exp : exp) > 0;
}

// The number that eight ASCII digits spell, the first in the lowest byte (a
// zero byte counts as a zero digit): pairs, then fours, then all eight, each
// step one multiplication.
std::uint64_t eight_digits_value(std::uint64_t v) noexcept {
  v = ((v & 0x0F0F0F0F0F0F0F0Fu) * (10 * 256 + 1)) >> 8;
  v = ((v & 0x00FF00FF00FF00FFu) * (100 * 65536 + 1)) >> 16;
  return ((v & 0x0000FFFF0000FFFFu) * (10000 * (std::uint64_t{1} << 32) + 1)) >> 32;
}

struct DigitStep {
  std::uint64_t scale;  // 10^k
  std::uint64_t limit;  // the largest s with s·10^k + (10^k - 1) in 64 bits
};

constexpr auto k_digit_steps = [] {
  std::array<DigitStep, 9> steps{};
  std::uint64_t p = 1;
  for (auto& step : steps) {
    step = {p, (UINT64_MAX - (p - 1)) / p};
    p *= 10;
  }
  return steps;
}();

// Appends the digits from q on to s, as many as 64 bits hold (`taken` counts
// them); any beyond set `wide`. Returns the end of the digits. Where eight
// bytes are left they are read as one word: the digits at its start, up to
// all eight, join s in one step.
[[gnu::always_inline]] inline const char* gather_digits(const char* q, const char* end, std::uint64_t& s, int& taken,
                                                        bool& wide) noexcept {
  while (end - q >= 8) {
    std::uint64_t v;
    std::memcpy(&v, q, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    // Per byte: its high half is not 3, or its low half is above 9. A carry
    // out of a byte reaches only bytes after a non-digit, which do not count.
    const std::uint64_t other = ((v & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u) |
                                (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u);
    const int k = other == 0 ? 8 : std::countr_zero(other) >> 3;
    if (k == 0) return q;
    const DigitStep& step = k_digit_steps[static_cast<std::size_t>(k)];
    if (s > step.limit) break;
    s = s * step.scale + eight_digits_value(v << (8 * (8 - k)));
    q += k;
    taken += k;
    if (k < 8) return q;
  }
  for (; q != end && is_digit(*q); ++q) {
    const auto digit = static_cast<std::uint64_t>(*q - '0');
    if (s >= UINT64_MAX / 10 && s > (UINT64_MAX - digit) / 10) {
      wide = true;
      while (q != end && is_digit(*q)) ++q;
      break;
    }
    s = s * 10 + digit;
    ++taken;
  }
  return q;
}

__extension__ typedef unsigned __int128 u128;

struct Pow5 {
  std::uint64_t high, low;
};

struct Pow5Divisor {
  std::uint64_t inverse, limit;
};

#include "pow5_table.inc"

enum class Nearest { found, undecided, too_large };

// Literals that a short sum of powers of two equals, such as 0.5 or 1.25,
// are common, and the product below cannot decide them: their bits below
// the double's are all zero, and a product a little below shows them all
// ones. Where w is a multiple of 5^-q (so at most 27) the nearest double is
// (w / 5^-q) · 2^q, with one rounding in the conversion of the quotient and
// an exact scaling. False where w is no such multiple.
bool binary_fraction(std::uint64_t w, int q, std::uint64_t& bits) noexcept {
  const Pow5Divisor& d = k_pow5_divisors[-q];
  const std::uint64_t quotient = w * d.inverse;
  if (quotient > d.limit) return false;
  const double v = static_cast<double>(quotient) * std::bit_cast<double>(static_cast<std::uint64_t>(1023 + q) << 52);
  bits = std::bit_cast<std::uint64_t>(v);
  return true;
}

// The nearest double to w × 10^q (w not zero), ties to even, from w times a
// 128-bit truncated power of five: the true product lies a little above the
// one computed, and where that little could still move the rounding the
// answer is undecided and the caller reads the whole literal instead.
Nearest nearest_double(std::uint64_t w, int q, std::uint64_t& bits) noexcept {
  if (q < k_pow5_first) {  // below half the least subnormal
    bits = 0;
    return Nearest::found;
  }
  if (q > k_pow5_last) return Nearest::too_large;
  const int lz = std::countl_zero(w);
  w <<= lz;
  const Pow5& t = k_pow5[q - k_pow5_first];
  const u128 first = static_cast<u128>(w) * t.high;
  std::uint64_t high = static_cast<std::uint64_t>(first >> 64);
  std::uint64_t mid = static_cast<std::uint64_t>(first);
  // Up to here the true product is below high:mid plus one unit of high.
  // That unit matters only when it can carry past high's nine low bits.
  if ((high & 0x1FF) == 0x1FF) {
    const auto add = static_cast<std::uint64_t>((static_cast<u128>(w) * t.low) >> 64);
    mid += add;
    high += mid < add ? 1 : 0;
    // Now it is below high:mid plus two units of mid.
    if ((high & 0x1FF) == 0x1FF && mid >= UINT64_MAX - 1) return Nearest::undecided;
  }
  const int upper = static_cast<int>(high >> 63);
  const int shift = upper + 9;
  std::uint64_t m = high >> shift;  // 54 bits: the double's 53 and the rounding bit
  int e = upper + ((217706 * q) >> 16) - lz + 1086;  // floor(q log2 10) from the table's scaling
  if (e <= 0) {
    // Subnormal. No literal of 19 digits lies exactly halfway between two
    // subnormals (that takes over a thousand digits), so a set rounding bit
    // always rounds up.
    const int down = 1 - e;
    if (down >= 64) {
      bits = 0;
      return Nearest::found;
    }
    m >>= down;
    bits = (m + (m & 1)) >> 1;  // 2^52 here is the least normal, as it should be
    return Nearest::found;
  }
  if ((m & 3) == 1 && mid == 0 && (high & ((std::uint64_t{1} << shift) - 1)) == 0) {
    // It looks exactly halfway. Only for 0 <= q <= 27 is the power exact (its
    // low half zero) and so the product too: a true tie, which goes to even.
    if (q < 0 || q > 27) return Nearest::undecided;
    m &= ~std::uint64_t{1};
  }
  m = (m + (m & 1)) >> 1;
  if (m >> 53) {
    m >>= 1;
    ++e;
  }
  if (e >= 0x7FF) return Nearest::too_large;
  bits = (static_cast<std::uint64_t>(e) << 52) | (m & ((std::uint64_t{1} << 52) - 1));
  return Nearest::found;
}

}  // namespace

TextReader::Stacks& TextReader::thread_stacks() noexcept {
  thread_local Stacks stacks;
  return stacks;
}

TextReader::~TextReader() {
  // A failed parse leaves its partial elements behind; and one huge message
  // must not pin its peak memory to the thread for good, while a stream of
  // page-sized messages keeps its stacks from one to the next (about 1 MiB).
  constexpr std::size_t k_keep = 1 << 16;
  values_.resize(values_base_);
  members_.resize(members_base_);
  if (values_base_ == 0 && values_.capacity() > k_keep) std::vector<RawValue>().swap(values_);
  if (members_base_ == 0 && members_.capacity() > k_keep) std::vector<RawEntry>().swap(members_);
  if (members_base_ == 0) {
    for (auto& shape : stacks_.shapes) {
      if (shape.keys.capacity() > k_keep) shape = {};
    }
  }
}

JsonError TextReader::error_at(std::string message, std::size_t index) const {
  std::size_t start_of_line = 0;
  std::uint32_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return JsonError{std::move(message), line, static_cast<std::uint32_t>(index - start_of_line)};
}

JsonError TextReader::error_here(std::string message) const { return error_at(std::move(message), i_); }

JsonError TextReader::error_peek(std::string message) const {
  return error_at(std::move(message), i_ < n_ ? i_ + 1 : n_);
}

JsonError TextReader::fix(JsonError e) const {
  if (e.has_position()) return e;
  return error_at(std::move(e.message), i_);
}

Result<void> TextReader::enter() {
  if (++depth_ > k_max_depth) {
    --depth_;
    return std::unexpected(error_peek("recursion limit exceeded"));
  }
  return {};
}

Result<void> TextReader::parse_ident(std::string_view word) {
  // The first letter has been seen, not consumed.
  eat();
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i_ >= n_) return std::unexpected(error_here(std::string(k_eof_value)));
    char c = p_[i_++];
    if (c != word[k]) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

// A non-negative integer of up to nineteen digits with nothing after it that
// would make it another number; false (nothing consumed) otherwise.
inline bool TextReader::quick_integer(std::uint64_t& out) noexcept {
  const char* const begin = p_ + i_;
  const char* const end = p_ + n_;
  const char* q = begin;
  std::uint64_t v = 0;
  if (*q >= '1' && *q <= '9') {
    const char* const limit = end - q > 19 ? q + 19 : end;
    while (q < limit && is_digit(*q)) v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
  } else if (*q == '0') {
    ++q;
  } else {
    return false;
  }
  if (q != end && (*q == '.' || *q == 'e' || *q == 'E' || is_digit(*q))) return false;
  i_ += static_cast<std::size_t>(q - begin);
  out = v;
  return true;
}

namespace {

// Why a number literal was refused, its error placed by the reader.
enum class NumberFault : std::uint8_t {
  none,
  eof_here,        // "EOF while parsing a value", just before the next byte
  invalid_here,    // "invalid number", just before the next byte
  invalid_peek,    // "invalid number", at the next byte
  fraction_peek,   // at the next byte: "invalid number", or EOF at the end
  too_large_here,  // "number out of range", just before the next byte
};

JsonError number_error(const TextReader& r, NumberFault f) {
  switch (f) {
    case NumberFault::eof_here: return r.error_here(std::string(k_eof_value));
    case NumberFault::invalid_peek: return r.error_peek("invalid number");
    case NumberFault::fraction_peek:
      return r.error_peek(r.peek() >= 0 ? "invalid number" : std::string(k_eof_value));
    case NumberFault::too_large_here: return r.error_here("number out of range");
    default: return r.error_here("invalid number");
  }
}

// A number as a value holds it: the u64, the i64's bits, or the double's.
struct Scalar {
  Kind kind;
  std::uint64_t bits;
};

// Reads the number literal at p[at], which is not at the end, checking it as
// it goes and leaving `at` after it, or where its error is placed. Inlined
// where it is called: a call of its own, with its result passed in memory,
// costs a number array about a tenth of its time.
[[gnu::always_inline]] inline NumberFault read_number(const char* const p, const std::size_t n, std::size_t& at,
                                                      Scalar& out) noexcept {
  // A copy of the place, which reads of the text through char pointers do
  // not oblige the compiler to store back at every step.
  std::size_t i = at;
  auto done = [&](NumberFault f) {
    at = i;
    return f;
  };
  const std::size_t start = i;
  auto peek = [&]() -> int { return i < n ? static_cast<unsigned char>(p[i]) : -1; };
  bool negative = false;
  if (p[i] == '-') {
    ++i;
    negative = true;
  }
  if (i >= n) return done(NumberFault::eof_here);
  const char c = p[i++];
  // The digits are gathered as the literal is checked, so that most floats
  // need no second look at their text (below).
  std::uint64_t significand = 0;
  bool is_float = false;
  bool wide = false;  // beyond 64 bits, or a clamped exponent: the text is read in full
  int scale = 0;      // decimal exponent of the significand's last digit
  if (c == '0') {
    if (is_digit(peek())) return done(NumberFault::invalid_peek);
  } else if (c >= '1' && c <= '9') {
    // Integer parts are mostly short: a plain loop, as far as nineteen digits
    // surely fit, is quickest for them.
    significand = static_cast<std::uint64_t>(c - '0');
    const char* q = p + i;
    const char* const end = p + n;
    const char* const safe = end - q > 18 ? q + 18 : end;
    while (q != safe && is_digit(*q)) significand = significand * 10 + static_cast<std::uint64_t>(*q++ - '0');
    if (q != end && is_digit(*q)) {
      int taken = 0;
      q = gather_digits(q, end, significand, taken, wide);
    }
    i = static_cast<std::size_t>(q - p);
    is_float = wide;  // beyond 64 bits: read on as a floating point number
  } else {
    return done(NumberFault::invalid_here);
  }
  if (peek() == '.') {
    ++i;
    if (!is_digit(peek())) return done(NumberFault::fraction_peek);
    const char* q = p + i;
    const char* const end = p + n;
    if (wide) {
      while (q != end && is_digit(*q)) ++q;
    } else {
      int taken = 0;
      q = gather_digits(q, end, significand, taken, wide);
      scale -= taken;
    }
    i = static_cast<std::size_t>(q - p);
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i;
    bool down = false;
    if (peek() == '+' || peek() == '-') down = p[i++] == '-';
    if (i >= n) return done(NumberFault::eof_here);
    if (!is_digit(p[i])) {
      ++i;
      return done(NumberFault::invalid_here);
    }
    int exponent = 0;
    while (is_digit(peek())) {
      if (exponent < 10000) {
        exponent = exponent * 10 + (p[i] - '0');
      } else {
        wide = true;  // a clamped exponent is no exponent to scale by
      }
      ++i;
    }
    scale += down ? -exponent : exponent;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out = {Kind::U64, significand};
      return done(NumberFault::none);
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out = {Kind::I64, 0 - significand};
      return done(NumberFault::none);
    }
    // -0 and negatives beyond i64 are floating point numbers.
  }
  out.kind = Kind::F64;
  const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;
  if (!wide) {
    // A significand that a double holds exactly, times a power of ten that a
    // double holds exactly, is one correctly rounded multiplication away
    // from the nearest double.
    static constexpr double k_exact_tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (significand <= (std::uint64_t{1} << 53) && scale >= 0 && scale <= 22) {
      const double d = static_cast<double>(significand) * k_exact_tens[scale];
      out.bits = std::bit_cast<std::uint64_t>(d) | sign;
      return done(NumberFault::none);
    }
    std::uint64_t bits = 0;
    if (scale < 0 && scale >= -27 && binary_fraction(significand, scale, bits)) {
      out.bits = bits | sign;
      return done(NumberFault::none);
    }
    const Nearest found = significand == 0 ? Nearest::found : nearest_double(significand, scale, bits);
    if (found == Nearest::too_large) return done(NumberFault::too_large_here);
    if (found == Nearest::found) {
      out.bits = bits | sign;
      return done(NumberFault::none);
    }
  }
  const std::string_view lit(p + start, i - start);
  double d = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (literal_is_large(lit)) return done(NumberFault::too_large_here);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    return done(NumberFault::invalid_here);
  }
  out.bits = std::bit_cast<std::uint64_t>(d);
  return done(NumberFault::none);
}

}  // namespace

Result<Number> TextReader::parse_number() {
  Number num;
  // Most numbers in messages are small non-negative integers: read those in
  // one tight loop, the rest in full.
  if (i_ < n_ && quick_integer(num.u)) {
    num.kind = Kind::U64;
    return num;
  }
  Scalar s{};
  if (i_ >= n_) return std::unexpected(error_here(std::string(k_eof_value)));
  if (const NumberFault f = read_number(p_, n_, i_, s); f != NumberFault::none) {
    return std::unexpected(number_error(*this, f));
  }
  num.kind = s.kind;
  switch (s.kind) {
    case Kind::U64: num.u = s.bits; break;
    case Kind::I64: num.i = static_cast<std::int64_t>(s.bits); break;
    default: num.d = std::bit_cast<double>(s.bits); break;
  }
  return num;
}

Result<std::uint16_t> TextReader::hex4() {
  if (n_ - i_ < 4) {
    i_ = n_;
    return std::unexpected(error_here(std::string(k_eof_string)));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit(p_[i_ + static_cast<std::size_t>(k)]);
    ok = ok && h >= 0;
    v = (v << 4) | (h & 0xF);
  }
  i_ += 4;
  if (!ok) return std::unexpected(error_here("invalid escape"));
  return static_cast<std::uint16_t>(v);
}

Result<std::string_view> TextReader::parse_string(std::string& scratch) {
  eat();  // opening quote
  std::size_t start = i_;
  bool escaped = false;
  for (;;) {
    // Fast path over plain ASCII, sixteen bytes at a time where we can.
#if defined(__SSE2__)
    while (n_ - i_ >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
      // A signed compare flags control bytes and, being negative, every
      // non-ASCII byte too: both leave the fast path.
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        i_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i_ += 16;
    }
#endif
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    if (i_ >= n_) return std::unexpected(error_here(std::string(k_eof_string)));
    unsigned char c = static_cast<unsigned char>(p_[i_]);
    if (c == '"') {
      if (!escaped) {
        std::string_view s(p_ + start, i_ - start);
        ++i_;
        return s;
      }
      scratch.append(p_ + start, i_ - start);
      ++i_;
      return std::string_view(scratch);
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p_ + i_), n_ - i_);
      if (len == 0) return std::unexpected(error_peek("invalid unicode code point"));
      i_ += len;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Backslash.
    if (!escaped) {
      scratch.clear();
      escaped = true;
    }
    scratch.append(p_ + start, i_ - start);
    ++i_;
    if (i_ >= n_) return std::unexpected(error_here(std::string(k_eof_string)));
    char e = p_[i_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto n1 = hex4();
        if (!n1) return std::unexpected(std::move(n1.error()));
        std::uint32_t cp = *n1;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (i_ >= n_) return std::unexpected(error_here(std::string(k_eof_string)));
            if (p_[i_] != want) {
              ++i_;
              return std::unexpected(error_here("unexpected end of hex escape"));
            }
            ++i_;
          }
          auto n2 = hex4();
          if (!n2) return std::unexpected(std::move(n2.error()));
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
        }
        append_utf8(cp, scratch);
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
    start = i_;
  }
}

Result<void> TextReader::skip_string() {
  // Keys and strings that are skipped are still checked in full.
  std::string scratch;
  auto s = parse_string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  return {};
}

Result<bool> TextReader::seq_next(Seq& s) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !s.first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    return std::unexpected(error_peek("EOF while parsing a list"));
  } else if (s.first) {
    s.first = false;
  } else {
    return std::unexpected(error_peek("expected `,` or `]`"));
  }
  if (c == ']') return std::unexpected(error_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_peek(std::string(k_eof_value)));
  return true;
}

Result<bool> TextReader::map_next(Seq& s) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !s.first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    return std::unexpected(error_peek("EOF while parsing an object"));
  } else if (s.first) {
    s.first = false;
  } else {
    return std::unexpected(error_peek("expected `,` or `}`"));
  }
  if (c == '"') return true;
  if (c == '}') return std::unexpected(error_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_peek(std::string(k_eof_value)));
  return std::unexpected(error_peek("key must be a string"));
}

Result<void> TextReader::map_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(error_peek("EOF while parsing an object"));
  return std::unexpected(error_peek("expected `:`"));
}

Result<void> TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(error_peek("trailing comma"));
    return std::unexpected(error_peek("trailing characters"));
  }
  if (c < 0) return std::unexpected(error_peek("EOF while parsing a list"));
  return std::unexpected(error_peek("trailing characters"));
}

Result<void> TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(error_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_peek("EOF while parsing an object"));
  return std::unexpected(error_peek("trailing characters"));
}

Result<void> TextReader::end() {
  if (peek_ws() >= 0) return std::unexpected(error_peek("trailing characters"));
  return {};
}

namespace {

struct KeyTable {
  static constexpr std::size_t k_slots = 512;
  struct Slot {
    std::uint64_t generation = 0;
    std::uint64_t size = 0;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    const char* key = nullptr;
  };
  Slot slots[k_slots];
  std::uint64_t next = 0;
};

KeyTable& key_table() noexcept {
  thread_local KeyTable table;
  return table;
}

// Two words that, with the length, tell keys of up to 16 bytes apart exactly
// (every byte is in one of them) without a call to memcmp.
struct KeyWords {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
};

KeyWords key_words(std::string_view k) noexcept {
  const char* p = k.data();
  const std::size_t n = k.size();
  KeyWords w;
  if (n >= 8) {
    std::memcpy(&w.head, p, 8);
    std::memcpy(&w.tail, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w.head = lo | (std::uint64_t{hi} << 32);
  } else if (n > 0) {
    w.head = static_cast<unsigned char>(p[0]) | (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
             (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  }
  return w;
}

std::string_view stored_key(const char* k) noexcept {
  std::uint64_t n;
  std::memcpy(&n, k, sizeof n);
  return {k + sizeof n, static_cast<std::size_t>(n)};
}

// Copies a short run without a call: most strings and keys are a few bytes.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
  } else {
    std::memcpy(to, from, n);
  }
}

constexpr std::uint64_t raw_tag(Kind k, std::uint64_t n = 0) noexcept {
  return static_cast<std::uint64_t>(k) | (n << 16);
}

}  // namespace

const char* TextReader::intern_key(std::string_view k, Arena& arena) {
  auto& table = key_table();
  const KeyWords w = key_words(k);
  const std::uint64_t n = k.size();
  const std::uint64_t h = (w.head ^ (w.tail * 0x9E3779B97F4A7C15u) ^ n) * 0xFF51AFD7ED558CCDu;
  auto& slot = table.slots[(h >> 55) & (KeyTable::k_slots - 1)];
  if (slot.generation == key_generation_ && slot.size == n && slot.head == w.head && slot.tail == w.tail &&
      (n <= 16 || std::memcmp(slot.key + sizeof n, k.data(), n) == 0)) {
    return slot.key;
  }
  char* p = static_cast<char*>(arena.alloc(sizeof n + k.size(), 1));
  std::memcpy(p, &n, sizeof n);
  copy_bytes(p + sizeof n, k.data(), k.size());
  slot = {key_generation_, n, w.head, w.tail, p};
  return p;
}

// The happy paths of the element and member loops, taken only where the full
// checks below could not fail, so every error still comes from those.
//
// Stands after an element (or the opening bracket): 1 when an element follows
// (past the comma, on its first byte), 0 on the closing bracket, -1 when the
// full check must decide (the reader is where it was, give or take white
// space, which the full check skips too).
inline int TextReader::quick_next(Seq& s, char close) noexcept {
  int c = peek_ws();
  if (c == close) return 0;
  if (s.first) {
    if (c < 0 || (close == '}' && c != '"')) return -1;
    s.first = false;
    return 1;
  }
  if (c != ',') return -1;
  const std::size_t comma = i_;
  eat();
  c = peek_ws();
  if (close == '}' ? c == '"' : (c >= 0 && c != ']')) return 1;
  i_ = comma;
  return -1;
}

// A string of plain ASCII that ends within the next sixteen bytes: the reader
// stands on its quote. False (nothing consumed) for anything else.
inline bool TextReader::quick_string(std::string_view& out) noexcept {
#if defined(__SSE2__)
  if (n_ - i_ < 17) return false;
  __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_ + 1));
  __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
  const int mask = _mm_movemask_epi8(special);
  if (mask == 0) return false;
  const auto at = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  if (p_[i_ + 1 + at] != '"') return false;
  out = std::string_view(p_ + i_ + 1, at);
  i_ += at + 2;
  return true;
#else
  (void)out;
  return false;
#endif
}


Result<Value> TextReader::parse_value(bool keep_order) {
  // A buffered body member is small beside the rest of the text.
  Arena arena(keep_order ? 0 : n_ - i_);
  key_generation_ = ++key_table().next;
  RawValue raw{0, 0};
  if (auto r = parse_into(raw, keep_order, arena); !r) return std::unexpected(std::move(r.error()));
  Value v = from_raw(raw);
  return arena.finish(v);
}

// Containers collect their elements on stacks shared by all levels, then take
// one exact run of the arena.
Result<void> TextReader::parse_into(RawValue& out, bool keep_order, Arena& arena) {
  // Numbers are read here and in the element loop without a call of their own.
  auto number = [this](RawValue& v) noexcept {
    Scalar s{};
    const NumberFault f = read_number(p_, n_, i_, s);
    v = {raw_tag(s.kind), s.bits};
    return f;
  };
  int c = peek_ws();
  switch (c) {
    case -1: return std::unexpected(error_peek(std::string(k_eof_value)));
    case 'n': out = {raw_tag(Kind::Null), 0}; return parse_ident("null");
    case 't':
      out = {raw_tag(Kind::Bool), 1};
      return parse_ident("true");
    case 'f':
      out = {raw_tag(Kind::Bool), 0};
      return parse_ident("false");
    case '"': {
      std::string_view s;
      if (!quick_string(s)) {
        auto r = parse_string(scratch_);
        if (!r) return std::unexpected(std::move(r.error()));
        s = *r;
      }
      const std::size_t n = s.size();
      out = {raw_tag(Kind::String, n), 0};
      if (n) {
        char* p = static_cast<char*>(arena.alloc(n, 1));
        copy_bytes(p, s.data(), n);
        out.word = reinterpret_cast<std::uintptr_t>(p);
      }
      return {};
    }
    case '[': {
      if (depth_ >= k_max_depth) return enter();
      ++depth_;
      eat();
      // Elements go straight into a run of the arena while that run is the
      // arena's newest allocation (numbers, and whatever else allocates
      // nothing); once an element allocates after it, the rest gather on the
      // stack and the whole array takes one exact run at the end.
      Value* run = nullptr;
      std::size_t placed = 0;
      bool in_place = true;
      const std::size_t base = values_.size();
      Seq s;
      for (;;) {
        const int next = quick_next(s, ']');
        if (next == 0) break;
        if (next < 0) {
          auto more = seq_next(s);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
        }
        RawValue v{0, 0};
        const int first = peek();
        if (first == '-' || is_digit(first)) {
          if (const NumberFault f = number(v); f != NumberFault::none) return std::unexpected(number_error(*this, f));
        } else if (auto r = parse_into(v, keep_order, arena); !r) {
          return r;
        }
        if (in_place) {
          if (placed == 0) {
            run = static_cast<Value*>(arena.alloc(sizeof(Value), alignof(Value)));
          } else if (!arena.extend(reinterpret_cast<const char*>(run + placed), sizeof(Value))) {
            if (arena.top() == reinterpret_cast<const char*>(run + placed)) {
              // Its chunk is full: the run moves on, with room to double.
              run = reinterpret_cast<Value*>(arena.move_run(reinterpret_cast<const char*>(run),
                                                            placed * sizeof(Value), 2 * (placed + 1) * sizeof(Value),
                                                            alignof(Value)));
              arena.extend(reinterpret_cast<const char*>(run + placed), sizeof(Value));
            } else {
              in_place = false;
              for (std::size_t k = 0; k < placed; ++k) values_.push_back({run[k].meta_, run[k].x_.u});
            }
          }
          if (in_place) {
            Value* e = new (run + placed++) Value;
            e->meta_ = v.meta;
            e->x_.u = v.word;
            continue;
          }
        }
        values_.push_back(v);
      }
      leave();
      // The loop ends standing on the closing bracket.
      eat();
      if (in_place) {
        out = {raw_tag(Kind::Array, placed), reinterpret_cast<std::uintptr_t>(placed ? run : nullptr)};
        return {};
      }
      const std::size_t n = values_.size() - base;
      out = {raw_tag(Kind::Array, n), 0};
      if (n) {
        auto* kept = static_cast<Value*>(arena.alloc(n * sizeof(Value), alignof(Value)));
        for (std::size_t k = 0; k < n; ++k) {
          Value* e = new (kept + k) Value;
          e->meta_ = values_[base + k].meta;
          e->x_.u = values_[base + k].word;
        }
        out.word = reinterpret_cast<std::uintptr_t>(kept);
      }
      values_.resize(base);
      return {};
    }
    case '{': {
      if (depth_ >= k_max_depth) return enter();
      ++depth_;
      eat();
      const std::size_t base = members_.size();
      Seq s;
      for (;;) {
        const int next = quick_next(s, '}');
        if (next == 0) break;
        if (next < 0) {
          auto more = map_next(s);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
        }
        std::string_view key;
        if (!quick_string(key)) {
          auto r = parse_string(scratch_);
          if (!r) return std::unexpected(std::move(r.error()));
          key = *r;
        }
        const char* k = intern_key(key, arena);
        if (i_ < n_ && p_[i_] == ':') {
          eat();
        } else if (auto r = map_colon(); !r) {
          return r;
        }
        RawValue v{0, 0};
        if (auto r = parse_into(v, keep_order, arena); !r) return r;
        members_.push_back({k, v});
      }
      leave();
      // The loop ends standing on the closing brace.
      eat();
      const std::size_t n = members_.size() - base;
      const RawEntry* m = members_.data() + base;
      auto place = [](Entry* at, const RawEntry& from) {
        Entry* e = new (at) Entry;
        e->k_ = from.key;
        e->v_.meta_ = from.value.meta;
        e->v_.x_.u = from.value.word;
      };
      out = {raw_tag(Kind::Object, 0), 0};
      if (n == 0) {
        members_.resize(base);
        return {};
      }
      Stacks::Shape& shape =
          stacks_.shapes[(n ^ (reinterpret_cast<std::uintptr_t>(m[0].key) >> 3)) & 7];
      if (!keep_order && shape.generation == key_generation_ && shape.keys.size() == n) {
        bool same = true;
        for (std::size_t k = 0; k < n && same; ++k) same = shape.keys[k] == m[k].key;
        if (same) {
          const std::size_t kept = shape.order.size();
          auto* run = static_cast<Entry*>(arena.alloc(kept * sizeof(Entry), alignof(Entry)));
          for (std::size_t k = 0; k < kept; ++k) place(run + k, m[shape.order[k]]);
          out = {raw_tag(Kind::Object, kept), reinterpret_cast<std::uintptr_t>(run)};
          members_.resize(base);
          return {};
        }
      }
      auto key = [m](std::size_t i) { return stored_key(m[i].key); };
      key_order::Slots slots(keep_order ? 0 : n);
      const bool in_order = keep_order || key_order::sort(slots.data(), n, key);
      if (!keep_order) {
        shape.generation = key_generation_;
        shape.keys.resize(n);
        for (std::size_t k = 0; k < n; ++k) shape.keys[k] = m[k].key;
        shape.order.clear();
      }
      if (in_order) {
        auto* run = static_cast<Entry*>(arena.alloc(n * sizeof(Entry), alignof(Entry)));
        for (std::size_t k = 0; k < n; ++k) place(run + k, m[k]);
        if (!keep_order) {
          for (std::size_t k = 0; k < n; ++k) shape.order.push_back(static_cast<std::uint32_t>(k));
        }
        out = {raw_tag(Kind::Object, n), reinterpret_cast<std::uintptr_t>(run)};
      } else {
        const key_order::Slot* sorted = slots.data();
        auto repeated = [&](std::size_t k) { return key_order::repeated(sorted, n, k, key); };
        std::size_t kept = 0;
        for (std::size_t k = 0; k < n; ++k) kept += repeated(k) ? 0 : 1;
        auto* run = static_cast<Entry*>(arena.alloc(kept * sizeof(Entry), alignof(Entry)));
        std::size_t w = 0;
        for (std::size_t k = 0; k < n; ++k) {
          if (repeated(k)) continue;
          place(run + w++, m[sorted[k].index]);
          shape.order.push_back(sorted[k].index);
        }
        out = {raw_tag(Kind::Object, kept), reinterpret_cast<std::uintptr_t>(run)};
      }
      members_.resize(base);
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (const NumberFault f = number(out); f != NumberFault::none) return std::unexpected(number_error(*this, f));
        return {};
      }
      return std::unexpected(error_peek("expected value"));
  }
}

Result<void> TextReader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1: return std::unexpected(error_peek(std::string(k_eof_value)));
    case 'n': return parse_ident("null");
    case 't': return parse_ident("true");
    case 'f': return parse_ident("false");
    case '"': return skip_string();
    case '[': {
      if (auto r = enter(); !r) return r;
      eat();
      Seq s;
      for (;;) {
        auto more = seq_next(s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto r = skip_value(); !r) return r;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      eat();
      Seq s;
      for (;;) {
        auto more = map_next(s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto r = skip_string(); !r) return r;
        if (auto r = map_colon(); !r) return r;
        if (auto r = skip_value(); !r) return r;
      }
      leave();
      return end_map();
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        return {};
      }
      return std::unexpected(error_peek("expected value"));
  }
}

JsonError TextReader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n': {
      if (auto r = parse_ident("null"); !r) return r.error();
      found = "null";
      break;
    }
    case 't': {
      if (auto r = parse_ident("true"); !r) return r.error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      if (auto r = parse_ident("false"); !r) return r.error();
      found = "boolean `false`";
      break;
    }
    case '"': {
      std::string scratch;
      auto s = parse_string(scratch);
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return error_peek(c < 0 ? std::string(k_eof_value) : std::string("expected value"));
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool is_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is all ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

float nearest_f32(std::string_view literal, double as_f64) noexcept {
  float f = 0;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), f);
  if (r.ec == std::errc() && r.ptr == literal.data() + literal.size()) return f;
  if (r.ec == std::errc::result_out_of_range) {
    const bool negative = !literal.empty() && literal[0] == '-';
    const float magnitude = literal_is_large(literal) ? __builtin_inff() : 0.0f;
    return negative ? -magnitude : magnitude;
  }
  return narrow_f32(as_f64);
}

std::string describe_f64(double d) {
  if (d != d) return "NaN";
  if (d == __builtin_inf()) return "inf";
  if (d == -__builtin_inf()) return "-inf";
  std::string out;
  write_f64(d, out);
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + describe_f64(n.d) + "`";
  }
}

std::string describe_string(std::string_view s) { return "string " + quoted(s); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::F64: return "floating point `" + describe_f64(v.as_f64()) + "`";
    case Kind::String: return describe_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace kv::json
