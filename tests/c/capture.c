/* The capture and trigger families, seen from C: refused arguments send
 * nothing, captures run against the stand-in server, and the trigger
 * builders' texts and messages. */
#include <korvane.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "driver/fake_c.h"
#include "session.h"

/* Greets as workspace 7 and scripts a device_info answer with no rows. settle relies on that
   answer, so every test that calls settle must open through here. */
static void open_all(void) {
  start_fake(NULL, "{\"type\":\"hello\",\"workspace_id\":7,\"device_name\":\"Dev\"}");
  kvt_on(fake, "device_info", "[{\"answer\":{\"type\":\"device_info\",\"rows\":[]}}]");
  connect_all(k_connect);
}

/* Every event pushed before this call has been applied once it returns: the
 * answer comes after them. */
static void settle(void) {
  /* The answer is requested after any pushed events, so once it arrives those events have been
     applied. The returned string belongs to the caller. */
  char *info = kv_workspace_device_info(ws);
  CHECK(info != NULL);
  kv_string_free(info);
}

/* ---- refused arguments --------------------------------------------------- */

static const unsigned short k_channels[] = {1, 2};

/* Each row checks one refused call. The refusals table pairs it with the message kv_last_error
   must then hold: run gives -1, start gives KV_ERR_ARGUMENT and the getters give their empty
   values. c_run_hu expects the NULL-handle message, so the handle is checked before the request
   text. The 1e40 trigger position is valid JSON but lies outside single precision, so it becomes
   "not finite" rather than a JSON fault. */
ROW_FN(c_run_h, kv_capture_run(NULL, NULL, 1.0) == -1)
ROW_FN(c_run_hu, kv_capture_run(NULL, k_bad, 1.0) == -1)
ROW_FN(c_run_u, kv_capture_run(ws, k_bad, 1.0) == -1)
ROW_FN(c_start_h, kv_capture_start(NULL, NULL) == KV_ERR_ARGUMENT)
ROW_FN(c_start_u, kv_capture_start(ws, k_bad) == KV_ERR_ARGUMENT)
ROW_FN(c_stop_h, kv_capture_stop(NULL) == KV_ERR_ARGUMENT)
ROW_FN(c_wait_h, kv_capture_wait(NULL, 1.0) == -1)
ROW_FN(c_state_h, gives_null(kv_capture_state(NULL)))
ROW_FN(c_running_h, kv_capture_running(NULL) == false)
ROW_FN(c_config_h, gives_null(kv_capture_config(NULL)))
ROW_FN(c_rate_h, kv_capture_sample_rate(NULL) == 0)
ROW_FN(c_count_h, kv_capture_trigger_count(NULL) == 0)
ROW_FN(c_last_h, kv_capture_last_sample(NULL) == -1)
ROW_FN(c_seconds_h, kv_capture_seconds(NULL, 1000) == 0.0)

/* The JSON argument rule, on the capture request. */
#define RUN_ROW(fn, json) ROW_FN(fn, kv_capture_run(ws, json, 1.0) == -1)
#define START_ROW(fn, json) ROW_FN(fn, kv_capture_start(ws, json) == KV_ERR_ARGUMENT)
RUN_ROW(j_sample, "{\"sample\":5}")
RUN_ROW(j_upper, "{\"Samples\":5}")
RUN_ROW(j_empty, "")
RUN_ROW(j_trailing, "{} x")
RUN_ROW(j_twice, "{\"samples\":1,\"samples\":2}")
RUN_ROW(j_fraction, "{\"samples\":1.5}")
RUN_ROW(j_eleven, "[1,null,null,null,null,null,null,null,null,null,null]")
START_ROW(j_number, "5")
START_ROW(j_rate, "{\"sample_rate\":-1}")
START_ROW(j_trigger, "{\"trigger\":{\"trig_a\":{\"kind\":\"spark\"}}}")
/* Valid JSON, but a trigger position beyond single precision is the caller's
   bad argument, and nothing is sent. */
#define FAR_TRIGGER                                                                  \
  "{\"trigger\":{\"trig_a\":{\"kind\":\"none\"},\"trig_b\":{\"kind\":\"none\"},"    \
  "\"sequence\":\"a_or_b\",\"position\":1e40,\"mode\":\"single\"}}"
ROW_FN(j_far_start, kv_capture_start(ws, FAR_TRIGGER) == KV_ERR_ARGUMENT)
ROW_FN(j_far_run, kv_capture_run(ws, FAR_TRIGGER, 1.0) == -1)

/* Trigger builders that fail talk to no server either. */
ROW_FN(t_edge_n, gives_null(kv_trigger_edge(1, NULL, 0.0, NULL)))
ROW_FN(t_edge_u, gives_null(kv_trigger_edge(1, k_bad, 0.0, NULL)))
ROW_FN(t_pulse_n, gives_null(kv_trigger_pulse(1, NULL, 0.0, 1.0, 0.0, NULL)))
ROW_FN(t_pulse_u, gives_null(kv_trigger_pulse(1, k_bad, 0.0, 1.0, 0.0, NULL)))
ROW_FN(t_logic_n, gives_null(kv_trigger_logic(NULL, 3, 0.0, NULL)))
ROW_FN(t_ext_n, gives_null(kv_trigger_external(NULL, "50", 0.0, NULL)))
ROW_FN(t_ext_u, gives_null(kv_trigger_external("rising", k_bad, 0.0, NULL)))
ROW_FN(t_ext_both, gives_null(kv_trigger_external(NULL, k_bad, 0.0, NULL)))
ROW_FN(t_ext_both2, gives_null(kv_trigger_external(k_bad, NULL, 0.0, NULL)))
ROW_FN(t_steps_u, gives_null(kv_trigger_steps(k_bad, 0.0, NULL)))
ROW_FN(t_steps_j, gives_null(kv_trigger_steps("[{}]", 0.0, NULL)))
ROW_FN(t_mode_u, gives_null(kv_trigger_logic(k_channels, 2, 0.0, k_bad)))
ROW_FN(t_seq_n, gives_null(kv_trigger_sequence("{}", "{}", NULL)))
ROW_FN(t_seq_u, gives_null(kv_trigger_sequence("{}", "{}", k_bad)))

#define JSON_ERR "the capture request was not valid JSON: "
#define FIELDS                                                                          \
  "expected one of `samples`, `sample_rate`, `trigger`, `mode`, `logic_levels`, `pulls`, " \
  "`probes`, `industrial`, `state_clock_channel`, `state_edge`"

static const struct refusal refusals[] = {
    {"run NULL handle", c_run_h, k_null_ws, 0},
    {"run NULL handle, bad request", c_run_hu, k_null_ws, 0},
    {"run bad request", c_run_u, k_not_utf8, 0},
    {"start NULL handle", c_start_h, k_null_ws, 0},
    {"start bad request", c_start_u, k_not_utf8, 0},
    {"stop NULL handle", c_stop_h, k_null_ws, 0},
    {"wait NULL handle", c_wait_h, k_null_ws, 0},
    {"state NULL handle", c_state_h, k_null_ws, 0},
    {"running NULL handle", c_running_h, k_null_ws, 0},
    {"config NULL handle", c_config_h, k_null_ws, 0},
    {"sample_rate NULL handle", c_rate_h, k_null_ws, 0},
    {"trigger_count NULL handle", c_count_h, k_null_ws, 0},
    {"last_sample NULL handle", c_last_h, k_null_ws, 0},
    {"seconds NULL handle", c_seconds_h, k_null_ws, 0},
    {"request key without its s", j_sample,
     JSON_ERR "unknown field `sample`, " FIELDS " at line 1 column 9", 0},
    {"request key in capitals", j_upper, JSON_ERR "unknown field `Samples`, " FIELDS, 1},
    {"empty request", j_empty, JSON_ERR "EOF while parsing a value at line 1 column 0", 0},
    {"request with more after it", j_trailing, JSON_ERR "trailing characters at line 1 column 4", 0},
    {"request key twice", j_twice, JSON_ERR "duplicate field `samples` at line 1 column 22", 0},
    {"samples with a fraction", j_fraction,
     JSON_ERR "invalid type: floating point `1.5`, expected i64 at line 1 column 14", 0},
    {"request array of eleven", j_eleven, JSON_ERR "trailing characters", 1},
    {"request a number", j_number,
     JSON_ERR "invalid type: integer `5`, expected struct CaptureRequest at line 1 column 1", 0},
    {"negative rate", j_rate, JSON_ERR "invalid value: integer `-1`, expected u64", 1},
    {"unknown trigger kind", j_trigger, JSON_ERR "unknown variant `spark`", 1},
    {"start with a trigger position out of range", j_far_start,
     "the capture request was not valid: the trigger position was not finite", 0},
    {"run with a trigger position out of range", j_far_run,
     "the capture request was not valid: the trigger position was not finite", 0},
    {"edge NULL", t_edge_n, k_null_text, 0},
    {"edge bad", t_edge_u, k_not_utf8, 0},
    {"pulse NULL polarity", t_pulse_n, k_null_text, 0},
    {"pulse bad polarity", t_pulse_u, k_not_utf8, 0},
    {"logic NULL list", t_logic_n, "the channel list was NULL", 0},
    {"external NULL edge", t_ext_n, k_null_text, 0},
    {"external bad impedance", t_ext_u, k_not_utf8, 0},
    {"external both, impedance bad", t_ext_both, k_not_utf8, 0},
    {"external both, impedance NULL", t_ext_both2, k_null_text, 0},
    {"steps bad", t_steps_u, k_not_utf8, 0},
    {"steps without cells", t_steps_j,
     "the steps was not valid JSON: missing field `cells` at line 1 column 3", 0},
    {"mode bad", t_mode_u, k_not_utf8, 0},
    {"sequence NULL order", t_seq_n, k_null_text, 0},
    {"sequence bad order", t_seq_u, k_not_utf8, 0},
};

/* settle comes first so the traffic from connecting is finished before the rows run. Rows whose
   fourth field is 1 list a message without its line and column, or cut short. */
static void test_refusals(void) {
  open_all();
  settle();
  check_refusals(refusals, sizeof refusals / sizeof refusals[0]);
  close_all();
}

/* ---- captures against the stand-in ---------------------------------------- */

#define STATE(s, last) \
  "{\"event\":{\"type\":\"state\",\"state\":\"" s "\",\"last_sample\":" #last ",\"data_gen\":1}"

/* Runs against one scripted server in sequence: the getters before any state, runs and starts with
   scripted answers, refusals and time-outs, pushed config, and a dropped connection. Each kvt_on
   replaces the answers for start_capture, so later steps depend on the scripts set just before
   them. */
static void test_capture(void) {
  open_all();
  /* The getters before anything is known; they clear the last error. */
  CHECK_TEXT(kv_capture_state(ws), "idle");
  CHECK(kv_capture_running(ws) == false);
  CHECK(kv_capture_sample_rate(ws) == 0);
  CHECK(kv_capture_trigger_count(ws) == 0);
  /* -1 means no sample is known yet; 0 would be a real sample index. */
  CHECK(kv_capture_last_sample(ws) == -1);
  CHECK(kv_capture_seconds(NULL, 5) == 0.0);
  CHECK_ERROR(k_null_ws);
  /* The same call on a live handle succeeds with 0.0, since no rate is known, and it clears the
     error the NULL call set. */
  CHECK(kv_capture_seconds(ws, 5) == 0.0);
  CHECK_ERROR(NULL);
  /* Unlike the getters above, the config getter stores a message when it has nothing to give. */
  CHECK_TEXT(kv_capture_config(ws), NULL);
  CHECK_ERROR("no capture has been configured yet");

  /* A run with every option left to the server; running and finished arrive
   * together. */
  kvt_on(fake, "start_capture", "[" STATE("sampling", -1) "}," STATE("idle", 1234) "}]");
  /* The server sends both states at once, and run returns the last_sample of the idle state, 1234.
     A NULL request sends only the type member. */
  CHECK(kv_capture_run(ws, NULL, 5.0) == 1234);
  CHECK_ERROR(NULL);
  CHECK_REQUEST("start_capture", "{\"type\":\"start_capture\"}");
  CHECK(kv_capture_last_sample(ws) == 1234);

  /* The request as given, a trigger made by the builders inside it. */
  char *trigger = kv_trigger_edge(2, "rising", 0.25, NULL);
  /* A fixed buffer: the builder's edge trigger text is far shorter than 512 bytes. */
  char request[512];
  snprintf(request, sizeof request, "{\"samples\":-1,\"trigger\":%s}", shown(trigger));
  kv_string_free(trigger);
  /* The same script answers again, so the result is again 1234. */
  CHECK(kv_capture_run(ws, request, 5.0) == 1234);
  /* The sent request has its keys in sorted order with type last: samples, trigger, type, and
     inside the trigger mode, position, sequence, trig_a, trig_b. The builder's own order differs.
     samples -1 is passed on as given. */
  CHECK_REQUEST("start_capture",
                "{\"samples\":-1,\"trigger\":{\"mode\":\"single\",\"position\":0.25,"
                "\"sequence\":\"a_or_b\",\"trig_a\":{\"channel\":2,\"edge\":\"rising\","
                "\"kind\":\"edge\"},\"trig_b\":{\"kind\":\"none\"}},\"type\":\"start_capture\"}");

  /* Start, then wait for that capture, not the cached one. */
  kvt_on(fake, "start_capture",
         "[" STATE("sampling", -1) ",\"after\":100}," STATE("idle", 555) ",\"after\":200}]");
  /* The array form puts samples first, so [1000] is sent as {"samples":1000}. */
  CHECK(kv_capture_start(ws, "[1000]") == KV_OK);
  /* Returns 555 from the capture just started, not the cached 1234. */
  CHECK(kv_capture_wait(ws, 5.0) == 555);
  CHECK_REQUEST("start_capture", "{\"samples\":1000,\"type\":\"start_capture\"}");
  CHECK(kv_capture_stop(ws) == KV_OK);
  CHECK_REQUEST("stop_capture", "{\"type\":\"stop_capture\"}");

  /* Refused, then timed out: -1 and the message; no time-out below zero. */
  kvt_on(fake, "start_capture",
         "[{\"event\":{\"type\":\"capture_refused\",\"reason\":\"no probe\"}}]");
  /* A capture_refused event ends the run at once with -1, and its reason goes into the message. */
  CHECK(kv_capture_run(ws, "{}", 5.0) == -1);
  CHECK_ERROR("the capture was refused: no probe");
  kvt_on(fake, "start_capture", "[]");
  /* With no events scripted, a NaN time-out does not wait forever: the run gives up with the start
     time-out message. */
  CHECK(kv_capture_run(ws, "[]", NAN) == -1);
  CHECK_ERROR("timed out waiting for the capture to start");
  kvt_on(fake, "start_capture", "[" STATE("sampling", -1) "}]");
  /* Long enough for the running state to come first on a busy machine. */
  CHECK(kv_capture_run(ws, NULL, 1.0) == -1);
  /* Only the sampling state arrived, so the wait ends at the finish stage, and afterwards the
     cached state still reads as sampling. */
  CHECK_ERROR("timed out waiting for the capture to finish");
  CHECK(kv_capture_running(ws) == true);
  CHECK_TEXT(kv_capture_state(ws), "sampling");

  /* The getters over pushed messages. */
  kvt_push(fake,
           "{\"type\":\"capture_config\",\"sample_rate\":1000,\"requested_samples\":10,"
           "\"mode\":\"timing\",\"logic_levels\":[1.5],\"industrial\":[],\"pulls\":[],"
           "\"probes\":[\"R410\"],\"trigger_count\":4,\"edited_channels\":[2]}");
  /* 4294967297 is 2^32 + 1, and the getter below shows it as 1, its value modulo 2^32. */
  kvt_push(fake, "{\"type\":\"trigger_count\",\"count\":4294967297}");
  settle();
  CHECK(kv_capture_sample_rate(ws) == 1000);
  /* The later trigger_count push replaces the config's count of 4 for this getter. */
  CHECK(kv_capture_trigger_count(ws) == 1);
  /* 500 samples at 1000 samples per second is 0.5 seconds. */
  CHECK(kv_capture_seconds(ws, 500) == 0.5);
  /* The config comes back in field order, and the optional fields left out of the push
     (state_clock_channel, state_edge, trigger) are written as null. Its trigger_count stays 4, as
     pushed, even though the getter reads 1. */
  CHECK_TEXT(kv_capture_config(ws),
             "{\"type\":\"capture_config\",\"sample_rate\":1000,\"requested_samples\":10,"
             "\"mode\":\"timing\",\"state_clock_channel\":null,\"state_edge\":null,"
             "\"logic_levels\":[1.5],\"industrial\":[],\"pulls\":[],\"probes\":[\"R410\"],"
             "\"trigger\":null,\"trigger_count\":4,\"edited_channels\":[2]}");
  CHECK_ERROR(NULL);

  /* The server goes during a run without a time-out limit. */
  kvt_on(fake, "start_capture", "[" STATE("sampling", -1) "},{\"abort\":true,\"after\":100}]");
  /* INFINITY waits without limit, so only the closed connection ends the run. */
  CHECK(kv_capture_run(ws, NULL, INFINITY) == -1);
  CHECK_ERROR("the connection closed: the server closed the connection");
  /* After the close, a wait fails at once with the same message. */
  CHECK(kv_capture_wait(ws, INFINITY) == -1);
  CHECK_ERROR("the connection closed: the server closed the connection");
  close_all();
}

/* ---- trigger builders ------------------------------------------------------ */

#define NONE "{\"kind\":\"none\"}"
/* REQ leaves its object open; SINGLE and NORMAL close it, so REQ plus either tail is one whole
   request. Its key order is the one the builders write. */
#define REQ(a, b, tail) "{\"trig_a\":" a ",\"trig_b\":" b tail
#define SINGLE(pos) ",\"sequence\":\"a_or_b\",\"position\":" pos ",\"mode\":\"single\"}"
#define NORMAL(pos) ",\"sequence\":\"a_or_b\",\"position\":" pos ",\"mode\":\"normal\"}"
#define EDGE2 "{\"kind\":\"edge\",\"channel\":2,\"edge\":\"rising\"}"

/* Each row owns text and frees it after its check. A NULL want expects the builder to fail. */
struct built {
  const char *name;
  char *text;       /* the call's result */
  const char *want; /* the text, or NULL for a failure (messages: below) */
};

static void test_triggers(void) {
  /* 65535 is the largest unsigned short, so the full channel range is tried. */
  const unsigned short channels[] = {0, 7, 65535};
  char *edge_a = kv_trigger_edge(2, "rising", 0.5, "normal");
  char *edge_b = kv_trigger_edge(4, "falling", 0.75, NULL);
  char padded[256];
  /* edge_b wrapped in whitespace, which kv_trigger_sequence accepts as B. */
  snprintf(padded, sizeof padded, " \t%s\r\n", shown(edge_b));
  char trailing[256];
  /* edge_b followed by " x", which kv_trigger_sequence refuses with trailing characters. */
  snprintf(trailing, sizeof trailing, "%s x", shown(edge_b));
  const double nan = NAN;

  /* Worked cases: positions 2.0 and 1e300 clamp to 0.9 and -1.0 clamps to 0.0, while NaN fails. A
     pulse width of -1.0 or NaN becomes null, while 0.0 stays. An empty polarity passes. Steps
     accept the object and array forms and write t_min 1 as 1.0. A sequence keeps A's position,
     0.5, even though A's mode was normal. */
  struct built rows[] = {
      {"edge", kv_trigger_edge(2, "rising", 0.25, NULL), REQ(EDGE2, NONE, SINGLE("0.25"))},
      {"falling, normal", kv_trigger_edge(65535, "falling", 0.0, "normal"),
       REQ("{\"kind\":\"edge\",\"channel\":65535,\"edge\":\"falling\"}", NONE, NORMAL("0.0"))},
      {"edge in capitals", kv_trigger_edge(2, "Rising", 0.0, NULL), NULL},
      {"position above", kv_trigger_edge(2, "rising", 2.0, NULL), REQ(EDGE2, NONE, SINGLE("0.9"))},
      {"position below", kv_trigger_edge(2, "rising", -1.0, NULL), REQ(EDGE2, NONE, SINGLE("0.0"))},
      {"position beyond single precision", kv_trigger_edge(2, "rising", 1e300, NULL),
       REQ(EDGE2, NONE, SINGLE("0.9"))},
      {"position not a number", kv_trigger_edge(2, "rising", nan, NULL), NULL},
      {"mode single", kv_trigger_edge(2, "rising", 0.0, "single"), REQ(EDGE2, NONE, SINGLE("0.0"))},
      {"pulse", kv_trigger_pulse(1, "high", -1.0, 0.0, 0.1, NULL),
       REQ("{\"kind\":\"pulse\",\"channel\":1,\"polarity\":\"high\",\"min_width\":null,"
           "\"max_width\":0.0}",
           NONE, SINGLE("0.1"))},
      {"pulse with a NaN width", kv_trigger_pulse(1, "", 2.5e-6, nan, 0.0, NULL),
       REQ("{\"kind\":\"pulse\",\"channel\":1,\"polarity\":\"\",\"min_width\":2.5e-6,"
           "\"max_width\":null}",
           NONE, SINGLE("0.0"))},
      {"logic", kv_trigger_logic(channels, 3, 0.0, "normal"),
       REQ("{\"kind\":\"logic\",\"channels\":[0,7,65535]}", NONE, NORMAL("0.0"))},
      {"logic, NULL and none", kv_trigger_logic(NULL, 0, 0.0, NULL),
       REQ("{\"kind\":\"logic\",\"channels\":[]}", NONE, SINGLE("0.0"))},
      {"external", kv_trigger_external("rising", "50ohm", 0.0, NULL),
       REQ("{\"kind\":\"ext\",\"edge\":\"rising\",\"impedance\":\"50ohm\"}", NONE, SINGLE("0.0"))},
      {"steps NULL", kv_trigger_steps(NULL, 0.0, NULL),
       REQ("{\"kind\":\"steps\",\"steps\":[]}", NONE, SINGLE("0.0"))},
      {"steps", kv_trigger_steps("[{\"cells\":[\"1\",\"X\"],\"t_min\":1},[[],null,2.5]]", 0.0, NULL),
       REQ("{\"kind\":\"steps\",\"steps\":[{\"cells\":[\"1\",\"X\"],\"t_min\":1.0,\"t_max\":null},"
           "{\"cells\":[],\"t_min\":null,\"t_max\":2.5}]}",
           NONE, SINGLE("0.0"))},
      {"immediate", kv_trigger_immediate(), REQ(NONE, NONE, SINGLE("0.0"))},
      {"sequence keeps A's position, mode single", kv_trigger_sequence(edge_a, padded, "a_then_b"),
       REQ(EDGE2, "{\"kind\":\"edge\",\"channel\":4,\"edge\":\"falling\"}",
           ",\"sequence\":\"a_then_b\",\"position\":0.5,\"mode\":\"single\"}")},
      {"sequence with more after B", kv_trigger_sequence(edge_a, trailing, "a_and_b"), NULL},
  };
  /* Each row's text is freed whether or not it matched. */
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const struct built *r = &rows[i];
    if (!same(r->text, r->want)) {
      fprintf(stderr, "trigger \"%s\": \"%s\", expected \"%s\"\n", r->name, shown(r->text),
              shown(r->want));
      ++failures;
    }
    kv_string_free(r->text);
  }
  /* The last row's message is still there: every call cleared the one before. */
  CHECK(starts(kv_last_error(), "a trigger was not one this library built: trailing characters"));
  /* The builder results used as inputs are freed only after every sequence row has used them. */
  kv_string_free(edge_a);
  kv_string_free(edge_b);
}

/* Each message is the one stored by its own call. */
struct message_row {
  const char *name;
  /* Takes no arguments, so each row's call is fixed, and its message is read straight after it. */
  char *(*call)(void);
  /* The exact text kv_last_error must hold after the call, which must give NULL. */
  const char *message;
};

/* Edge names are case-sensitive. */
static char *m_edge(void) { return kv_trigger_edge(2, "Rising", 0.0, NULL); }
/* The position and the mode are both bad, and the position message is stored, so the position is
   checked first. */
static char *m_nan(void) { return kv_trigger_edge(2, "rising", NAN, "bad"); }
static char *m_mode(void) { return kv_trigger_edge(2, "rising", 0.0, "Normal"); }
/* Both triggers are NULL and the order is bad; the order message wins, so the order is checked
   before the triggers. */
static char *m_order(void) { return kv_trigger_sequence(NULL, NULL, "a_or"); }
/* A is malformed and B is NULL, and the stored message is B's NULL message. */
static char *m_b_wins(void) { return kv_trigger_sequence("{", NULL, "a_or_b"); }
/* A is the number 5 while B is an array-form trigger; the stored message is A's, at column 1. */
static char *m_a(void) {
  return kv_trigger_sequence(
      "5", "[{\"kind\":\"none\"},{\"kind\":\"none\"},\"a_or_b\",0.5]", "a_or_b");
}
/* Column 66 is B's closing brace, so B's missing position is reported before its trailing " x" is
   reached. A's bad sequence "x" does not show. */
static char *m_b(void) {
  return kv_trigger_sequence(
      "{\"trig_a\":{\"kind\":\"none\"},\"trig_b\":{\"kind\":\"none\"},\"sequence\":\"x\","
      "\"position\":0}",
      "{\"trig_a\":{\"kind\":\"none\"},\"trig_b\":{\"kind\":\"none\"},\"sequence\":\"x\"} x",
      "a_or_b");
}
/* An empty string is not the same as NULL: NULL gives an empty step list, while "" fails as JSON
   at column 0. */
static char *m_steps(void) { return kv_trigger_steps("", 0.0, NULL); }

static void test_trigger_messages(void) {
  static const struct message_row rows[] = {
      {"edge", m_edge, "an edge is \"rising\" or \"falling\", not \"Rising\""},
      {"position before mode", m_nan, "the trigger position was not a number"},
      {"mode", m_mode, "a trigger mode is \"single\" or \"normal\", not \"Normal\""},
      {"order first", m_order, "an order is one of a_or_b, a_then_b, b_then_a, a_and_b, not \"a_or\""},
      {"B's message wins", m_b_wins, k_null_text},
      {"A's alone", m_a,
       "a trigger was not one this library built: invalid type: integer `5`, expected struct "
       "TriggerRequest at line 1 column 1"},
      {"B missing its position", m_b,
       "a trigger was not one this library built: missing field `position` at line 1 column 66"},
      {"steps", m_steps, "the steps was not valid JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    char *text = rows[i].call();
    /* A row fails if the builder returned text, or if the stored message differs. */
    if (text != NULL || !same(kv_last_error(), rows[i].message)) {
      fprintf(stderr, "trigger message \"%s\": \"%s\", expected \"%s\"\n", rows[i].name,
              shown(kv_last_error()), rows[i].message);
      ++failures;
    }
    kv_string_free(text);
  }
  /* A builder that succeeds clears the message left by the last row. */
  char *ok = kv_trigger_immediate();
  CHECK(ok != NULL);
  CHECK_ERROR(NULL);
  kv_string_free(ok);
}

/* Each test opens and closes its own connection where it needs one. The exit status is 1 when any
   check failed. */
int main(void) {
  RUN(test_refusals);
  RUN(test_capture);
  RUN(test_triggers);
  RUN(test_trigger_messages);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
