// Request objects and the routing of incoming messages, without a socket.
#include "transport.hpp"

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

TEST(Body, SortedKeysAndOnlyTopLevelNullsDropped) {
  struct Case {
    std::optional<std::uint32_t> id;
    const char* fields;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "{}", R"({"type":"list_devices"})"},
      {3, "{}", R"({"id":3,"type":"list_devices"})"},
      {4294967295u, R"({"attach":5})", R"({"attach":5,"id":4294967295,"type":"list_devices"})"},
      {1, R"({"a":null,"b":[null,1],"c":{"d":null}})",
       R"({"b":[null,1],"c":{"d":null},"id":1,"type":"list_devices"})"},
      // A field of the same name replaces the member set first.
      {1, R"({"id":"x","type":"other"})", R"({"id":"x","type":"other"})"},
      {1, R"({"id":null})", R"({"id":1,"type":"list_devices"})"},
  };
  for (const auto& c : cases) {
    auto fields = json::parse(c.fields);
    ASSERT_TRUE(fields);
    EXPECT_EQ(body("list_devices", c.id, json::members_of(*fields)), c.text) << c.fields;
  }
  // Of fields repeated in the list, the last one wins; a null one is left out.
  const json::Object repeated = {{"b", json::Value(std::uint64_t{1})},
                                 {"a", json::Value(true)},
                                 {"b", json::Value(std::uint64_t{2})},
                                 {"a", json::Value()}};
  EXPECT_EQ(body("x", 7, repeated), R"({"a":true,"b":2,"id":7,"type":"x"})");
}

class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
  State state;
  EventSender events = Broadcast<Event>::channel(k_event_capacity);
  EventReceiver subscriber = events.subscribe();
  Dispatch dispatch{pending, state, events};

  AnswerSlot::Receiver expect_answer(std::uint32_t id) {
    auto [tx, rx] = AnswerSlot::make();
    pending->insert(id, std::move(tx));
    return std::move(rx);
  }

  static AnswerResult result_of(AnswerSlot::Receiver& rx) {
    auto r = rx.recv(Deadline::after(0ms));
    EXPECT_TRUE(r) << "no answer delivered";
    return r ? std::move(*r) : AnswerResult(std::unexpected(Error::Closed{"nothing"}));
  }

  static std::string bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
  static test::Bytes bytes_of(const Page& page) { return {page.begin(), page.end()}; }

  // A text answer's text, handed over checked or not.
  static std::string text_of(const Answer& a) {
    if (auto* t = std::get_if<Answer::Text>(&a.value)) return t->text;
    if (auto* u = std::get_if<Answer::Unchecked>(&a.value)) return *u->text;
    return "(a frame)";
  }

  // A page request's whole wait, each text its reader is given recorded.
  std::expected<void, Error> settle_page(std::uint32_t id, AnswerSlot::Receiver& rx, std::vector<std::string>& read) {
    return settle(pending->receive(id, rx, Deadline::after(0ms), "q"), id, *pending, Deadline::after(0ms), "q",
                  [&](std::string_view t, bool) -> std::expected<bool, Error> {
                    read.emplace_back(t);
                    return true;
                  },
                  Error::Closed{"binary"});
  }

  // The next fanned-out event as text, or "" when none is waiting.
  std::string next_event() {
    auto e = subscriber.recv(Deadline::after(0ms));
    return e ? json::to_text(**e) : std::string();
  }
};

TEST_F(DispatchTest, AnswerGoesToItsRequestOnly) {
  auto rx = expect_answer(5);
  dispatch.on_text(R"({"type":"devices","id":5,"demo":[]})");
  auto r = result_of(rx);
  ASSERT_TRUE(r);
  // The answer is the message's own text.
  EXPECT_EQ(std::get<Answer::Text>(r->value).text, R"({"type":"devices","id":5,"demo":[]})");
  EXPECT_EQ(next_event(), "");
  EXPECT_FALSE(state.latest("devices"));
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(DispatchTest, IdIsANonNegativeIntegerTakenModulo2To32) {
  auto rx = expect_answer(1);
  for (auto text : {R"({"type":"t","id":1.0})", R"({"type":"t","id":-1})",
                    R"({"type":"t","id":"1"})", R"({"type":"t","id":null})",
                    R"({"type":"t","id":5})"}) {
    dispatch.on_text(text);
    EXPECT_EQ(next_event(), json::to_text(*json::parse(text))) << text;
    EXPECT_EQ(*state.latest("t"), *json::parse(text)) << text;
  }
  EXPECT_EQ(pending->size(), 1u);
  dispatch.on_text(R"({"type":"t","id":4294967297})");
  EXPECT_TRUE(result_of(rx));
  EXPECT_EQ(next_event(), "");
}

TEST_F(DispatchTest, ErrorAndBusyAnswersBecomeErrors) {
  struct Case {
    const char* text;
    Error::Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"error","id":1,"code":"no_device","message":"no such device"})",
       Error::Kind::Server, "no such device (no_device)"},
      {R"({"type":"error","id":1,"message":"lost"})", Error::Kind::Server, "lost ()"},
      {R"({"type":"error","id":1,"code":4,"message":null})", Error::Kind::Server, " ()"},
      {R"({"type":"busy","id":1,"reason":"capturing"})", Error::Kind::Busy,
       "the workspace is busy: capturing"},
      {R"({"type":"busy","id":1})", Error::Kind::Busy, "the workspace is busy: "},
  };
  for (const auto& c : cases) {
    auto rx = expect_answer(1);
    dispatch.on_text(c.text);
    auto r = result_of(rx);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(next_event(), "");
}

TEST_F(DispatchTest, OnlyTheTopLevelIdAndTypeCountWithTheirLastValue) {
  struct Case {
    const char* text;
    bool answers;
    bool error;
  };
  const Case cases[] = {
      {R"({"id":"x","id":3})", true, false},
      {R"({"id":3,"id":"x"})", false, false},
      {R"({"\u0069d":3})", true, false},
      {R"({"i\u0064":3})", true, false},
      {R"({"\u0069\u0064":3})", true, false},
      {R"({"note":"\\","id":3})", true, false},
      {R"({"note":"\"id\"","id":3})", true, false},
      {R"({"note":"\\u0069d"})", false, false},
      {R"({"note":"\"id\"","type":"t"})", false, false},
      {R"({"idx":3,"xid":3,"i d":3})", false, false},
      {R"({"a":{"id":3},"b":[{"id":3}]})", false, false},
      {R"({"type":"bu\u0073y","id":3})", true, true},
      {R"({"type":"busy","type":"done","id":3})", true, false},
      {R"({"type":["error"],"id":3})", true, false},
      {R"({"id":3,"type":"error","code":"c","message":"m"})", true, true},
  };
  for (const auto& c : cases) {
    auto rx = expect_answer(3);
    dispatch.on_text(c.text);
    if (!c.answers) {
      EXPECT_EQ(next_event(), json::to_text(*json::parse(c.text))) << c.text;
      pending->remove_own(3, rx);
      continue;
    }
    auto r = result_of(rx);
    EXPECT_EQ(r.has_value(), !c.error) << c.text;
    if (r) {
      EXPECT_EQ(std::get<Answer::Text>(r->value).text, c.text);
    }
    EXPECT_EQ(next_event(), "") << c.text;
  }
}

TEST_F(DispatchTest, ErrorForNobodyIsAnEvent) {
  dispatch.on_text(R"({"type":"error","id":9,"code":"c","message":"m"})");
  EXPECT_EQ(next_event(), R"({"code":"c","id":9,"message":"m","type":"error"})");
  EXPECT_TRUE(state.latest("error"));
}

TEST_F(DispatchTest, UnreadableTextsAreDropped) {
  auto rx = expect_answer(1);
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  for (std::string text : {std::string("{"), std::string(R"({"type":"x","id":1} {"type":"y"})"),
                           std::string(R"({"type":"x","id":1}x)"), std::string(""),
                           std::string("\xff"), too_deep}) {
    dispatch.on_text(text);
    EXPECT_EQ(next_event(), "") << text;
  }
  EXPECT_EQ(state.mark(), 0u);
  EXPECT_EQ(pending->size(), 1u);
  dispatch.on_text(deepest_allowed);
  EXPECT_EQ(next_event(), deepest_allowed);
  dispatch.on_text(" \t{\"type\":\"x\",\"id\":1}\r\n ");
  EXPECT_TRUE(result_of(rx));
}

// A text without an "id" is parsed without a skim first: what the skim
// refuses, the parser must refuse too, and the other way round.
TEST_F(DispatchTest, SkimAndParserAgreeOnWhatIsWellFormed) {
  const std::string cases[] = {
      "{", "}", "", "  ", R"({"a":1,})", R"({"a" 1})", "{a:1}", R"({"a":1}})", "[1,]", R"({"a":01})",
      R"({"a":1e})", R"({"a":-})", R"({"a":1.})", R"({"a":tru})", R"({"a":nul})", "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc3\"}", "{\"a\":\"\x01\"}", R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\x"})",
      R"({"a":"\u00g0"})", R"({"a":1e999})", R"({"a":-0})", R"({"a":"\ud83d\ude00"})", R"({"type":"t","a":[]})",
      R"({"type":"t"} x)", "\xef\xbb\xbf{}", std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'), "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}",
      "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"};
  for (const auto& text : cases) {
    const bool parses = json::parse(text).has_value();
    EXPECT_EQ(skim(text).valid, parses) << text;
    dispatch.on_text(text);
    EXPECT_EQ(next_event().empty(), !parses) << text;
  }
}

TEST_F(DispatchTest, NonObjectsAreFannedOutButNotCached) {
  for (auto text : {"[1,2]", "17", R"("state")", "null"}) {
    dispatch.on_text(text);
    EXPECT_EQ(next_event(), text);
  }
  EXPECT_EQ(state.mark(), 0u);
}

TEST_F(DispatchTest, EventIsCachedBeforeItIsFannedOut) {
  std::thread reader([&] { dispatch.on_text(R"({"type":"state","state":"idle"})"); });
  auto e = subscriber.recv(Deadline::after(5s));
  ASSERT_TRUE(e);
  EXPECT_EQ(state.latest("state"), *e);  // the very same shared value
  reader.join();
}

// Once the reader says where its batches end, events go out a batch at a
// time; a receiver made under the cache's lock mid-batch, as a watch is,
// still starts exactly after its mark, and the end of the connection brings
// out what its last batch held before the interrupt.
TEST_F(DispatchTest, BatchedEventsKeepTheirOrderAndMarks) {
  dispatch.on_batch_end();
  dispatch.on_text(R"({"type":"a"})");
  EventReceiver watch;
  const State::Mark mark = state.mark_and([&] { watch = events.subscribe(); });
  dispatch.on_text(R"({"type":"b"})");
  dispatch.on_batch_end();
  EXPECT_EQ(next_event(), R"({"type":"a"})");
  EXPECT_EQ(next_event(), R"({"type":"b"})");
  auto first = watch.recv(Deadline::after(0ms));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, state.latest_after("b", mark));
  EXPECT_FALSE(watch.recv(Deadline::after(0ms)));

  dispatch.on_text(R"({"type":"c"})");
  dispatch.on_end();
  auto last = subscriber.recv(Deadline::after(0ms), true);
  ASSERT_TRUE(last);
  EXPECT_EQ(json::to_text(**last), R"({"type":"c"})");
  EXPECT_EQ(subscriber.recv(Deadline::after(0ms), true).error().kind, Broadcast<Event>::RecvError::Kind::Interrupted);
}

TEST_F(DispatchTest, FramesNeedTheHeaderAndAWaitingRequest) {
  auto rx = expect_answer(0x01020304);
  const test::Bytes page = {9, 8, 7};
  const test::Bytes header_only = test::frame_bytes(0x01020304, {});
  const test::Bytes seven(header_only.begin(), header_only.end() - 1);
  dispatch.on_frame(bytes(seven));
  dispatch.on_frame(bytes(test::frame_bytes(0x01020304, page, {0x4B, 0x52, 0x56, 0x36})));
  dispatch.on_frame(bytes(test::frame_bytes(0x04030201, page)));
  EXPECT_EQ(pending->size(), 1u);
  dispatch.on_frame(bytes(test::frame_bytes(0x01020304, page)));
  auto r = result_of(rx);
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(std::get<Answer::Frame>(r->value).page), page);

  auto empty = expect_answer(2);
  dispatch.on_frame(bytes(test::frame_bytes(2, {})));
  auto e = result_of(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::get<Answer::Frame>(e->value).page.empty());
  EXPECT_EQ(next_event(), "");
}

TEST_F(DispatchTest, EndOfStreamFailsEveryPendingRequest) {
  std::vector<AnswerSlot::Receiver> waiting;
  for (std::uint32_t id : {1, 2, 3}) waiting.push_back(expect_answer(id));
  dispatch.on_end();
  EXPECT_EQ(pending->size(), 0u);
  for (auto& rx : waiting) {
    auto r = result_of(rx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the connection closed: the server closed the connection");
  }
}

// The answer handed over just after its wait timed out, before the wait took its slot out of
// the table: the answer is taken, as one already in the slot is, and nothing stays under the id.
TEST_F(DispatchTest, AnAnswerHandedOverAsItsWaitTimesOutIsTakenAndLeavesNoSlot) {
  const std::string text = R"({"id":7,"n":1,"type":"answer"})";
  pending->set_after_timeout([&](std::uint32_t id) {
    EXPECT_EQ(id, 7u);
    dispatch.on_text(text);
  });
  for (bool reads_whole : {false, true}) {
    SCOPED_TRACE(reads_whole ? "read whole" : "checked by the dispatch");
    auto [tx, rx] = AnswerSlot::make();
    pending->insert(7, std::move(tx), reads_whole);
    auto got = pending->receive(7, rx, Deadline::after(0ms), "q");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(text_of(*got), text);
    if (reads_whole) {
      std::string read;
      auto done = settle(std::move(got), 7, *pending, Deadline::after(0ms), "q",
                         [&](std::string_view t, bool) -> std::expected<bool, Error> {
                           read = t;
                           return true;
                         },
                         Error::Closed{"binary"});
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(read, text);
    }
    EXPECT_EQ(pending->size(), 0u);
    EXPECT_EQ(next_event(), "");
  }
  // A text that comes once the wait has given up is an event.
  pending->set_after_timeout(nullptr);
  auto [tx, rx] = AnswerSlot::make();
  pending->insert(7, std::move(tx));
  auto late = pending->receive(7, rx, Deadline::after(0ms), "q");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "timed out waiting for an answer to q");
  EXPECT_EQ(pending->size(), 0u);
  dispatch.on_text(text);
  EXPECT_EQ(next_event(), text);
}

// A page goes to its request on its head alone, and the request holds the id while it reads. The
// same id again meanwhile is judged at once, in its turn among the other messages: after a
// well-formed page it is an event; after a malformed one, which the request drops, the answer.
TEST_F(DispatchTest, AnIdRepeatedWhileThePageIsReadIsRoutedInItsTurn) {
  {
    auto [tx, rx] = AnswerSlot::make();
    pending->insert(9, std::move(tx), true);
    dispatch.on_text(R"({"id":9,"type":"answer","v":1})");
    dispatch.on_text(R"({"id":9,"type":"answer","v":2})");
    dispatch.on_text(R"({"type":"between"})");
    dispatch.on_text(R"({"id":9,"type":"answer","v":3})");
    EXPECT_EQ(next_event(), R"({"id":9,"type":"answer","v":2})");
    EXPECT_EQ(next_event(), R"({"type":"between"})");
    EXPECT_EQ(next_event(), R"({"id":9,"type":"answer","v":3})");
    std::vector<std::string> read;
    auto done = settle_page(9, rx, read);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read, std::vector<std::string>{R"({"id":9,"type":"answer","v":1})"});
    EXPECT_EQ(pending->size(), 0u);
    EXPECT_EQ(next_event(), "");
  }
  {
    auto [tx, rx] = AnswerSlot::make();
    pending->insert(9, std::move(tx), true);
    dispatch.on_text(R"({"id":9,"type":"answer","rows":[)");
    dispatch.on_text(R"({"id":9,"type":"answer","v":2})");
    std::vector<std::string> read;
    auto reader = [&](std::string_view t, bool) -> std::expected<bool, Error> {
      read.emplace_back(t);
      return json::parse(t).has_value();
    };
    auto done = settle(pending->receive(9, rx, Deadline::after(0ms), "q"), 9, *pending, Deadline::after(0ms), "q",
                       reader, Error::Closed{"binary"});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read, (std::vector<std::string>{R"({"id":9,"type":"answer","rows":[)",
                                              R"({"id":9,"type":"answer","v":2})"}));
    EXPECT_EQ(pending->size(), 0u);
    EXPECT_EQ(next_event(), "");
  }
}

// A page request's answer whose later "id" makes it another's, or an event, goes where it says as
// the dispatch meets it, not once the page's reader has looked: the cache and the subscribers see
// it before what the server sent after it.
TEST_F(DispatchTest, AnAnswerWhoseLastIdIsAnothersIsRoutedInItsTurn) {
  auto [tx, rx] = AnswerSlot::make();
  pending->insert(9, std::move(tx), true);
  auto other = expect_answer(4);
  dispatch.on_text(R"({"id":9,"type":"state","state":"sampling","id":null})");
  dispatch.on_text(R"({"id":9,"type":"answer","v":1,"id":4})");
  dispatch.on_text(R"({"type":"state","state":"idle"})");
  EXPECT_EQ(next_event(), R"({"id":null,"state":"sampling","type":"state"})");
  EXPECT_EQ(next_event(), R"({"state":"idle","type":"state"})");
  auto to_other = result_of(other);
  ASSERT_TRUE(to_other);
  EXPECT_EQ(text_of(*to_other), R"({"id":9,"type":"answer","v":1,"id":4})");
  dispatch.on_text(R"({"id":9,"type":"answer","v":2})");
  std::vector<std::string> read;
  auto done = settle_page(9, rx, read);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read, std::vector<std::string>{R"({"id":9,"type":"answer","v":2})"});
  EXPECT_EQ(*state.field("state", "state"), json::Value("idle"));
  EXPECT_EQ(next_event(), "");
}

// Wherever a later "id" stands in a page's answer, spelt plainly or with escapes, the dispatch
// sees it and the text goes where it says, not to the page.
TEST_F(DispatchTest, ALaterIdIsSeenAtAnyOffset) {
  for (const char* key : {R"("id")", R"("\u0069d")", R"("i\u0064")"}) {
    for (std::size_t pad = 0; pad < 48; ++pad) {
      SCOPED_TRACE(std::string(key) + " after " + std::to_string(pad) + " bytes");
      auto [tx, rx] = AnswerSlot::make();
      pending->insert(9, std::move(tx), true);
      auto other = expect_answer(4);
      const std::string text = R"({"id":9,"p":")" + std::string(pad, 'x') + R"(\\",)" + key + ":4}";
      dispatch.on_text(text);
      auto got = result_of(other);
      ASSERT_TRUE(got);
      EXPECT_EQ(text_of(*got), text);
      EXPECT_TRUE(pending->remove_own(9, rx));
    }
  }
}

TEST(PendingTable, SameIdAfterAWrap) {
  PendingTable table;
  auto [old_tx, old_rx] = AnswerSlot::make();
  auto [new_tx, new_rx] = AnswerSlot::make();
  table.insert(7, std::move(old_tx));
  table.insert(7, std::move(new_tx));
  // The older waiter learns its slot is gone.
  EXPECT_EQ(old_rx.recv(Deadline::after(0ms)).error(), AnswerSlot::RecvError::Dropped);
  // The older request timing out leaves the newer one's slot alone.
  table.remove_own(7, old_rx);
  EXPECT_EQ(table.size(), 1u);
  table.remove_own(7, new_rx);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace kv::transport
