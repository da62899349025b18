// Measurements against the fake server: the exact texts of the add and the
// edits, the two markers and the add of a measurement between samples, the
// wait for the computations, and the list read from the cache.
#include "api/measures.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::outcome;
using test::replies;
using test::text;

using test::parsed;

// Fixture over the fake server that adds a reader for the requests the client sent and a scripted
// answer for marker adds.
class MeasuresTest : public test::ApiTest {
 protected:
  // Waits up to two seconds for a request of this type and returns its JSON text, or "(nothing)",
  // so a missing request shows up as a plain mismatch in the assertion. As the paired calls in the
  // tests show, each call returns the next such request in order.
  std::string sent(std::string_view type) {
    auto r = server.wait_request(type, 2000ms);
    return r ? json::to_text(*r) : "(nothing)";
  }

  // Answers "add_marker" with ids counting from `first` and lists each.
  void markers_from(std::uint32_t first) {
    // The counter lives behind a shared_ptr so every copy of the handler bumps the same value:
    // markers_from(10) answers the first add_marker with 10 and the next with 11. Each answer is
    // followed by an annotations push listing that marker.
    auto next = std::make_shared<std::uint32_t>(first);
    server.on("add_marker", [next](const json::Value& r) {
      const std::uint32_t id = (*next)++;
      return replies(
          test::answer(r, test::message("marker_added", {{"marker_id", json::Value(id)}})),
          text(parsed(R"({"type":"annotations","markers":[{"id":)" + std::to_string(id) +
                      R"(,"label":"","sample":0}]})")));
    });
  }
};

// Renders a measure list for comparison: the id, "*" while still computing, then each result as
// kind=value. The value goes through json::to_text, so 1e6 prints as 1000000.0, e.g.
// "2*[frequency=1000000.0;]".
std::string listed(const std::vector<MeasureDesc>& list) {
  std::string out;
  for (const auto& m : list) {
    out += std::to_string(m.id) + (m.computing ? "*" : "") + "[";
    for (const auto& v : m.results) out += v.kind + "=" + json::to_text(json::Value(v.value)) + ";";
    out += "]";
  }
  return out;
}

// One measure, id 7, still computing and with no results; add returns its id once this listing
// arrives.
constexpr const char* k_measure7 =
    R"({"type":"annotations","measures":[{"id":7,"kind":"standard","channel":2,"marker_a":1,)"
    R"("marker_b":2,"kinds":[],"time_precision":4,"freq_precision":3,"computing":true,"results":[]}]})";

TEST_F(MeasuresTest, AddSendsEveryFieldAndWaitsForTheListing) {
  struct Case {
    const char* name;
    std::vector<std::string> kinds;
    const char* answer_id;  // JSON, or nullptr for none
    const char* listing;
    std::string want_kinds;
    std::string want;
  };
  // The third case's answer carries no measure_id; its expected outcome is id 0, and its listing
  // holds a measure 0 beside a marker 7.
  const Case cases[] = {
      {"kinds in order", {"time", "duty"}, "7", k_measure7, R"(["time","duty"])", "id 7"},
      {"no kinds", {}, "7", k_measure7, "[]", "id 7"},
      {"id-less answer waits for 0", {}, nullptr,
       R"({"type":"annotations","measures":[{"id":0}],"markers":[{"id":7}]})", "[]", "id 0"},
  };
  for (const auto& c : cases) {
    reconnect();
    const std::string answer_id = c.answer_id ? c.answer_id : "";
    const std::string listing = c.listing;
    // The listing follows the answer 30 ms later, so add has to keep waiting past measure_added
    // until the measure is listed.
    server.on("add_measure", [answer_id, listing](const json::Value& r) {
      json::Object members;
      if (!answer_id.empty()) members.emplace_back("measure_id", parsed(answer_id));
      return replies(test::answer(r, test::message("measure_added", std::move(members))),
                     text(parsed(listing)).after(30ms));
    });
    // The arguments map to channel 2, markers 1 and 2, time precision 4 and frequency precision 3;
    // "id":1 is the request id. The expected texts list keys alphabetically, as json::to_text
    // prints them.
    EXPECT_EQ(outcome(ws->measures().add(2, 1, 2, c.kinds, 4, 3)), c.want) << c.name;
    EXPECT_EQ(sent("add_measure"), R"({"channel":2,"freq_precision":3,"id":1,"kind":"standard","kinds":)" +
                                       c.want_kinds +
                                       R"(,"marker_a":1,"marker_b":2,"time_precision":4,"type":"add_measure"})")
        << c.name;
  }
}

TEST_F(MeasuresTest, BetweenPlacesTwoMarkersThenAdds) {
  // Marker ids start at 10, so the measure must be added between markers 10 and 11, the ids the
  // server handed back, not the request ids 1 and 2.
  markers_from(10);
  server.on("add_measure", [](const json::Value& r) {
    return replies(test::answer(r, test::message("measure_added", {{"measure_id", json::Value(7u)}})),
                   text(parsed(k_measure7)));
  });
  // A negative sample is passed through as is; the request ids 1, 2 and 3 show that the two
  // markers and the measure go out one after another.
  EXPECT_EQ(outcome(ws->measures().between(5, -100, 200, {"rms"}, 1, 2)), "id 7");
  EXPECT_EQ(sent("add_marker"), R"({"id":1,"sample":-100,"type":"add_marker"})");
  EXPECT_EQ(sent("add_marker"), R"({"id":2,"sample":200,"type":"add_marker"})");
  EXPECT_EQ(sent("add_measure"), R"({"channel":5,"freq_precision":2,"id":3,"kind":"standard",)"
                                 R"("kinds":["rms"],"marker_a":10,"marker_b":11,"time_precision":1,)"
                                 R"("type":"add_measure"})");
}

TEST_F(MeasuresTest, BetweenStopsAtTheFirstFailureAndKeepsItsMarkers) {
  // Counts add_marker calls: the first is answered and listed as marker 10, and every later one is
  // refused with out_of_range.
  auto calls = std::make_shared<int>(0);
  server.on("add_marker", [calls](const json::Value& r) {
    if ((*calls)++ == 0) {
      return replies(
          test::answer(r, test::message("marker_added", {{"marker_id", json::Value(10u)}})),
          text(parsed(R"({"type":"annotations","markers":[{"id":10}]})")));
    }
    return replies(test::error_answer(r, "out_of_range", "no such sample"));
  });
  // The server's refusal of the second marker comes back unchanged as the error of between.
  EXPECT_EQ(outcome(ws->measures().between(0, 1, 2, {}, 0, 0)),
            Error(Error::Server{"out_of_range", "no such sample"}).text());
  // The clear is a last request to wait for; once it has arrived, three texts in all mean marker,
  // marker, clear: no measure was added and marker 10 was not removed.
  ASSERT_TRUE(ws->measures().clear());
  ASSERT_EQ(sent("clear_measures"), R"({"type":"clear_measures"})");
  // Nothing was sent between the second marker and the clear.
  const auto texts = server.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[1].find("add_marker"), std::string::npos);
}

// The server does not answer these edits here, yet each call succeeds, and none of the sent texts
// carries a request id.
TEST_F(MeasuresTest, EditsAreSentWithoutId) {
  // A nullopt channel leaves "channel" out of the request; a value puts it in.
  ASSERT_TRUE(ws->measures().move_to(7, -1, 5, std::nullopt));
  ASSERT_TRUE(ws->measures().move_to(7, 1, 2, 3));
  ASSERT_TRUE(ws->measures().set_kinds(7, {"time", "rms"}, 6, 255));
  ASSERT_TRUE(ws->measures().set_kinds(8, {}, 0, 0));
  ASSERT_TRUE(ws->measures().remove(7));
  ASSERT_TRUE(ws->measures().clear());
  EXPECT_EQ(sent("move_measure"), R"({"measure_id":7,"sample_a":-1,"sample_b":5,"type":"move_measure"})");
  EXPECT_EQ(sent("move_measure"),
            R"({"channel":3,"measure_id":7,"sample_a":1,"sample_b":2,"type":"move_measure"})");
  EXPECT_EQ(sent("set_measure_kinds"), R"({"freq_precision":255,"kinds":["time","rms"],"measure_id":7,)"
                                       R"("time_precision":6,"type":"set_measure_kinds"})");
  EXPECT_EQ(sent("set_measure_kinds"),
            R"({"freq_precision":0,"kinds":[],"measure_id":8,"time_precision":0,"type":"set_measure_kinds"})");
  EXPECT_EQ(sent("remove_measure"), R"({"measure_id":7,"type":"remove_measure"})");
  EXPECT_EQ(sent("clear_measures"), R"({"type":"clear_measures"})");
}

// Two measures: the first as an object, the second as a positional array in the same field order
// as the object. The second one's computing flag is the "%s" that two() fills in.
constexpr const char* k_two =
    R"({"type":"annotations","measures":[)"
    R"({"id":1,"kind":"standard","channel":0,"marker_a":1,"marker_b":2,"kinds":["time"],)"
    R"("time_precision":3,"freq_precision":3,"computing":false,"results":[{"kind":"time","value":0.5}]},)"
    R"([2,"standard",1,3,4,["frequency","duty"],2,2,%s,[{"kind":"frequency","value":1e6}]]]})";

std::string two(bool computing) {
  std::string s = k_two;
  s.replace(s.find("%s"), 2, computing ? "true" : "false");
  return s;
}

TEST_F(MeasuresTest, WaitForTheComputations) {
  // Before any annotations, wait(0s) succeeds at once with an empty list.
  auto r = ws->measures().wait(0s);
  ASSERT_TRUE(r) << "before any annotations";
  EXPECT_TRUE(r->empty());

  // Measure 2 is still computing, so waits of 0 and 100 ms both time out.
  annotate(two(true));
  EXPECT_EQ(listed(ws->measures().all()), "1[time=0.5;]2*[frequency=1000000.0;]");
  for (auto t : {0ms, 100ms}) {
    auto still = ws->measures().wait(t);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().text(), "timed out waiting for the measurements to finish");
  }

  // The same list with computing false arrives after 100 ms; wait returns the list as it then
  // stands.
  server.push(text(parsed(two(false))).after(100ms));
  auto done = ws->measures().wait(5s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(listed(*done), "1[time=0.5;]2[frequency=1000000.0;]");

  // A measure without its other fields makes the whole list unreadable: all() is empty and wait
  // treats it as nothing computing.
  annotate(R"({"type":"annotations","measures":[{"id":1,"computing":true}]})");
  EXPECT_TRUE(ws->measures().all().empty()) << "an unreadable list";
  EXPECT_TRUE(ws->measures().wait(0s)) << "an unreadable list counts as nothing computing";
}

}  // namespace
}  // namespace kv
