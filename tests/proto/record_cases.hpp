// Table rows for record tests: read a text by one path through the registry,
// write the record back, compare with the expected text or "error: ...".
#pragma once

#include <string>
#include <string_view>

#include "record_registry.hpp"

namespace kv::rec::testing {

struct Case {
  std::string_view type;
  ReadPath path;
  std::string_view in;
  std::string_view out;   // written back, or "error: " and the message
  bool as_value = false;  // write back by value writing instead of text writing
};

inline std::string run(const Case& c) {
  const auto* e = find_record(c.type);
  if (!e) return "no such record";
  auto r = e->round_trip(c.in, c.path, c.as_value);
  if (!r) return "error: " + r.error().to_string();
  return *r;
}

inline constexpr auto T = ReadPath::Text;
inline constexpr auto V = ReadPath::Value;
inline constexpr auto B = ReadPath::Body;

}  // namespace kv::rec::testing
