// Decoded rows as the server pages them out (packets, packet groups, items,
// hex bytes) and the filter a caller gives for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"

namespace kv {

// A decoded packet spanning start to end on the sample axis; every field is required when read.
struct PacketDesc {
  std::uint32_t instance_id = 0;
  bool root = false;
  std::uint16_t channel = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string title;
  std::string content;
  std::string title_bg;
  std::string content_bg;
};

// Unlike the other row records, a group has a start but no end, and children counts its members as
// an unsigned 32-bit number.
struct PacketGroup {
  std::uint32_t instance_id = 0;
  std::int64_t start = 0;
  std::uint32_t children = 0;
};

struct ItemRowDesc {
  std::uint32_t instance_id = 0;
  std::uint16_t channel = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string content;
  // emphasis is 8-bit unsigned, so its levels run from 0 to 255.
  std::uint8_t emphasis = 0;
};

struct HexByteDesc {
  std::uint16_t channel = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  // One decoded byte value, 0 to 255, placed between start and end on its channel.
  std::uint8_t byte = 0;
};

// Carried to the server unchanged; the server alone decides what it selects.
// A default-constructed filter is the filter of a caller who gave none.
struct RowFilter {
  std::string title;
  std::string content;
  // The element types match the rows: sources uses instance_id's 32-bit type, and channels uses
  // the 16-bit channel type.
  std::vector<std::uint32_t> sources;
  std::vector<std::uint16_t> channels;
  // from, to, dur_min and dur_max stay empty optionals when not given, which keeps "not given"
  // apart from an explicit 0.
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::int64_t> dur_min;
  std::optional<std::int64_t> dur_max;
};

}  // namespace kv

namespace kv::rec {

template <>
struct RecordDef<PacketDesc> {
  static constexpr std::string_view expecting = "struct PacketDesc";
  // All nine fields are required, so a packet missing title_bg or content_bg fails to read rather
  // than taking empty text.
  static constexpr auto fields = std::make_tuple(
      required("instance_id", &PacketDesc::instance_id), required("root", &PacketDesc::root),
      required("channel", &PacketDesc::channel), required("start", &PacketDesc::start),
      required("end", &PacketDesc::end), required("title", &PacketDesc::title),
      required("content", &PacketDesc::content), required("title_bg", &PacketDesc::title_bg),
      required("content_bg", &PacketDesc::content_bg));
};

template <>
struct RecordDef<PacketGroup> {
  static constexpr std::string_view expecting = "struct PacketGroup";
  static constexpr auto fields =
      std::make_tuple(required("instance_id", &PacketGroup::instance_id), required("start", &PacketGroup::start),
                      required("children", &PacketGroup::children));
};

template <>
struct RecordDef<ItemRowDesc> {
  static constexpr std::string_view expecting = "struct ItemRowDesc";
  // Like every row record here except RowFilter, ItemRowDesc has only required fields.
  static constexpr auto fields = std::make_tuple(
      required("instance_id", &ItemRowDesc::instance_id), required("channel", &ItemRowDesc::channel),
      required("start", &ItemRowDesc::start), required("end", &ItemRowDesc::end),
      required("content", &ItemRowDesc::content), required("emphasis", &ItemRowDesc::emphasis));
};

template <>
struct RecordDef<HexByteDesc> {
  static constexpr std::string_view expecting = "struct HexByteDesc";
  // All four fields are required, and byte keeps its 8-bit width.
  static constexpr auto fields =
      std::make_tuple(required("channel", &HexByteDesc::channel), required("start", &HexByteDesc::start),
                      required("end", &HexByteDesc::end), required("byte", &HexByteDesc::byte));
};

template <>
struct RecordDef<RowFilter> {
  static constexpr std::string_view expecting = "struct RowFilter";
  // Every field is defaulted, so a record with none of these keys reads as a default-constructed
  // filter, and each key given overrides only its own field.
  static constexpr auto fields = std::make_tuple(
      defaulted("title", &RowFilter::title), defaulted("content", &RowFilter::content),
      defaulted("sources", &RowFilter::sources), defaulted("channels", &RowFilter::channels),
      defaulted("from", &RowFilter::from), defaulted("to", &RowFilter::to),
      defaulted("dur_min", &RowFilter::dur_min), defaulted("dur_max", &RowFilter::dur_max));
};

}  // namespace kv::rec
