// Finding the tag of a tagged union, in a parsed value or straight in text.
#include "tagged.hpp"

#include <optional>

namespace kv::rec {

namespace {

// Every tag fault, from text or from a parsed value, names this as the expected type, whatever the
// union is.
constexpr std::string_view k_identifier = "variant identifier";

// The tag in text must be a JSON string.
Result<std::size_t> tag_from_text(TextReader& r, const TagRules& rules) {
  // Only a string may open the tag in text: an integer tag fails here even when rules.index_tags
  // is set.
  if (r.peek_ws() != '"') return std::unexpected(r.invalid_type(k_identifier));
  std::string scratch;
  auto s = r.parse_string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  auto index = match_tag(*s, rules);
  // Placed right after the tag, not where the enclosing reader stops.
  if (!index) return std::unexpected(r.fix(std::move(index.error())));
  return index;
}

// Reads the members after the '{' has been eaten. The tag member is matched from its text where it
// stands, and every other member is parsed and kept, so the tag may come at any position. For
// example {"edge":"rising","kind":"edge"} gives the index of "edge" and a body holding only the
// edge member. Unlike find_tag's path, this body leaves the tag out.
Result<Collected> collect_members(TextReader& r, const TagRules& rules) {
  std::optional<std::size_t> tag;
  json::Object body;
  TextReader::Seq s;
  std::string scratch;
  for (;;) {
    auto more = r.map_next(s);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == rules.key) {
      // A second tag key fails as a duplicate before its value is read.
      if (tag) return fail(duplicate_field(rules.key));
      if (auto c = r.map_colon(); !c) return std::unexpected(std::move(c.error()));
      auto index = tag_from_text(r, rules);
      if (!index) return std::unexpected(std::move(index.error()));
      tag = *index;
      continue;
    }
    // The key is copied into its own string so that the body owns its keys.
    std::string k(*key);
    if (auto c = r.map_colon(); !c) return std::unexpected(std::move(c.error()));
    auto v = r.parse_value(true);
    if (!v) return std::unexpected(std::move(v.error()));
    body.emplace_back(std::move(k), std::move(*v));
  }
  // An object with no tag, {} included, fails only after every member has been read, so a fault
  // inside a member is reported first.
  if (!tag) return fail(missing_field(rules.key));
  // Text order and repeated keys stay: the body reader must see them.
  return Collected{*tag, Value(std::move(body))};
}

// Reads the elements after the '[': the first must be the tag string and the rest are kept in
// order as the body. For example ["edge",3,"rising"] gives the index of "edge" and the body
// [3,"rising"].
Result<Collected> collect_elements(TextReader& r, const TagRules& rules) {
  TextReader::Seq s;
  auto more = r.seq_next(s);
  if (!more) return std::unexpected(std::move(more.error()));
  // An empty array has no tag, and it is reported as the missing tag key.
  if (!*more) return fail(missing_field(rules.key));
  auto index = tag_from_text(r, rules);
  if (!index) return std::unexpected(std::move(index.error()));
  json::Array body;
  for (;;) {
    more = r.seq_next(s);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto v = r.parse_value(true);
    if (!v) return std::unexpected(std::move(v.error()));
    body.push_back(std::move(*v));
  }
  return Collected{*index, Value(std::move(body))};
}

}  // namespace

Result<std::size_t> match_tag(std::string_view text, const TagRules& rules) {
  for (std::size_t i = 0; i < rules.tags.size(); ++i) {
    // The comparison is exact and case-sensitive, and the result is the position in variant order.
    // The fault lists every tag.
    if (rules.tags[i] == text) return i;
  }
  return fail(unknown_variant(text, rules.tags.data(), rules.tags.size()));
}

Result<std::size_t> tag_from_value(const Value& tag, const TagRules& rules) {
  if (tag.is_string()) return match_tag(tag.as_string(), rules);
  // Only a U64 value counts as an index, so a negative or fractional number falls through to the
  // type fault. With three tags, 3 fails with "expected variant index 0 <= i < 3".
  if (rules.index_tags && tag.kind() == Kind::U64) {
    if (tag.as_u64() < rules.tags.size()) return static_cast<std::size_t>(tag.as_u64());
    return fail("invalid value: integer `" + std::to_string(tag.as_u64()) + "`, expected variant index 0 <= i < " +
                std::to_string(rules.tags.size()));
  }
  return fail(invalid_type(tag, k_identifier));
}

Result<std::size_t> find_tag(const Value& v, const TagRules& rules) {
  if (v.is_object()) {
    // A linear walk: a buffered object keeps text order and repeated keys.
    const Value* tag = nullptr;
    for (const auto& [key, value] : v.as_object()) {
      if (key != rules.key) continue;
      // The whole object is walked, so a repeated tag key fails even when both values agree.
      if (tag) return fail(duplicate_field(rules.key));
      tag = &value;
    }
    if (!tag) return fail(missing_field(rules.key));
    return tag_from_value(*tag, rules);
  }
  if (v.is_array()) {
    if (v.as_array().empty()) return fail(missing_field(rules.key));
    return tag_from_value(v.as_array().front(), rules);
  }
  // A scalar is judged against the union's own expecting text, not the identifier text.
  return fail(invalid_type(v, rules.expecting));
}

Value array_body(const Value& v) {
  // A non-array or an empty array gives an empty body, not a fault. Codec::read runs find_tag
  // first, and find_tag refuses both.
  if (!v.is_array() || v.as_array().empty()) return Value(json::Array{});
  const auto a = v.as_array();
  return Value(json::Array(a.begin() + 1, a.end()));
}

Result<Collected> collect_text(TextReader& r, const TagRules& rules) {
  auto c = text_start(r);
  if (!c) return std::unexpected(std::move(c.error()));
  // The first significant character picks the form, '[' for elements and '{' for members. Anything
  // else is a type fault against the union.
  if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type(rules.expecting));
  if (auto ok = r.enter(); !ok) return std::unexpected(std::move(ok.error()));
  r.eat();
  if (*c == '[') return close_text(r, collect_elements(r, rules), true);
  return close_text(r, collect_members(r, rules), false);
}

}  // namespace kv::rec
