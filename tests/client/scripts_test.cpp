// The script library group against the fake server: every request as sent,
// the shapes of their answers, the cached library, and the sync waiting for
// the outcome of its own request.
#include "api/scripts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::ApiTest;
using test::shown;

// Adds only a shortcut to the script library group; scripting replies, reading back sent requests,
// pushing events, reconnecting and waiting for the close all come from ApiTest.
class ScriptsTest : public ApiTest {
 protected:
  ScriptsApi& lib() { return k->scripts(); }
};

// Flattens a result into one string so each case compares a single text: every name is followed by
// ";" and a failure becomes "error: " plus its shown text, so ["a","b"] gives "a;b;" and an empty
// list gives "".
std::string names(const std::expected<std::vector<std::string>, Error>& r) {
  if (!r) return "error: " + shown(r.error());
  std::string out;
  for (const auto& n : r.value()) out += n + ";";
  return out;
}

// Every call is scripted to get the same done answer naming "x.py", so each must return "x.py;".
// The wanted text is the request as sent() records it: "id " and then the JSON with its keys in
// sorted order.
TEST_F(ScriptsTest, EveryRequestAsSent) {
  // The JSON names the capabilities in sorted order, not in the order given here, so the three
  // true flags are expected on builder, decode and demo.
  ScriptTemplate full{"Uart", "Ann", "http://a", "reads UART", ScriptCaps{true, false, true, false, true, false}};
  // type is both the request scripted on the fake server and the one read back; call returns the
  // names the answer marks as affected.
  struct Case {
    const char* type;
    std::function<std::expected<std::vector<std::string>, Error>(ScriptsApi&)> call;
    std::string want;
  };
  // The empty template still writes every field as an empty string or false, and an empty delete
  // list is still sent as [].
  const Case cases[] = {
      {"create_script", [](ScriptsApi& s) { return s.create("u.py", ScriptTemplate{}); },
       R"(id {"author":"","author_url":"","capabilities":{"builder":false,"builder_object":false,)"
       R"("decode":false,"demo":false,"pattern":false,"trigger":false},"description":"",)"
       R"("file_name":"u.py","name":"","type":"create_script"})"},
      {"create_script", [&](ScriptsApi& s) { return s.create("u.py", full); },
       R"(id {"author":"Ann","author_url":"http://a","capabilities":{"builder":true,"builder_object":false,)"
       R"("decode":true,"demo":true,"pattern":false,"trigger":false},"description":"reads UART",)"
       R"("file_name":"u.py","name":"Uart","type":"create_script"})"},
      {"duplicate_script", [](ScriptsApi& s) { return s.duplicate("a.py", "b.py"); },
       R"(id {"file_name":"a.py","new_file_name":"b.py","type":"duplicate_script"})"},
      {"rename_script", [](ScriptsApi& s) { return s.rename("a.py", "c.py"); },
       R"(id {"file_name":"a.py","new_file_name":"c.py","type":"rename_script"})"},
      {"delete_scripts", [](ScriptsApi& s) { return s.delete_scripts({"b.py", "a.py"}); },
       R"(id {"file_names":["b.py","a.py"],"type":"delete_scripts"})"},
      {"delete_scripts", [](ScriptsApi& s) { return s.delete_scripts({}); },
       R"(id {"file_names":[],"type":"delete_scripts"})"},
      {"import_script", [](ScriptsApi& s) { return s.import_file("n.py", "print(\"x\")\n"); },
       R"(id {"file_name":"n.py","source":"print(\"x\")\n","type":"import_script"})"},
      {"import_script_url", [](ScriptsApi& s) { return s.import_url("http://h/s.py"); },
       R"(id {"type":"import_script_url","url":"http://h/s.py"})"},
      {"set_script_file_access", [](ScriptsApi& s) { return s.set_file_access("a.py", true); },
       R"(id {"enabled":true,"file_name":"a.py","type":"set_script_file_access"})"},
      {"install_scripts", [](ScriptsApi& s) { return s.install({"http://1", "http://0"}, false); },
       R"(id {"overwrite_modified":false,"type":"install_scripts","urls":["http://1","http://0"]})"},
  };
  for (const auto& c : cases) {
    // The fake answers the next request of this type with the listed replies, here one answer of
    // type done.
    script(c.type, R"([{"answer":{"type":"done","affected":["x.py"]}}])");
    EXPECT_EQ(names(c.call(lib())), "x.py;") << c.type;
    EXPECT_EQ(sent(c.type), c.want);
  }
}

// Error reports in an answer: only a non-empty string "error" fails the call. An empty or
// non-string error is passed over, and the affected list is still returned.
TEST_F(ScriptsTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"no affected key", R"({"type":"done"})", ""},
      {"empty list", R"({"type":"done","affected":[]})", ""},
      {"empty error text", R"({"type":"done","error":"","affected":["a","b"]})", "a;b;"},
      {"error of another type", R"({"type":"done","error":5,"affected":["a"]})", "a;"},
      {"refused with a list", R"({"type":"done","error":"read-only","affected":["a"]})",
       "error: the operation failed: read-only"},
      {"affected null", R"({"type":"done","affected":null})",
       "error: could not read the message: invalid type: null"},
      {"a name that is no text", R"({"type":"done","affected":["a",1]})",
       "error: could not read the message: invalid type: integer `1`"},
  };
  // Each case scripts one rename and reads its outcome; a missing or empty affected list yields no
  // names.
  for (const auto& c : cases) {
    script("rename_script", "[{\"answer\":" + c.answer + "}]");
    const auto got = names(lib().rename("a", "b"));
    // Compared on a prefix, so a parser message that adds detail after the wanted start still
    // matches.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  // A handler replaces the scripted reply; the busy answer it builds comes back as a busy error
  // carrying its text.
  server.on("rename_script", [](const json::Value& req) {
    return test::replies(test::busy_answer(req, "syncing"));
  });
  EXPECT_EQ(names(lib().rename("a", "b")), "error: the workspace is busy: syncing");
  // No reply at all: the short time-out keeps the test quick, and the error names the request that
  // went unanswered.
  server.on("rename_script", [](const json::Value&) { return std::vector<test::Reply>{}; });
  lib().set_timeout(100ms);
  EXPECT_EQ(names(lib().rename("a", "b")), "error: timed out waiting for an answer to rename_script");
  // Restored so later requests in this fixture wait the usual time.
  lib().set_timeout(scripts::k_request_timeout);

  // Each online script arrives as an array of seven strings; the result shows them as named
  // fields, in the order they were given.
  const std::string online =
      R"({"type":"online_scripts","scripts":[["n","1","a","u","d","h","r"]]})";
  script("online_scripts", "[{\"answer\":" + online + "}]");
  auto got = lib().online(true);
  ASSERT_TRUE(got) << shown(got.error());
  EXPECT_EQ(rec::to_text(*got),
            R"([{"name":"n","version":"1","author":"a","url":"u","description":"d","help_url":"h","release_notes":"r"}])");
  EXPECT_EQ(sent("online_scripts"), R"(id {"refresh":true,"type":"online_scripts"})");
  // A non-empty error fails the call even with a well-formed list, and scripts given as an object
  // instead of a list is a JSON error.
  script("online_scripts", R"([{"answer":{"type":"online_scripts","error":"offline","scripts":[]}}])");
  EXPECT_EQ(shown(lib().online(false).error()), "the operation failed: offline");
  script("online_scripts", R"([{"answer":{"type":"online_scripts","scripts":{}}}])");
  EXPECT_EQ(lib().online(false).error().kind(), Error::Kind::Json);

  // Usage reads no error text.
  script("script_usage", R"([{"answer":{"type":"script_usage","error":"ignored"}}])");
  // With no "usage" member, the answer reads as an empty list rather than a failure.
  auto usage = lib().usage();
  ASSERT_TRUE(usage) << shown(usage.error());
  EXPECT_TRUE(usage->empty());
  script("script_usage", R"([{"answer":{"type":"script_usage","usage":[{"file_name":"a","instances":2,"workspaces":1}]}}])");
  usage = lib().usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(rec::to_text(*usage), R"([{"file_name":"a","instances":2,"workspaces":1}])");
  EXPECT_EQ(sent("script_usage"), R"(id {"type":"script_usage"})");
}

// Cached from pushed "scripts" events, not from a request. The capabilities array is read by
// position, and its sixth flag is expected as pattern.
TEST_F(ScriptsTest, CachedLibrary) {
  EXPECT_TRUE(lib().all().empty());
  EXPECT_EQ(lib().library_dir(), "");
  const std::string script_desc =
      R"({"file_name":"a.py","name":"A","version":"1","author":"x","description":"",)"
      R"("help_url":"","capabilities":[true,false,false,false,false,true],"origin_url":"",)"
      R"("modified":false,"file_access":true})";
  push({R"({"type":"scripts","library_dir":"/lib","scripts":[)" + script_desc + "]}"});
  ASSERT_EQ(lib().all().size(), 1u);
  EXPECT_TRUE(lib().all()[0].capabilities.pattern);
  EXPECT_EQ(lib().library_dir(), "/lib");
  // A non-string library_dir, or a script entry missing its fields, rejects the whole event. Both
  // the list and the directory fall back to empty instead of keeping the earlier values.
  push({R"({"type":"scripts","library_dir":7,"scripts":[)" + script_desc + R"(,{"file_name":"b"}]})"});
  EXPECT_TRUE(lib().all().empty());
  EXPECT_EQ(lib().library_dir(), "");
}

TEST_F(ScriptsTest, SyncTakesTheOutcomeOfItsOwnRequest) {
  // Builds one script_sync event reply with zero counters, plus the members a case adds.
  auto sync = [](std::string_view members) {
    return R"({"event":{"type":"script_sync","downloaded":0,"updated":0,"skipped":0,"failed":0,)" +
           std::string(members) + "}}";
  };
  const std::string stale_done =
      R"({"type":"script_sync","status":"done","downloaded":0,"updated":0,"skipped":0,"failed":0})";
  const std::string stale_error =
      R"({"type":"script_sync","status":"error","error":"old","downloaded":0,"updated":0,"skipped":0,"failed":0})";
  // cached holds script_sync states pushed before the request, which must not be taken as its
  // outcome. steps are the replies that follow the request.
  struct Case {
    const char* name;
    std::vector<std::string> cached;
    std::string steps;  // the replies to "sync_scripts"
    std::chrono::milliseconds timeout;
    std::string want;
  };
  // The first finished status after the request decides. Running and "Done" (case differs) are not
  // finished, so the wait goes on. An error before a done wins ("overtaken"), and an error with no
  // text or an empty one gets a generic message.
  const Case cases[] = {
      {"done", {}, sync(R"("status":"running")") + "," + sync(R"("status":"done")"), 2000ms, "ok"},
      {"idle", {}, sync(R"("status":"idle","error":null)"), 2000ms, "ok"},
      {"a stale outcome is no answer", {stale_done}, sync(R"("status":"error","error":"no network")"),
       2000ms, "the operation failed: no network"},
      {"a stale error is no answer", {stale_error}, sync(R"("status":"done")"), 2000ms, "ok"},
      {"a stale outcome, nothing new", {stale_done}, "", 200ms, "timed out waiting for the library sync"},
      {"zero time-out", {stale_done}, "", 0ms,
       "timed out waiting for the library sync"},
      {"overtaken", {}, sync(R"("status":"error","error":"disk full")") + "," + sync(R"("status":"done")"),
       2000ms, "the operation failed: disk full"},
      {"status error without text", {}, sync(R"("status":"error")"), 2000ms,
       "the operation failed: the library sync ended with status error"},
      {"status error with an empty text", {}, sync(R"("status":"error","error":"")"), 2000ms,
       "the operation failed: the library sync ended with status error"},
      {"status case matters", {}, sync(R"("status":"Done")") + "," + sync(R"("status":"idle")"), 2000ms,
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from reconnect(), so pushed states and scripted replies of one case do not
    // reach the next.
    reconnect();
    push(c.cached);
    script("sync_scripts", "[" + c.steps + "]");
    auto r = lib().sync(c.timeout);
    EXPECT_EQ(r ? "ok" : shown(r.error()), c.want) << c.name;
    // Unlike the other requests, the sync request is recorded without the "id " prefix.
    EXPECT_EQ(sent("sync_scripts"), R"({"type":"sync_scripts"})") << c.name;
  }
  // After the connection has closed, sync fails at once with the Closed kind.
  wait_closed();
  EXPECT_EQ(lib().sync(1s).error().kind(), Error::Kind::Closed);
}

}  // namespace
}  // namespace kv
