/*
 * Joins the device, workspace and row entry lists once, in that order, and serves lookups by
 * record name over that joined list.
 */
#include "record_registry.hpp"

#include <vector>

#include "record_registry_part.hpp"

namespace kv::rec {

namespace {

const std::vector<RecordEntry>& entries() {
  // Built on first use by a function-local static, so later calls reuse the same joined vector.
  static const std::vector<RecordEntry> all = [] {
    std::vector<RecordEntry> out;
    for (auto part : {device_record_entries, workspace_record_entries, row_record_entries}) {
      auto p = part();
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }();
  return all;
}

}  // namespace

std::span<const RecordEntry> record_entries() { return entries(); }

// Linear scan; if two entries shared a name, only the earlier one could be found. The returned
// pointer lives as long as the program.
const RecordEntry* find_record(std::string_view name) {
  for (const auto& e : entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace kv::rec
