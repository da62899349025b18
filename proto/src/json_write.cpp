// The compact writer. Numbers go through std::to_chars only, so the host
// program's locale never changes a byte we send.
#include "json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kv::json {

namespace {

// Lays out a finite number from to_chars' scientific form: fixed notation
// while the leading digit's exponent is within [lo, hi], else d.ddde±x.
void layout(const char* sci, std::size_t len, int lo, int hi, std::string& out) {
  // A leading minus is copied out first and skipped, so the loop below sees only the digits, the
  // point and the exponent.
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The mantissa's digits are gathered without the point. Shortest scientific output of a double
  // has at most 17 significant digits, so 32 bytes hold them.
  char digits[32];
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // p rests on the 'e'. The exponent starts one byte later, and a '+' is stepped over because
  // from_chars accepts only a leading minus. Example: "1.5e+03" gives digits "15" and exp 3.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  // Fixed notation inside the window. For write_f64 (lo -5, hi 15), 1500 arrives as "1.5e+03":
  // int_len 4 and nd 2, so the output is "15", then "00", then ".0", giving "1500.0".
  if (exp >= lo && exp <= hi) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (nd <= int_len) {
        out.append(digits, nd);
        out.append(int_len - nd, '0');
        out.append(".0");
      } else {
        // Some digits fall after the point. 12.5 arrives as "1.25e+01": int_len is 2, so the
        // output is "12" "." "5".
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, nd - int_len);
      }
    } else {
      // With a negative exponent, -exp-1 zeros go between "0." and the digits. 0.00125 arrives as
      // "1.25e-03" and is written "0.00125".
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    }
    return;
  }
  // Outside the window the output is one digit, the rest after a point, then a signed exponent
  // without leading zeros. 1e20 arrives as "1e+20" with nd 1 and stays "1e+20".
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp < 0 ? -exp : exp);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

constexpr char k_hex[] = "0123456789abcdef";

// Bytes that need an escape: the quote, the backslash and the control bytes.
constexpr bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Runs of bytes that need no escape are appended whole; start marks where the pending run begins.
// Bytes from 0x80 up pass unchanged, so UTF-8 text keeps its bytes.
void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_u64(std::uint64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::int64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_f64(double d, std::string& out) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. The
  // window -5..15 then picks fixed or exponent form.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  layout(buf, static_cast<std::size_t>(r.ptr - buf), -5, 15, out);
}

void write_f32(float f, std::string& out) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[40];
  // The float overload gives the shortest digits at float width, so 0.1f writes "0.1" and not the
  // longer digits of its double widening. The window here is -6..12.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  layout(buf, static_cast<std::size_t>(r.ptr - buf), -6, 12, out);
}

void append_utf8(std::uint32_t cp, std::string& out) {
  // The code point's range chooses one to four bytes. The lead byte carries the length marker and
  // each continuation byte carries 6 bits.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

float narrow_f32(double d) noexcept {
  constexpr double max = 3.4028234663852886e38;  // FLT_MAX
  // d != d holds only for NaN, which converts to a float NaN.
  if (d != d) return static_cast<float>(d);
  // Values that round to FLT_MAX stay finite; beyond half an ulp past it the
  // nearest value is infinity.
  constexpr double limit = 3.4028235677973366e38;  // FLT_MAX + half an ulp
  // Converting a double beyond float's range is undefined behaviour, so the cases past FLT_MAX
  // return explicit results and never reach the final cast.
  if (d >= limit) return __builtin_inff();
  if (d <= -limit) return -__builtin_inff();
  if (d > max) return 3.4028234663852886e38f;
  if (d < -max) return -3.4028234663852886e38f;
  return static_cast<float>(d);
}

// Recurses into elements and members with commas only between items. Members are written in the
// order they are stored, so a value built out of order is written out of order.
void write(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Kind::U64: write_u64(v.as_u64(), out); break;
    case Kind::I64: write_i64(v.as_i64(), out); break;
    case Kind::F64: write_f64(v.as_f64(), out); break;
    case Kind::String: write_string(v.as_string(), out); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(e, out);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(k, out);
        out.push_back(':');
        write(e, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace kv::json
