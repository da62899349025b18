// Registry entries: workspaces and server services, annotations, the script
// library and option forms.
#include "record_registry_part.hpp"
#include "records_marker.hpp"
#include "records_script.hpp"
#include "records_workspace.hpp"

namespace kv::rec {

std::span<const RecordEntry> workspace_record_entries() {
  // These entries sit between the device and row parts in the joined registry. A name repeated
  // from another part would be unreachable through find_record.
  static constexpr RecordEntry entries[] = {
      KV_RECORD(WorkspaceDesc), KV_RECORD(CrashDesc), KV_RECORD(RecoveredDesc), KV_RECORD(ProxyMode),
      KV_RECORD(OverlayChannel), KV_RECORD(OverlayEdge), KV_RECORD(ExportOptions),
      KV_RECORD(MarkerDesc), KV_RECORD(MeasureDesc), KV_RECORD(MeasureValue),
      KV_RECORD(ScriptCaps), KV_RECORD(ScriptDesc), KV_RECORD(ScriptDetail), KV_RECORD(OnlineScriptDesc),
      KV_RECORD(ScriptUsageDesc), KV_RECORD(GuiItemDesc), KV_RECORD(GuiValue),
  };
  // The array is static, so the span stays valid after return.
  return entries;
}

}  // namespace kv::rec
