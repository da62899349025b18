// Markers against the fake server: placing one and waiting for its listing
// (before or after the answer, among decoys, with error, busy and id-less
// answers), the exact texts of the edits, and the list read from the cache.
#include "api/markers.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::outcome;
using test::replies;
using test::text;

using test::parsed;

// Each test runs against the fake server through the connection and workspace set up by ApiTest.
class MarkersTest : public test::ApiTest {
 protected:
  // The next request of the type, as sorted compact JSON.
  std::string sent(std::string_view type) {
    // The request is shown as compact JSON with sorted keys, or "(nothing)" when none of that type
    // arrived, so a missing request fails as a plain string mismatch.
    auto r = server.wait_request(type);
    return r ? json::to_text(*r) : "(nothing)";
  }
};

// The listing most cases wait for: marker 4 at sample -5, matching what place_marker is asked to
// add.
constexpr const char* k_listed4 = R"({"type":"annotations","markers":[{"id":4,"label":"","sample":-5}]})";

// place_marker succeeds only once it has both the marker_added answer and an annotations event
// listing that id, in either order. A listing seen before the answer still counts even if a later
// event drops the marker. With a 400ms limit, the 50ms delays exercise each arrival order.
TEST_F(MarkersTest, PlaceWaitsForTheListing) {
  struct Case {
    const char* name;
    std::function<std::vector<test::Reply>(const json::Value&)> reply;
    std::string want;
  };
  auto added = [](const json::Value& req, json::Value id) {
    return test::answer(req, test::message("marker_added", {{"marker_id", std::move(id)}}));
  };
  const Case cases[] = {
      {"listed after the answer",
       [&](const json::Value& r) { return replies(added(r, 4u), text(parsed(k_listed4)).after(50ms)); },
       "id 4"},
      {"listed before the answer",
       [&](const json::Value& r) { return replies(text(parsed(k_listed4)), added(r, 4u).after(50ms)); },
       "id 4"},
      {"listed, then replaced before the answer",
       [&](const json::Value& r) {
         return replies(text(parsed(k_listed4)),
                        text(parsed(R"({"type":"annotations","markers":[]})")),
                        added(r, 4u).after(50ms));
       },
       "id 4"},
      {"decoys, then listed",
       [&](const json::Value& r) {
         // Only an object in "markers" whose id is that exact integer counts. A bare 7, the array
         // [4], 4.0, the string "4", 4294967300, anything under "measures" and events of another
         // type are all passed over.
         return replies(
             added(r, 4u),
             text(parsed(R"({"type":"annotations","markers":[7,[4],{"id":4.0},{"id":"4"},)"
                         R"({"id":4294967300}],"measures":[{"id":4}]})")),
             text(parsed(R"({"type":"other","markers":[{"id":4}]})")),
             text(parsed(k_listed4)).after(50ms));
       },
       "id 4"},
      {"only decoys",
       [&](const json::Value& r) {
         return replies(added(r, 4u),
                        text(parsed(R"({"type":"annotations","markers":[{"id":4.0},{"id":-4}],)"
                                    R"("measures":[{"id":4}]})")));
       },
       "timed out waiting for the new annotation"},
      {"never listed", [&](const json::Value& r) { return replies(added(r, 4u)); },
       "timed out waiting for the new annotation"},
      {"id-less answer waits for 0",
       [&](const json::Value& r) {
         // An answer without marker_id makes the wait target id 0, and so does a string id in the
         // next case.
         return replies(test::answer(r, test::message("marker_added")),
                        text(parsed(R"({"type":"annotations","markers":[{"id":0}]})")));
       },
       "id 0"},
      {"id of another kind waits for 0",
       [&](const json::Value& r) {
         return replies(added(r, "4"), text(parsed(k_listed4)),
                        text(parsed(R"({"type":"annotations","markers":[{"id":0}]})")).after(50ms));
       },
       "id 0"},
      {"low 32 bits of a large id",
       [&](const json::Value& r) {
         // The answer's id 0x100000004 is cut to its low 32 bits, 4, whereas the same number as a
         // listed id stays a decoy above.
         return replies(added(r, std::uint64_t{0x100000004}), text(parsed(k_listed4)));
       },
       "id 4"},
      {"error answer",
       [&](const json::Value& r) {
         return replies(test::error_answer(r, "no_capture", "nothing captured"),
                        text(parsed(k_listed4)));
       },
       Error(Error::Server{"no_capture", "nothing captured"}).text()},
      {"busy answer", [&](const json::Value& r) { return replies(test::busy_answer(r, "capturing")); },
       Error(Error::Busy{"capturing"}).text()},
  };
  for (const auto& c : cases) {
    // Each case starts a fresh connection; the expected request below carries id 1 on every pass.
    reconnect();
    server.on("add_marker", c.reply);
    EXPECT_EQ(outcome(place_marker(*k->conn(), k->state(), -5, 400ms)), c.want) << c.name;
    EXPECT_EQ(sent("add_marker"), R"({"id":1,"sample":-5,"type":"add_marker"})") << c.name;
  }
}

TEST_F(MarkersTest, AddListedLongAfterTheAnswer) {
  // The listing arrives 300ms after the answer, and add still returns id 9.
  server.on("add_marker", [](const json::Value& r) {
    return replies(test::answer(r, test::message("marker_added", {{"marker_id", json::Value(9u)}})),
                   text(parsed(R"({"type":"annotations","markers":[{"id":9,"label":"","sample":1}]})"))
                       .after(300ms));
  });
  EXPECT_EQ(outcome(ws->markers().add(1)), "id 9");
}

// Edits return as soon as they are sent, and their requests carry no "id" field. Removing
// 4294967295 checks that the largest 32-bit id goes out whole.
TEST_F(MarkersTest, EditsAreSentWithoutId) {
  ASSERT_TRUE(ws->markers().move_to(3, -7));
  ASSERT_TRUE(ws->markers().remove(4294967295u));
  ASSERT_TRUE(ws->markers().clear());
  EXPECT_EQ(sent("move_marker"), R"({"marker_id":3,"sample":-7,"type":"move_marker"})");
  EXPECT_EQ(sent("remove_marker"), R"({"marker_id":4294967295,"type":"remove_marker"})");
  EXPECT_EQ(sent("clear_annotations"), R"({"type":"clear_annotations"})");
}

// all() reads the marker list from the most recent cached annotations event, and each annotate
// below replaces it. A marker may be an object or a [id, label, sample] array; trigger defaults to
// false and extra keys are ignored. One unreadable element, an id that is not an integer, a
// missing key or a non-array empties the whole list.
TEST_F(MarkersTest, ListFromTheCache) {
  EXPECT_TRUE(ws->markers().all().empty()) << "before any annotations";
  struct Case {
    const char* name;
    const char* event;
    std::string want;
  };
  const Case cases[] = {
      {"objects and arrays",
       R"({"type":"annotations","markers":[{"id":1,"label":"T","sample":-3,"trigger":true},)"
       R"([2,"b",9],{"id":3,"label":"c","sample":0,"extra":1}]})",
       "1:T:-3:1,2:b:9:0,3:c:0:0,"},
      {"no markers key", R"({"type":"annotations","measures":[]})", ""},
      {"not an array", R"({"type":"annotations","markers":{"id":1}})", ""},
      {"one element unreadable",
       R"({"type":"annotations","markers":[{"id":1,"label":"a","sample":1},{"id":2,"label":"b"}]})",
       ""},
      {"an id of another kind", R"({"type":"annotations","markers":[{"id":1.5,"label":"a","sample":1}]})",
       ""},
  };
  for (const auto& c : cases) {
    annotate(c.event);
    std::string got;
    // Each marker is flattened as id:label:sample:trigger with a trailing comma, so the empty list
    // reads as "".
    for (const auto& m : ws->markers().all()) {
      got += std::to_string(m.id) + ":" + m.label + ":" + std::to_string(m.sample) + ":" +
             std::to_string(m.trigger) + ",";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kv
