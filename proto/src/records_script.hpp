// The script library: scripts, their capabilities and usage, the online
// catalogue, and the option forms of decoder and generator scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"

namespace kv {

struct ScriptCaps {
  bool decode = false;
  bool trigger = false;
  bool builder = false;
  bool builder_object = false;
  bool demo = false;
  bool pattern = false;
};

// An installed script as the library lists it; capabilities is a nested ScriptCaps object, read
// and written through its own RecordDef.
struct ScriptDesc {
  std::string file_name;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string help_url;
  ScriptCaps capabilities;
  std::string origin_url;
  bool modified = false;
  bool file_access = false;
};

// A fuller description of one script: it adds path, url and release_notes to the listing fields,
// and has no origin_url, modified or file_access.
struct ScriptDetail {
  std::string file_name;
  std::string path;
  std::string url;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string help_url;
  std::string release_notes;
  ScriptCaps capabilities;
};

// One entry of the online catalogue: it carries a url but no file name or capabilities, since the
// script need not be installed.
struct OnlineScriptDesc {
  std::string name;
  std::string version;
  std::string author;
  std::string url;
  std::string description;
  std::string help_url;
  std::string release_notes;
};

// How widely one script file is in use: the instance and workspace counts are unsigned, and both
// are zero until read.
struct ScriptUsageDesc {
  std::string file_name;
  std::uint32_t instances = 0;
  std::uint32_t workspaces = 0;
};

// One item of a script's option form, carried as the server describes it.
struct GuiItemDesc {
  // The item's identity in the form; GuiValue echoes it back by id.
  std::string id;
  std::string item_type;
  std::string caption;
  std::string parent_id;
  std::string value;
  // Stays a required list on every item, so the server must send it, possibly empty, whatever
  // item_type is.
  std::vector<std::string> combo_items;
  std::string unit;
  // A plain required string here, unlike GuiValue where the same member may be absent.
  std::string engineering_value;
  std::string def_ch_name;
  std::string file_extension;
  // Signed 32-bit on the wire, defaulting to zero before reading.
  std::int32_t page_id = 0;
};

// Only ever sent; an absent engineering value still reaches the server as null.
struct GuiValue {
  std::string id;
  std::string value;
  std::optional<std::string> engineering_value;
};

}  // namespace kv

namespace kv::rec {

// Each RecordDef pairs a wire name with a member pointer; the tuple order is the order fields are
// written, and expecting is the text a type error reports for this record.
template <>
struct RecordDef<ScriptCaps> {
  static constexpr std::string_view expecting = "struct ScriptCaps";
  // All six flags are required, so a capabilities object lacking one fails to read instead of
  // leaving that flag false.
  static constexpr auto fields = std::make_tuple(
      required("decode", &ScriptCaps::decode), required("trigger", &ScriptCaps::trigger),
      required("builder", &ScriptCaps::builder), required("builder_object", &ScriptCaps::builder_object),
      required("demo", &ScriptCaps::demo), required("pattern", &ScriptCaps::pattern));
};

template <>
struct RecordDef<ScriptDesc> {
  static constexpr std::string_view expecting = "struct ScriptDesc";
  // The capabilities entry nests a ScriptCaps, so a missing flag inside it fails the whole
  // ScriptDesc.
  static constexpr auto fields = std::make_tuple(
      required("file_name", &ScriptDesc::file_name), required("name", &ScriptDesc::name),
      required("version", &ScriptDesc::version), required("author", &ScriptDesc::author),
      required("description", &ScriptDesc::description), required("help_url", &ScriptDesc::help_url),
      required("capabilities", &ScriptDesc::capabilities), required("origin_url", &ScriptDesc::origin_url),
      required("modified", &ScriptDesc::modified), required("file_access", &ScriptDesc::file_access));
};

template <>
struct RecordDef<ScriptDetail> {
  static constexpr std::string_view expecting = "struct ScriptDetail";
  static constexpr auto fields = std::make_tuple(
      required("file_name", &ScriptDetail::file_name), required("path", &ScriptDetail::path),
      required("url", &ScriptDetail::url), required("name", &ScriptDetail::name),
      required("version", &ScriptDetail::version), required("author", &ScriptDetail::author),
      required("description", &ScriptDetail::description), required("help_url", &ScriptDetail::help_url),
      required("release_notes", &ScriptDetail::release_notes),
      required("capabilities", &ScriptDetail::capabilities));
};

template <>
struct RecordDef<OnlineScriptDesc> {
  static constexpr std::string_view expecting = "struct OnlineScriptDesc";
  static constexpr auto fields = std::make_tuple(
      required("name", &OnlineScriptDesc::name), required("version", &OnlineScriptDesc::version),
      required("author", &OnlineScriptDesc::author), required("url", &OnlineScriptDesc::url),
      required("description", &OnlineScriptDesc::description), required("help_url", &OnlineScriptDesc::help_url),
      required("release_notes", &OnlineScriptDesc::release_notes));
};

template <>
struct RecordDef<ScriptUsageDesc> {
  static constexpr std::string_view expecting = "struct ScriptUsageDesc";
  static constexpr auto fields = std::make_tuple(required("file_name", &ScriptUsageDesc::file_name),
                                                 required("instances", &ScriptUsageDesc::instances),
                                                 required("workspaces", &ScriptUsageDesc::workspaces));
};

template <>
struct RecordDef<GuiItemDesc> {
  static constexpr std::string_view expecting = "struct GuiItemDesc";
  // Every member is required, the optional-looking engineering_value and combo_items included.
  static constexpr auto fields = std::make_tuple(
      required("id", &GuiItemDesc::id), required("item_type", &GuiItemDesc::item_type),
      required("caption", &GuiItemDesc::caption), required("parent_id", &GuiItemDesc::parent_id),
      required("value", &GuiItemDesc::value), required("combo_items", &GuiItemDesc::combo_items),
      required("unit", &GuiItemDesc::unit), required("engineering_value", &GuiItemDesc::engineering_value),
      required("def_ch_name", &GuiItemDesc::def_ch_name), required("file_extension", &GuiItemDesc::file_extension),
      required("page_id", &GuiItemDesc::page_id));
};

template <>
struct RecordDef<GuiValue> {
  static constexpr std::string_view expecting = "struct GuiValue";
  // The only optional field of the script records: engineering_value may be left empty with
  // std::nullopt, while id and value must always be present.
  static constexpr auto fields =
      std::make_tuple(required("id", &GuiValue::id), required("value", &GuiValue::value),
                      optional("engineering_value", &GuiValue::engineering_value));
};

}  // namespace kv::rec
