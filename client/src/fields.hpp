// The helpers the operations share: the field object of a request, a list
// read out of an answer or a cached event, and the test of a message's type.
#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json_value.hpp"
#include "record.hpp"

namespace kv {

// The fields of a request, sorted by key as every request object is.
inline json::Object fields(std::vector<json::Member> members) {
  return json::sorted_object(members);
}

// A list member: absent is empty; anything that is not an array of readable
// elements fails with the reader's error.
template <class T>
std::expected<std::vector<T>, Error> list_member(const json::Value& message,
                                                 std::string_view key) {
  const json::Value* m = message.find(key);
  if (!m) return std::vector<T>{};
  auto list = rec::from_value<std::vector<T>>(*m);
  if (!list) return std::unexpected(Error::Json{std::move(list.error())});
  return std::move(*list);
}

// A list of option values as a request member.
inline json::Value value_list(const std::vector<GuiValue>& values) {
  json::Array out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(rec::to_value(v));
  return json::Value(std::move(out));
}

inline bool has_type(const json::Value& message, std::string_view type) {
  const json::Value* t = message.find("type");
  return t && t->is_string() && t->as_string() == type;
}

}  // namespace kv
