// Registry entries: script instances and decoded rows.
#include "record_registry_part.hpp"
#include "records_decoder.hpp"
#include "records_rows.hpp"
#include "records_script.hpp"

namespace kv::rec {

std::span<const RecordEntry> row_record_entries() {
  // These entries come last in the joined registry, after the device and workspace parts.
  static constexpr RecordEntry entries[] = {
      KV_RECORD(DecoderDesc), KV_RECORD(VacDesc), KV_RECORD(PatternDesc),
      KV_RECORD(PacketDesc), KV_RECORD(PacketGroup), KV_RECORD(ItemRowDesc), KV_RECORD(HexByteDesc),
      KV_RECORD(RowFilter),
  };
  // The array is static, so the returned span outlives this call.
  return entries;
}

}  // namespace kv::rec
