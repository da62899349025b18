// Reader and writer of ServerMsg, made from the kind table: the envelope
// settles the kind, then the record machinery reads the body by the kind's
// field table on the message-body path.
#include "server_msg.hpp"

#include <array>
#include <span>
#include <tuple>

#include "json_write.hpp"
#include "record.hpp"
#include "server_msg_table.hpp"

namespace kv {

namespace {

using json::Result;
using json::Value;
using json::fail;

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
Result<ServerMsg> read_kind(const Value& msg) {
  using C = rec::Codec<K>;
  static_assert(!has_type_field<K>());
  // The object goes in whole: its "type" member matches no field and is
  // skipped like any other unknown key, so no copy of the body is made.
  Result<K> kind = msg.is_object()
                       ? C::read_members(msg.as_object(), rec::Path::Body)
                       : C::read_elements(std::span<const Value>(msg.as_array()).subspan(1), rec::Path::Body);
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
void write_kind(const K& kind, std::string& out) {
  using Def = rec::RecordDef<K>;
  out.append("{\"type\":");
  json::write_string(Def::tag, out);
  std::apply([&](const auto&... f) { (write_field<Def>(kind, f, out), ...); }, Def::fields);
  out.push_back('}');
}

using Reader = Result<ServerMsg> (*)(const Value&);

struct Tables {
  std::array<ServerMsgKind, k_server_msg_kinds> kinds;
  std::array<std::string_view, k_server_msg_kinds> tags;
  std::array<Reader, k_server_msg_kinds> readers;
};

constexpr Tables k_tables = []<std::size_t... I>(std::index_sequence<I...>) {
  return Tables{
      {ServerMsgKind{rec::RecordDef<KindAt<I>>::tag, rec::RecordDef<KindAt<I>>::expecting,
                     rec::Codec<KindAt<I>>::count}...},
      {rec::RecordDef<KindAt<I>>::tag...},
      {&read_kind<KindAt<I>>...},
  };
}(std::make_index_sequence<k_server_msg_kinds>{});

int match_tag(std::string_view text) {
  for (std::size_t i = 0; i < k_server_msg_kinds; ++i) {
    if (k_tables.tags[i] == text) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::span<const ServerMsgKind> server_msg_kinds() noexcept { return k_tables.kinds; }

Result<ServerMsg> read_server_msg(const Value& v) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {
      if (key == "type") {
        tag = &member;
        break;
      }
    }
  } else if (v.is_array()) {
    if (!v.as_array().empty()) tag = &v.as_array().front();
  } else {
    return fail(rec::invalid_type(v, "internally tagged enum ServerMsg"));
  }
  if (!tag) return fail(rec::missing_field("type"));
  if (!tag->is_string()) return fail(rec::invalid_type(*tag, "variant identifier"));
  int i = match_tag(tag->as_string());
  if (i < 0) return fail(rec::unknown_variant(tag->as_string(), k_tables.tags.data(), k_tables.tags.size()));
  return k_tables.readers[static_cast<std::size_t>(i)](v);
}

void write_server_msg(const ServerMsg& m, std::string& out) {
  std::visit([&](const auto& kind) { write_kind(kind, out); }, m.value);
}

std::string server_msg_text(const ServerMsg& m) {
  std::string out;
  write_server_msg(m, out);
  return out;
}

}  // namespace kv
