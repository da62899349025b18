// The frame shared by every export, and the three exports that belong to no
// family.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "frame.hpp"
#include "json_reader.hpp"
#include "json_write.hpp"

namespace kv::ffi {

namespace {

// One message per thread; the string's own storage is the C text handed out
// by kv_last_error, released when replaced, cleared or when the thread ends.
thread_local std::optional<std::string> t_last_error;

__extension__ typedef unsigned __int128 u128;

}  // namespace

void clear_error() noexcept { t_last_error.reset(); }

void remember(std::string_view message) noexcept {
  if (message.find('\0') != std::string_view::npos) message = k_nul_in_message;
  t_last_error.emplace(message);
}

void remember(const Error& error) noexcept { remember(error.text()); }

const char* last_error() noexcept { return t_last_error ? t_last_error->c_str() : nullptr; }

kv_status status_of(const Error& error) noexcept {
  switch (error.kind()) {
    case Error::Kind::Closed:
      return KV_ERR_CLOSED;
    case Error::Kind::Server:
    case Error::Kind::Refused:
    case Error::Kind::Busy:
      return KV_ERR_REFUSED;
    case Error::Kind::Timeout:
      return KV_ERR_TIMEOUT;
    case Error::Kind::Protocol:
    case Error::Kind::Other:
    case Error::Kind::Failed:
    case Error::Kind::UnknownOption:
    case Error::Kind::Json:
    case Error::Kind::WebSocket:
      return KV_ERR_FAILED;
  }
  return KV_ERR_FAILED;
}

bool is_utf8(std::string_view text) noexcept { return json::is_utf8(text); }

std::optional<std::string_view> text_in(const char* text) noexcept {
  if (text == nullptr) {
    remember(k_null_text);
    return std::nullopt;
  }
  const std::string_view view(text);
  if (!is_utf8(view)) {
    remember(k_not_utf8);
    return std::nullopt;
  }
  return view;
}

char* hand_out(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos) {
    remember(k_nul_in_value);
    return nullptr;
  }
  // The system allocator, so that kv_string_free is a plain free.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

namespace data {
std::string text(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }
}  // namespace data

void remember_json(std::string_view description, const json::JsonError& error) noexcept {
  std::string message(description);
  message += k_not_json;
  message += error.to_string();
  remember(message);
}

char* json_out(const json::Value& value) noexcept { return hand_out(json::to_text(value)); }

Duration Seconds::duration() const noexcept {
  using Rep = Duration::rep;
  static_assert(std::is_same_v<Duration::period, std::nano>);
  constexpr auto max = std::numeric_limits<Rep>::max();
  constexpr std::uint64_t billion = 1'000'000'000;
  if (secs > static_cast<std::uint64_t>(max - nanos) / billion) return Duration::max();
  return Duration(static_cast<Rep>(secs * billion + nanos));
}

Seconds seconds_of(double s) noexcept {
  // Also false for NaN; -0.0 compares equal to zero.
  if (!(s > 0)) return {};
  constexpr double two_64 = 18446744073709551616.0;
  if (s >= two_64) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};

  const double whole = std::floor(s);
  const double frac = s - whole;  // exact: both lie on the same binary grid
  Seconds out{static_cast<std::uint64_t>(whole), 0};
  // Below 2^-31 s the fraction is under half a nanosecond and, being a
  // binary fraction, never exactly half of one.
  if (frac < 0x1p-31) return out;

  // frac = m / 2^k exactly, with a 53-bit m; m * 10^9 fits 83 bits, so the
  // rounding is done on exact integers.
  int exp = 0;
  const double mant = std::frexp(frac, &exp);  // frac = mant * 2^exp, mant in [0.5, 1)
  const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
  const int k = 53 - exp;  // 53..84
  const u128 product = static_cast<u128>(m) * 1'000'000'000u;
  auto nanos = static_cast<std::uint64_t>(product >> k);
  const u128 rest = product & ((static_cast<u128>(1) << k) - 1);
  const u128 half = static_cast<u128>(1) << (k - 1);
  if (rest > half || (rest == half && (nanos & 1u) != 0)) ++nanos;
  if (nanos == 1'000'000'000u) {
    ++out.secs;
    nanos = 0;
  }
  out.nanos = static_cast<std::uint32_t>(nanos);
  return out;
}

}  // namespace kv::ffi

extern "C" {

KV_API const char* kv_last_error(void) noexcept { return kv::ffi::last_error(); }

KV_API void kv_string_free(char* text) noexcept { std::free(text); }

// The client's protocol number, the one the connect check compares with.
KV_API uint32_t kv_protocol_version(void) noexcept { return 8; }

}  // extern "C"
