// Unions tagged by one member of their JSON form ("internally tagged"):
//   {"kind":"edge","channel":3,"edge":"rising"}   or   ["edge",3,"rising"]
// Each alternative is a record declared by RecordDef (its `expecting` names
// the variant, e.g. "struct variant X::Edge"); an alternative without fields
// is a unit variant.
//
// The kind is settled before any other member is looked at; the body (the
// other members, or the elements after the tag) is then read by message-body
// rules whatever the path, because on every path it has been set aside first.
// From text the body is buffered in text order with repeated keys kept, so a
// body fault is reported as the buffered reading sees it, and it carries no
// place of its own: it takes the place where the enclosing reader stopped.
//
// A union is declared by specialising UnionDef:
//   template <> struct UnionDef<TriggerDefDesc> {
//     static constexpr std::string_view tag_key = "kind";
//     static constexpr std::string_view expecting = "internally tagged enum TriggerDefDesc";
//     static constexpr std::array<std::string_view, 6> tags{"none", "edge", ...};
//     static constexpr bool index_tags = true;  // optional, see TagRules
//     static constexpr auto member = &TriggerDefDesc::def;  // the std::variant
//   };
// The pieces below the Codec can also be used on their own by a reader that
// needs its own per-variant readers.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "record.hpp"

namespace kv::rec {

struct TagRules {
  std::string_view key;                    // the tag member, "kind"
  std::string_view expecting;              // "internally tagged enum X"
  std::span<const std::string_view> tags;  // in variant order
  // On the parsed-value paths a non-negative integer tag also selects the
  // variant by its index. Text reading always wants a string.
  bool index_tags = false;
};

// The variant a tag text names, or "unknown variant".
Result<std::size_t> match_tag(std::string_view text, const TagRules& rules);
// The variant a parsed tag value names.
Result<std::size_t> tag_from_value(const Value& tag, const TagRules& rules);
// The variant of a parsed union value (object or array). Its body is the
// object itself (the tag member is no field of any alternative, so body
// reading skips it) or, for the array form, array_body(v).
Result<std::size_t> find_tag(const Value& v, const TagRules& rules);
// The elements after the tag, as a body value.
Value array_body(const Value& v);

// Text reading of the tag and body straight from the text: the body members
// are buffered in text order, repeated keys kept, or the elements after the
// tag are buffered as an array. Errors carry their place.
struct Collected {
  std::size_t index = 0;
  Value body;
};
Result<Collected> collect_text(TextReader& r, const TagRules& rules);

// Writes `,"key":value` for each field of r in declaration order: the
// members that follow the tag.
template <Record R>
void write_members(const R& r, std::string& out) {
  std::apply(
      [&](const auto&... f) {
        ((out.push_back(','), json::write_string(f.key, out), out.push_back(':'),
          Codec<typename std::remove_cvref_t<decltype(f)>::Type>::write_text(r.*(f.member), out)),
         ...);
      },
      RecordDef<R>::fields);
}

// One alternative from its body (an object or an array), by message-body
// rules. A unit variant ignores an object body and needs an empty array body.
template <Record A>
Result<A> read_alternative(const Value& body) {
  if constexpr (Codec<A>::count == 0) {
    if (body.is_array() && !body.as_array().empty()) return fail(too_many_in_sequence(body.as_array().size(), 0));
    return A{};
  } else {
    return Codec<A>::read(body, Path::Body);
  }
}

// The alternative at index, read from its body into the variant.
template <class Variant, std::size_t I = 0>
Result<Variant> read_body(std::size_t index, const Value& body) {
  if constexpr (I + 1 < std::variant_size_v<Variant>) {
    if (index != I) return read_body<Variant, I + 1>(index, body);
  }
  auto a = read_alternative<std::variant_alternative_t<I, Variant>>(body);
  if (!a) return std::unexpected(std::move(a.error()));
  return Variant(std::in_place_index<I>, std::move(*a));
}

template <class U>
struct UnionDef;

template <class T>
concept Union = requires { UnionDef<T>::tags; };

template <Union U>
struct Codec<U> {
  using Def = UnionDef<U>;
  using Variant = std::remove_cvref_t<decltype(std::declval<U&>().*Def::member)>;
  static constexpr std::string_view expecting = Def::expecting;
  static constexpr bool index_tags = [] {
    if constexpr (requires { Def::index_tags; }) return Def::index_tags;
    else return false;
  }();
  static constexpr TagRules rules{Def::tag_key, Def::expecting, std::span<const std::string_view>(Def::tags),
                                  index_tags};

  static_assert(Def::tags.size() == std::variant_size_v<Variant>);
  // The object body is read with its tag member still in it: that member must
  // be skippable by every alternative.
  static constexpr bool tag_is_no_field = []<std::size_t... I>(std::index_sequence<I...>) {
    auto ok = [](const auto& keys, bool deny) {
      if (deny) return false;
      for (auto k : keys) {
        if (k == Def::tag_key) return false;
      }
      return true;
    };
    return (ok(Codec<std::variant_alternative_t<I, Variant>>::keys,
               Codec<std::variant_alternative_t<I, Variant>>::deny_unknown) &&
            ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  static_assert(tag_is_no_field);

  static void write_text(const U& u, std::string& out) {
    const Variant& v = u.*Def::member;
    out.push_back('{');
    json::write_string(Def::tag_key, out);
    out.push_back(':');
    json::write_string(Def::tags[v.index()], out);
    std::visit([&](const auto& alt) { write_members(alt, out); }, v);
    out.push_back('}');
  }

  static Value to_value(const U& u) {
    const Variant& v = u.*Def::member;
    Value out = std::visit([](const auto& alt) { return rec::to_value(alt); }, v);
    out.set(std::string(Def::tag_key), Value(Def::tags[v.index()]));
    return out;
  }

  static Result<U> make(Result<Variant> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    U u{};
    u.*Def::member = std::move(*v);
    return u;
  }

  static Result<U> read(const Value& v, Path) {
    auto index = find_tag(v, rules);
    if (!index) return std::unexpected(std::move(index.error()));
    if (v.is_object()) return make(read_body<Variant>(*index, v));
    return make(read_body<Variant>(*index, array_body(v)));
  }

  static Result<U> read_text(TextReader& r) {
    auto c = collect_text(r, rules);
    if (!c) return std::unexpected(std::move(c.error()));
    return make(read_body<Variant>(c->index, c->body));
  }
};

}  // namespace kv::rec
