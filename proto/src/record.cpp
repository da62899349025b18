// Error texts of the record readers.
#include "record.hpp"

namespace kv::rec {

// For example, "invalid type: " followed by describe's wording of the value, then ", expected a
// string".
std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + json::describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

namespace {
// Wording of the allowed names in these messages: "there are no fields" when there are none, "`a`"
// for one, "`a` or `b`" for two, and "one of `a`, `b`, `c`" from three up.
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no fields";
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}
}  // namespace

std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count) {
  return "unknown field `" + std::string(key) + "`, expected " + one_of(keys, count);
}

std::string unknown_variant(std::string_view text, const std::string_view* texts, std::size_t count) {
  return "unknown variant `" + std::string(text) + "`, expected " + one_of(texts, count);
}

// Used when a body array holds more elements than the record has fields. Length 4 and read 3 give
// "invalid length 4, expected 3 elements in sequence", and read 1 says "element".
std::string too_many_in_sequence(std::size_t len, std::size_t read) {
  return "invalid length " + std::to_string(len) + ", expected " + std::to_string(read) +
         (read == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace kv::rec
