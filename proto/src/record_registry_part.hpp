// How the registry's entries are made; included by the record_registry_*.cpp
// files, each of which makes the entries of a few record families. One file
// for all of them was among the slowest compiles of the library, and parts
// build side by side.
#pragma once

#include <span>

#include "json_parse.hpp"
#include "record.hpp"
#include "record_registry.hpp"

namespace kv::rec {

template <class T>
std::expected<std::string, json::JsonError> round_trip(std::string_view text, ReadPath path, bool as_value) {
  Result<T> t;
  if (path == ReadPath::Text) {
    t = from_text<T>(text);
  } else {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    t = path == ReadPath::Value ? from_value<T>(*v) : from_body<T>(*v);
  }
  if (!t) return std::unexpected(std::move(t.error()));
  if (as_value) return json::to_text(to_value(*t));
  return to_text(*t);
}

#define KV_RECORD(T) RecordEntry{#T, &round_trip<T>}

// The parts, in the registry's order.
std::span<const RecordEntry> device_record_entries();
std::span<const RecordEntry> workspace_record_entries();
std::span<const RecordEntry> row_record_entries();

}  // namespace kv::rec
