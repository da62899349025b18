// The data queries against the fake server: the transitions page loop, the signal lookups, the
// generic paged fetch with its "total" rules and failures, the request fields of every row query,
// the binary per-instance queries, and the reader that moves texts out of an answer.
#include "api/data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "record.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Reply;

// The top of the sample range: tests use it where one past a sample would overflow, as in the
// level lookup at it and the largest cached last sample.
constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();

using test::parsed;

// The request as JSON text without its "id", which varies from run to run.
std::string without_id(json::Value v) {
  // Every member named id is removed, repeated ones too, so request texts compare across
  // connections.
  auto o = json::members_of(v);
  std::erase_if(o, [](const json::Member& m) { return m.first == "id"; });
  return json::to_text(json::Value(std::move(o)));
}

// One reply for one request.
using Step = std::function<Reply(const json::Value& request)>;

// Builds a step whose answer is type answer plus the given member text; an empty text gives a bare
// answer. The member text "index":0 gives {"type":"answer","index":0}, with the request's id added
// by test::answer.
Step answer_with(std::string members) {
  return [m = std::move(members)](const json::Value& req) {
    return test::answer(req, parsed("{\"type\":\"answer\"" + (m.empty() ? "" : "," + m) + "}"));
  };
}
Step answer_value(json::Value message) {
  return [m = std::move(message)](const json::Value& req) { return test::answer(req, m); };
}
Step frame_of(Bytes page) {
  return [p = std::move(page)](const json::Value& req) { return test::frame_to(req, p); };
}
// Error answers use the code bad, so a query's error text reads as the given text followed by
// (bad).
Step server_error(std::string text) {
  return [t = std::move(text)](const json::Value& req) { return test::error_answer(req, "bad", t); };
}

// Edges at first, first + stride and so on, with levels alternating 0 and 1 from the first;
// edge_run(10, 3) gives samples 10, 11, 12 at levels 0, 1, 0.
std::vector<test::PageEdge> edge_run(std::int64_t first, std::size_t n, std::int64_t stride = 1) {
  std::vector<test::PageEdge> edges;
  edges.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    edges.push_back({first + static_cast<std::int64_t>(k) * stride, static_cast<std::uint8_t>(k & 1)});
  }
  return edges;
}

// {"type":"answer","bytes":[rows first .. first + n - 1],"total":total}; total left out when none.
json::Value hex_answer(std::size_t first, std::size_t n, std::optional<json::Value> total) {
  // Row k has channel 1, start k and end k + 1, so a fetched list is in order exactly when each
  // row's start equals its index; the byte is k cut to eight bits.
  json::Array rows;
  for (std::size_t k = first; k < first + n; ++k) {
    rows.push_back(rec::to_value(HexByteDesc{1, static_cast<std::int64_t>(k), static_cast<std::int64_t>(k) + 1,
                                             static_cast<std::uint8_t>(k)}));
  }
  std::vector<json::Member> m{{"type", "answer"}, {"bytes", json::Value(std::move(rows))}};
  // A total of nullopt leaves the member out, unlike a JSON null.
  if (total) m.emplace_back("total", std::move(*total));
  return json::make_object(std::move(m));
}

class DataTest : public test::ApiTest {
 protected:
  std::size_t earlier = 0;  // texts the server received before the latest reconnect

  // SetUp goes through reconnect so that earlier is set before any test sends.
  void SetUp() override { reconnect(); }

  void reconnect() {
    // The count is taken before reconnecting, so sent() looks only at texts from the new
    // connection; table tests reconnect per case to keep cases apart.
    earlier = server.texts().size();
    ApiTest::reconnect();
  }

  DataApi& data() { return ws->data(); }

  // The n-th request of the type gets the n-th step; later ones get no reply.
  void script(std::string type, std::vector<Step> steps) {
    // The counter and lock are shared by every copy of the handler, so steps are handed out once
    // each, in the order requests arrive.
    auto calls = std::make_shared<std::size_t>(0);
    auto m = std::make_shared<std::mutex>();
    server.on(std::move(type), [steps = std::move(steps), calls, m](const json::Value& req) {
      std::lock_guard lock(*m);
      const std::size_t n = (*calls)++;
      // Requests past the last step get no reply and can only time out, so a query asking more
      // than scripted fails.
      if (n >= steps.size()) return std::vector<Reply>{};
      return test::replies(steps[n](req));
    });
  }

  // Every request of the type received so far, without ids.
  std::vector<std::string> sent(std::string_view type) {
    std::vector<std::string> out;
    const auto texts = server.texts();
    // Starting at earlier skips what was received before the latest reconnect; arrival order is
    // kept.
    for (std::size_t i = earlier; i < texts.size(); ++i) {
      auto v = parsed(texts[i]);
      const auto* ty = v.find("type");
      if (ty && ty->is_string() && ty->as_string() == type) out.push_back(without_id(std::move(v)));
    }
    return out;
  }
};

// Members are written in key order to match the request texts; max defaults to the size of a full
// page.
std::string transitions_request(std::int64_t from, std::int64_t to, std::uint64_t max = 200000) {
  return R"({"channel":3,"from":)" + std::to_string(from) + R"(,"max":)" + std::to_string(max) +
         R"(,"to":)" + std::to_string(to) + R"(,"type":"transitions"})";
}

TEST_F(DataTest, TransitionsSendNothingWhenTheRangeIsEmpty) {
  script("transitions", {frame_of(test::transitions_page(edge_run(0, 3)))});
  // A range with from equal to to, from past to, or the largest from with to at 0 is empty, so
  // nothing is asked and the scripted page goes unused.
  for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{10, 10}, {11, 10}, {k_i64_max, 0}}) {
    auto edges = data().transitions(3, from, to);
    ASSERT_TRUE(edges) << edges.error().text();
    EXPECT_TRUE(edges->empty());
  }
  // No cached end: the default end is 0.
  auto edges = data().transitions(3, 0, std::nullopt);
  ASSERT_TRUE(edges);
  EXPECT_TRUE(edges->empty());
  EXPECT_TRUE(sent("transitions").empty());
}

TEST_F(DataTest, DefaultEndOfData) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::int64_t want;
  };
  // The default end is last_sample + 1 from the latest state event, falling back to hello only
  // when state lacks the key; null, fractional or out-of-range values give 0, and the largest
  // sample stays as it is. So 999 gives 1000 and a hello of 41 gives 42.
  const Case cases[] = {
      {"nothing cached", {}, 0},
      {"state", {R"({"type":"state","state":"idle","last_sample":999})"}, 1000},
      {"state -1", {R"({"type":"state","state":"idle","last_sample":-1})"}, 0},
      {"state null hides hello",
       {R"({"type":"hello","last_sample":5})", R"({"type":"state","state":"idle","last_sample":null})"}, 0},
      {"state float", {R"({"type":"state","state":"idle","last_sample":9.5})"}, 0},
      {"state without the key falls back to hello",
       {R"({"type":"hello","last_sample":41})", R"({"type":"state","state":"idle"})"}, 42},
      {"hello beyond i64", {R"({"type":"hello","last_sample":9223372036854775808})"}, 0},
      {"largest sample stays", {R"({"type":"state","state":"idle","last_sample":9223372036854775807})"}, k_i64_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reconnects so only its own events are cached.
    reconnect();
    cache(c.events);
    EXPECT_EQ(data().last_sample(), c.want);
  }

  // The default end goes into the requests that take it.
  cache({R"({"type":"state","state":"idle","last_sample":999})"});
  script("transitions", {frame_of(test::transitions_page({}))});
  script("items", {frame_of(test::items_page({}, {}))});
  ASSERT_TRUE(data().transitions(3, 5, std::nullopt));
  ASSERT_TRUE(data().instance_items(2, 7, std::nullopt, 4));
  EXPECT_EQ(sent("transitions"), std::vector<std::string>{transitions_request(5, 1000)});
  EXPECT_EQ(sent("items"),
            std::vector<std::string>{
                R"({"from":7,"instance_id":2,"min_len":4,"to":1000,"type":"items","with_points":false})"});
}

TEST_F(DataTest, TransitionsPageLoop) {
  constexpr std::size_t full = DataApi::k_edge_page;
  constexpr std::int64_t end = 1'000'000'000;
  // A full first page starting before `from`, ending at L = 200008.
  auto first = edge_run(10, full - 1);
  // The edge at 5 lies before from yet is kept, since it came on the first page.
  first.insert(first.begin(), {5, 1});
  // last is the page's final sample L; after a full page the next request starts at L + 1.
  const std::int64_t last = first.back().sample;
  struct Case {
    const char* name;
    std::int64_t from;
    std::vector<Step> steps;
    std::optional<std::size_t> enough;
    std::vector<std::string> requests;
    std::size_t edges;  // how many came back
    std::string error;
  };
  // A full page leads to a request from L + 1 only while that moves past from, stays below end and
  // fewer than enough edges are held; a short or empty page, an error or a JSON answer stops it,
  // and an error drops every edge gathered. In the third case the second page's L - 1 and L are
  // dropped and L + 5 and L + 1 kept, giving full + 2.
  const Case cases[] = {
      {"short first page ends it", 10, {frame_of(test::transitions_page(edge_run(3, full - 1)))}, std::nullopt,
       {transitions_request(10, end)}, full - 1, ""},
      {"empty page ends it", 10, {frame_of(test::transitions_page({}))}, std::nullopt,
       {transitions_request(10, end)}, 0, ""},
      {"full page asks from L + 1; later pages drop edges before the cursor", 7,
       {frame_of(test::transitions_page(first)),
        frame_of(test::transitions_page({{last - 1, 0}, {last + 5, 1}, {last, 1}, {last + 1, 0}}))},
       std::nullopt, {transitions_request(7, end), transitions_request(last + 1, end)}, full + 2, ""},
      {"full page making no progress ends it", 500'000, {frame_of(test::transitions_page(edge_run(0, full)))},
       std::nullopt, {transitions_request(500'000, end)}, full, ""},
      {"full page reaching the end ends it", 0, {frame_of(test::transitions_page(edge_run(end - full, full)))},
       std::nullopt, {transitions_request(0, end)}, full, ""},
      {"error on the second page returns only the error", 7,
       {frame_of(test::transitions_page(first)), server_error("no data")}, std::nullopt,
       {transitions_request(7, end), transitions_request(last + 1, end)}, 0, "no data (bad)"},
      {"JSON in place of a page", 7, {answer_with("")}, std::nullopt, {transitions_request(7, end)}, 0,
       R"(transitions answered with {"id":)"},
      {"enough edges held: no second page", 7,
       {frame_of(test::transitions_page(first)), frame_of(test::transitions_page({}))}, 16,
       {transitions_request(7, end)}, full, ""},
      {"enough 0 still asks once", 7, {frame_of(test::transitions_page({}))}, 0, {transitions_request(7, end)}, 0,
       ""},
      {"enough beyond the first page", 7,
       {frame_of(test::transitions_page(first)), frame_of(test::transitions_page({{last + 1, 0}}))}, full + 1,
       {transitions_request(7, end), transitions_request(last + 1, end)}, full + 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    script("transitions", c.steps);
    auto edges = data().transitions(3, c.from, end, c.enough);
    if (c.error.empty()) {
      ASSERT_TRUE(edges) << edges.error().text();
      EXPECT_EQ(edges->size(), c.edges);
    } else {
      ASSERT_FALSE(edges);
      EXPECT_EQ(edges.error().kind(), Error::Kind::Server);
      // The error is checked as a prefix, since the JSON case quotes an answer whose id varies.
      EXPECT_EQ(edges.error().text().rfind(c.error, 0), 0u) << edges.error().text();
    }
    // The requests sent show how many pages the loop asked for and from where.
    EXPECT_EQ(sent("transitions"), c.requests);
  }
}

TEST_F(DataTest, TransitionsKeepPageOrderAndFiltering) {
  auto first = edge_run(10, DataApi::k_edge_page - 1);
  first.insert(first.begin(), {5, 1});
  const std::int64_t last = first.back().sample;
  script("transitions", {frame_of(test::transitions_page(first)),
                         frame_of(test::transitions_page({{last - 1, 0}, {last + 5, 1}, {last, 1}, {last + 1, 0}}))});
  // Edges keep the order they arrived in, page after page, with no sorting, so L + 5 stays ahead
  // of L + 1.
  auto edges = data().transitions(3, 7, 1'000'000'000);
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->front(), (Edge{5, 1}));  // before `from`, but on the first page
  const std::vector<Edge> tail(edges->end() - 3, edges->end());
  // The second page's edges at L - 1 and L lie before the cursor L + 1.
  EXPECT_EQ(tail, (std::vector<Edge>{{last, first.back().level}, {last + 5, 1}, {last + 1, 0}}));
}

TEST_F(DataTest, LevelAtAndSeek) {
  script("transitions", {frame_of(test::transitions_page({{9, 7}, {3, 1}})), frame_of(test::transitions_page({})),
                         frame_of(test::transitions_page({{0, 255}}))});
  // A level lookup asks for one edge from t to t + 1 and reads the level of the page's first edge,
  // 7 here though the page also holds the edge at 3; an empty page gives no level.
  EXPECT_EQ(*data().level_at(3, 4), std::optional<std::uint8_t>(7));
  EXPECT_EQ(*data().level_at(3, -4), std::nullopt);
  // At the largest sample the request's to stays at that sample rather than going one past it.
  EXPECT_EQ(*data().level_at(3, k_i64_max), std::optional<std::uint8_t>(255));
  EXPECT_EQ(sent("transitions"), (std::vector<std::string>{transitions_request(4, 5, 1), transitions_request(-4, -3, 1),
                                                           transitions_request(k_i64_max, k_i64_max, 1)}));

  struct Case {
    const char* answer;
    std::optional<std::int64_t> want;
  };
  // The sample must be a whole number within signed 64 bits; null, a fraction, a string, a value
  // past the range or a missing key all give no edge rather than an error.
  const Case cases[] = {
      {R"("sample":12)", 12},
      {R"("sample":-3)", -3},
      {R"("sample":null)", std::nullopt},
      {R"("sample":1.5)", std::nullopt},
      {R"("sample":"12")", std::nullopt},
      {R"("sample":9223372036854775808)", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(answer_with(c.answer));
  // The extra step answers the previous_edge call after the table.
  steps.push_back(answer_with(R"("sample":4)"));
  script("next_transition", steps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = data().next_edge(1, 100);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(*data().previous_edge(1, -100), std::optional<std::int64_t>(4));
  const auto requests = sent("next_transition");
  // next_edge sends dir 1 and previous_edge dir -1, each with the given from.
  EXPECT_EQ(requests.front(), R"({"channel":1,"dir":1,"from":100,"type":"next_transition"})");
  EXPECT_EQ(requests.back(), R"({"channel":1,"dir":-1,"from":-100,"type":"next_transition"})");
}

TEST_F(DataTest, DetectBaud) {
  struct Case {
    const char* answer;
    std::pair<double, double> want;
  };
  // A number reads as a double, negative ones included, and a missing, null or string value reads
  // as 0; the largest unsigned 64-bit integer still reads, as a double.
  const Case cases[] = {
      {R"("real":300,"nearest":300.5)", {300.0, 300.5}},
      {R"("real":-2)", {-2.0, 0.0}},
      {R"("real":"9600","nearest":null)", {0.0, 0.0}},
      {R"("nearest":18446744073709551615)", {0.0, 18446744073709551615.0}},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(answer_with(c.answer));
  // The last step answers with a binary frame, which must fail as a wrong answer.
  steps.push_back(frame_of({}));
  script("detect_baud", steps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = data().detect_baud(2);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto frame = data().detect_baud(2);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "detect_baud answered with a binary frame (wrong_answer)");
  EXPECT_EQ(sent("detect_baud").front(), R"({"channel":2,"type":"detect_baud"})");
}

// Pages of 5000 are asked from offset 0, the offset moving on by the rows received. Another page
// is asked only while the total is a non-negative integer above the rows held and the page was not
// empty, so 3000 rows with 12000 ahead ask again from 3000. A missing list is an empty success; a
// list of the wrong type, a bad row or a server error fails and drops every row gathered.
TEST_F(DataTest, PagedFetch) {
  auto page = [](std::size_t first, std::size_t n, std::optional<json::Value> total) {
    return answer_value(hex_answer(first, n, std::move(total)));
  };
  auto bytes = [](std::string members) {
    return answer_with(R"("bytes":)" + members);
  };
  const json::Value t12000(12000u);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint64_t> offsets;
    std::size_t rows;
    std::string error;
  };
  const Case cases[] = {
      {"three pages up to the total", {page(0, 5000, t12000), page(5000, 5000, t12000), page(10000, 2000, t12000)},
       {0, 5000, 10000}, 12000, ""},
      {"short page with the total ahead", {page(0, 3000, t12000), page(3000, 9000, t12000)}, {0, 3000}, 12000, ""},
      {"no total", {page(0, 5000, std::nullopt), page(5000, 1, t12000)}, {0}, 5000, ""},
      {"float total", {page(0, 5000, json::Value(12000.0)), page(5000, 1, t12000)}, {0}, 5000, ""},
      {"negative total", {page(0, 5000, json::Value(-1)), page(5000, 1, t12000)}, {0}, 5000, ""},
      {"text total", {page(0, 5000, json::Value("12000")), page(5000, 1, t12000)}, {0}, 5000, ""},
      {"total reached", {page(0, 5000, json::Value(5000u)), page(5000, 1, t12000)}, {0}, 5000, ""},
      {"empty page with the total ahead", {page(0, 0, t12000), page(0, 1, t12000)}, {0}, 0, ""},
      {"empty second page", {page(0, 10, t12000), page(10, 0, t12000)}, {0, 10}, 10, ""},
      {"list key missing", {answer_with(R"("total":12000)")}, {0}, 0, ""},
      {"list null", {bytes("null")}, {0}, 0, "could not read the message: invalid type: null, expected a sequence"},
      {"list object", {bytes("{}")}, {0}, 0, "could not read the message: invalid type: map, expected a sequence"},
      {"list number", {bytes("5")}, {0}, 0,
       "could not read the message: invalid type: integer `5`, expected a sequence"},
      {"bad row on the second page",
       {page(0, 5000, t12000), bytes(R"([{"channel":0,"start":0,"end":0,"byte":1},{"channel":0,"start":0,"end":0}])")},
       {0, 5000}, 0, "could not read the message: missing field `byte`"},
      {"error on page 3", {page(0, 5000, t12000), page(5000, 5000, t12000), server_error("gone")},
       {0, 5000, 10000}, 0, "gone (bad)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    script("hex_page_merged", c.steps);
    auto rows = data().hex({});
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << rows.error().text();
      ASSERT_EQ(rows->size(), c.rows);
      for (std::size_t i = 0; i < rows->size(); ++i) {
        // Rows must come back in fetch order, each start equal to its index.
        if ((*rows)[i].start != static_cast<std::int64_t>(i)) {
          ADD_FAILURE() << "row " << i << " out of order";
          break;
        }
      }
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().text(), c.error);
    }
    std::vector<std::uint64_t> offsets;
    for (const auto& r : sent("hex_page_merged")) {
      auto v = parsed(r);
      offsets.push_back(v.find("offset")->as_u64());
      // Every page asks for the same count, whatever came back before.
      EXPECT_EQ(v.find("count")->as_u64(), 5000u);
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

// Every filter member is written in key order, unset ones as null or empty, as filter_text and
// empty_filter show.
TEST_F(DataTest, RowQueryRequests) {
  RowFilter filter;
  filter.title = "T";
  filter.sources = {1};
  filter.channels = {2};
  filter.from = 5;
  filter.dur_max = 9;
  const std::string filter_text =
      R"("filter":{"channels":[2],"content":"","dur_max":9,"dur_min":null,"from":5,"sources":[1],"title":"T","to":null})";
  const std::string empty_filter =
      R"("filter":{"channels":[],"content":"","dur_max":null,"dur_min":null,"from":null,"sources":[],"title":"","to":null})";
  const std::string item = R"({"instance_id":1,"channel":2,"start":3,"end":4,"content":"c","emphasis":0})";

  // The first answer lists one row with total 2, so the second page starts at offset 1; its
  // missing total ends the loop with two rows.
  script("items_page", {answer_with(R"("items":[)" + item + R"(],"total":2)"), answer_with(R"("items":[)" + item + "]")});
  auto items = data().items(filter, {3, 4});
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(sent("items_page"),
            (std::vector<std::string>{
                R"({"count":5000,)" + filter_text + R"(,"hidden":[3,4],"offset":0,"type":"items_page"})",
                R"({"count":5000,)" + filter_text + R"(,"hidden":[3,4],"offset":1,"type":"items_page"})"}));

  // The hex fetch sends the hidden list but no filter; a bare answer with no list ends it at once.
  script("hex_page_merged", {answer_with("")});
  ASSERT_TRUE(data().hex({}));
  EXPECT_EQ(sent("hex_page_merged"),
            std::vector<std::string>{R"({"count":5000,"hidden":[],"offset":0,"type":"hex_page_merged"})"});

  // Packets send the filter, all unset here, and no hidden list.
  script("packet_page", {answer_with("")});
  ASSERT_TRUE(data().packets({}));
  EXPECT_EQ(sent("packet_page"),
            std::vector<std::string>{R"({"count":5000,)" + empty_filter + R"(,"offset":0,"type":"packet_page"})"});

  // Groups come in one request with no offset or count; rows may be objects or arrays, the array
  // [4,5,6] giving children 6, and total 9 asks for nothing more.
  script("packet_groups", {answer_with(R"("groups":[{"instance_id":1,"start":-2,"children":3},[4,5,6]],"total":9)"),
                           answer_with(R"("groups":"x")")});
  auto groups = data().packet_groups(filter);
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[1].children, 6u);
  EXPECT_EQ(sent("packet_groups"), std::vector<std::string>{"{" + filter_text + R"(,"type":"packet_groups"})"});
  // The second scripted answer, whose groups are a string, fails as a JSON error.
  auto bad = data().packet_groups({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
}

// Texts must come through whole: a title longer than a short-string buffer, an empty background,
// and, from the array form of a row, content with a NUL inside.
TEST_F(DataTest, PacketsKeepTheirTexts) {
  script("packet_page",
         {answer_with(R"("packets":[{"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"a long title, )"
                      R"(longer than any short-string buffer","content":"c","title_bg":"","content_bg":"#000"}],"total":2)"),
          answer_with(R"("packets":[[5,false,6,7,8,"t","c\u0000d","tb","cb"]])")});
  auto packets = data().packets({});
  ASSERT_TRUE(packets) << packets.error().text();
  ASSERT_EQ(packets->size(), 2u);
  const auto& a = (*packets)[0];
  EXPECT_EQ(a.title, "a long title, longer than any short-string buffer");
  EXPECT_EQ(a.content, "c");
  EXPECT_EQ(a.title_bg, "");
  EXPECT_EQ(a.content_bg, "#000");
  EXPECT_TRUE(a.root);
  const auto& b = (*packets)[1];
  EXPECT_EQ(b.instance_id, 5u);
  EXPECT_EQ(b.content, std::string("c\0d", 3));
  EXPECT_EQ(b.content_bg, "cb");
}

// Moving texts out must give what reading a copy gives, success and failure alike.
TEST(DataTake, MovesTextsLikeAReadingOfACopy) {
  // The lists hold an extra key, the array form, a wrong type, a missing key, arrays one short and
  // one long, a non-row element, an object in place of a list, and an empty list.
  const char* lists[] = {
      R"([{"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"tt","content":"cc","title_bg":"x","content_bg":"y","extra":"z"}])",
      R"([[1,true,2,3,4,"tt","cc","x","y"],[5,false,6,7,8,"","","",""]])",
      R"([{"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":5,"content":"cc","title_bg":"x","content_bg":"y"}])",
      R"([{"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"content":"cc","title_bg":"x","content_bg":"y"}])",
      R"([[1,true,2,3,4,"tt","cc","x"]])",
      R"([[1,true,2,3,4,"tt","cc","x","y","more"]])",
      R"([{"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"a","content":"b","title_bg":"c","content_bg":"d"},7])",
      R"({"a":1})",
      "[]",
  };
  for (const char* text : lists) {
    SCOPED_TRACE(text);
    const json::Value list = parsed(text);
    auto copied = rec::from_value<std::vector<PacketDesc>>(list);
    // take_list gets its own copy, so both readings start from the same list.
    auto moved = data::take_list<PacketDesc>(json::Value(list));
    ASSERT_EQ(copied.has_value(), moved.has_value());
    if (!copied) {
      // The copied reading's error is wrapped as a JSON Error before the texts are compared.
      EXPECT_EQ(Error(Error::Json{copied.error()}).text(), moved.error().text());
      continue;
    }
    ASSERT_EQ(copied->size(), moved->size());
    for (std::size_t i = 0; i < copied->size(); ++i) {
      EXPECT_EQ(rec::to_text((*copied)[i]), rec::to_text((*moved)[i]));
    }
  }
}

TEST(DataTake, OffsetNeverWraps) {
  // advance adds the count to the offset and gives nullopt when the sum would not fit in 32 bits:
  // max - 5000 plus 5000 is max, max - 4999 plus 5000 is one past it, and a count above max fails
  // even from 0.
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(data::advance(0, 5000), std::optional<std::uint32_t>(5000));
  EXPECT_EQ(data::advance(max - 5000, 5000), std::optional<std::uint32_t>(max));
  EXPECT_EQ(data::advance(max - 4999, 5000), std::nullopt);
  EXPECT_EQ(data::advance(0, std::size_t{max} + 1), std::nullopt);
}

// Reading a page from the answer's text must give what reading the parsed answer gives, for any
// order of members, repeated keys and faults alike; the text reading must take the usual answers
// itself rather than leave them all to the value.
TEST(DataPageText, ReadsAsTheParsedAnswer) {
  // The rows carry an escaped quote, a non-ASCII letter and an escaped NUL, and the second uses
  // the array form, so the text reading must handle escapes as the value reading does.
  const std::string row = R"({"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"t\"1","content":"é\u0000","title_bg":"","content_bg":"#0"})";
  const std::string row2 = R"([5,false,6,7,8,"t2","c2","x","y"])";
  const std::string bad = R"({"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":5,"content":"c","title_bg":"","content_bg":""})";
  struct Case {
    std::string answer;
    bool by_text;  // read from the text, without the value
  };
  // by_text is false where the text reading hands off to the value: a repeated key inside a row, a
  // fault in a row or list, or a repeated list with a faulty or null copy. Totals of any kind,
  // repeated or not, and lists named through an escape stay with the text reading.
  const Case cases[] = {
      {R"({"id":1,"type":"answer","packets":[)" + row + "," + row2 + R"(],"total":9})", true},
      {R"({"total":9,"packets":[)" + row + R"(],"type":"answer","id":1})", true},
      {" { \"packets\" : [ " + row2 + " ] , \"total\" : 1 } ", true},
      {R"({"id":1,"packets":[],"total":9})", true},
      {R"({"id":1,"total":9})", true},
      {R"({"id":1,"packets":[)" + row + R"(],"total":9.0})", true},
      {R"({"id":1,"packets":[)" + row + R"(],"total":-1})", true},
      {R"({"id":1,"packets":[)" + row + R"(],"total":-0})", true},
      {R"({"id":1,"packets":[)" + row + R"(],"total":"9"})", true},
      {R"({"id":1,"packets":[)" + row + R"(],"total":18446744073709551615})", true},
      {R"({"id":1,"packets":[)" + row + R"(],"total":184467440737095516150})", true},
      {R"({"id":1,"total":9,"packets":[)" + row + R"(],"total":null})", true},
      {R"({"id":1,"total":null,"packets":[)" + row + R"(],"total":7})", true},
      {R"({"id":1,"total":{"a":[1]},"total":[],"packets":[)" + row + "]}", true},
      // Repeated lists: the last counts, whatever the earlier ones hold.
      {R"({"packets":[)" + row + R"(],"total":2,"packets":[)" + row2 + "," + row2 + "]}", true},
      {R"({"packets":[)" + row + R"(],"packets":[]})", true},
      {R"({"packets":[)" + bad + R"(],"packets":[)" + row2 + "]}", false},
      {R"({"packets":[)" + row2 + R"(],"packets":[)" + bad + "]}", false},
      {R"({"packets":[)" + row2 + R"(],"packets":null})", false},
      {R"({"pack\u0065ts":[)" + row2 + R"(],"packets2":5,"extra":{"packets":[1]}})", true},
      // Rows: unknown keys, repeated keys (the last counts in the value), faults in either order.
      {R"({"packets":[{"zz":[{}],"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"a","content":"b","title_bg":"c","content_bg":"d"}]})", true},
      {R"({"packets":[{"title":"first","instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"a","content":"b","title_bg":"c","content_bg":"d"}]})", false},
      {R"({"packets":[{"title":5,"instance_id":1,"root":true,"channel":2,"start":3,"end":4,"title":"a","content":"b","title_bg":"c","content_bg":"d"}]})", false},
      {R"({"packets":[{"title":5,"root":1,"instance_id":-1}]})", false},
      {R"({"packets":[{"instance_id":1,"root":true,"channel":2,"start":3,"end":4.5,"title":"a","content":"b","title_bg":"c"}]})", false},
      {R"({"packets":[[1,true,2,3,4,"t","c","x"]]})", false},
      {R"({"packets":[[1,true,2,3,4,"t","c","x","y","more"]]})", false},
      {R"({"packets":[)" + row + R"(,7]})", false},
      {R"({"packets":[{"instance_id":4294967296,"root":true,"channel":65536,"start":3,"end":4,"title":"a","content":"b","title_bg":"c","content_bg":"d"}]})", false},
      {R"({"packets":null,"total":3})", false},
      {R"({"packets":{},"total":3})", false},
      {R"({"packets":"x"})", false},
  };
  // Sums a page up as whether the list was present, the total or a dash, and each row's text, so
  // two readings compare in one check.
  auto text_of = [](const data::Page<PacketDesc>& page) {
    std::string out = page.listed ? "listed " : "absent ";
    out += page.total ? std::to_string(*page.total) : "-";
    for (const auto& r : page.rows) out += " " + rec::to_text(r);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto want = data::read_page_value<PacketDesc>(parsed(c.answer), "packets");
    auto got = data::read_page<PacketDesc>(c.answer, "packets");
    // This checks which path reads the page; the next checks that read_page, whichever path it
    // takes, agrees with the value reading in result and error text.
    EXPECT_EQ(data::read_page_text<PacketDesc>(c.answer, "packets").has_value(), c.by_text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(text_of(*got), text_of(*want));
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
}

// Answers in any member order, with repeated keys, through the whole paged fetch.
TEST_F(DataTest, PagedFetchReadsAnswersAsSent) {
  const std::string hex = R"({"channel":1,"start":0,"end":1,"byte":7})";
  // The id goes after every other member, so answers keep the member order the test writes.
  auto raw = [](std::string members) -> Step {
    return [m = std::move(members)](const json::Value& req) {
      return test::raw_text("{" + m + R"(,"id":)" + std::to_string(test::id_of(req)) + "}");
    };
  };
  // A third request would find no answer: each total read must be the last one sent.
  script("hex_page_merged", {raw(R"("total":1,"bytes":[)" + hex + R"(],"type":"answer","total":3)"),
                             raw(R"("bytes":[{"start":5,"end":6,"channel":1,"byte":8,"channel":2}],"type":"answer")"
                                 R"(,"total":9,"bytes":[)" + hex + "," + hex + R"(],"total":3)")});
  // The first answer holds one row and a last total of 3, so a second page is asked from 1; the
  // second's last list holds two rows and its last total is 3, giving three rows with byte 7 last.
  auto rows = data().hex({});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].byte, 7u);

  reconnect();
  // A repeated key inside a row counts at its last value, so byte 300 is read instead of 1 and
  // fails as too large for a byte.
  script("hex_page_merged", {raw(R"("bytes":[{"channel":1,"start":0,"end":1,"byte":1,"byte":300}],"type":"answer")")});
  auto bad = data().hex({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "could not read the message: invalid value: integer `300`, expected u8");
}

// A page's answer is routed on its head and checked by the row reader as it reads: a text the
// dispatch would have dropped is still dropped, and the query waits on for its answer.
TEST_F(DataTest, PagedFetchDropsWhatTheDispatchWouldDrop) {
  const std::string hex = R"({"channel":1,"start":0,"end":1,"byte":7})";
  const std::string good = R"("type":"answer","bytes":[{"channel":1,"start":0,"end":1,"byte":9}]})";
  struct Case {
    const char* name;
    std::string first;  // after {"id":ID
    int byte;           // of the one row returned; -1: the query fails with `error`
    const char* error;
  };
  // Each first text is one the dispatch drops or one it routes, and the good second text answers
  // otherwise. Only the same id again is routed, so its byte 7 comes back; error and busy types
  // after the id fail the query, as does a row the reader refuses.
  const Case cases[] = {
      {"cut short", R"(,"type":"answer","bytes":[)" + hex, 9, ""},
      {"trailing bytes", R"(,"type":"answer","bytes":[)" + hex + "]}x", 9, ""},
      {"a second value", R"(,"type":"answer","bytes":[)" + hex + R"(]} {"type":"x"})", 9, ""},
      {"too deep", R"(,"type":"answer","bytes":[)" + hex + R"(,{"x":)" + std::string(130, '[') +
                       std::string(130, ']') + "}]}",
       9, ""},
      {"a bad escape", R"(,"type":"answer","bytes":[)" + hex + R"(],"note":"\q"})", 9, ""},
      {"the same id again", R"(,"type":"answer","bytes":[)" + hex + R"(],"id":ID})", 7, ""},
      {"an error type after the id", R"(,"bytes":[],"type":"error","code":"c","message":"m"})", -1, "m (c)"},
      {"a busy type, escaped", R"(,"type":"busy","reason":"r"})", -1, "the workspace is busy: r"},
      {"a row the reader refuses", R"(,"type":"answer","bytes":[{"channel":1}]})", -1,
       "could not read the message: missing field `start`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    server.on("hex_page_merged", [&c, &good](const json::Value& req) {
      const std::string id = std::to_string(test::id_of(req));
      std::string first = c.first;
      // ID in a case's text becomes the request's own id, so the repeated id names the same
      // request.
      if (auto at = first.find("ID"); at != std::string::npos) first.replace(at, 2, id);
      return test::replies(test::raw_text(R"({"id":)" + id + first),
                           test::raw_text(R"({"id":)" + id + "," + good));
    });
    auto rows = data().hex({});
    if (c.byte < 0) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].byte, c.byte);
  }
}

// A page's answer whose last "id" is not the page's goes where that id says, as any other text
// would: to the request it names, else out as an event; the page waits on for its own answer.
TEST_F(DataTest, PagedAnswerWhoseLastIdIsAnothersGoesWhereItSays) {
  const std::string good = R"(,"type":"answer","bytes":[{"channel":1,"start":0,"end":1,"byte":9}]})";
  struct Case {
    const char* name;
    const char* last_id;  // nullptr: the id of a workspace list still waiting
  };
  const Case cases[] = {
      {"a waiting request", nullptr},
      {"nobody waiting", "999999"},
      {"no number", R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    // The list request is never answered by the server, so only the stray text can end it.
    server.on("workspace_list", [](const json::Value&) { return std::vector<Reply>{}; });
    std::optional<std::expected<std::vector<WorkspaceDesc>, Error>> listed;
    std::jthread lister;  // joined on the way out, should a check fail first
    std::string last_id = c.last_id ? c.last_id : "";
    if (!c.last_id) {
      // The list request runs on its own thread and its id is read off the wire, so the stray can
      // name it.
      lister = std::jthread([&] { listed = k->workspaces(); });
      auto request = server.wait_request("workspace_list");
      ASSERT_TRUE(request);
      last_id = std::to_string(test::id_of(*request));
    }
    // The stray carries the page's id first and another id last, and the last one decides where it
    // goes.
    const std::string stray = R"(,"type":"workspace_list","workspaces":[],"id":)" + last_id + "}";
    server.on("hex_page_merged", [&](const json::Value& req) {
      const std::string id = std::to_string(test::id_of(req));
      // The page gets the stray and then its real answer, which must be the one the page returns.
      return test::replies(test::raw_text(R"({"id":)" + id + stray), test::raw_text(R"({"id":)" + id + good));
    });
    auto rows = data().hex({});
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].byte, 9u);
    if (!c.last_id) {
      lister.join();
      ASSERT_TRUE(*listed) << (*listed).error().text();
      EXPECT_TRUE((*listed)->empty());
      continue;
    }
    const json::Value event = parsed(R"({"type":"workspace_list","workspaces":[],"id":)" + last_id + "}");
    // When no request holds the last id, the stray is cached as the latest workspace_list, id and
    // all.
    EXPECT_TRUE(k->state().wait_for(
        [&](const State& s) {
          auto l = s.latest("workspace_list");
          return l && *l == event;
        },
        std::chrono::seconds(5), "the stray answer as an event", false));
  }
}

// Three callers: the first reads the socket, the second waits, and the third's page is answered
// with a long text whose last "id" is the first's. The first returns with it at once, whoever
// checks the text: nothing else comes from the server until it has.
TEST_F(DataTest, ACallerNamedByAPageAnswerReturnsAtOnce) {
  server.on("workspace_list", [](const json::Value&) { return std::vector<Reply>{}; });
  std::optional<std::expected<std::vector<WorkspaceDesc>, Error>> first, second;
  std::jthread reader([&] { first = k->workspaces(); });
  const auto to_first = server.wait_request("workspace_list");
  ASSERT_TRUE(to_first);
  std::jthread waiter([&] { second = k->workspaces(); });
  const auto to_second = server.wait_request("workspace_list");
  ASSERT_TRUE(to_second);
  // Long enough that checking it takes far longer than the reader's turn round its loop.
  const std::string pad(std::size_t{4} << 20, 'x');
  // Written by the server's handler and read on the test thread, so it is atomic.
  std::atomic<std::uint32_t> page_id{0};
  server.on("hex_page_merged", [&](const json::Value& req) {
    page_id = test::id_of(req);
    return test::replies(test::raw_text(R"({"id":)" + std::to_string(page_id) +
                                        R"(,"type":"workspace_list","workspaces":[],"pad":")" + pad +
                                        R"(","id":)" + std::to_string(test::id_of(*to_first)) + "}"));
  });
  std::optional<std::expected<std::vector<HexByteDesc>, Error>> rows;
  std::jthread pager([&] { rows = data().hex({}); });
  // The first caller must return before the test pushes anything else, so only the padded page
  // answer can have ended its wait.
  reader.join();
  ASSERT_TRUE(*first) << (*first).error().text();
  EXPECT_TRUE((*first)->empty());
  // Only then are the second caller's answer and the page's real answer sent, letting both finish.
  server.push(test::answer(*to_second, test::message("workspace_list", {{"workspaces", json::Value(json::Array{})}})));
  server.push(test::raw_text(R"({"id":)" + std::to_string(page_id) +
                             R"(,"type":"answer","bytes":[{"channel":1,"start":0,"end":1,"byte":9}]})"));
  waiter.join();
  pager.join();
  ASSERT_TRUE(*second) << (*second).error().text();
  ASSERT_TRUE(*rows) << (*rows).error().text();
  ASSERT_EQ((*rows)->size(), 1u);
}

TEST_F(DataTest, FindHex) {
  struct Case {
    const char* answer;
    std::optional<std::uint64_t> want;
  };
  // The index must be a non-negative integer within 64 bits; -1, null, 2.0 or a missing key give
  // no index.
  const Case cases[] = {
      {R"("index":0)", 0},
      {R"("index":18446744073709551615)", 18446744073709551615u},
      {R"("index":-1)", std::nullopt},
      {R"("index":null)", std::nullopt},
      {R"("index":2.0)", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(answer_with(c.answer));
  script("hex_find", steps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = data().find_hex({1, 2, 255}, 7, true, {9});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // The pattern goes as a list of byte values, together with direction, start and hidden list.
  EXPECT_EQ(sent("hex_find").front(),
            R"({"backwards":true,"from":7,"hidden":[9],"pattern":[1,2,255],"type":"hex_find"})");
}

TEST_F(DataTest, InstanceQueries) {
  // The second step answers with JSON, so the second call fails as a server error.
  script("hex_page", {frame_of(test::hex_page(3, 100, {{1, 0xAB, 5, 6}, {2, 0, -1, 0}})), answer_with("")});
  auto hex = data().instance_hex(4, 10, 16);
  ASSERT_TRUE(hex) << hex.error().text();
  EXPECT_EQ(hex->generation, 3u);
  EXPECT_EQ(hex->total, 100u);
  // A binary hex page carries its generation and total along with the bytes.
  EXPECT_EQ(hex->bytes, (std::vector<HexByte>{{1, 0xAB, 5, 6}, {2, 0, -1, 0}}));
  EXPECT_EQ(sent("hex_page").front(), R"({"count":16,"instance_id":4,"offset":10,"type":"hex_page"})");
  auto wrong = data().instance_hex(4, 10, 16);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Server);

  // Sent even when from >= to; no cached end gives "to": 0.
  script("items", {frame_of(test::items_page({{1, 2, 3, 4, {1, 0}}}, {"A", "B"})),
                   frame_of(test::items_page({}, {}))});
  auto items = data().instance_items(6, 50, 40, -1);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  // The item's text indexes, 1 then 0, pick from the page's text list, so its texts read B then A.
  EXPECT_EQ((*items)[0].texts, (ItemTexts{"B", "A"}));
  ASSERT_TRUE(data().instance_items(6, 50, std::nullopt, 0));
  // min_len goes as given, negative too, and the lack of a cached end sends to as 0.
  EXPECT_EQ(sent("items"),
            (std::vector<std::string>{
                R"({"from":50,"instance_id":6,"min_len":-1,"to":40,"type":"items","with_points":false})",
                R"({"from":50,"instance_id":6,"min_len":0,"to":0,"type":"items","with_points":false})"}));
}

}  // namespace
}  // namespace kv
