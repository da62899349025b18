// What every exported function shares: the per-thread last error, the status
// codes, how texts and JSON cross the boundary in both directions, how a
// time-out in seconds becomes a duration, and running one client operation
// to completion for a blocking call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "json_value.hpp"
#include "json_write.hpp"
#include "korvane.h"
#include "record.hpp"

namespace kv::ffi {

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view k_null_server = "the server handle was NULL";
inline constexpr std::string_view k_null_workspace = "the workspace handle was NULL";
inline constexpr std::string_view k_null_text = "a required string argument was NULL";
inline constexpr std::string_view k_not_utf8 = "a string argument was not UTF-8";
inline constexpr std::string_view k_nul_in_value = "the value contained a NUL byte";
inline constexpr std::string_view k_nul_in_message = "the error message contained a NUL";
inline constexpr std::string_view k_not_json = " was not valid JSON: ";
inline constexpr std::string_view k_null_output = "the output buffer was NULL";

// ---- the last error ----------------------------------------------------------

void clear_error() noexcept;
// Replaces the calling thread's message. A message holding a NUL could not be
// read back whole through a C string, so a fixed text takes its place.
void remember(std::string_view message) noexcept;
void remember(const Error& error) noexcept;
// The calling thread's message, or NULL.
const char* last_error() noexcept;

kv_status status_of(const Error& error) noexcept;

// ---- texts -------------------------------------------------------------------

bool is_utf8(std::string_view text) noexcept;

// A required text argument, borrowed for the call; nullopt (with the message
// stored) when it is NULL or not UTF-8.
std::optional<std::string_view> text_in(const char* text) noexcept;

// A new text owned by the caller (released with kv_string_free), or NULL with
// the message stored when the text holds a NUL.
char* hand_out(std::string_view text) noexcept;

namespace data {
// The owned copy a batch row points into: cut at the first NUL so that the C
// side sees exactly what the copy holds.
std::string text(std::string_view text);
}  // namespace data

// ---- JSON --------------------------------------------------------------------

// "the <what> was not valid JSON: <reader's message> at line L column C"
void remember_json(std::string_view description, const json::JsonError& error) noexcept;

// One JSON argument read as T: NULL gives T's default; anything else must be
// UTF-8 holding exactly one value of T with only white space around it (an
// empty text is refused, it is not the default). nullopt, with the message
// stored, on any failure.
template <class T>
std::optional<T> json_in(const char* arg, std::string_view description) noexcept {
  if (arg == nullptr) return T{};
  const std::string_view text(arg);
  if (!is_utf8(text)) {
    remember(k_not_utf8);
    return std::nullopt;
  }
  auto read = rec::from_text<T>(text);
  if (!read) {
    remember_json(description, read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

// Compact JSON handed out as a text result; objects of a dynamic value come
// out in their stored (ascending key) order, records in declaration order.
char* json_out(const json::Value& value) noexcept;
template <class T>
char* json_out(const T& record) noexcept {
  return hand_out(rec::to_text(record));
}

// ---- time-outs -----------------------------------------------------------------

// A time-out as whole seconds and nanoseconds (below 10^9).
struct Seconds {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // Saturates at the largest duration: a wait that long has no deadline.
  Duration duration() const noexcept;
  friend bool operator==(const Seconds&, const Seconds&) = default;
};

// Negative values, -0.0 and NaN give zero; others round to the nearest
// nanosecond, ties to the even one; 2^64 s and more (and +inf) give the
// largest value, which waits without limit.
Seconds seconds_of(double seconds) noexcept;
inline Duration seconds(double s) noexcept { return seconds_of(s).duration(); }

// ---- the blocking bridge -------------------------------------------------------

// Runs one client operation to completion on the calling thread. Client
// operations block only their caller: the run time's workers keep reading
// and writing the socket and deliver the answer or the awaited event, so the
// caller simply sleeps in the operation's own wait, bounded by its own
// time-outs. On an Error its text is stored and nullopt returned.
template <class F>
auto run(F&& op) noexcept -> std::optional<typename decltype(op())::value_type> {
  auto result = std::forward<F>(op)();
  if (!result) {
    remember(result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

// The same for operations with nothing to return: KV_OK or the mapped status.
template <class F>
kv_status run_status(F&& op) noexcept {
  auto result = std::forward<F>(op)();
  if (!result) {
    remember(result.error());
    return status_of(result.error());
  }
  return KV_OK;
}

}  // namespace kv::ffi
