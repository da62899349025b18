// The pattern generator group against the fake server: option forms, the
// lifecycle (add, update, the queued switches, the cache getters) and the
// preview, each wait taking only the outcome of its own request.
#include "api/patterns.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::ApiTest;
using test::shown;

// One gui answer with a single combo item whose id is "level", label "Level", value "0" and
// choices Low and High; it serves as both the options form and the config form.
const std::string k_pattern_form =
    R"({"answer":{"type":"gui","items":[["level","combo","Level","","0",["Low","High"],"","","","",0]]}})";
// A generator as an object; it is also the expected rec::to_text output for that generator.
const std::string k_gen = R"({"instance_id":2,"file_name":"clk.py","name":"Clock","enabled":true,"pausable":false,"paused":false})";

// Prints a generator through rec::to_text, or "none" when there is none.
std::string generator_text(const std::optional<PatternDesc>& g) {
  return g ? rec::to_text(*g) : "none";
}

class PatternsTest : public ApiTest {
 protected:
  PatternApi& pat() { return ws->patterns(); }

  void SetUp() override {
    ApiTest::SetUp();
    pat().set_timeouts(2s, 300ms);
  }
};

TEST_F(PatternsTest, OptionForms) {
  script("pattern_gui", "[" + k_pattern_form + "]");
  auto options = pat().options("clk.py");
  ASSERT_TRUE(options) << shown(options.error());
  ASSERT_EQ(options->size(), 1u);
  EXPECT_EQ((*options)[0].choices, (std::vector<std::string>{"Low", "High"}));
  EXPECT_EQ(sent("pattern_gui"), R"(id {"file_name":"clk.py","type":"pattern_gui"})");

  // The logs entry that is not text is dropped, and the rest is appended to the error as logs=[a].
  script("pattern_config", R"([{"answer":{"type":"gui","error":"no generator","logs":[1,"a"]}}])");
  auto config = pat().config();
  ASSERT_FALSE(config);
  EXPECT_EQ(shown(config.error()), "no generator logs=[a]");
  EXPECT_EQ(sent("pattern_config"), R"(id {"type":"pattern_config"})");

  // Items that are not a list make the reply a Json error rather than a server one.
  script("pattern_config", R"([{"answer":{"type":"gui","items":"x"}}])");
  EXPECT_EQ(pat().config().error().kind(), Error::Kind::Json);
}

// add waits for its own pattern_generator event, whether that event comes before or after the
// added answer.
TEST_F(PatternsTest, AddWaitsForAGeneratorReportedAfterItsRequest) {
  const std::string ok = R"({"answer":{"type":"added"}})";
  auto reported = [](std::string_view g) {
    return R"({"event":{"type":"pattern_generator","generate_on_trigger":false,"generator":)" +
           std::string(g) + "}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> cached;  // before the call
    std::string steps;                // the replies to "add_pattern"
    std::string want;
  };
  const std::string earlier =
      R"({"type":"pattern_generator","generator":{"instance_id":1,"file_name":"old.py","name":"Old","enabled":true,"pausable":false,"paused":false}})";
  // In these cases a generator cached before the call is ignored, a null generator keeps the wait
  // going, an unreadable one ends it with no generator, and an error answer wins even when a
  // generator is reported after it.
  const Case cases[] = {
      {"reported after the answer", {}, ok + "," + reported(k_gen), k_gen},
      {"reported before the answer", {}, reported(k_gen) + "," + ok, k_gen},
      {"an earlier generator is no answer", {earlier}, ok + "," + reported(k_gen), k_gen},
      {"an earlier generator and nothing new", {earlier}, ok,
       "timed out waiting for the generator to attach"},
      {"null first, then one", {}, ok + "," + reported("null") + "," + reported(k_gen), k_gen},
      {"unreadable", {}, ok + "," + reported(R"({"instance_id":2})"), "none"},
      {"refused", {}, R"({"answer":{"type":"added","error":"no pattern hardware","logs":["x"]}},)" +
                          reported(k_gen),
       "no pattern hardware"},
  };
  for (const auto& c : cases) {
    reconnect();
    pat().set_timeouts(2s, 300ms);
    push(c.cached);
    // add reads the option form first, which is why pattern_gui is scripted even though no values
    // are given.
    script("pattern_gui", "[" + k_pattern_form + "]");
    script("add_pattern", "[" + c.steps + "]");
    auto r = pat().add("clk.py", {});
    EXPECT_EQ(r ? generator_text(*r) : shown(r.error()), c.want) << c.name;
    // With no values given, the form's defaults are sent: level "0" with a null engineering value.
    EXPECT_EQ(sent("add_pattern"),
              R"(id {"file_name":"clk.py","type":"add_pattern","values":)"
              R"([{"engineering_value":null,"id":"level","value":"0"}]})")
        << c.name;
  }
}

TEST_F(PatternsTest, Update) {
  script("pattern_config", "[" + k_pattern_form + "]");
  script("update_pattern", R"([{"answer":{"type":"updated"}}])");
  // The option is named by its label "Level", and its Int value is the choice index, sent as "1"
  // under the id "level"; the form comes from pattern_config.
  EXPECT_TRUE(pat().update({{"Level", OptionValue{OptionValue::Int{1}}}}));
  EXPECT_EQ(sent("pattern_config"), R"(id {"type":"pattern_config"})");
  EXPECT_EQ(sent("update_pattern"),
            R"(id {"type":"update_pattern","values":[{"engineering_value":null,"id":"level","value":"1"}]})");
  // The id works as a name too; index 2 lies past the two choices and is refused with bad_option.
  auto r = pat().update({{"level", OptionValue{OptionValue::Int{2}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "level has 2 entries, index 2 is out of range (bad_option)");
  script("update_pattern", R"([{"answer":{"type":"updated","error":"locked","logs":["a"]}}])");
  EXPECT_EQ(shown(pat().update({}).error()), "locked");
}

TEST_F(PatternsTest, CacheGettersAndQueuedSwitches) {
  EXPECT_EQ(generator_text(pat().current()), "none");
  EXPECT_FALSE(pat().generate_on_trigger());
  // A generator sent as a positional array reads the same as k_gen.
  push({R"({"type":"pattern_generator","generate_on_trigger":true,"generator":[2,"clk.py","Clock",true,false,false]})"});
  EXPECT_EQ(generator_text(pat().current()), k_gen);
  EXPECT_TRUE(pat().generate_on_trigger());
  // A generate_on_trigger that is not a boolean reads as false, and a null generator clears
  // current().
  push({R"({"type":"pattern_generator","generate_on_trigger":"yes","generator":null})"});
  EXPECT_EQ(generator_text(pat().current()), "none");
  EXPECT_FALSE(pat().generate_on_trigger());

  // The server does not answer these switches here, yet they succeed, and their texts carry no
  // request id.
  ASSERT_TRUE(pat().set_enabled(true));
  ASSERT_TRUE(pat().set_generate_on_trigger(false));
  ASSERT_TRUE(pat().remove());
  ASSERT_TRUE(pat().resume());
  EXPECT_EQ(sent("set_pattern_enabled"), R"({"enabled":true,"type":"set_pattern_enabled"})");
  EXPECT_EQ(sent("set_generate_on_trigger"), R"({"enabled":false,"type":"set_generate_on_trigger"})");
  EXPECT_EQ(sent("remove_pattern"), R"({"type":"remove_pattern"})");
  EXPECT_EQ(sent("resume_pattern"), R"({"type":"resume_pattern"})");
  // Once the connection is closed, every switch fails with a Closed error.
  wait_closed();
  for (auto r : {pat().set_enabled(true), pat().set_generate_on_trigger(true), pat().remove(),
                 pat().resume()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Closed);
  }
}

// preview waits for a final status from its own request: running is not final, done and paused
// succeed, and an error status fails.
TEST_F(PatternsTest, PreviewTakesTheOutcomeOfItsOwnRequest) {
  auto preview = [](std::string_view members) {
    return R"({"event":{"type":"pattern_preview",)" + std::string(members) + "}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> cached;
    std::string steps;  // the replies to "preview_pattern"
    std::chrono::milliseconds timeout;
    std::string want;
  };
  const std::string stale = R"({"type":"pattern_preview","status":"done"})";
  // A cached outcome from before the call is never the answer, not even with a zero time-out. An
  // error text fails the preview even under status done, and a status error without any text gets
  // a message of its own.
  const Case cases[] = {
      {"done", {}, preview(R"("status":"running")") + "," + preview(R"("status":"done")"), 2000ms, "ok"},
      {"paused", {}, preview(R"("status":"paused","logs":["a"])"), 2000ms, "ok"},
      {"a stale outcome is no answer", {stale}, preview(R"("status":"error","error":"boom")"), 2000ms,
       "boom"},
      {"a stale outcome, nothing new", {stale}, "", 200ms, "timed out waiting for the preview to finish"},
      {"zero time-out", {stale}, "", 0ms,
       "timed out waiting for the preview to finish"},
      // The final outcome is read from its own event, not from whatever a
      // later event left in the cache.
      {"overtaken", {},
       preview(R"("status":"error","error":"bad clock","logs":["l1","l2"])") + "," +
           preview(R"("status":"done")"),
       2000ms, "bad clock logs=[l1][l2]"},
      {"logs with a non-text", {}, preview(R"("status":"done","error":"x","logs":[1,"a"])"), 2000ms, "x"},
      {"status error without text", {}, preview(R"("status":"error","logs":["why"])"), 2000ms,
       "the preview ended with status error logs=[why]"},
      {"status error with an empty text", {}, preview(R"("status":"error","error":"")"), 2000ms,
       "the preview ended with status error"},
  };
  for (const auto& c : cases) {
    reconnect();
    push(c.cached);
    script("preview_pattern", "[" + c.steps + "]");
    auto r = pat().preview(c.timeout);
    EXPECT_EQ(r ? "ok" : shown(r.error()), c.want) << c.name;
    EXPECT_EQ(sent("preview_pattern"), R"({"type":"preview_pattern"})") << c.name;
  }
}

}  // namespace
}  // namespace kv
