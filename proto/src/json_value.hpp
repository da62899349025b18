// The JSON document value shared by every layer: server messages, answers,
// request fields and records written by value all live in this one type.
//
// A value is 16 bytes: its kind, a length and one payload word. Strings,
// arrays and objects point at their bytes, elements or members, which live
// in one of two places:
//  - the arena of a parsed message: parse() returns a root that owns the
//    arena (a few chunks, freed at once); every value inside it only views
//    the arena and frees nothing, so it is valid while its root lives;
//  - owned storage: values built by code (Value(std::string), Value(Array),
//    Value(Object), make_object, set) own one heap block each and free it.
// Copying any value gives an owned deep copy. Moving a root or an owned value
// hands its storage over; moving a value that views an arena gives an owned
// deep copy, so a value taken out of a message never points into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kv::json {

class Value;
class Entry;
// Builder types: code assembles arrays and objects in these, then makes a
// Value of them.
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Kept sorted by unsigned byte order of the key, each key once: that is the
// order every dynamic JSON text we write must show.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class ArrayView;
class ObjectView;
class Arena;

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : meta_(tag(Kind::Bool)) { x_.b = b; }
  Value(std::uint64_t n) noexcept : meta_(tag(Kind::U64)) { x_.u = n; }
  // Signed integers normalise: a non-negative one is stored as u64, exactly as
  // the parser would have read its text.
  Value(std::int64_t n) noexcept {
    if (n >= 0) {
      meta_ = tag(Kind::U64);
      x_.u = static_cast<std::uint64_t>(n);
    } else {
      meta_ = tag(Kind::I64);
      x_.i = n;
    }
  }
  Value(int n) noexcept : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) noexcept : Value(static_cast<std::uint64_t>(n)) {}
  Value(long long n) noexcept : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned long long n) noexcept : Value(static_cast<std::uint64_t>(n)) {}
  Value(double d) noexcept : meta_(tag(Kind::F64)) { x_.d = d; }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  // Members are kept in the order given: sorted and unique for every value
  // written as JSON (use make_object otherwise); text order for a buffered
  // body that is read later member by member.
  Value(Object o);

  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { if (store() != Store::View) release(); }

  Kind kind() const noexcept { return static_cast<Kind>(meta_ & 0xFF); }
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

  // Unchecked accessors: call only after testing the kind. Views are valid
  // while this value (or the parsed root it lives in) lives unchanged.
  bool as_bool() const noexcept { return x_.b; }
  std::uint64_t as_u64() const noexcept { return x_.u; }
  std::int64_t as_i64() const noexcept { return x_.i; }
  double as_f64() const noexcept { return x_.d; }
  std::string_view as_string() const noexcept { return {static_cast<const char*>(data()), size()}; }
  inline ArrayView as_array() const noexcept;
  inline ObjectView as_object() const noexcept;

  // Any number as a double (nearest value); 0 for a non-number.
  double to_f64() const noexcept;

  // Member lookup by binary search; nullptr when this is no object or the key
  // is absent.
  const Value* find(std::string_view key) const noexcept;
  // Array element; nullptr when out of range or not an array.
  const Value* at(std::size_t i) const noexcept;

  // Insert or replace a member, keeping the order. Turns a non-object into an
  // empty object first; the object becomes owned.
  void set(std::string key, Value v);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  friend class Entry;
  friend class Arena;
  friend class TextReader;

  // View: scalars, and strings/containers inside an arena (frees nothing).
  // Owned: one heap block. Root: the payload points at the arena header.
  enum class Store : std::uint8_t { View, Owned, Root };

  static constexpr std::uint64_t tag(Kind k, Store s = Store::View, std::uint64_t n = 0) noexcept {
    return static_cast<std::uint64_t>(k) | (static_cast<std::uint64_t>(s) << 8) | (n << 16);
  }
  Store store() const noexcept { return static_cast<Store>((meta_ >> 8) & 0xFF); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(meta_ >> 16); }
  inline const void* data() const noexcept;
  void release() noexcept;
  void deep_copy_from(const Value& o);
  Object take_members();

  std::uint64_t meta_ = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    const void* p;
  } x_{.u = 0};
};

static_assert(sizeof(Value) == 16);

// An object member: the key's bytes (with their length in front) and the value.
class Entry {
 public:
  std::string_view key() const noexcept {
    std::uint64_t n;
    std::memcpy(&n, k_, sizeof n);
    return {k_ + sizeof n, static_cast<std::size_t>(n)};
  }
  const Value& value() const noexcept { return v_; }

  template <std::size_t I>
  decltype(auto) get() const noexcept {
    if constexpr (I == 0) return key();
    else return (v_);
  }

 private:
  friend class Value;
  friend class TextReader;
  const char* k_;
  Value v_;
};

static_assert(sizeof(Entry) == 24);

// A read-only run of elements or members.
template <class T>
class Run {
 public:
  Run() noexcept = default;
  Run(const T* p, std::size_t n) noexcept : p_(p), n_(n) {}
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }
  const T* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  const T& at(std::size_t i) const {
    if (i >= n_) throw std::out_of_range("json run index");
    return p_[i];
  }
  const T& front() const noexcept { return p_[0]; }
  const T& back() const noexcept { return p_[n_ - 1]; }

 private:
  const T* p_ = nullptr;
  std::size_t n_ = 0;
};

class ArrayView : public Run<Value> {
 public:
  using Run<Value>::Run;
  operator std::span<const Value>() const noexcept { return {data(), size()}; }
};

class ObjectView : public Run<Entry> {
 public:
  using Run<Entry>::Run;
};

// The root of a parsed message: the arena's chunks and where the root's own
// bytes, elements or members begin.
struct ArenaHeader {
  void* chunks;
  const void* data;
};

inline const void* Value::data() const noexcept {
  return store() == Store::Root ? static_cast<const ArenaHeader*>(x_.p)->data : x_.p;
}
inline ArrayView Value::as_array() const noexcept { return {static_cast<const Value*>(data()), size()}; }
inline ObjectView Value::as_object() const noexcept { return {static_cast<const Entry*>(data()), size()}; }

// The members of an object as builder pairs, copied; none for a non-object.
Object members_of(const Value& v);

// Sorts by key and keeps the last of repeated keys, as the parser does.
Value make_object(std::vector<Member> members);
// The same, moving out of members (left in a moved-from state).
Object sorted_object(std::span<Member> members);

// Compares keys the way objects are ordered: unsigned bytes.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  return a < b;  // std::char_traits<char>::lt compares as unsigned char
}

}  // namespace kv::json

template <>
struct std::tuple_size<kv::json::Entry> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, kv::json::Entry> {
  using type = std::string_view;
};
template <>
struct std::tuple_element<1, kv::json::Entry> {
  using type = const kv::json::Value;
};
