// Compact JSON text out of values and scalars. Locale-free: only
// std::to_chars touches numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json_value.hpp"

namespace kv::json {

// Appends the compact text of v (objects in their stored, sorted order).
void write(const Value& v, std::string& out);
std::string to_text(const Value& v);

void write_string(std::string_view s, std::string& out);
void write_u64(std::uint64_t n, std::string& out);
void write_i64(std::int64_t n, std::string& out);
// Shortest digits at the number's own width; non-finite values as null.
void write_f64(double d, std::string& out);
void write_f32(float f, std::string& out);

// The UTF-8 bytes of one Unicode scalar value.
void append_utf8(std::uint32_t cp, std::string& out);

// Narrowing without undefined behaviour: beyond the f32 range gives an infinity.
float narrow_f32(double d) noexcept;

}  // namespace kv::json
