// Reader and writer of ServerMsg: the envelope settles the kind, then the
// kind's own reader, made from the kind table, reads the body on the
// message-body path (server_msg_part.hpp).
#include "server_msg.hpp"

#include <array>
#include <span>

#include "record.hpp"
#include "server_msg_codec.hpp"
#include "server_msg_table.hpp"

namespace kv {

namespace {

using json::Result;
using json::Value;
using json::fail;

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, ServerMsg::Variant>;

// Two parallel arrays indexed by kind position: the full description of each kind, and its tag
// alone for matching.
struct Tables {
  std::array<ServerMsgKind, k_server_msg_kinds> kinds;
  std::array<std::string_view, k_server_msg_kinds> tags;
};

// Built at compile time by expanding over every position 0 to 57: each kind's tag and expecting
// text come from its RecordDef, and its field count from its Codec.
constexpr Tables k_tables = []<std::size_t... I>(std::index_sequence<I...>) {
  return Tables{
      {ServerMsgKind{rec::RecordDef<KindAt<I>>::tag, rec::RecordDef<KindAt<I>>::expecting,
                     rec::Codec<KindAt<I>>::count}...},
      {rec::RecordDef<KindAt<I>>::tag...},
  };
}(std::make_index_sequence<k_server_msg_kinds>{});

// The parts' codecs joined in the kinds' order, made on first use.
const std::array<detail::KindCodec, k_server_msg_kinds>& codecs() {
  // A function-local static, so the joined array is built once on first call; part 0's codecs are
  // copied before part 1's, which keeps each codec at its kind's position, and .at throws if the
  // parts together yield more than k_server_msg_kinds entries.
  static const auto all = [] {
    std::array<detail::KindCodec, k_server_msg_kinds> out{};
    std::size_t at = 0;
    for (auto part : {detail::server_msg_part0, detail::server_msg_part1}) {
      for (const auto& c : part()) out.at(at++) = c;
    }
    return out;
  }();
  return all;
}

// Linear scan over the 58 tags; it returns the kind's position, or -1 when no tag matches exactly.
int match_tag(std::string_view text) {
  for (std::size_t i = 0; i < k_server_msg_kinds; ++i) {
    if (k_tables.tags[i] == text) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

ServerMsg::ServerMsg(const ServerMsg& other) = default;
ServerMsg::ServerMsg(ServerMsg&& other) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
ServerMsg& ServerMsg::operator=(const ServerMsg& other) = default;
ServerMsg& ServerMsg::operator=(ServerMsg&& other) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
ServerMsg::~ServerMsg() = default;

// The span points into the constexpr table, so it stays valid for the program's whole run.
std::span<const ServerMsgKind> server_msg_kinds() noexcept { return k_tables.kinds; }

// The tag is located first: the first "type" member of an object, or the first element of an
// array. An empty array or an object without "type" fails with missing_field, a non-string tag
// fails with invalid_type, and an unknown tag fails with every tag listed in the server's order.
Result<ServerMsg> read_server_msg(const Value& v) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {
      if (key == "type") {
        tag = &member;
        // Stops at the first "type", so a later duplicate member is ignored here.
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
  // The kind's codec gets the whole value v, not just the members after the tag.
  return codecs()[static_cast<std::size_t>(i)].read(v);
}

void write_server_msg(const ServerMsg& m, std::string& out) {
  // Picks the codec by the variant's index, with no tag lookup; the codec writes "type" along with
  // the fields.
  codecs()[m.position()].write(m, out);
}

std::string server_msg_text(const ServerMsg& m) {
  std::string out;
  write_server_msg(m, out);
  return out;
}

}  // namespace kv
