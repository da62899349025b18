/* The server and workspace families, seen from C against the stand-in
 * server. */
#include <korvane.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "driver/fake_c.h"
#include "session.h"

/* The hello event the fake server sends for every open_workspace in these tests: workspace 7 on
   "Dev" with two channels whose labels are "clk" and "data". Later checks expect id 7, these
   channel entries and the label lookups. */
static const char k_hello[] =
    "{\"type\":\"hello\",\"workspace_id\":7,\"device_name\":\"Dev\","
    "\"channels\":[{\"name\":\"CH1\",\"color\":\"red\",\"ch_label\":\"clk\"},"
    "{\"name\":\"CH2\",\"color\":\"blue\",\"ch_label\":\"data\"}]}";

/* A fresh stand-in with a workspace opened on it. */
static void open_all(const char *greeting, double timeout) {
  /* Scripts open_workspace to answer with k_hello. A NULL greeting is passed through to kvt_start
     unchanged. */
  start_fake(greeting, k_hello);
  /* The timeout given here is also every later request's default, which test_statuses relies on.
     If connecting or creating fails, connect_all releases everything and stops the test. */
  connect_all(timeout);
  /* Connecting and creating must leave no message, so each test starts with a clear last error. */
  CHECK(kv_last_error() == NULL);
}

/* ---- refused arguments --------------------------------------------------- */

static int gives_no_ws(kv_workspace *w) {
  /* Frees whatever came back, so a handle returned by mistake is not leaked. The row passes only
     when the pointer was NULL. */
  kv_workspace_free(w);
  return w == NULL;
}
/* The server counterpart of gives_no_ws: it disconnects any handle that came back and passes only
   on NULL. */
static int gives_no_srv(kv_server *s) {
  kv_server_disconnect(s);
  return s == NULL;
}

/* Each row is a static function making one call that must be refused. The suffix h passes a NULL
   handle, n a NULL text and u k_bad, which the table pairs with k_not_utf8. The rows read the srv
   and ws that open_all set, so they run only inside test_refusals. */
ROW_FN(s_open_h, gives_no_ws(kv_server_open(NULL, "p")))
ROW_FN(s_open_hn, gives_no_ws(kv_server_open(NULL, NULL)))
ROW_FN(s_open_n, gives_no_ws(kv_server_open(srv, NULL)))
ROW_FN(s_open_u, gives_no_ws(kv_server_open(srv, k_bad)))
ROW_FN(s_create_h, gives_no_ws(kv_server_create(NULL, "d")))
ROW_FN(s_create_n, gives_no_ws(kv_server_create(srv, NULL)))
ROW_FN(s_create_u, gives_no_ws(kv_server_create(srv, k_bad)))
ROW_FN(s_attach_h, gives_no_ws(kv_server_attach(NULL, 1)))
ROW_FN(s_devices_h, gives_null(kv_server_devices(NULL)))
ROW_FN(s_info_h, gives_null(kv_server_info(NULL)))
ROW_FN(s_workspaces_h, gives_null(kv_server_workspaces(NULL)))
ROW_FN(s_caps_h, gives_null(kv_server_capabilities(NULL, "d")))
ROW_FN(s_caps_n, gives_null(kv_server_capabilities(srv, NULL)))
ROW_FN(s_caps_u, gives_null(kv_server_capabilities(srv, k_bad)))
ROW_FN(s_file_h, gives_null(kv_server_file_info(NULL, "p")))
ROW_FN(s_file_n, gives_null(kv_server_file_info(srv, NULL)))
ROW_FN(s_file_u, gives_null(kv_server_file_info(srv, k_bad)))
ROW_FN(s_shutdown_h, kv_server_shutdown(NULL) == KV_ERR_ARGUMENT)
ROW_FN(s_connect_u, gives_no_srv(kv_server_connect(k_bad)))
ROW_FN(s_connect_with_u, gives_no_srv(kv_server_connect_with(k_bad, 1.0, true)))

ROW_FN(w_id_h, kv_workspace_id(NULL) == 0)
ROW_FN(w_path_h, gives_null(kv_workspace_path(NULL)))
ROW_FN(w_dirty_h, kv_workspace_dirty(NULL) == false)
ROW_FN(w_name_h, gives_null(kv_workspace_device_name(NULL)))
ROW_FN(w_channels_h, gives_null(kv_workspace_channels(NULL)))
ROW_FN(w_channel_h, kv_workspace_channel(NULL, "CH1") == -1)
ROW_FN(w_channel_n, kv_workspace_channel(ws, NULL) == -1)
ROW_FN(w_channel_u, kv_workspace_channel(ws, k_bad) == -1)
ROW_FN(w_ui_h, gives_null(kv_workspace_ui_state(NULL)))
ROW_FN(w_close_h, kv_workspace_close(NULL) == KV_ERR_ARGUMENT)
ROW_FN(w_set_ui_h, kv_workspace_set_ui_state(NULL, "s", true) == KV_ERR_ARGUMENT)
ROW_FN(w_set_ui_n, kv_workspace_set_ui_state(ws, NULL, true) == KV_ERR_ARGUMENT)
ROW_FN(w_set_ui_u, kv_workspace_set_ui_state(ws, k_bad, false) == KV_ERR_ARGUMENT)
ROW_FN(w_attach_h, kv_workspace_attach_device(NULL, "S1") == KV_ERR_ARGUMENT)
ROW_FN(w_attach_n, kv_workspace_attach_device(ws, NULL) == KV_ERR_ARGUMENT)
ROW_FN(w_attach_u, kv_workspace_attach_device(ws, k_bad) == KV_ERR_ARGUMENT)
ROW_FN(w_save_h, kv_workspace_save(NULL, "p", 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_save_hn, kv_workspace_save(NULL, NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_save_n, kv_workspace_save(ws, NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_save_u, kv_workspace_save(ws, k_bad, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_export_h, kv_workspace_export_csv(NULL, "p", NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_export_n, kv_workspace_export_csv(ws, NULL, NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_export_u, kv_workspace_export_csv(ws, k_bad, NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_export_nu, kv_workspace_export_csv(ws, NULL, k_bad, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_export_ju, kv_workspace_export_csv(ws, "p", k_bad, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(w_info_h, gives_null(kv_workspace_device_info(NULL)))
ROW_FN(w_dup_h, kv_workspace_duplicate(NULL) == 0)

/* The JSON argument rule, on the export options. */
static char deep[512];
/* Every row gives a valid path and one broken options text, and must return KV_ERR_ARGUMENT before
   anything is sent. */
#define EXPORT_ROW(fn, json) \
  ROW_FN(fn, kv_workspace_export_csv(ws, "out.csv", json, 1.0) == KV_ERR_ARGUMENT)
/* Covers, in order: an empty text, blank text, a value followed by junk, two values, an unknown
   key and a repeated key. Then come a channel of 70000 (above the 16-bit limit of 65535), an
   eight-element array (one more than the seven fields named in the unknown-key message), a bare
   number and 200 levels of nesting. */
EXPORT_ROW(j_empty, "")
EXPORT_ROW(j_blank, "   ")
EXPORT_ROW(j_trailing, "{} x")
EXPORT_ROW(j_two, "{}{}")
EXPORT_ROW(j_unknown, "{\"sep\":\";\"}")
EXPORT_ROW(j_twice, "{\"source\":\"raw\",\"source\":\"hex\"}")
EXPORT_ROW(j_wide, "{\"channels\":[70000]}")
EXPORT_ROW(j_long, "[\"raw\",[],[],\",\",false,null,null,1]")
EXPORT_ROW(j_number, "3")
EXPORT_ROW(j_deep, deep)
/* Read, but the client refuses the source before sending. */
ROW_FN(j_source, kv_workspace_export_csv(ws, "out.csv", "{\"source\":\"csv\"}", 1.0) ==
                     KV_ERR_FAILED)

#define JSON_ERR "the export options was not valid JSON: "

static const struct refusal refusals[] = {
    {"open NULL handle", s_open_h, k_null_server, 0},
    {"open NULL handle and text", s_open_hn, k_null_server, 0},
    {"open NULL path", s_open_n, k_null_text, 0},
    {"open bad path", s_open_u, k_not_utf8, 0},
    {"create NULL handle", s_create_h, k_null_server, 0},
    {"create NULL device", s_create_n, k_null_text, 0},
    {"create bad device", s_create_u, k_not_utf8, 0},
    {"attach NULL handle", s_attach_h, k_null_server, 0},
    {"devices NULL handle", s_devices_h, k_null_server, 0},
    {"info NULL handle", s_info_h, k_null_server, 0},
    {"workspaces NULL handle", s_workspaces_h, k_null_server, 0},
    {"capabilities NULL handle", s_caps_h, k_null_server, 0},
    {"capabilities NULL device", s_caps_n, k_null_text, 0},
    {"capabilities bad device", s_caps_u, k_not_utf8, 0},
    {"file_info NULL handle", s_file_h, k_null_server, 0},
    {"file_info NULL path", s_file_n, k_null_text, 0},
    {"file_info bad path", s_file_u, k_not_utf8, 0},
    {"shutdown NULL handle", s_shutdown_h, k_null_server, 0},
    {"connect bad URL", s_connect_u, k_not_utf8, 0},
    {"connect_with bad URL", s_connect_with_u, k_not_utf8, 0},
    {"id NULL handle", w_id_h, k_null_ws, 0},
    {"path NULL handle", w_path_h, k_null_ws, 0},
    {"dirty NULL handle", w_dirty_h, k_null_ws, 0},
    {"device_name NULL handle", w_name_h, k_null_ws, 0},
    {"channels NULL handle", w_channels_h, k_null_ws, 0},
    {"channel NULL handle", w_channel_h, k_null_ws, 0},
    {"channel NULL name", w_channel_n, k_null_text, 0},
    {"channel bad name", w_channel_u, k_not_utf8, 0},
    {"ui_state NULL handle", w_ui_h, k_null_ws, 0},
    {"close NULL handle", w_close_h, k_null_ws, 0},
    {"set_ui_state NULL handle", w_set_ui_h, k_null_ws, 0},
    {"set_ui_state NULL state", w_set_ui_n, k_null_text, 0},
    {"set_ui_state bad state", w_set_ui_u, k_not_utf8, 0},
    {"attach_device NULL handle", w_attach_h, k_null_ws, 0},
    {"attach_device NULL serial", w_attach_n, k_null_text, 0},
    {"attach_device bad serial", w_attach_u, k_not_utf8, 0},
    {"save NULL handle", w_save_h, k_null_ws, 0},
    {"save NULL handle and path", w_save_hn, k_null_ws, 0},
    {"save NULL path", w_save_n, k_null_text, 0},
    {"save bad path", w_save_u, k_not_utf8, 0},
    {"export NULL handle", w_export_h, k_null_ws, 0},
    {"export NULL path", w_export_n, k_null_text, 0},
    {"export bad path", w_export_u, k_not_utf8, 0},
    {"export NULL path, bad options", w_export_nu, k_null_text, 0},
    {"export bad options", w_export_ju, k_not_utf8, 0},
    {"device_info NULL handle", w_info_h, k_null_ws, 0},
    {"duplicate NULL handle", w_dup_h, k_null_ws, 0},
    {"export empty options", j_empty, JSON_ERR "EOF while parsing a value at line 1 column 0", 0},
    {"export blank options", j_blank, JSON_ERR "EOF while parsing a value at line 1 column 3", 0},
    {"export trailing characters", j_trailing, JSON_ERR "trailing characters at line 1 column 4", 0},
    {"export two values", j_two, JSON_ERR "trailing characters at line 1 column 3", 0},
    {"export unknown key", j_unknown,
     JSON_ERR "unknown field `sep`, expected one of `source`, `channels`, `instances`, "
              "`separator`, `decimal_comma`, `from_marker`, `to_marker` at line 1 column 6",
     0},
    {"export key twice", j_twice, JSON_ERR "duplicate field `source`", 1},
    {"export channel beyond 16 bits", j_wide, JSON_ERR "invalid value: integer `70000`", 1},
    {"export array of eight", j_long, JSON_ERR, 1},
    {"export a number", j_number, JSON_ERR "invalid type: integer `3`, expected struct Export", 1},
    {"export 200 levels deep", j_deep, JSON_ERR, 1},
    {"export unknown source", j_source,
     "the operation failed: source must be one of samples, raw, packets, hex", 0},
};

/* Every refusal row runs against a live session, so only argument checking can explain the
   failures. */
static void test_refusals(void) {
  open_all(NULL, k_connect);
  /* deep is filled at run time because j_deep reads it only when called. It gets 200 '[' at
     indexes 0 to 199 and 200 ']' at 200 to 399. */
  for (int i = 0; i < 200; ++i) deep[i] = '[';
  for (int i = 0; i < 200; ++i) deep[200 + i] = ']';
  /* The terminator goes at index 400, inside the 512-byte buffer. */
  deep[400] = '\0';

  /* check_refusals also sends a shutdown as a barrier and checks that it was the only new message
     the fake server received. */
  check_refusals(refusals, sizeof refusals / sizeof refusals[0]);
  close_all();
}

/* ---- results ---------------------------------------------------------------- */

static void test_results(void) {
  /* Each kvt_on below scripts one answer. Each CHECK_TEXT then compares the client's JSON
     rendering of that answer. */
  open_all(NULL, k_connect);
  kvt_on(fake, "list_devices",
         "[{\"answer\":{\"type\":\"devices\",\"devices\":[{\"serial\":\"S1\","
         "\"description\":\"\",\"model\":\"KV-16\",\"probes\":[],\"booting\":false}],"
         "\"demo\":[\"logic\"]}}]");
  /* The workspace list is expected back (209) with the fields in the order answered. */
  kvt_on(fake, "workspace_list",
         "[{\"answer\":{\"type\":\"workspaces\",\"workspaces\":[{\"workspace_id\":7,"
         "\"device\":\"d\",\"device_name\":\"Dev\",\"state\":\"idle\",\"last_sample\":-1,"
         "\"sample_rate\":1000,\"requested_samples\":10,\"decoders\":0,\"clients\":1,"
         "\"capturing\":false}]}}]");
  /* The file_info result (213) comes back with keys sorted at every level ("alpha" before "zeta",
     "a" before "b") and with an "id" the script did not send. */
  kvt_on(fake, "probe_file",
         "[{\"answer\":{\"type\":\"file_info\",\"zeta\":1,\"alpha\":{\"b\":2,\"a\":1}}}]");
  /* The answer has type log_history, yet capabilities returns it (215) with the key and array
     order unchanged. The answer type is therefore not checked for this call. */
  kvt_on(fake, "device_capabilities",
         "[{\"answer\":{\"type\":\"log_history\",\"lines\":[\"b\",\"a\"]}}]");
  kvt_on(fake, "device_info", "[{\"answer\":{\"type\":\"device_info\",\"rows\":[]}}]");
  /* The first duplicate (255) returns this id 9. */
  kvt_on(fake, "duplicate_workspace", "[{\"answer\":{\"type\":\"duplicated\",\"workspace_id\":9}}]");

  /* The info comes from the greeting with sorted keys. No request is scripted for it. */
  CHECK_TEXT(kv_server_info(srv),
             "{\"commit\":\"0000000\",\"date\":\"2024-01-01\",\"protocol\":8,\"version\":\"fake\"}");
  CHECK_TEXT(kv_server_devices(srv),
             "[{\"demo\":false,\"key\":\"hw:S1\",\"model\":\"KV-16\",\"name\":\"KV-16\","
             "\"serial\":\"S1\"},{\"demo\":true,\"key\":\"logic\",\"model\":\"logic\","
             "\"name\":\"LOGIC (demo)\",\"serial\":null}]");
  CHECK_TEXT(kv_server_workspaces(srv),
             "[{\"workspace_id\":7,\"device\":\"d\",\"device_name\":\"Dev\",\"state\":\"idle\","
             "\"last_sample\":-1,\"sample_rate\":1000,\"requested_samples\":10,\"decoders\":0,"
             "\"clients\":1,\"capturing\":false}]");
  CHECK_TEXT(kv_server_file_info(srv, "/w.kvw"),
             "{\"alpha\":{\"a\":1,\"b\":2},\"id\":3,\"type\":\"file_info\",\"zeta\":1}");
  CHECK_TEXT(kv_server_capabilities(srv, "logic"), "{\"type\":\"log_history\",\"lines\":[\"b\",\"a\"]}");
  CHECK(kv_last_error() == NULL);

  /* These getters answer from what the hello event cached. */
  CHECK(kv_workspace_id(ws) == 7);
  CHECK_TEXT(kv_workspace_device_name(ws), "Dev");
  CHECK_TEXT(kv_workspace_channels(ws),
             "[{\"name\":\"CH1\",\"color\":\"red\",\"ch_label\":\"clk\"},"
             "{\"name\":\"CH2\",\"color\":\"blue\",\"ch_label\":\"data\"}]");
  /* The lookup ignores case and also matches channel labels. "ch2" finds index 1, and "CLK" finds
     CH1's label "clk" at index 0. */
  CHECK(kv_workspace_channel(ws, "ch2") == 1);
  CHECK(kv_workspace_channel(ws, "CLK") == 0);
  /* An unknown name gives -1, and the message lists the device's channel names. */
  CHECK(kv_workspace_channel(ws, "ch3") == -1);
  CHECK_ERROR("no channel named \"ch3\"; this device has [\"CH1\", \"CH2\"] (no_such_channel)");
  /* An unsaved workspace has no path, and that is reported as an error rather than an empty text. */
  CHECK_TEXT(kv_workspace_path(ws), NULL);
  CHECK_ERROR("this workspace has never been saved");
  CHECK_TEXT(kv_workspace_ui_state(ws), NULL);
  CHECK_ERROR("this workspace carries no view state");
  /* dirty returns false here and clears the message left by the ui_state getter, as 232 confirms. */
  CHECK(kv_workspace_dirty(ws) == false);
  CHECK(kv_last_error() == NULL);

  /* These events change the cached path, dirty flag and view state only once the reader has
     applied them. */
  kvt_push(fake, "{\"type\":\"file_state\",\"path\":\"/w.kvw\",\"dirty\":true}");
  kvt_push(fake, "{\"type\":\"ui_state\",\"state\":\"zoom=2\"}");
  /* Its answer comes after both events, which the reader applies first. */
  CHECK_TEXT(kv_workspace_device_info(ws), "{\"id\":5,\"rows\":[],\"type\":\"device_info\"}");
  CHECK(kv_workspace_dirty(ws) == true);
  CHECK_TEXT(kv_workspace_path(ws), "/w.kvw");
  CHECK_TEXT(kv_workspace_ui_state(ws), "zoom=2");

  /* set_ui_state returns KV_OK with no scripted answer. The test then waits up to 5000 ms for the
     fake server to record the request and compares its JSON. */
  CHECK(kv_workspace_set_ui_state(ws, "zoom=3", true) == KV_OK);
  char *req = kvt_wait_request(fake, "set_ui_state", 5000);
  CHECK(same(req, "{\"mark_dirty\":true,\"state\":\"zoom=3\",\"type\":\"set_ui_state\"}"));
  free(req);
  CHECK(kv_workspace_attach_device(ws, "S1") == KV_OK);
  req = kvt_wait_request(fake, "attach_device", 5000);
  CHECK(same(req, "{\"serial\":\"S1\",\"type\":\"attach_device\"}"));
  free(req);
  /* Closing sends the workspace id. The handle stays usable afterwards, as the duplicate calls
     below show. */
  CHECK(kv_workspace_close(ws) == KV_OK);
  req = kvt_wait_request(fake, "close_workspace", 5000);
  CHECK(same(req, "{\"type\":\"close_workspace\",\"workspace_id\":7}"));
  free(req);

  CHECK(kv_workspace_duplicate(ws) == 9);
  /* A negative id in the answer makes duplicate return 0 without setting a message (258). */
  kvt_on(fake, "duplicate_workspace", "[{\"answer\":{\"type\":\"duplicated\",\"workspace_id\":-2}}]");
  CHECK(kv_workspace_duplicate(ws) == 0);
  CHECK(kv_last_error() == NULL);

  /* Export: defaults for NULL, the array form takes defaults for the rest. */
  kvt_on(fake, "export_csv", "[{\"event\":{\"type\":\"io_done\",\"op\":\"export\"}}]");
  /* NULL options send the full default set: no channels or instances, a comma separator, source
     "samples" and null markers. */
  CHECK(kv_workspace_export_csv(ws, "out.csv", NULL, 5.0) == KV_OK);
  req = kvt_wait_request(fake, "export_csv", 5000);
  CHECK(same(req,
             "{\"options\":{\"channels\":[],\"decimal_comma\":false,\"from_marker\":null,"
             "\"instances\":[],\"separator\":\",\",\"source\":\"samples\",\"to_marker\":null},"
             "\"path\":\"out.csv\",\"type\":\"export_csv\"}"));
  free(req);
  /* The array form is positional, here source and then channels, and may be padded with spaces.
     The fields it leaves out keep their defaults. */
  CHECK(kv_workspace_export_csv(ws, "out.csv", " [\"raw\", [1, 2]] ", 5.0) == KV_OK);
  req = kvt_wait_request(fake, "export_csv", 5000);
  CHECK(same(req,
             "{\"options\":{\"channels\":[1,2],\"decimal_comma\":false,\"from_marker\":null,"
             "\"instances\":[],\"separator\":\",\",\"source\":\"raw\",\"to_marker\":null},"
             "\"path\":\"out.csv\",\"type\":\"export_csv\"}"));
  free(req);
  /* An empty separator is accepted and sent as is. Only the three given fields differ from the
     defaults. */
  CHECK(kv_workspace_export_csv(ws, "out.csv",
                                "{\"separator\":\"\",\"from_marker\":3,\"decimal_comma\":true}",
                                5.0) == KV_OK);
  req = kvt_wait_request(fake, "export_csv", 5000);
  CHECK(same(req,
             "{\"options\":{\"channels\":[],\"decimal_comma\":true,\"from_marker\":3,"
             "\"instances\":[],\"separator\":\"\",\"source\":\"samples\",\"to_marker\":null},"
             "\"path\":\"out.csv\",\"type\":\"export_csv\"}"));
  free(req);
  /* An io_done carrying an error turns into KV_ERR_FAILED, and the error text follows the "the
     operation failed: " prefix. */
  kvt_on(fake, "save_workspace", "[{\"event\":{\"type\":\"io_done\",\"op\":\"save\",\"error\":\"disk full\"}}]");
  CHECK(kv_workspace_save(ws, "/w.kvw", 5.0) == KV_ERR_FAILED);
  CHECK_ERROR("the operation failed: disk full");

  /* Attach and open: each waits for a "hello" with a new id. */
  kvt_on(fake, "open_workspace", "[{\"event\":{\"type\":\"hello\",\"workspace_id\":8}}]");
  /* Attach sends open_workspace with the wanted id and returns once the hello event arrives. */
  kv_workspace *other = kv_server_attach(srv, 8);
  CHECK(other != NULL);
  /* The fake server keeps every open_workspace, so the create from open_all is the first one
     recorded and must be taken off first. */
  req = kvt_wait_request(fake, "open_workspace", 5000);
  free(req); /* the create of open_all */
  req = kvt_wait_request(fake, "open_workspace", 5000);
  CHECK(same(req, "{\"attach\":8,\"type\":\"open_workspace\"}"));
  free(req);
  CHECK(kv_workspace_id(other) == 8);
  kv_workspace_free(other);
  /* Opening a file waits for both the hello, which supplies id 9, and the io_done for the load. */
  kvt_on(fake, "load_workspace",
         "[{\"event\":{\"type\":\"hello\",\"workspace_id\":9}},"
         "{\"event\":{\"type\":\"io_done\",\"op\":\"load\"}}]");
  other = kv_server_open(srv, "/w.kvw");
  CHECK(other != NULL);
  CHECK(kv_workspace_id(other) == 9);
  kv_workspace_free(other);
  CHECK(kv_last_error() == NULL);
  close_all();
}

/* ---- texts with a NUL from the server ---------------------------------------- */

static void test_nul_in_server_text(void) {
  open_all(NULL, k_connect);
  /* JSON results keep the NUL escaped (320). The string getters cannot return it in a C string, so
     they give NULL and set a message. */
  kvt_on(fake, "probe_file", "[{\"answer\":{\"type\":\"file_info\",\"name\":\"a\\u0000b\"}}]");
  /* device_attached replaces the cached device name, here with one that holds a NUL. */
  kvt_push(fake, "{\"type\":\"device_attached\",\"device_name\":\"a\\u0000b\",\"channels\":[]}");
  kvt_push(fake, "{\"type\":\"ui_state\",\"state\":\"x\\u0000y\"}");
  kvt_push(fake, "{\"type\":\"file_state\",\"path\":\"p\\u0000q\",\"dirty\":false}");
  /* JSON results escape it. */
  CHECK_TEXT(kv_server_file_info(srv, "f"), "{\"id\":1,\"name\":\"a\\u0000b\",\"type\":\"file_info\"}");
  CHECK_TEXT(kv_workspace_device_name(ws), NULL);
  CHECK_ERROR("the value contained a NUL byte");
  CHECK_TEXT(kv_workspace_ui_state(ws), NULL);
  CHECK_ERROR("the value contained a NUL byte");
  CHECK_TEXT(kv_workspace_path(ws), NULL);
  CHECK_ERROR("the value contained a NUL byte");
  close_all();
}

/* ---- status mapping ---------------------------------------------------------- */

static void test_statuses(void) {
  /* The connect time-out is every request's default: short, as one request
   * below waits it out, yet long enough for the others' answers on a busy
   * machine. */
  open_all(NULL, 2.0);
  /* An error answer is a [code, text] pair, and it is reported as "text (code)". */
  kvt_on(fake, "probe_file", "[{\"error\":[\"no_file\",\"no such file\"]}]");
  CHECK_TEXT(kv_server_file_info(srv, "/x"), NULL);
  CHECK_ERROR("no such file (no_file)");
  /* A busy answer maps to its own message naming the reason. */
  kvt_on(fake, "probe_file", "[{\"busy\":\"capturing\"}]");
  CHECK_TEXT(kv_server_file_info(srv, "/x"), NULL);
  CHECK_ERROR("the workspace is busy: capturing");
  /* A devices field of the wrong type fails decoding. Only the start of the message is fixed. */
  kvt_on(fake, "list_devices", "[{\"answer\":{\"type\":\"devices\",\"devices\":5}}]");
  CHECK_TEXT(kv_server_devices(srv), NULL);
  CHECK(starts(kv_last_error(), "could not read the message: invalid type: integer `5`"));
  /* An empty script means no answer, so duplicate waits out the 2.0 s default and returns 0. */
  kvt_on(fake, "duplicate_workspace", "[]");
  CHECK(kv_workspace_duplicate(ws) == 0);
  CHECK_ERROR("timed out waiting for an answer to duplicate_workspace");
  /* No save_workspace script exists in this session, so no io_done arrives and the 0.1 s wait
     times out. */
  CHECK(kv_workspace_save(ws, "/w.kvw", 0.1) == KV_ERR_TIMEOUT);
  CHECK_ERROR("timed out waiting for the operation to finish");

  /* abort makes the fake server drop the connection. Every later call that would send something
     returns KV_ERR_CLOSED. */
  kvt_on(fake, "device_info", "[{\"abort\":true}]");
  CHECK_TEXT(kv_workspace_device_info(ws), NULL);
  CHECK_ERROR("the connection closed: the server closed the connection");
  CHECK(kv_workspace_close(ws) == KV_ERR_CLOSED);
  CHECK(kv_server_shutdown(srv) == KV_ERR_CLOSED);
  CHECK(kv_workspace_save(ws, "/w.kvw", 1.0) == KV_ERR_CLOSED);
  /* The getters still answer from the cache. */
  CHECK(kv_workspace_id(ws) == 7);
  CHECK(kv_last_error() == NULL);
  close_all();

  /* The greeting: another protocol, none at all. */
  fake = kvt_start("{\"type\":\"server_info\",\"protocol\":7,\"version\":\"v\",\"commit\":\"c\",\"date\":\"d\"}");
  /* With the version check on, the mismatch refuses the connection and returns NULL. */
  CHECK(kv_server_connect_with(kvt_url(fake), 2.0, true) == NULL);
  CHECK_ERROR("the server speaks protocol 7, this client speaks 8. Update whichever is older.");
  /* With the check off, the same greeting is accepted, and info reports protocol 7. */
  srv = kv_server_connect_with(kvt_url(fake), 2.0, false);
  CHECK(srv != NULL);
  CHECK_TEXT(kv_server_info(srv), "{\"commit\":\"c\",\"date\":\"d\",\"protocol\":7,\"version\":\"v\"}");
  close_all();
  fake = kvt_start("");
  /* Against this server the connect gives NULL after its 1.0 s timeout with the greeting message. */
  CHECK(kv_server_connect_with(kvt_url(fake), 1.0, true) == NULL);
  CHECK_ERROR("timed out waiting for the server's greeting");
  close_all();
}

/* ---- time-outs --------------------------------------------------------------- */

static void test_timeouts(void) {
  /* Only the save timeout argument changes between the calls below. */
  open_all(NULL, k_connect);
  /* The io_done is scripted with a delay ("after"), so each save must actually wait for it. */
  kvt_on(fake, "save_workspace",
         "[{\"event\":{\"type\":\"io_done\",\"op\":\"save\"},\"after\":300}]");
  /* Each of these waits for its own "io_done". */
  CHECK(kv_workspace_save(ws, "/w.kvw", 1.5) == KV_OK);
  CHECK(kv_workspace_save(ws, "/w.kvw", INFINITY) == KV_OK);
  CHECK(kv_workspace_save(ws, "/w.kvw", 1e300) == KV_OK);
  /* These do not wait at all. */
  const double zero[] = {-1.0, -0.0, NAN, -INFINITY};
  for (size_t i = 0; i < sizeof zero / sizeof zero[0]; ++i) {
    CHECK(kv_workspace_save(ws, "/w.kvw", zero[i]) == KV_ERR_TIMEOUT);
    CHECK_ERROR("timed out waiting for the operation to finish");
  }
  close_all();
}

/* ---- the last error ------------------------------------------------------------ */

struct thread_result {
  /* Set when this thread's refused call left its own NULL-handle message. */
  int own_message;
  /* Set when this thread's successful info call cleared that message. */
  int cleared;
};

/* Runs on its own thread. It checks that the last error is kept per thread and is both set and
   cleared there. */
static void *other_thread(void *arg) {
  struct thread_result *r = arg;
  r->own_message = kv_server_devices(NULL) == NULL && same(kv_last_error(), k_null_server);
  char *info = kv_server_info(srv);
  r->cleared = info != NULL && kv_last_error() == NULL;
  kv_string_free(info);
  return NULL;
}

static void test_last_error(void) {
  open_all(NULL, k_connect);
  /* dirty(NULL) returns false and leaves k_null_ws, which the next checks use as a marker. */
  CHECK(kv_workspace_dirty(NULL) == false);
  CHECK_ERROR(k_null_ws);

  /* The calls that leave the message alone. */
  CHECK_ERROR(k_null_ws);
  /* Freeing NULL, asking the protocol version, and disconnecting or freeing NULL handles all leave
     the marker as it was. */
  kv_string_free(NULL);
  CHECK(kv_protocol_version() == 8);
  kv_server_disconnect(NULL);
  kv_workspace_free(NULL);
  /* A successful call clears the message (424). workspace_id(NULL) then sets the marker again, and
     freeing a string leaves it alone. */
  char *info = kv_server_info(srv);
  CHECK_ERROR(NULL);
  CHECK(kv_workspace_id(NULL) == 0);
  kv_string_free(info);
  CHECK_ERROR(k_null_ws);

  /* Another thread's failures and successes are its own. */
  struct thread_result r = {0, 0};
  pthread_t t;
  /* Joining before r is read means the two flags are read only after the thread has finished. */
  CHECK(pthread_create(&t, NULL, other_thread, &r) == 0);
  CHECK(pthread_join(t, NULL) == 0);
  CHECK(r.own_message && r.cleared);
  /* The other thread's failure and success did not touch this thread's message. */
  CHECK_ERROR(k_null_ws);

  /* The plain getters clear it too. */
  CHECK(kv_workspace_id(ws) == 7);
  CHECK_ERROR(NULL);
  close_all();
}

/* ---- handle lifetime ------------------------------------------------------------ */

static void test_lifetime(void) {
  open_all(NULL, k_connect);
  kvt_on(fake, "duplicate_workspace", "[{\"answer\":{\"type\":\"duplicated\",\"workspace_id\":11}}]");
  /* Sets a message so that 452 can show that releasing the server handle does not touch it. */
  CHECK(kv_workspace_channel(NULL, "x") == -1);

  /* Setting srv to NULL afterwards keeps close_all from disconnecting it a second time. */
  kv_server_disconnect(srv);
  srv = NULL;
  CHECK_ERROR(k_null_ws);  /* the release leaves it */
  /* The workspace still sends requests and gets answers after its server handle was released. */
  CHECK(kv_workspace_duplicate(ws) == 11);
  CHECK(kv_workspace_set_ui_state(ws, "after", false) == KV_OK);
  char *req = kvt_wait_request(fake, "set_ui_state", 5000);
  CHECK(req != NULL);
  free(req);
  /* The fake server must still report a connection open within 100 ms while the workspace handle
     lives. */
  CHECK(kvt_wait_open(fake, 1, 100));

  /* Freeing the workspace, now the last handle, is expected to let the fake server's
     kvt_wait_open(fake, 0, ...) succeed within 5000 ms. */
  kv_workspace_free(ws);
  ws = NULL;
  CHECK(kvt_wait_open(fake, 0, 5000));
  close_all();
}

/* Each test opens its own fresh session and closes it again, so the tests run one after another
   without sharing state. failures adds up across all of them. */
int main(void) {
  RUN(test_refusals);
  RUN(test_results);
  RUN(test_nul_in_server_text);
  RUN(test_statuses);
  RUN(test_timeouts);
  RUN(test_last_error);
  RUN(test_lifetime);
  /* The exit status is failure when any check failed, and the count goes to stderr. */
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
