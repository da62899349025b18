// Capture operations against the fake server: the request as read and as
// sent, the two waits (bursts, stale outcomes and refusals, time-outs, the
// server going away) and the getters' fall-backs.
#include "api/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "api_fixture.hpp"
#include "trigger.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::message;
using test::raw_text;
using test::replies;
using test::Reply;

constexpr auto k_forever = std::chrono::steady_clock::duration::max();

std::string shown(const std::expected<std::int64_t, Error>& r) {
  return r ? std::to_string(*r) : r.error().text();
}

// Each case reads the text as a CaptureRequest and writes it back, so one string holds either the
// result or the error. The writer always emits all ten fields in a fixed order, with null for any
// field not given. An array is read by position: "[1000]" fills only samples, and eleven elements
// is one too many. Names match exactly ("Samples" and "sample" fail). The integer fields are
// checked against i64, u64 and u16, so 65535 passes and 65536 fails.
TEST(CaptureRequestText, Reader) {
  const std::string all_null =
      R"({"samples":null,"sample_rate":null,"trigger":null,"mode":null,"logic_levels":null,)"
      R"("pulls":null,"probes":null,"industrial":null,"state_clock_channel":null,"state_edge":null})";
  // The accepted names, listed in each unknown-field error in the same order the request is
  // written back.
  const std::string fields =
      "expected one of `samples`, `sample_rate`, `trigger`, `mode`, `logic_levels`, `pulls`, "
      "`probes`, `industrial`, `state_clock_channel`, `state_edge`";
  struct Case {
    const char* text;
    std::string want;  // the request written back, or the error
  };
  // A trigger read from text is written back with an extra "mode":"", and logic levels are written
  // as floating point (1 becomes 1.0).
  const Case cases[] = {
      {"{}", all_null},
      {" [ ] ", all_null},
      {R"({"samples":null,"mode":null})", all_null},
      {"[1000]",
       R"({"samples":1000,"sample_rate":null,"trigger":null,"mode":null,"logic_levels":null,)"
       R"("pulls":null,"probes":null,"industrial":null,"state_clock_channel":null,"state_edge":null})"},
      {R"({"state_edge":"rise","samples":-1,"sample_rate":18446744073709551615,"mode":"timing",)"
       R"("logic_levels":[1,2.5],"pulls":["up"],"probes":[],"industrial":[[true,"120R"]],)"
       R"("state_clock_channel":65535})",
       R"({"samples":-1,"sample_rate":18446744073709551615,"trigger":null,"mode":"timing",)"
       R"("logic_levels":[1.0,2.5],"pulls":["up"],"probes":[],)"
       R"("industrial":[{"enabled":true,"termination":"120R"}],"state_clock_channel":65535,)"
       R"("state_edge":"rise"})"},
      {R"([null,null,{"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b",)"
       R"("position":0.5}])",
       R"({"samples":null,"sample_rate":null,"trigger":{"trig_a":{"kind":"none"},)"
       R"("trig_b":{"kind":"none"},"sequence":"a_or_b","position":0.5,"mode":""},"mode":null,)"
       R"("logic_levels":null,"pulls":null,"probes":null,"industrial":null,)"
       R"("state_clock_channel":null,"state_edge":null})"},
      {R"({"Samples":5})", "unknown field `Samples`, " + fields + " at line 1 column 10"},
      {R"({"sample":5})", "unknown field `sample`, " + fields + " at line 1 column 9"},
      {R"({"samples":1,"samples":2})", "duplicate field `samples` at line 1 column 22"},
      {R"({"samples":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 14"},
      {R"({"samples":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"sample_rate":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"state_clock_channel":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 28"},
      {R"({"mode":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"pulls":"up"})", "invalid type: string \"up\", expected a sequence at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct CaptureRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct CaptureRequest at line 1 column 4"},
      {"[null,null,null,null,null,null,null,null,null,null,null]",
       "trailing characters at line 1 column 52"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = rec::from_text<CaptureRequest>(c.text);
    // A success is compared through to_text and a failure through to_string, so both kinds of
    // expectation share one table. The input is streamed so that a failing row can be identified.
    EXPECT_EQ(r ? rec::to_text(*r) : r.error().to_string(), c.want) << c.text;
  }
}

// From the cases, started holds only for the exact strings "sampling" and "waiting_trigger", so
// "Sampling" is not running. finished needs a string state that is not running, plus a last_sample
// that is an integer from 0 to the i64 maximum. For example, idle with 0 is finished, idle with -1
// is not, and 9223372036854775808, 3.0, null or a missing field are never finished.
TEST(CaptureConditions, StartedAndFinished) {
  struct Case {
    const char* event;
    bool started;
    bool finished;
  };
  const Case cases[] = {
      {R"({"type":"state","state":"sampling","last_sample":-1})", true, false},
      {R"({"type":"state","state":"waiting_trigger","last_sample":7})", true, false},
      {R"({"type":"state","state":"Sampling","last_sample":7})", false, true},
      {R"({"type":"state","state":"idle","last_sample":-1})", false, false},
      {R"({"type":"state","state":"idle","last_sample":0})", false, true},
      {R"({"type":"state","state":"","last_sample":3})", false, true},
      {R"({"type":"state","state":"idle","last_sample":9223372036854775807})", false, true},
      {R"({"type":"state","state":"idle","last_sample":9223372036854775808})", false, false},
      {R"({"type":"state","state":"idle","last_sample":3.0})", false, false},
      {R"({"type":"state","state":"idle","last_sample":null})", false, false},
      {R"({"type":"state","state":"idle"})", false, false},
      {R"({"type":"state","state":1,"last_sample":3})", false, false},
      {R"({"type":"state","last_sample":3})", false, false},
  };
  for (const auto& c : cases) {
    auto e = json::parse(c.event);
    // Every event text must parse, so a failure here points to a bad table row rather than to
    // started or finished.
    ASSERT_TRUE(e);
    EXPECT_EQ(capture::started(*e), c.started) << c.event;
    EXPECT_EQ(capture::finished(*e), c.finished) << c.event;
  }
}

class CaptureTest : public test::ApiTest {
 protected:
  CaptureApi& capture() { return ws->capture(); }

  // The start requests answer with these events.
  void on_start(std::vector<Reply> r) {
    server.on("start_capture", [r](const json::Value&) { return r; });
  }

  // Builds a state event with data_gen 1. For example, state("idle", 12) gives
  // {"type":"state","state":"idle","last_sample":12,"data_gen":1}. Cases that need another
  // data_gen build the text with raw_text instead.
  static Reply state(const char* s, std::int64_t last) {
    return raw_text(R"({"type":"state","state":")" + std::string(s) +
                    R"(","last_sample":)" + std::to_string(last) + R"(,"data_gen":1})");
  }
  // A run or wait that meets this event reports "the capture was refused: " followed by the
  // reason.
  static Reply refused(const char* reason) {
    return test::text(message("capture_refused", {{"reason", reason}}));
  }

  // Every text the server got after the first `from`, once a barrier
  // request queued after them has arrived.
  std::vector<std::string> received(std::size_t from = 0) {
    // The barrier goes out on the same connection after every earlier request. Once the server has
    // it, everything sent before it has arrived, and pop_back then drops the barrier itself. The
    // min keeps a `from` past the end as an empty list rather than an iterator out of range.
    EXPECT_TRUE(k->conn()->send("barrier", {}));
    EXPECT_TRUE(server.wait_request("barrier"));
    auto t = server.texts();
    t.pop_back();
    return {t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end()};
  }
};

// An empty request sends only its type. Every option that is set is sent with its keys in sorted
// order, including an empty pulls list, which is sent as []. The trigger is sent with the mode
// "single" and the sequence "a_or_b" shown in the expected text.
TEST_F(CaptureTest, StartSendsOnlyTheOptionsGiven) {
  CaptureRequest full;
  full.samples = -1;
  full.sample_rate = 1000000;
  full.trigger = TriggerExt::at(Trigger::rising(2), 0.25f);
  full.mode = "timing";
  full.logic_levels = std::vector<double>{1.5};
  full.pulls = std::vector<std::string>{};
  full.probes = std::vector<std::string>{"R410"};
  full.industrial = std::vector<IndustrialDesc>{{true, "off"}};
  full.state_clock_channel = 3;
  full.state_edge = "falling";
  ASSERT_TRUE(capture().start({}));
  ASSERT_TRUE(capture().start(full));
  ASSERT_TRUE(capture().stop());
  EXPECT_EQ(received(),
            (std::vector<std::string>{
                R"({"type":"start_capture"})",
                R"({"industrial":[{"enabled":true,"termination":"off"}],"logic_levels":[1.5],)"
                R"("mode":"timing","probes":["R410"],"pulls":[],"sample_rate":1000000,)"
                R"("samples":-1,"state_clock_channel":3,"state_edge":"falling",)"
                R"("trigger":{"mode":"single","position":0.25,"sequence":"a_or_b",)"
                R"("trig_a":{"channel":2,"edge":"rising","kind":"edge"},"trig_b":{"kind":"none"}},)"
                R"("type":"start_capture"})",
                R"({"type":"stop_capture"})"}));
}

// An infinite or NaN trigger position makes start fail with a Json error before anything is sent.
// run reports the same text, so it fails at the start step without using its one-second wait.
TEST_F(CaptureTest, ANonFiniteTriggerPositionIsNotSent) {
  for (float p : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    CaptureRequest r;
    r.trigger = Trigger::immediate();
    r.trigger->position = p;
    auto started = capture().start(r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), Error::Kind::Json);
    EXPECT_EQ(started.error().text(), "could not read the message: the trigger position was not finite");
    EXPECT_EQ(shown(capture().run(r, 1s)), started.error().text());
  }
  // Read from text: 1e40 is beyond single precision.
  auto r = rec::from_text<CaptureRequest>(
      R"({"trigger":{"trig_a":{"kind":"none"},"trig_b":{"kind":"none"},"sequence":"a_or_b",)"
      R"("position":1e40}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(capture().start(*r));
  // An empty list proves that none of the starts or runs above reached the server.
  EXPECT_EQ(received(), std::vector<std::string>{});
}

// Each case reconnects for a fresh cache, pushes the cached events, sets the start replies and
// then runs. A finished state cached before the start is not this capture's outcome. After the
// start, a finished state with the same last_sample and data_gen as the cached one still counts as
// the earlier outcome, so 999 is skipped for 2000. A different data_gen is accepted even when
// last_sample matches. An idle state with last_sample -1 does not end the wait.
TEST_F(CaptureTest, RunWaitsForThisCapture) {
  struct Case {
    const char* name;
    std::vector<std::string> cached;  // before the run
    std::vector<Reply> answer;        // to "start_capture"
    std::chrono::milliseconds timeout;
    std::string want;
  };
  const Case cases[] = {
      {"a burst: running and finished arrive together", {}, {state("sampling", -1), state("idle", 1234)},
       5000ms, "1234"},
      {"finished at once, never seen running", {}, {state("idle", 12)}, 5000ms, "12"},
      {"an earlier capture's outcome is no answer",
       {R"({"type":"state","state":"idle","last_sample":5,"data_gen":1})"},
       {state("preparing", -1).after(100ms), state("sampling", 3).after(150ms),
        state("idle", 77).after(200ms)},
       5000ms, "77"},
      {"not finished while the last sample is unknown",
       {}, {state("sampling", -1), state("idle", -1), state("idle", 40).after(100ms)}, 5000ms, "40"},
      {"an earlier refusal is cleared by the start",
       {R"({"type":"capture_refused","reason":"old"})"},
       {state("sampling", -1), state("idle", 8)}, 5000ms, "8"},
      {"this start's refusal", {}, {refused("no probe")}, 5000ms,
       "the capture was refused: no probe"},
      {"a refusal while running", {}, {state("sampling", -1), refused("overrun")}, 5000ms,
       "the capture was refused: overrun"},
      {"a cached running state starts it at once",
       {R"({"type":"state","state":"sampling","last_sample":-1,"data_gen":1})"},
       {state("idle", 31).after(100ms)}, 5000ms, "31"},
      // A finished state the server sent before it took the start is the
      // previous capture's: the same data as the one cached at the start.
      {"the server repeats its idle state on the start",
       {R"({"type":"state","state":"idle","last_sample":999,"data_gen":1})"},
       {state("idle", 999), state("sampling", -1).after(50ms), state("idle", 2000).after(100ms)},
       5000ms, "2000"},
      {"a late duplicate of the previous final state",
       {R"({"type":"state","state":"idle","last_sample":999,"data_gen":1})"},
       {state("idle", 999).after(30ms), state("idle", 2000).after(80ms)}, 5000ms, "2000"},
      {"a new capture's finish, never seen running",
       {R"({"type":"state","state":"idle","last_sample":999,"data_gen":1})"},
       {raw_text(R"({"type":"state","state":"idle","last_sample":999,"data_gen":2})")}, 5000ms,
       "999"},
      {"no start", {}, {}, 200ms, "timed out waiting for the capture to start"},
      {"no end", {}, {state("sampling", -1)}, 200ms, "timed out waiting for the capture to finish"},
  };
  for (const auto& c : cases) {
    reconnect();
    push(c.cached);
    on_start(c.answer);
    // Counting the texts first lets received(before) return only the requests made by this run.
    const std::size_t before = server.texts().size();
    EXPECT_EQ(shown(capture().run({}, c.timeout)), c.want) << c.name;
    // Neither wait stops the capture.
    EXPECT_EQ(received(before), std::vector<std::string>{R"({"type":"start_capture"})"}) << c.name;
  }
}

// The running state arrives at 750 ms, and the finish wait then gets its own full 1500 ms, so the
// run lasts at least 750 + 1500 = 2250 ms. If the finish wait were given only the time left over,
// the run would end near 1500 ms and EXPECT_GE would fail.
TEST_F(CaptureTest, TheFinishGetsTheWholeTimeOutAgain) {
  // Running after half the time-out: the finish wait still has all of it.
  // The other half is the margin for the running state to arrive on a busy
  // machine.
  constexpr auto timeout = 1500ms, running_at = 750ms;
  on_start({state("sampling", -1).after(running_at)});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(capture().run({}, timeout)), "timed out waiting for the capture to finish");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, running_at + timeout);
}

TEST_F(CaptureTest, StartThenWaitWaitsForThatCapture) {
  // With no start issued, wait judges this cached finished state straight away, so even a zero
  // time-out returns 5.
  push({R"({"type":"state","state":"idle","last_sample":5,"data_gen":1})"});
  // Without a start, the cache already shows a finished capture.
  EXPECT_EQ(shown(capture().wait(0ms)), "5");

  on_start({state("sampling", -1).after(50ms), state("idle", 66).after(100ms)});
  // After start, wait ignores the cached 5 and holds out for the finish that follows this start.
  ASSERT_TRUE(capture().start({}));
  EXPECT_EQ(shown(capture().wait(5s)), "66");
  // Once finished, the cache answers again.
  EXPECT_EQ(shown(capture().wait(0ms)), "66");

  // A wait that timed out goes on waiting for the same capture.
  on_start({state("sampling", -1), state("idle", 90).after(1000ms)});
  ASSERT_TRUE(capture().start({}));
  // A timed-out wait leaves the capture it was waiting for in place, so the next wait still gets
  // 90 and not an earlier value.
  EXPECT_EQ(shown(capture().wait(50ms)), "timed out waiting for the capture to finish");
  EXPECT_EQ(shown(capture().wait(5s)), "90");

  // Its refusal is reported by the wait, and again by the next.
  on_start({refused("busy")});
  ASSERT_TRUE(capture().start({}));
  EXPECT_EQ(shown(capture().wait(5s)), "the capture was refused: busy");
  // A refusal stays the answer for this capture until another start, even with a zero time-out.
  EXPECT_EQ(shown(capture().wait(0ms)), "the capture was refused: busy");
}

// With a zero time-out and no start, wait judges only the cache. An empty cache or a running state
// gives the finish time-out, and a cached refusal is reported. A finished state cached after a
// refusal wins over it, and "stopped" with 9 counts as finished by the same rule as idle.
TEST_F(CaptureTest, WaitWithoutAStartJudgesTheCache) {
  struct Case {
    std::vector<std::string> cached;
    std::string want;
  };
  const Case cases[] = {
      {{}, "timed out waiting for the capture to finish"},
      {{R"({"type":"state","state":"sampling","last_sample":3})"},
       "timed out waiting for the capture to finish"},
      {{R"({"type":"capture_refused","reason":"held"})"}, "the capture was refused: held"},
      // A finished state wins over a held refusal.
      {{R"({"type":"capture_refused","reason":"held"})",
        R"({"type":"state","state":"stopped","last_sample":9})"},
       "9"},
  };
  for (const auto& c : cases) {
    reconnect();
    push(c.cached);
    EXPECT_EQ(shown(capture().wait(0ms)), c.want);
  }
}

TEST_F(CaptureTest, TheServerGoingAwayEndsAnEndlessRun) {
  // The connection is aborted 100 ms after the sampling state, so only the close can end the wait
  // below.
  on_start({state("sampling", -1), test::abort_connection().after(100ms)});
  // With an endless time-out, the close is the only way out of the run. A wait begun after the
  // close returns the same error at once instead of blocking.
  EXPECT_EQ(shown(capture().run({}, k_forever)),
            "the connection closed: the server closed the connection");
  // And a wait begun after the end.
  EXPECT_EQ(shown(capture().wait(k_forever)),
            "the connection closed: the server closed the connection");
}

// Each case reconnects, pushes its events and reads every getter into one line. With nothing
// cached, the state is idle, last is -1 and the rate is 0, which gives secs=0. seconds(1000)
// divides by the rate: 1000 gives 1, 4000 gives 0.25 and 1000000 gives 0.001. A state without
// last_sample falls back to hello, but a null last_sample does not. The trigger_count event keeps
// the low 32 bits (4294967297 becomes 1), and a bad count there gives 0 rather than the config's
// 2. hello's trigger_count is never used.
TEST_F(CaptureTest, Getters) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, "idle run=0 rate=0 count=0 last=-1 secs=0 config=-"},
      {"hello only",
       {R"({"type":"hello","sample_rate":1000,"last_sample":50,"trigger_count":9})"},
       "idle run=0 rate=1000 count=0 last=50 secs=1 config=-"},
      {"state wins over hello",
       {R"({"type":"hello","sample_rate":1000,"last_sample":50})",
        R"({"type":"state","state":"sampling","last_sample":7})"},
       "sampling run=1 rate=1000 count=0 last=7 secs=1 config=-"},
      {"a state without last_sample falls back to hello",
       {R"({"type":"hello","last_sample":50})", R"({"type":"state","state":"idle"})"},
       "idle run=0 rate=0 count=0 last=50 secs=0 config=-"},
      {"a state whose last_sample is not an integer does not",
       {R"({"type":"hello","last_sample":50})",
        R"({"type":"state","state":"idle","last_sample":null})"},
       "idle run=0 rate=0 count=0 last=-1 secs=0 config=-"},
      {"last sample beyond the signed range",
       {R"({"type":"state","state":5,"last_sample":9223372036854775808})"},
       "idle run=0 rate=0 count=0 last=-1 secs=0 config=-"},
      {"a negative last sample is kept",
       {R"({"type":"state","state":"idle","last_sample":-7})"},
       "idle run=0 rate=0 count=0 last=-7 secs=0 config=-"},
      {"config wins over hello",
       {R"({"type":"hello","sample_rate":1000})",
        R"({"type":"capture_config","sample_rate":4000,"trigger_count":2})"},
       "idle run=0 rate=4000 count=2 last=-1 secs=0.25 config=-"},
      {"a config rate written as a float falls back to hello",
       {R"({"type":"hello","sample_rate":1000})",
        R"({"type":"capture_config","sample_rate":2.5e8})"},
       "idle run=0 rate=1000 count=0 last=-1 secs=1 config=-"},
      {"the trigger_count event wins, keeping the low 32 bits",
       {R"({"type":"capture_config","trigger_count":2})",
        R"({"type":"trigger_count","count":4294967297})"},
       "idle run=0 rate=0 count=1 last=-1 secs=0 config=-"},
      {"a trigger_count event with a bad count does not fall back",
       {R"({"type":"capture_config","trigger_count":2})",
        R"({"type":"trigger_count","count":-1})"},
       "idle run=0 rate=0 count=0 last=-1 secs=0 config=-"},
      {"a readable config",
       {R"({"type":"capture_config","sample_rate":1000000,"requested_samples":100,)"
        R"("mode":"timing","logic_levels":[1],"industrial":[],"pulls":[],"probes":[],)"
        R"("trigger_count":3})"},
       "idle run=0 rate=1000000 count=3 last=-1 secs=0.001 config="
       R"({"type":"capture_config","sample_rate":1000000,"requested_samples":100,)"
       R"("mode":"timing","state_clock_channel":null,"state_edge":null,"logic_levels":[1.0],)"
       R"("industrial":[],"pulls":[],"probes":[],"trigger":null,"trigger_count":3,)"
       R"("edited_channels":[]})"},
  };
  for (const auto& c : cases) {
    reconnect();
    push(c.events);
    auto& cap = capture();
    auto config = cap.config();
    // %g prints the shortest form (0.25, 0.001, 1), so the seconds compare as text.
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", cap.seconds(1000));
    const std::string got = cap.state() + " run=" + std::to_string(cap.running()) +
                            " rate=" + std::to_string(cap.sample_rate()) +
                            " count=" + std::to_string(cap.trigger_count()) +
                            " last=" + std::to_string(cap.last_sample()) + " secs=" + secs +
                            " config=" + (config ? server_msg_text(*config) : "-");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kv
