// libFuzzer target for the parser and the record readers. Properties: no
// crash, no sanitizer report, and what is accepted writes back to a text that
// reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_parse.hpp"
#include "json_write.hpp"
#include "record_registry.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a record and a path; the rest is the text.
  const unsigned selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto v = kv::json::parse(text)) {
    std::string once = kv::json::to_text(*v);
    auto again = kv::json::parse(once);
    check(again.has_value());
    check(kv::json::to_text(*again) == once);
  }

  auto records = kv::rec::record_entries();
  const auto& entry = records[selector % records.size()];
  auto path = static_cast<kv::rec::ReadPath>((selector / records.size()) % 3);
  if (auto written = entry.round_trip(text, path, false)) {
    // Text writing turns non-finite floats into null, which need not read
    // back; everything that does read back must be unchanged.
    if (auto reread = entry.round_trip(*written, kv::rec::ReadPath::Text, false)) check(*reread == *written);
  }
  return 0;
}

#include "fuzz_replay.hpp"
