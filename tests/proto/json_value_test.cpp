// Ownership of values: what comes out of a parsed message stays valid after
// the message is gone, and values built by code own what they hold.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "json_parse.hpp"
#include "json_write.hpp"

namespace kv::json {
namespace {

constexpr std::string_view k_text =
    R"({"rows":[{"b":"x\u00e9","a":[1,-2,2.5]},{"a":{},"b":""}],"name":"plain","z":[],"e":"tab\tq\"","n":null})";

TEST(JsonValue, CopiesAndMovesOutOfAParsedMessageOutliveIt) {
  std::optional<Value> root = parse(k_text).value();
  const std::string whole = to_text(*root);
  Value rows = *root->find("rows");                                // copy of an inner array
  Array tail(root->find("rows")->as_array().begin(), root->find("rows")->as_array().end());
  Object members = members_of(*root);                              // builder pairs, copied
  Value moved_view = std::move(const_cast<Value&>(*root->find("e")));  // a view moves as a copy
  Value taken = std::move(*root);                                  // the root hands its arena over
  EXPECT_TRUE(root->is_null());
  root.reset();
  EXPECT_EQ(to_text(taken), whole);
  taken = Value();
  EXPECT_EQ(to_text(rows), R"([{"a":[1,-2,2.5],"b":"xé"},{"a":{},"b":""}])");
  EXPECT_EQ(to_text(Value(std::move(tail))), to_text(rows));
  EXPECT_EQ(to_text(Value(std::move(members))), whole);
  EXPECT_EQ(moved_view.as_string(), "tab\tq\"");
}

TEST(JsonValue, SetMakesAParsedObjectOwnedAndKeepsTheOrder) {
  auto v = parse(R"({"m":1,"c":"s","x":[true]})").value();
  v.set("a", Value("first"));
  v.set("m", Value(2));
  v.set("zz", *parse(R"({"k":[1]})"));
  EXPECT_EQ(to_text(v), R"({"a":"first","c":"s","m":2,"x":[true],"zz":{"k":[1]}})");
  Value scalar(5);
  scalar.set("k", Value(nullptr));
  EXPECT_EQ(to_text(scalar), R"({"k":null})");
}

TEST(JsonValue, BuiltAndParsedFormsCompareEqualAndCopyDeeply) {
  auto parsed = std::make_shared<const Value>(parse(k_text).value());
  Value built = make_object({
      {"n", Value(nullptr)},
      {"name", Value("plain")},
      {"z", Value(Array{})},
      {"e", Value("tab\tq\"")},
      {"rows", Value(Array{make_object({{"b", Value("x\xc3\xa9")}, {"a", Value(Array{1, -2, 2.5})}}),
                           make_object({{"a", Value(Object{})}, {"b", Value("")}})})},
  });
  EXPECT_EQ(*parsed, built);
  // A built value may hold parsed roots; copies of either kind are independent.
  Array holder{*parsed, parse("[1]").value()};
  Value outer(std::move(holder));
  Value copy = outer;
  parsed.reset();
  outer = Value();
  EXPECT_EQ(copy.as_array()[0], built);
  EXPECT_EQ(to_text(copy.as_array()[1]), "[1]");
  EXPECT_FALSE(built == Value(std::int64_t{-1}));
  EXPECT_NE(Value(std::uint64_t{1}), Value(1.0));
}

}  // namespace
}  // namespace kv::json
