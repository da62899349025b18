// The byte reader under every text path: the value parser and the typed
// record readers walk the same bytes with the same rules, so an error's
// wording, its place and which of several faults wins come from one mechanism.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json_error.hpp"
#include "json_value.hpp"
#include "utf8.hpp"

namespace kv::json {

struct Number {
  Kind kind = Kind::U64;  // U64, I64 or F64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

template <class T>
using Result = std::expected<T, JsonError>;

// Whether the whole text is well-formed UTF-8.
bool is_utf8(std::string_view text) noexcept;

inline std::unexpected<JsonError> fail(std::string message) {
  return std::unexpected(JsonError{std::move(message), 0, 0});
}

class TextReader {
 public:
  explicit TextReader(std::string_view text) noexcept : p_(text.data()), n_(text.size()) {}

  // Next byte without consuming it, -1 at the end.
  int peek() const noexcept { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  // Skips JSON white space, then peeks.
  int peek_ws() noexcept {
    while (i_ < n_) {
      char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  void eat() noexcept { ++i_; }
  std::size_t index() const noexcept { return i_; }
  // The bytes from `from` to the current place, as read.
  std::string_view since(std::size_t from) const noexcept { return {p_ + from, i_ - from}; }

  // The error with the place just before the next byte, or at the next byte
  // (the offending one, for syntax errors).
  JsonError error_here(std::string message) const;
  JsonError error_peek(std::string message) const;
  // Gives an error that has no place yet the reader's current place.
  JsonError fix(JsonError e) const;

  // Nesting: enter() before consuming '[' or '{'; fails on the 128th level.
  Result<void> enter();
  void leave() noexcept { --depth_; }

  // Scalars. The reader stands on the first byte of the token (white space
  // already skipped).
  Result<void> parse_ident(std::string_view word);  // "null", "true", "false"
  Result<Number> parse_number();
  // Stands on the opening quote. The text stays valid until the next call
  // that uses the same scratch.
  Result<std::string_view> parse_string(std::string& scratch);

  // keep_order leaves objects in text order with repeated keys kept: the
  // buffered form of a body that is read later by message-body rules.
  Result<Value> parse_value(bool keep_order = false);
  Result<void> skip_value();

  // Closing checks of an array or object whose elements the caller consumed.
  Result<void> end_seq();
  Result<void> end_map();
  // Only white space may follow the top-level value.
  Result<void> end();

  // Element iteration. Returns true when an element follows (the reader then
  // stands on its first byte), false when the closing bracket is next (not
  // consumed).
  struct Seq {
    bool first = true;
  };
  Result<bool> seq_next(Seq& s);
  // Key iteration: true when a key follows (the reader stands on its quote).
  Result<bool> map_next(Seq& s);
  Result<void> map_colon();

  // The "invalid type" error for the value the reader stands on, described by
  // what it is; scalars are consumed to describe them, containers are not.
  JsonError invalid_type(std::string_view expected);

 private:
  struct RawValue {
    std::uint64_t meta;
    std::uint64_t word;
  };
  struct RawEntry {
    const char* key;
    RawValue value;
  };
  Result<void> parse_into(RawValue& out, bool keep_order, Arena& arena);
  int quick_next(Seq& s, char close) noexcept;
  bool quick_string(std::string_view& out) noexcept;
  bool quick_integer(std::uint64_t& out) noexcept;
  const char* intern_key(std::string_view key, Arena& arena);
  static Value from_raw(RawValue r) noexcept {
    Value v;
    v.meta_ = r.meta;
    v.x_.u = r.word;
    return v;
  }
  Result<void> skip_string();
  Result<std::uint16_t> hex4();
  JsonError error_at(std::string message, std::size_t index) const;

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string scratch_;
  // Element stacks, borrowed from the thread so that a stream of messages
  // does not grow them afresh for every parse.
  struct Stacks {
    std::vector<RawValue> values;
    std::vector<RawEntry> members;
    // The member order last found for objects of a few key sequences: rows
    // of one list repeat their keys, which are interned, so one sort serves
    // them all.
    struct Shape {
      std::uint64_t generation = 0;
      std::vector<const char*> keys;
      std::vector<std::uint32_t> order;
    };
    Shape shapes[8];
  };
  static Stacks& thread_stacks() noexcept;
  Stacks& stacks_ = thread_stacks();
  std::vector<RawValue>& values_ = stacks_.values;
  std::vector<RawEntry>& members_ = stacks_.members;
  // Keys repeated across the objects of one parse share their bytes.
  std::uint64_t key_generation_ = 0;
  // Where this reader's use of the stacks begins: readers may nest.
  std::size_t values_base_ = values_.size();
  std::size_t members_base_ = members_.size();

 public:
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();
};

// The f32 nearest to a number literal read as `as_f64`, rounded once, from the
// decimal text itself; beyond the f32 range infinite, below it zero.
float nearest_f32(std::string_view literal, double as_f64) noexcept;

// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map"...
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_f64(double d);

}  // namespace kv::json
