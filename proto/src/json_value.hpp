// The JSON document value shared by every layer: server messages, answers,
// request fields and records written by value all live in this one type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Kept sorted by unsigned byte order of the key, each key once: that is the
// order every dynamic JSON text we write must show.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  Value(std::uint64_t n) noexcept : v_(n) {}
  // Signed integers normalise: a non-negative one is stored as u64, exactly as
  // the parser would have read its text.
  Value(std::int64_t n) noexcept {
    if (n >= 0) v_ = static_cast<std::uint64_t>(n);
    else v_ = n;
  }
  Value(int n) noexcept : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) noexcept : v_(static_cast<std::uint64_t>(n)) {}
  Value(long long n) noexcept : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned long long n) noexcept : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  // The members must already be sorted and unique; use make_object otherwise.
  Value(Object o) noexcept : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    auto k = kind();
    return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
  }
  bool is_integer() const noexcept { return kind() == Kind::U64 || kind() == Kind::I64; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Unchecked accessors: call only after testing the kind.
  bool as_bool() const noexcept { return *std::get_if<bool>(&v_); }
  std::uint64_t as_u64() const noexcept { return *std::get_if<std::uint64_t>(&v_); }
  std::int64_t as_i64() const noexcept { return *std::get_if<std::int64_t>(&v_); }
  double as_f64() const noexcept { return *std::get_if<double>(&v_); }
  const std::string& as_string() const noexcept { return *std::get_if<std::string>(&v_); }
  std::string& as_string() noexcept { return *std::get_if<std::string>(&v_); }
  const Array& as_array() const noexcept { return *std::get_if<Array>(&v_); }
  Array& as_array() noexcept { return *std::get_if<Array>(&v_); }
  const Object& as_object() const noexcept { return *std::get_if<Object>(&v_); }
  Object& as_object() noexcept { return *std::get_if<Object>(&v_); }

  // Any number as a double (nearest value); 0 for a non-number.
  double to_f64() const noexcept;

  // Member lookup by binary search; nullptr when this is no object or the key
  // is absent.
  const Value* find(std::string_view key) const noexcept;
  // Array element; nullptr when out of range or not an array.
  const Value* at(std::size_t i) const noexcept;

  // Insert or replace a member, keeping the order. Turns a non-object into an
  // empty object first.
  void set(std::string key, Value v);

  friend bool operator==(const Value& a, const Value& b) noexcept = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

// Sorts by key and keeps the last of repeated keys, as the parser does.
Value make_object(std::vector<Member> members);
// The same, moving out of members (left in a moved-from state).
Object sorted_object(std::span<Member> members);

// Compares keys the way objects are ordered: unsigned bytes.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  return a < b;  // std::char_traits<char>::lt compares as unsigned char
}

}  // namespace kv::json
