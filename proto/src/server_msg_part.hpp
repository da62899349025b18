// How a part of the kinds gets its reader and writer from the kind table;
// included by the server_msg_part*.cpp files only.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include "json_write.hpp"
#include "record.hpp"
#include "server_msg_codec.hpp"
#include "server_msg_table.hpp"

namespace kv::detail {

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, ServerMsg::Variant>;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The tag member travels with the fields in the object form, so no field may
// take its name.
template <class K>
constexpr bool has_type_field() {
  for (auto key : rec::Codec<K>::keys) {
    if (key == "type") return true;
  }
  return false;
}

template <class K>
json::Result<ServerMsg> read_kind(const json::Value& msg) {
  using C = rec::Codec<K>;
  static_assert(!has_type_field<K>());
  // The object goes in whole: its "type" member matches no field and is
  // skipped like any other unknown key, so no copy of the body is made.
  json::Result<K> kind =
      msg.is_object() ? C::read_members(msg.as_object(), rec::Path::Body)
                      : C::read_elements(std::span<const json::Value>(msg.as_array()).subspan(1), rec::Path::Body);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ServerMsg(std::in_place_type<K>, std::move(*kind));
}

template <class Def, class K, class F>
void write_field(const K& kind, const F& f, std::string& out) {
  const auto& v = kind.*(f.member);
  if constexpr (requires { Def::left_out_when_none; }) {
    if constexpr (is_optional_v<typename F::Type>) {
      if (!v && f.key == Def::left_out_when_none) return;
    }
  }
  out.push_back(',');
  json::write_string(f.key, out);
  out.push_back(':');
  rec::Codec<typename F::Type>::write_text(v, out);
}

template <class K>
void write_kind(const ServerMsg& m, std::string& out) {
  using Def = rec::RecordDef<K>;
  const K& kind = *m.get_if<K>();
  out.append("{\"type\":");
  json::write_string(Def::tag, out);
  std::apply([&](const auto&... f) { (write_field<Def>(kind, f, out), ...); }, Def::fields);
  out.push_back('}');
}

template <std::size_t Part>
std::span<const KindCodec> part_codecs() {
  constexpr std::size_t first = part_begin(Part);
  static constexpr auto codecs = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<KindCodec, sizeof...(I)>{
        KindCodec{&read_kind<KindAt<first + I>>, &write_kind<KindAt<first + I>>}...};
  }(std::make_index_sequence<part_begin(Part + 1) - first>{});
  return codecs;
}

}  // namespace kv::detail
