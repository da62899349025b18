// Every record by name, for the probe and the fuzz target: one entry gives
// the record's reading paths and its two writers.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json_error.hpp"
#include "json_value.hpp"

namespace kv::rec {

enum class ReadPath { Text, Value, Body };

struct RecordEntry {
  std::string_view name;
  // Reads by the path, then writes the record back: text writing, or value
  // writing followed by the compact writer when as_value is set.
  std::expected<std::string, json::JsonError> (*round_trip)(std::string_view text, ReadPath path, bool as_value);
};

std::span<const RecordEntry> record_entries();
const RecordEntry* find_record(std::string_view name);

}  // namespace kv::rec
