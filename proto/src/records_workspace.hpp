// Open workspaces and the server services around them: crash reports,
// recoverable autosaves, the proxy mode, signal overlays and CSV export.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"

namespace kv {

// One open workspace as the server reports it; sample counts are signed 64-bit while the rate and
// id are unsigned.
struct WorkspaceDesc {
  std::uint64_t workspace_id = 0;
  std::string device;
  std::string device_name;
  std::string state;
  std::int64_t last_sample = 0;
  std::uint64_t sample_rate = 0;
  std::int64_t requested_samples = 0;
  std::uint32_t decoders = 0;
  // Count of connected clients, unsigned; decoders likewise counts only.
  std::uint32_t clients = 0;
  bool capturing = false;
};

// A crash entry; when is kept as the server's text, not parsed into a time.
struct CrashDesc {
  std::string when;
  std::string summary;
};

// One recoverable autosave file; bytes is its size as an unsigned 64-bit count.
struct RecoveredDesc {
  std::string path;
  std::string device_name;
  std::string saved_at;
  std::uint64_t bytes = 0;
};

// Stored as one byte; the wire uses the texts of EnumDef<ProxyMode>, not the numbers.
enum class ProxyMode : std::uint8_t { Direct, System, Manual };

// One level change in an overlay: the sample index it happens at and the level text.
struct OverlayEdge {
  std::int64_t sample = 0;
  std::string level;
};

struct OverlayChannel {
  std::uint16_t channel = 0;
  std::vector<OverlayEdge> edges;
};

// Only ever sent; an absent marker bound still reaches the server as null.
struct ExportOptions {
  // CSV export request; channels and instances may be sent as empty lists.
  std::string source;
  std::vector<std::uint16_t> channels;
  std::vector<std::uint32_t> instances;
  std::string separator;
  bool decimal_comma = false;
  // Left as std::nullopt, either bound of the marker range is omitted on its own.
  std::optional<std::uint32_t> from_marker;
  std::optional<std::uint32_t> to_marker;
};

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<WorkspaceDesc> {
  static constexpr std::string_view expecting = "struct WorkspaceDesc";
  static constexpr auto fields = std::make_tuple(
      required("workspace_id", &WorkspaceDesc::workspace_id), required("device", &WorkspaceDesc::device),
      required("device_name", &WorkspaceDesc::device_name), required("state", &WorkspaceDesc::state),
      required("last_sample", &WorkspaceDesc::last_sample), required("sample_rate", &WorkspaceDesc::sample_rate),
      required("requested_samples", &WorkspaceDesc::requested_samples),
      required("decoders", &WorkspaceDesc::decoders), required("clients", &WorkspaceDesc::clients),
      required("capturing", &WorkspaceDesc::capturing));
};

template <>
struct RecordDef<CrashDesc> {
  static constexpr std::string_view expecting = "struct CrashDesc";
  static constexpr auto fields =
      std::make_tuple(required("when", &CrashDesc::when), required("summary", &CrashDesc::summary));
};

template <>
struct RecordDef<RecoveredDesc> {
  static constexpr std::string_view expecting = "struct RecoveredDesc";
  static constexpr auto fields = std::make_tuple(
      required("path", &RecoveredDesc::path), required("device_name", &RecoveredDesc::device_name),
      required("saved_at", &RecoveredDesc::saved_at), required("bytes", &RecoveredDesc::bytes));
};

template <>
struct EnumDef<ProxyMode> {
  // Indexed by the enumerator's value: Direct is 0 and reads and writes as "direct", so a new
  // enumerator needs its text at the same position and a larger array.
  static constexpr std::array<std::string_view, 3> texts{"direct", "system", "manual"};
};

template <>
struct RecordDef<OverlayEdge> {
  static constexpr std::string_view expecting = "struct OverlayEdge";
  static constexpr auto fields =
      std::make_tuple(required("sample", &OverlayEdge::sample), required("level", &OverlayEdge::level));
};

template <>
struct RecordDef<OverlayChannel> {
  static constexpr std::string_view expecting = "struct OverlayChannel";
  // edges nests a list of OverlayEdge records, each read through its own RecordDef.
  static constexpr auto fields =
      std::make_tuple(required("channel", &OverlayChannel::channel), required("edges", &OverlayChannel::edges));
};

template <>
struct RecordDef<ExportOptions> {
  static constexpr std::string_view expecting = "struct ExportOptions";
  static constexpr auto fields = std::make_tuple(
      required("source", &ExportOptions::source), required("channels", &ExportOptions::channels),
      required("instances", &ExportOptions::instances), required("separator", &ExportOptions::separator),
      required("decimal_comma", &ExportOptions::decimal_comma),
      optional("from_marker", &ExportOptions::from_marker), optional("to_marker", &ExportOptions::to_marker));
};

}  // namespace kv::rec
