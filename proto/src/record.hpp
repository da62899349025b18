// Records declared once as a field table get every reading and writing path
// from the generic code here:
//   text writing   — declaration order, compact;
//   value writing  — a Value object, so sorted keys, f32 as its exact double;
//   reading from a parsed Value — object or array form, on the object/array
//                    path or the message-body path (they differ only in a few
//                    error texts and in what an enumeration's map form takes);
//   text reading   — straight from caller text, so errors carry their place
//                    and text order decides which fault wins.
//
// A record is declared by specialising RecordDef:
//   template <> struct RecordDef<ChannelDesc> {
//     static constexpr std::string_view expecting = "struct ChannelDesc";
//     static constexpr auto fields = std::make_tuple(
//         required("name", &ChannelDesc::name), ...);
//   };
// Optional members: `static constexpr bool deny_unknown = true;` refuses keys
// that are no field.
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"
#include "json_write.hpp"

namespace kv::rec {

using json::JsonError;
using json::Kind;
using json::Result;
using json::TextReader;
using json::Value;
using json::fail;

// Reading from a parsed value: as a record of its own (object and array
// reading) or inside a buffered message or definition body.
enum class Path : std::uint8_t { Value, Body };

// Required fails when a key is absent and when an array runs short. Optional fails only when an
// array runs short. Defaulted never fails for absence. Every absent field keeps the value from the
// record's value-initialisation.
enum class Rule : std::uint8_t { Required, Optional, Defaulted };

// One declared field: its JSON key, the member it fills and its rule. Type selects the Codec that
// reads and writes the member.
template <class R, class M>
struct Field {
  using Record = R;
  using Type = M;
  std::string_view key;
  M R::*member;
  Rule rule;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Rule::Required};
}
// An optional T: absent when its key is absent; keeps its place in the array form.
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, Rule::Optional};
}
// Takes its type's default when its key is absent or the array ends early.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Rule::Defaulted};
}

template <class R>
struct RecordDef;

template <class E>
struct EnumDef;  // static constexpr std::array<std::string_view, N> texts;

// These concepts pick the record and enumeration Codec specialisations for any type that has a
// RecordDef or EnumDef.
template <class T>
concept Record = requires { RecordDef<T>::fields; };

template <class T>
concept Enumeration = requires { EnumDef<T>::texts; };

// Every Codec gives expecting (the error wording), write_text, to_value, read from a Value with a
// Path, and read_text from a TextReader.
template <class T>
struct Codec;

// Error texts shared by every codec.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count);
std::string unknown_variant(std::string_view text, const std::string_view* texts, std::size_t count);
std::string too_many_in_sequence(std::size_t len, std::size_t read);

// Shared closing step of text reading of containers: the closing bracket is
// looked for even after a failure inside, and a failure without a place of its
// own takes the place where that attempt left the reader.
template <class T>
Result<T> close_text(TextReader& r, Result<T> ret, bool is_array) {
  // Leaving comes first so the bracket check runs at the outer level. The bracket is sought even
  // after an inner failure, but that failure wins over a bracket error.
  r.leave();
  auto end = is_array ? r.end_seq() : r.end_map();
  if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
  if (!end) return std::unexpected(std::move(end.error()));
  return ret;
}

// Start of text reading of any value: end of input, or the first byte.
inline Result<int> text_start(TextReader& r) {
  // A negative peek means nothing but white space is left.
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.error_peek("EOF while parsing a value"));
  return c;
}

// ---- scalars ---------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static void write_text(const std::string& s, std::string& out) { json::write_string(s, out); }
  static Value to_value(const std::string& s) { return Value(s); }
  static Result<std::string> read(const Value& v, Path) {
    if (v.is_string()) return std::string(v.as_string());
    return fail(invalid_type(v, expecting));
  }
  static Result<std::string> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c != '"') return std::unexpected(r.invalid_type(expecting));
    // parse_string's view points either into the input or into scratch. When it points into
    // scratch, scratch itself is moved out; otherwise the view's bytes are copied.
    std::string scratch;
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    if (s->data() == scratch.data()) return scratch;
    return std::string(*s);
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static void write_text(bool b, std::string& out) { out.append(b ? "true" : "false"); }
  static Value to_value(bool b) { return Value(b); }
  static Result<bool> read(const Value& v, Path) {
    if (v.is_bool()) return v.as_bool();
    return fail(invalid_type(v, expecting));
  }
  static Result<bool> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    // Only 't' or 'f' can start a boolean; parse_ident checks the rest of the word.
    if (*c == 't' || *c == 'f') {
      auto ok = r.parse_ident(*c == 't' ? "true" : "false");
      if (!ok) return std::unexpected(std::move(ok.error()));
      return *c == 't';
    }
    return std::unexpected(r.invalid_type(expecting));
  }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Integers: only a JSON integer within the type's range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr std::string_view expecting = int_name<T>();
  static void write_text(T n, std::string& out) {
    if constexpr (std::is_signed_v<T>) json::write_i64(n, out);
    else json::write_u64(n, out);
  }
  static Value to_value(T n) {
    if constexpr (std::is_signed_v<T>) return Value(static_cast<std::int64_t>(n));
    else return Value(static_cast<std::uint64_t>(n));
  }
  // The integer's range check; the error text names the integer as read.
  static Result<T> from_u64(std::uint64_t u) {
    // With T = uint8_t and u = 300 the result is "invalid value: integer `300`, expected u8".
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(expecting));
  }
  static Result<T> from_i64(std::int64_t i) {
    // An unsigned T rejects every negative value. A signed T rejects only those below its minimum,
    // e.g. -3000000000 for i32.
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(i);
    }
    return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(expecting));
  }
  static Result<T> read(const Value& v, Path) {
    if (v.kind() == Kind::U64) return from_u64(v.as_u64());
    if (v.kind() == Kind::I64) return from_i64(v.as_i64());
    return fail(invalid_type(v, expecting));
  }
  static Result<T> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    // Only a minus or a digit can start a number. Anything else is a type error reported at the
    // peeked byte.
    if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(r.invalid_type(expecting));
    auto n = r.parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    // A number read as F64, such as 1.5 for u32, is a type error. Range and type errors get the
    // reader's place through fix.
    Result<T> out = n->kind == Kind::U64   ? from_u64(n->u)
                    : n->kind == Kind::I64 ? from_i64(n->i)
                                           : fail("invalid type: " + json::describe(*n) + ", expected " +
                                                  std::string(expecting));
    if (!out) return std::unexpected(r.fix(std::move(out.error())));
    return out;
  }
};

// Floating point: any JSON number, to the nearest value of the type.
template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr std::string_view expecting = std::is_same_v<T, float> ? "f32" : "f64";
  static void write_text(T d, std::string& out) {
    if constexpr (std::is_same_v<T, float>) json::write_f32(d, out);
    else json::write_f64(d, out);
  }
  static Value to_value(T d) {
    // A non-finite value becomes null, as write_f64 and write_f32 write it. A float widens exactly
    // to double.
    if (!std::isfinite(d)) return Value();
    return Value(static_cast<double>(d));
  }
  static T from_number(const json::Number& n) {
    if constexpr (std::is_same_v<T, float>) {
      // Integers go to f32 directly: through double they could round twice.
      if (n.kind == Kind::U64) return static_cast<float>(n.u);
      if (n.kind == Kind::I64) return static_cast<float>(n.i);
      // Beyond float's range the result is an infinity rather than undefined behaviour.
      return json::narrow_f32(n.d);
    } else {
      if (n.kind == Kind::U64) return static_cast<double>(n.u);
      if (n.kind == Kind::I64) return static_cast<double>(n.i);
      return n.d;
    }
  }
  static Result<T> read(const Value& v, Path) {
    json::Number n;
    switch (v.kind()) {
      case Kind::U64: n.kind = Kind::U64; n.u = v.as_u64(); break;
      case Kind::I64: n.kind = Kind::I64; n.i = v.as_i64(); break;
      case Kind::F64: n.kind = Kind::F64; n.d = v.as_f64(); break;
      default: return fail(invalid_type(v, expecting));
    }
    return from_number(n);
  }
  static Result<T> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(r.invalid_type(expecting));
    // The number's start is kept so that nearest_f32 can reread its text.
    const std::size_t start = r.index();
    auto n = r.parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    if constexpr (std::is_same_v<T, float>) {
      // From the decimal text: through the nearest double it could round twice.
      if (n->kind == Kind::F64) return json::nearest_f32(r.since(start), n->d);
    }
    return from_number(*n);
  }
};

// ---- optional and lists ----------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static void write_text(const std::optional<T>& o, std::string& out) {
    if (o) Codec<T>::write_text(*o, out);
    else out.append("null");
  }
  static Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : Value(); }
  static Result<std::optional<T>> read(const Value& v, Path p) {
    // Null means the empty optional and is decided before T's codec is consulted.
    if (v.is_null()) return std::optional<T>();
    auto t = Codec<T>::read(v, p);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<T>(std::move(*t));
  }
  static Result<std::optional<T>> read_text(TextReader& r) {
    // Only 'n' leads to null; anything else, including end of input, goes to T's codec.
    if (r.peek_ws() == 'n') {
      auto ok = r.parse_ident("null");
      if (!ok) return std::unexpected(std::move(ok.error()));
      return std::optional<T>();
    }
    auto t = Codec<T>::read_text(r);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<T>(std::move(*t));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static void write_text(const std::vector<T>& v, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write_text(v[i], out);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<T>& v) {
    json::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
  // Elements are read in order and the first failure ends the read.
  static Result<std::vector<T>> read(const Value& v, Path p) {
    if (!v.is_array()) return fail(invalid_type(v, expecting));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto t = Codec<T>::read(e, p);
      if (!t) return std::unexpected(std::move(t.error()));
      out.push_back(std::move(*t));
    }
    return out;
  }
  static Result<std::vector<T>> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c != '[') return std::unexpected(r.invalid_type(expecting));
    // Each successful enter is matched by the leave inside close_text. eat consumes the '['.
    if (auto ok = r.enter(); !ok) return std::unexpected(std::move(ok.error()));
    r.eat();
    auto body = [&]() -> Result<std::vector<T>> {
      std::vector<T> out;
      TextReader::Seq s;
      for (;;) {
        // A false result means the sequence has no further element; the closing bracket itself is
        // left to close_text.
        auto more = r.seq_next(s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        auto t = Codec<T>::read_text(r);
        if (!t) return std::unexpected(std::move(t.error()));
        out.push_back(std::move(*t));
      }
    };
    return close_text(r, body(), true);
  }
};

// ---- text-valued enumerations ----------------------------------------------

template <Enumeration E>
struct Codec<E> {
  // An enumerator's value is its index in texts, so enumerators must run 0..N-1 in the order of
  // texts.
  static constexpr auto& texts = EnumDef<E>::texts;
  static constexpr std::string_view expecting = "string or map";
  static void write_text(E e, std::string& out) { json::write_string(texts[static_cast<std::size_t>(e)], out); }
  static Value to_value(E e) { return Value(texts[static_cast<std::size_t>(e)]); }
  // A linear search for an exact match. A miss lists every text, e.g. "unknown variant `x`,
  // expected `a` or `b`".
  static Result<E> from_text(std::string_view s) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == s) return static_cast<E>(i);
    }
    return fail(unknown_variant(s, texts.data(), texts.size()));
  }
  // Accepted forms: the string "A", or the single-member map {"A": null}. On the body path {"A":
  // {}} is accepted as well.
  static Result<E> read(const Value& v, Path p) {
    if (v.is_string()) return from_text(v.as_string());
    if (v.is_object()) {
      const auto& o = v.as_object();
      // A map form must hold exactly one member, so both {} and a map with two members fail here.
      if (o.size() != 1) return fail("invalid value: map, expected map with a single key");
      auto e = from_text(o[0].key());
      if (!e) return e;
      const Value& inner = o[0].value();
      // Inside a message body an empty map stands for "nothing" as well.
      bool unit = inner.is_null() || (p == Path::Body && inner.is_object() && inner.as_object().empty());
      if (!unit) return fail(invalid_type(inner, "unit"));
      return e;
    }
    return fail(invalid_type(v, expecting));
  }
  static Result<E> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    std::string scratch;
    if (*c == '"') {
      auto s = r.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      auto e = from_text(*s);
      if (!e) return std::unexpected(r.fix(std::move(e.error())));
      return e;
    }
    // A value that is neither a string nor a map gets "expected value" instead of a type error.
    if (*c != '{') return std::unexpected(r.error_peek("expected value"));
    if (auto ok = r.enter(); !ok) return std::unexpected(std::move(ok.error()));
    r.eat();
    // Inside the map the key names the variant.
    if (r.peek_ws() != '"') {
      r.leave();
      return std::unexpected(r.invalid_type("variant identifier"));
    }
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = from_text(*s);
    if (!e) return std::unexpected(r.fix(std::move(e.error())));
    if (auto ok = r.map_colon(); !ok) return std::unexpected(std::move(ok.error()));
    // Text reading has no Path, so only null counts as unit here and an empty map is refused.
    if (r.peek_ws() != 'n') return std::unexpected(r.invalid_type("unit"));
    if (auto ok = r.parse_ident("null"); !ok) return std::unexpected(std::move(ok.error()));
    r.leave();
    // After the single member only '}' may follow; a comma or a second member gives "expected
    // value".
    int end = r.peek_ws();
    if (end == '}') {
      r.eat();
      return e;
    }
    return std::unexpected(r.error_here(end < 0 ? "EOF while parsing an object" : "expected value"));
  }
};

// ---- records ---------------------------------------------------------------

template <Record R>
struct Codec<R> {
  using Def = RecordDef<R>;
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Def::fields)>>;
  static constexpr std::string_view expecting = Def::expecting;
  // Unknown keys are ignored unless the definition sets deny_unknown to true.
  static constexpr bool deny_unknown = [] {
    if constexpr (requires { Def::deny_unknown; }) return Def::deny_unknown;
    else return false;
  }();
  // Keys in declaration order, used for lookup and for the list in unknown-field errors.
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Def::fields);

  // For example, "struct ChannelDesc with 3 elements".
  static std::string array_text() {
    return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  }

  // Members are written in declaration order and not sorted. This differs from to_value, which
  // sorts through make_object.
  static void write_text(const R& r, std::string& out) {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out.append(first ? "" : ","), first = false, json::write_string(f.key, out), out.push_back(':'),
            Codec<typename std::remove_cvref_t<decltype(f)>::Type>::write_text(r.*(f.member), out)),
           ...);
        },
        Def::fields);
    out.push_back('}');
  }

  // make_object sorts the keys, so value writing and text writing can order members differently.
  static Value to_value(const R& r) {
    std::vector<json::Member> members;
    members.reserve(count);
    std::apply(
        [&](const auto&... f) {
          (members.emplace_back(std::string(f.key),
                                Codec<typename std::remove_cvref_t<decltype(f)>::Type>::to_value(r.*(f.member))),
           ...);
        },
        Def::fields);
    return json::make_object(std::move(members));
  }

  // A linear scan; -1 marks a key that is not a field.
  static int index_of(std::string_view key) {
    for (std::size_t i = 0; i < count; ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  // Runs fn(field) for the field at index i.
  template <class Fn>
  static auto with_field(std::size_t i, Fn&& fn) {
    using Ret = decltype(fn(std::get<0>(Def::fields)));
    Ret ret{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? void(ret = fn(std::get<I>(Def::fields))) : void()), ...);
    }(std::make_index_sequence<count>{});
    return ret;
  }

  template <class F>
  static Result<bool> read_field(R& out, const F& f, const Value& v, Path p) {
    auto t = Codec<typename F::Type>::read(v, p);
    if (!t) return std::unexpected(std::move(t.error()));
    out.*(f.member) = std::move(*t);
    return true;
  }
  template <class F>
  static Result<bool> read_field_text(R& out, const F& f, TextReader& r) {
    auto t = Codec<typename F::Type>::read_text(r);
    if (!t) return std::unexpected(std::move(t.error()));
    out.*(f.member) = std::move(*t);
    return true;
  }

  // The first required field not seen, in declaration order.
  static Result<void> check_missing(const std::array<bool, count>& seen) {
    // i advances once per field. The first required field not seen, in declaration order, is
    // recorded and the rest are passed over.
    std::size_t i = 0;
    std::string missing;
    std::apply(
        [&](const auto&... f) {
          ((missing.empty() && !seen[i] && f.rule == Rule::Required ? (missing = f.key, 0) : 0, ++i), ...);
        },
        Def::fields);
    if (!missing.empty()) return fail(missing_field(missing));
    return {};
  }

  // Object form over members in the order given (sorted for parsed values,
  // text order for buffered bodies).
  static Result<R> read_members(json::ObjectView members, Path p) {
    // Value-initialised, so absent Optional and Defaulted fields keep their default values.
    R out{};
    std::array<bool, count> seen{};
    for (const auto& [key, v] : members) {
      int i = index_of(key);
      if (i < 0) {
        // Parsed objects arrive sorted, so with several faults the error reported is the first by
        // key order, not by text order.
        if (deny_unknown) return fail(unknown_field(key, keys.data(), count));
        continue;
      }
      // A repeated key can reach this point only through members kept in text order, such as a
      // buffered body.
      if (seen[static_cast<std::size_t>(i)]) return fail(duplicate_field(key));
      seen[static_cast<std::size_t>(i)] = true;
      auto ok = with_field(static_cast<std::size_t>(i),
                           [&](const auto& f) -> Result<bool> { return read_field(out, f, v, p); });
      if (!ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto m = check_missing(seen); !m) return std::unexpected(std::move(m.error()));
    return out;
  }

  // A span, so that a body made of the tail of a larger array is read in place.
  static Result<R> read_elements(std::span<const Value> a, Path p) {
    R out{};
    std::size_t i = 0;
    Result<bool> ok = true;
    // Once ok holds an error, the remaining fields are skipped but i still counts. With 3 fields
    // and 2 elements, a required third field gives "invalid length 2, expected <expecting> with 3
    // elements".
    std::apply(
        [&](const auto&... f) {
          ((ok ? (i < a.size()                ? (ok = read_field(out, f, a[i], p), 0)
                  : f.rule == Rule::Defaulted ? 0
                                              : (ok = fail(invalid_length(i, array_text())), 0))
               : 0,
            ++i),
           ...);
        },
        Def::fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // Extra elements are checked after every field is read. With 3 fields and 5 elements, the
    // value path says "invalid length 5, expected fewer elements in array" and the body path says
    // "invalid length 5, expected 3 elements in sequence".
    if (a.size() > count) {
      if (p == Path::Value) return fail(invalid_length(a.size(), "fewer elements in array"));
      return fail(too_many_in_sequence(a.size(), count));
    }
    return out;
  }

  static Result<R> read(const Value& v, Path p) {
    if (v.is_object()) return read_members(v.as_object(), p);
    if (v.is_array()) return read_elements(v.as_array(), p);
    return fail(invalid_type(v, expecting));
  }

  static Result<R> read_members_text(TextReader& r) {
    R out{};
    std::array<bool, count> seen{};
    TextReader::Seq s;
    std::string scratch;
    for (;;) {
      // Errors come in text order here. Each key is checked before its colon and value are read.
      auto more = r.map_next(s);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = r.parse_string(scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      int i = index_of(*key);
      if (i < 0) {
        if (deny_unknown) return fail(unknown_field(*key, keys.data(), count));
        // An unknown key's value is skipped but must still be well-formed text.
        if (auto c = r.map_colon(); !c) return std::unexpected(std::move(c.error()));
        if (auto sk = r.skip_value(); !sk) return std::unexpected(std::move(sk.error()));
        continue;
      }
      if (seen[static_cast<std::size_t>(i)]) return fail(duplicate_field(*key));
      seen[static_cast<std::size_t>(i)] = true;
      if (auto c = r.map_colon(); !c) return std::unexpected(std::move(c.error()));
      auto ok = with_field(static_cast<std::size_t>(i),
                           [&](const auto& f) -> Result<bool> { return read_field_text(out, f, r); });
      if (!ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto m = check_missing(seen); !m) return std::unexpected(std::move(m.error()));
    return out;
  }

  static Result<R> read_elements_text(TextReader& r) {
    R out{};
    std::size_t i = 0;
    Result<bool> ok = true;
    // A short array is checked per field. Extra elements are not counted here and are met by
    // end_seq in close_text.
    TextReader::Seq s;
    auto step = [&](const auto& f) {
      if (!ok) return;
      auto more = r.seq_next(s);
      if (!more) {
        ok = std::unexpected(std::move(more.error()));
      } else if (*more) {
        ok = read_field_text(out, f, r);
      } else if (f.rule != Rule::Defaulted) {
        ok = fail(invalid_length(i, array_text()));
      }
    };
    std::apply([&](const auto&... f) { ((step(f), ++i), ...); }, Def::fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  }

  static Result<R> read_text(TextReader& r) {
    auto c = text_start(r);
    if (!c) return std::unexpected(std::move(c.error()));
    // Only '[' or '{' can start a record; the array form and the object form share close_text.
    if (*c != '[' && *c != '{') return std::unexpected(r.invalid_type(expecting));
    if (auto ok = r.enter(); !ok) return std::unexpected(std::move(ok.error()));
    r.eat();
    if (*c == '[') return close_text(r, read_elements_text(r), true);
    return close_text(r, read_members_text(r), false);
  }
};

// ---- entry points ------------------------------------------------------------

template <class T>
void write_text(const T& t, std::string& out) {
  Codec<T>::write_text(t, out);
}
template <class T>
std::string to_text(const T& t) {
  std::string out;
  Codec<T>::write_text(t, out);
  return out;
}
template <class T>
Value to_value(const T& t) {
  return Codec<T>::to_value(t);
}
// Object reading or array reading of a parsed value.
template <class T>
Result<T> from_value(const Value& v) {
  return Codec<T>::read(v, Path::Value);
}
// Message-body reading.
template <class T>
Result<T> from_body(const Value& v) {
  return Codec<T>::read(v, Path::Body);
}
// Text reading: exactly one value, white space around it allowed. Errors
// carry their place.
template <class T>
Result<T> from_text(std::string_view text) {
  // Reads exactly one value over the whole text; end checks that only white space follows it.
  TextReader r(text);
  auto t = Codec<T>::read_text(r);
  // An error with no place of its own takes the reader's current place.
  if (!t) return std::unexpected(r.fix(std::move(t.error())));
  if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
  return t;
}

}  // namespace kv::rec
