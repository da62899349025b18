/*
 * Reads one value, then refuses anything but white space after it; each error keeps the line and
 * column where the reader stood.
 */
#include "json_parse.hpp"

#include "json_reader.hpp"

namespace kv::json {

std::expected<Value, JsonError> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
  return v;
}

}  // namespace kv::json
