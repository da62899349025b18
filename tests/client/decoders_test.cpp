// The decoder group against the fake server: option forms and their
// refusals, add with its wait for the new instance, update, the queued
// requests, VAC lists, and progress with its waits.
#include "api/decoders.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::ApiTest;
using test::shown;

// A form item in its array form.
std::string item(std::string_view id, std::string_view type, std::string_view caption,
                 std::string_view value, std::string_view combo = "[]",
                 std::string_view parent = "", std::string_view eng = "") {
  // The array's positions are id, type, caption, parent, value, choice list, a fixed "u",
  // engineering text, two empty strings and 0. Parent comes before value even though the
  // parameters take them the other way round. For example, item("t","tab","Main","True") gives
  // ["t","tab","Main","","True",[],"u","","","",0].
  return "[\"" + std::string(id) + "\",\"" + std::string(type) + "\",\"" + std::string(caption) +
         "\",\"" + std::string(parent) + "\",\"" + std::string(value) + "\"," + std::string(combo) +
         ",\"u\",\"" + std::string(eng) + "\",\"\",\"\",0]";
}

// Turns an optional default into a short tag: "-" when absent, otherwise a t:, b:, i: or f: prefix
// before the value. This lets one string compare both the kind and the value; a float goes through
// gui::trim.
std::string value_text(const std::optional<OptionValue>& v) {
  if (!v) return "-";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OptionValue::Text>) return "t:" + x.value;
        else if constexpr (std::is_same_v<T, OptionValue::Bool>) return x.value ? "b:1" : "b:0";
        else if constexpr (std::is_same_v<T, OptionValue::Int>) return "i:" + std::to_string(x.value);
        else return "f:" + gui::trim(x.value);
      },
      v->v);
}

// Prints each option as id:kind:default:tab:choice-count followed by ";", or the error text. An
// empty list gives "", which is why the "no items" case expects nothing.
std::string shown_options(const std::expected<std::vector<ScriptOption>, Error>& r) {
  if (!r) return "error: " + shown(r.error());
  std::string out;
  for (const auto& o : *r) {
    out += o.id + ":" + o.kind + ":" + value_text(o.default_value) + ":" + o.tab + ":" +
           std::to_string(o.choices.size()) + ";";
  }
  return out;
}

// A form with one item of each kind the options show, and layout items.
const std::string k_form =
    R"({"type":"gui","n_pages":2,"page":1,"items":[)" + item("t", "tab", "Main", "True") + "," +
    item("box", "container", "Box", "") + "," + item("sep", "separator", "", "") + "," +
    item("parity", "checkbox", "Parity", "true", "[]", "t") + "," +
    item("speed", "combo", "Speed", "1", R"(["Low","High"])", "box") + "," +
    item("ch", "ch_selector", "Channel", "-1") + "," +
    item("rate", "engineering_input", "Rate", "1", R"(["","k"])", "", "4.7") + "," +
    item("name", "text", "Name", "uart") + "]}";

// Each test works on the decoder group of the fixture's current ws, so dec() must be called again
// after reconnect() or after ws is rebuilt.
class DecodersTest : public ApiTest {
 protected:
  DecodersApi& dec() { return ws->decoders(); }

  void SetUp() override {
    ApiTest::SetUp();
    // A short second timeout keeps the "never listed" add case, which fails with the attach
    // timeout, from slowing the suite.
    dec().set_timeouts(2s, 300ms);
  }
};

TEST_F(DecodersTest, OptionFormsAndTheirRefusals) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  // In "every kind", the container and separator produce no options. A child's tab is its parent's
  // caption ("Main" from t, "Box" from box). "True" reads as b:1 but "true" as b:0. Combo value
  // "1" picks the entry "High". A ch_selector value of "-1" gives no default, and rate's "4.7"
  // with the "k" entry gives f:4700.
  const Case cases[] = {
      {"every kind", k_form,
       "t:tab:b:1::0;parity:checkbox:b:0:Main:0;speed:combo:t:High:Box:2;ch:ch_selector:-::0;"
       "rate:engineering_input:f:4700::0;name:text:t:uart::0;"},
      {"no items", R"({"type":"gui"})", ""},
      {"items null", R"({"type":"gui","items":null})",
       "error: could not read the message: invalid type: null, expected a sequence"},
      {"an unreadable item", R"({"type":"gui","items":[{"id":"x"}]})",
       "error: could not read the message: missing field `item_type`"},
      {"refused with logs", R"({"type":"gui","error":"bad script","logs":[1,"a",null,"b"],"items":[]})",
       "error: bad script logs=[a][b]"},
      {"refused, logs not a list", R"({"type":"gui","error":"bad script","logs":"a"})",
       "error: bad script"},
      {"empty error", R"({"type":"gui","error":"","items":[)" + item("n", "text", "N", "v") + "]}",
       "n:text:t:v::0;"},
      {"error of another type", R"({"type":"gui","error":3,"items":[]})", ""},
  };
  for (const auto& c : cases) {
    // The same answer is scripted for both requests, so options() by file name and
    // instance_options() by instance id must parse identically.
    script("script_gui", "[{\"answer\":" + c.answer + "}]");
    script("decoder_config", "[{\"answer\":" + c.answer + "}]");
    auto got = shown_options(dec().options("uart.py"));
    // The JSON reader's message ends with where the fault is.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    // This compares the whole text, not a prefix, so both paths must report even the reader's
    // fault position the same way.
    EXPECT_EQ(shown_options(dec().instance_options(4)), got) << c.name;
    EXPECT_EQ(sent("script_gui"), R"(id {"file_name":"uart.py","type":"script_gui"})");
    EXPECT_EQ(sent("decoder_config"), R"(id {"instance_id":4,"type":"decoder_config"})");
  }
  // A handler replaces the scripted replies. Its coded error answer is shown with the code in
  // parentheses after the text.
  server.on("script_gui", [](const json::Value& req) {
    return test::replies(test::error_answer(req, "no_script", "no such script"));
  });
  EXPECT_EQ(shown_options(dec().options("x.py")), "error: no such script (no_script)");
}

TEST_F(DecodersTest, AddReturnsTheFirstNewInstanceOfItsOwnOutcome) {
  // Pushed before add so that ids 1 and 2 already count as old. Only an id missing from this
  // earlier list can be the new instance.
  const std::string listed_before = R"({"type":"decoders","decoders":[[1,"a.py","A"],[2,"b.py","B"]]})";
  const std::string form = "{\"answer\":{\"type\":\"gui\",\"items\":[" +
                           item("speed", "combo", "Speed", "0", R"(["Low","High"])") + "]}}";
  auto listing = [](std::string_view ids) {
    return std::string(R"({"event":{"type":"decoders","decoders":[)") + std::string(ids) + "]}}";
  };
  const std::string ok = R"({"answer":{"type":"added"}})";
  struct Case {
    const char* name;
    std::string steps;  // the replies to "add_decoder"
    std::string want;
  };
  // The result is the first unseen id in the order the server lists them ("two new" gives 9, not
  // the lower 7). The listing can arrive before or after the answer. A listing with an element
  // lacking its name is skipped without ending the wait. A non-empty refusal wins over a later
  // listing, and an empty error text counts as success.
  const Case cases[] = {
      {"listed after the answer", ok + "," + listing(R"([1,"a","A"],[2,"b","B"],[7,"u.py","U"])"),
       "7 u.py U"},
      {"listed before the answer", listing(R"([7,"u.py","U"],[1,"a","A"])") + "," + ok, "7 u.py U"},
      {"two new, the server's order", ok + "," + listing(R"([2,"b","B"],[9,"u.py","N"],[7,"u.py","S"])"),
       "9 u.py N"},
      {"an event of old ids, an unreadable one, then the new one",
       ok + "," + listing(R"([1,"a","A"])") + "," + listing(R"([8,"u.py"])") + "," +
           listing(R"([1,"a","A"],[8,"u.py","E"])"),
       "8 u.py E"},
      {"refused", R"({"answer":{"type":"added","error":"no room"}},)" +
                      listing(R"([7,"u.py","U"])"),
       "no room"},
      {"empty error text", R"({"answer":{"type":"added","error":""}},)" + listing(R"([7,"u.py","U"])"),
       "7 u.py U"},
      {"never listed", ok, "timed out waiting for the decoder to attach"},
  };
  for (const auto& c : cases) {
    reconnect();
    dec().set_timeouts(2s, 300ms);
    push({listed_before});
    script("script_gui", "[" + form + "]");
    script("add_decoder", "[" + c.steps + "]");
    // The name "SPEED" and the entry "high" are matched against the form's "speed" and "High". The
    // request therefore carries the entry's index "1", as the check below expects.
    auto r = dec().add("uart.py", {{"SPEED", OptionValue{OptionValue::Text{"high"}}}});
    EXPECT_EQ(r ? std::to_string(r->instance_id) + " " + r->file_name + " " + r->name
                : shown(r.error()),
              c.want)
        << c.name;
    // The "id " prefix marks a request that waits for an answer, unlike the queued requests
    // further down, which show none.
    EXPECT_EQ(sent("add_decoder"),
              R"(id {"file_name":"uart.py","type":"add_decoder","values":)"
              R"([{"engineering_value":null,"id":"speed","value":"1"}]})")
        << c.name;
  }
}

TEST_F(DecodersTest, AddAndUpdateSendNothingWhenTheValuesDoNotFit) {
  const std::string form = "[{\"answer\":{\"type\":\"gui\",\"items\":[" +
                           item("speed", "combo", "Speed", "0", R"(["Low","High"])") + "," +
                           item("sep", "separator", "", "") + "]}}]";
  script("script_gui", form);
  script("decoder_config", form);
  struct Case {
    const char* name;
    std::vector<gui::NamedValue> values;
    std::string want;
  };
  // Values are checked against the fetched form before anything is sent. The separator is left out
  // of the "It takes" list, and a bad combo entry lists the offered captions and adds the
  // bad_option code.
  const Case cases[] = {
      {"unknown name", {{"baud", OptionValue{OptionValue::Int{1}}}},
       "\"baud\" is not an option of this script. It takes: speed"},
      {"no such entry", {{"speed", OptionValue{OptionValue::Text{"mid"}}}},
       "speed has no entry \"mid\". It offers: [\"Low\", \"High\"] (bad_option)"},
  };
  for (const auto& c : cases) {
    auto added = dec().add("uart.py", c.values);
    ASSERT_FALSE(added);
    EXPECT_EQ(shown(added.error()), c.want) << c.name;
    auto updated = dec().update(3, c.values);
    ASSERT_FALSE(updated);
    EXPECT_EQ(shown(updated.error()), c.want) << c.name;
  }
  // Both add and update failed in the check, so neither sent its request.
  EXPECT_TRUE(nothing_sent("add_decoder"));
  EXPECT_TRUE(nothing_sent("update_decoder"));
}

TEST_F(DecodersTest, Update) {
  // Update first fetches the instance's form with decoder_config and then sends every form item.
  // Changed items get the new value and the rest keep their defaults: p goes from "False" to
  // "True", and n stays "x".
  script("decoder_config",
         "[{\"answer\":{\"type\":\"gui\",\"items\":[" + item("p", "checkbox", "Parity", "False") +
             "," + item("n", "text", "Name", "x") + "]}}]");
  // On success the logs are dropped, and update still reports success.
  script("update_decoder", R"([{"answer":{"type":"updated","logs":["ignored"]}}])");
  EXPECT_TRUE(dec().update(3, {{"parity", OptionValue{OptionValue::Bool{true}}}}));
  EXPECT_EQ(sent("decoder_config"), R"(id {"instance_id":3,"type":"decoder_config"})");
  EXPECT_EQ(sent("update_decoder"),
            R"(id {"instance_id":3,"type":"update_decoder","values":[)"
            R"({"engineering_value":null,"id":"p","value":"True"},)"
            R"({"engineering_value":null,"id":"n","value":"x"}]})");
  // A refusal of the update carries no log lines.
  script("update_decoder", R"([{"answer":{"type":"updated","error":"busy now","logs":["a"]}}])");
  // Even with no values given, the form is fetched again and the request sent. The refusal text
  // alone becomes the error, of kind Other.
  auto r = dec().update(3, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "busy now");
  EXPECT_EQ(r.error().kind(), Error::Kind::Other);
}

TEST_F(DecodersTest, QueuedRequests) {
  // These three succeed without any scripted reply, because they are only queued for sending.
  ASSERT_TRUE(dec().pause(3));
  ASSERT_TRUE(dec().remove(4));
  ASSERT_TRUE(dec().relaunch(5));
  EXPECT_EQ(sent("stop_decoder"), R"({"instance_id":3,"type":"stop_decoder"})");
  EXPECT_EQ(sent("remove_decoder"), R"({"instance_id":4,"type":"remove_decoder"})");
  EXPECT_EQ(sent("relaunch_decoder"), R"({"instance_id":5,"type":"relaunch_decoder"})");
  // Once the connection has closed, queueing fails with kind Closed instead of being accepted
  // silently.
  wait_closed();
  for (auto r : {dec().pause(3), dec().remove(3), dec().relaunch(3)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Closed);
  }
}

TEST_F(DecodersTest, AttachedListAndVacs) {
  struct ListCase {
    const char* name;
    std::vector<std::string> events;
    std::string want;
  };
  // all() returns the list from the last decoders event, and reconnect() clears it. Object and
  // array elements can be mixed. One unreadable element, or a non-list, leaves the list empty
  // rather than partly filled.
  const ListCase lists[] = {
      {"nothing cached", {}, ""},
      {"objects and arrays",
       {R"({"type":"decoders","decoders":[{"instance_id":4,"file_name":"i2c.py","name":"I2C"},[2,"spi.py","SPI"]]})"},
       "4 i2c.py I2C,2 spi.py SPI,"},
      {"one element lacks its name",
       {R"({"type":"decoders","decoders":[[2,"spi.py","SPI"],{"instance_id":4,"file_name":"x"}]})"},
       ""},
      {"not a list", {R"({"type":"decoders","decoders":{}})"}, ""},
  };
  for (const auto& c : lists) {
    reconnect();
    push(c.events);
    std::string got;
    for (const auto& d : dec().all()) got += std::to_string(d.instance_id) + " " + d.file_name + " " + d.name + ",";
    EXPECT_EQ(got, c.want) << c.name;
  }

  struct VacCase {
    const char* name;
    std::string answer;
    std::string want;
  };
  // A missing vacs field reads as an empty list. A null one is a read error even though an "error"
  // text is present. In the array form the positions are vac_id, unit, color, label, size, min,
  // max, and the sample bounds come out null. Integer min and max print as 0.0 and 1.0.
  const VacCase vacs[] = {
      {"absent", R"({"type":"vacs"})", "[]"},
      {"null", R"({"type":"vacs","vacs":null,"error":"ignored"})",
       "could not read the message: invalid type: null, expected a sequence"},
      {"both forms",
       R"({"type":"vacs","vacs":[[1,"V","red","volts",2,null,3.5],)"
       R"({"vac_id":-2,"unit":"","color":"","label":"","size":1,"min":0,"max":1,"first_sample":5,"last_sample":9}]})",
       R"([{"vac_id":1,"unit":"V","color":"red","label":"volts","size":2,"min":null,"max":3.5,)"
       R"("first_sample":null,"last_sample":null},{"vac_id":-2,"unit":"","color":"","label":"",)"
       R"("size":1,"min":0.0,"max":1.0,"first_sample":5,"last_sample":9}])"},
  };
  for (const auto& c : vacs) {
    script("vacs", "[{\"answer\":" + c.answer + "}]");
    auto r = dec().vacs(6);
    const std::string got = r ? rec::to_text(*r) : shown(r.error());
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(sent("vacs"), R"(id {"instance_id":6,"type":"vacs"})");
  }
}

// The parts are spliced in as raw JSON, so callers choose between numbers, quoted text or other
// types.
std::string progress_event(std::string_view id, std::string_view percent, std::string_view done) {
  return R"({"type":"decode_progress","instance_id":)" + std::string(id) + R"(,"progress":)" +
         std::string(percent) + R"(,"done":)" + std::string(done) + "}";
}

TEST_F(DecodersTest, ProgressIsRecordedForEveryReport) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    int want3;   // progress of instance 3
    bool done3;  // whether a wait for 3 ends at once
  };
  // Ids that are negative, fractional, quoted, or beyond 32 bits are dropped. 4294967299 is 2^32+3
  // and would land on instance 3 if cut to 32 bits. A percent of 300 is held at 255. A negative or
  // fractional percent leaves progress 0, yet a done flag in the same event still ends the wait.
  // done must be a JSON true, not text.
  const Case cases[] = {
      {"nothing yet", {}, 0, false},
      {"running", {progress_event("3", "40", "false")}, 40, false},
      {"then done", {progress_event("3", "40", "false"), progress_event("3", "100", "true")}, 100, true},
      {"done given as text", {progress_event("3", "100", "\"true\"")}, 100, false},
      {"done absent", {R"({"type":"decode_progress","instance_id":3,"progress":7})"}, 7, false},
      {"unusable ids dropped",
       {progress_event("3", "10", "false"), progress_event("-1", "90", "true"),
        progress_event("2.5", "90", "true"), progress_event("\"3\"", "90", "true"),
        progress_event("4294967299", "90", "true")},
       10, false},
      {"percent saturates", {progress_event("3", "300", "false")}, 255, false},
      {"percent unusable", {progress_event("3", "-5", "false"), progress_event("3", "12.5", "true")}, 0, true},
  };
  for (const auto& c : cases) {
    reconnect();
    push(c.events);
    EXPECT_EQ(dec().progress(3), c.want3) << c.name;
    EXPECT_EQ(dec().progress(4), 0) << c.name;
    // A 0ms wait only checks the current state, so it tells whether instance 3 is already recorded
    // as done.
    EXPECT_EQ(dec().wait_for_instances({3}, 0ms).has_value(), c.done3) << c.name;
  }
}

TEST_F(DecodersTest, RecordingOutlastsABurstAndEndsWithTheGroup) {
  std::vector<std::string> burst;
  // 1500 reports followed by a final done one. The last value read is 61, so no report in the
  // burst was lost or read out of order.
  for (int i = 0; i < 1500; ++i) burst.push_back(progress_event("3", std::to_string(i % 100), "false"));
  burst.push_back(progress_event("3", "61", "true"));
  push(burst);
  EXPECT_EQ(dec().progress(3), 61);

  // A new group over the same connection starts empty, and the old one's
  // recorder is gone with it.
  ws.emplace(k->conn(), k->state());
  push({progress_event("5", "20", "false")});
  EXPECT_EQ(dec().progress(3), 0);
  EXPECT_EQ(dec().progress(5), 20);
}

TEST_F(DecodersTest, Waits) {
  // An empty id set succeeds at once. So does wait() with no instances attached.
  EXPECT_TRUE(dec().wait_for_instances({}, 0ms));
  EXPECT_TRUE(dec().wait(0ms)) << "nothing attached";
  // Instance 5 never reports, so the wait runs its full 200ms and then fails.
  auto r = dec().wait_for_instances({5}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for decoding to finish");

  push({R"({"type":"decoders","decoders":[[3,"a","A"],[4,"b","B"]]})",
        progress_event("3", "100", "true")});
  // wait() covers every attached instance. Instance 4 has no report, so 3 being done is not
  // enough.
  r = dec().wait(100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for decoding to finish");

  // A report arriving during the wait ends it.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    server.push(test::raw_text(progress_event("4", "100", "true")));
  });
  EXPECT_TRUE(dec().wait(5s));
  late.join();
  // Done entries of an earlier run still count.
  EXPECT_TRUE(dec().wait(0ms));

  // A later not-done report for 4 clears its done state, so this wait can only end by the server
  // aborting, which gives kind Closed.
  push({progress_event("4", "10", "false")});
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    server.abort();
  });
  r = dec().wait_for_instances({4}, 5s);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Closed);
}

}  // namespace
}  // namespace kv
