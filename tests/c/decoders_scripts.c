/* The decoder, script and pattern generator families, seen from C against
 * the stand-in server. */
#include <korvane.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "driver/fake_c.h"
#include "session.h"

/* Exercises the decoder, script and pattern generator calls of the C API against the fake server.
   test_refusals drives a table of rows, each running one call with a NULL handle, NULL or
   non-UTF-8 text, or ill-formed JSON, and naming the error it must leave. The three scenario tests
   script the fake's replies with kvt_on, or push unsolicited events with kvt_push, then compare
   returned text, result codes, kv_last_error and the requests the fake recorded. Request ids count
   up through a session, so reordering calls inside a test changes the ids the CHECK_REQUEST lines
   expect. Each test opens through open_all and ends with close_all, and main exits with 1 when any
   check failed. */
static void open_all(void) { open_session(NULL); }

/* ---- refused arguments --------------------------------------------------- */

/* decoders */
ROW_FN(d_list_h, gives_null(kv_decoders(NULL)))
ROW_FN(d_wait_all_h, kv_decoders_wait(NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(d_add_h, kv_decoder_add(NULL, "u.py", NULL) == 0)
ROW_FN(d_add_n, kv_decoder_add(ws, NULL, "{}") == 0)
ROW_FN(d_add_u, kv_decoder_add(ws, k_bad, NULL) == 0)
ROW_FN(d_add_nj, kv_decoder_add(ws, NULL, "[") == 0)
ROW_FN(d_add_ju, kv_decoder_add(ws, "u.py", k_bad) == 0)
ROW_FN(d_add_arr, kv_decoder_add(ws, "u.py", "[1]") == 0)
ROW_FN(d_add_null, kv_decoder_add(ws, "u.py", "{\"b\":1,\"x\":null}") == 0)
ROW_FN(d_add_obj, kv_decoder_add(ws, "u.py", "{\"x\":{}}") == 0)
ROW_FN(d_add_empty, kv_decoder_add(ws, "u.py", "") == 0)
ROW_FN(d_options_h, gives_null(kv_decoder_options(NULL, "u.py")))
ROW_FN(d_options_n, gives_null(kv_decoder_options(ws, NULL)))
ROW_FN(d_options_u, gives_null(kv_decoder_options(ws, k_bad)))
ROW_FN(d_config_h, gives_null(kv_decoder_config(NULL, 1)))
ROW_FN(d_update_h, kv_decoder_update(NULL, 1, NULL) == KV_ERR_ARGUMENT)
ROW_FN(d_update_u, kv_decoder_update(ws, 1, k_bad) == KV_ERR_ARGUMENT)
ROW_FN(d_update_arr, kv_decoder_update(ws, 1, "[]") == KV_ERR_ARGUMENT)
ROW_FN(d_vacs_h, gives_null(kv_decoder_vacs(NULL, 1)))
ROW_FN(d_wait_h, kv_decoder_wait(NULL, 1, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(d_progress_h, kv_decoder_progress(NULL, 1) == 0)
ROW_FN(d_pause_h, kv_decoder_pause(NULL, 1) == KV_ERR_ARGUMENT)
ROW_FN(d_remove_h, kv_decoder_remove(NULL, 1) == KV_ERR_ARGUMENT)
ROW_FN(d_relaunch_h, kv_decoder_relaunch(NULL, 1) == KV_ERR_ARGUMENT)

/* scripts */
ROW_FN(s_create_h, gives_null(kv_script_create(NULL, "a.py", NULL)))
ROW_FN(s_create_n, gives_null(kv_script_create(srv, NULL, NULL)))
ROW_FN(s_create_u, gives_null(kv_script_create(srv, k_bad, NULL)))
ROW_FN(s_create_ju, gives_null(kv_script_create(srv, "a.py", k_bad)))
ROW_FN(s_create_unknown, gives_null(kv_script_create(srv, "a.py", "{\"version\":\"1\"}")))
ROW_FN(s_create_twice, gives_null(kv_script_create(srv, "a.py", "{\"name\":\"a\",\"name\":\"b\"}")))
ROW_FN(s_create_empty, gives_null(kv_script_create(srv, "a.py", "")))
ROW_FN(s_create_eleven,
       gives_null(kv_script_create(srv, "a.py",
                                   "[\"n\",\"a\",\"u\",\"d\",true,false,false,false,false,false,true]")))
ROW_FN(s_create_number, gives_null(kv_script_create(srv, "a.py", "3")))
ROW_FN(s_create_null_flag, gives_null(kv_script_create(srv, "a.py", "{\"decode\":null}")))
ROW_FN(s_dup_h, gives_null(kv_script_duplicate(NULL, "a", "b")))
ROW_FN(s_dup_n1, gives_null(kv_script_duplicate(srv, NULL, "b")))
ROW_FN(s_dup_u1n2, gives_null(kv_script_duplicate(srv, k_bad, NULL)))
ROW_FN(s_dup_n1u2, gives_null(kv_script_duplicate(srv, NULL, k_bad)))
ROW_FN(s_dup_u2, gives_null(kv_script_duplicate(srv, "a", k_bad)))
ROW_FN(s_rename_h, gives_null(kv_script_rename(NULL, "a", "b")))
ROW_FN(s_rename_n2, gives_null(kv_script_rename(srv, "a", NULL)))
ROW_FN(s_rename_u1n2, gives_null(kv_script_rename(srv, k_bad, NULL)))
ROW_FN(s_import_h, gives_null(kv_script_import_file(NULL, "a", "src")))
ROW_FN(s_import_n1, gives_null(kv_script_import_file(srv, NULL, "src")))
ROW_FN(s_import_u1n2, gives_null(kv_script_import_file(srv, k_bad, NULL)))
ROW_FN(s_url_h, gives_null(kv_script_import_url(NULL, "http://x")))
ROW_FN(s_url_n, gives_null(kv_script_import_url(srv, NULL)))
ROW_FN(s_url_u, gives_null(kv_script_import_url(srv, k_bad)))
ROW_FN(s_access_h, gives_null(kv_script_set_file_access(NULL, "a", true)))
ROW_FN(s_access_n, gives_null(kv_script_set_file_access(srv, NULL, true)))
ROW_FN(s_access_u, gives_null(kv_script_set_file_access(srv, k_bad, false)))
ROW_FN(s_delete_h, gives_null(kv_scripts_delete(NULL, NULL)))
ROW_FN(s_delete_u, gives_null(kv_scripts_delete(srv, k_bad)))
ROW_FN(s_delete_num, gives_null(kv_scripts_delete(srv, "[1]")))
ROW_FN(s_install_h, gives_null(kv_scripts_install(NULL, NULL, false)))
ROW_FN(s_install_u, gives_null(kv_scripts_install(srv, k_bad, false)))
ROW_FN(s_install_obj, gives_null(kv_scripts_install(srv, "{}", true)))
ROW_FN(s_online_h, gives_null(kv_scripts_online(NULL, true)))
ROW_FN(s_usage_h, gives_null(kv_scripts_usage(NULL)))
ROW_FN(s_sync_h, kv_scripts_sync(NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(s_list_h, gives_null(kv_scripts(NULL)))
ROW_FN(s_dir_h, gives_null(kv_scripts_library_dir(NULL)))

/* pattern generator */
ROW_FN(p_options_h, gives_null(kv_pattern_options(NULL, "g.py")))
ROW_FN(p_options_n, gives_null(kv_pattern_options(ws, NULL)))
ROW_FN(p_options_u, gives_null(kv_pattern_options(ws, k_bad)))
ROW_FN(p_config_h, gives_null(kv_pattern_config(NULL)))
ROW_FN(p_add_h, gives_null(kv_pattern_add(NULL, "g.py", NULL)))
ROW_FN(p_add_n, gives_null(kv_pattern_add(ws, NULL, NULL)))
ROW_FN(p_add_u, gives_null(kv_pattern_add(ws, k_bad, "{}")))
ROW_FN(p_add_ju, gives_null(kv_pattern_add(ws, "g.py", k_bad)))
ROW_FN(p_add_bad, gives_null(kv_pattern_add(ws, "g.py", "{\"a\":1} 2")))
ROW_FN(p_update_h, kv_pattern_update(NULL, NULL) == KV_ERR_ARGUMENT)
ROW_FN(p_update_arr, kv_pattern_update(ws, "[]") == KV_ERR_ARGUMENT)
ROW_FN(p_update_u, kv_pattern_update(ws, k_bad) == KV_ERR_ARGUMENT)
ROW_FN(p_preview_h, kv_pattern_preview(NULL, 1.0) == KV_ERR_ARGUMENT)
ROW_FN(p_current_h, gives_null(kv_pattern_current(NULL)))
ROW_FN(p_trigger_h, kv_pattern_generate_on_trigger(NULL) == false)
ROW_FN(p_enable_h, kv_pattern_set_enabled(NULL, true) == KV_ERR_ARGUMENT)
ROW_FN(p_set_trigger_h, kv_pattern_set_generate_on_trigger(NULL, true) == KV_ERR_ARGUMENT)
ROW_FN(p_remove_h, kv_pattern_remove(NULL) == KV_ERR_ARGUMENT)
ROW_FN(p_resume_h, kv_pattern_resume(NULL) == KV_ERR_ARGUMENT)

#define OPTIONS_ERR "the options was not valid JSON: "
#define TEMPLATE_ERR "the template was not valid JSON: "

static const struct refusal refusals[] = {
    {"decoders NULL handle", d_list_h, k_null_ws, 0},
    {"decoders_wait NULL handle", d_wait_all_h, k_null_ws, 0},
    {"decoder_add NULL handle", d_add_h, k_null_ws, 0},
    {"decoder_add NULL file", d_add_n, k_null_text, 0},
    {"decoder_add bad file", d_add_u, k_not_utf8, 0},
    {"decoder_add NULL file before bad options", d_add_nj, k_null_text, 0},
    {"decoder_add bad options", d_add_ju, k_not_utf8, 0},
    {"decoder_add options array", d_add_arr, OPTIONS_ERR "invalid type: sequence, expected a map", 1},
    {"decoder_add null value", d_add_null, "the option \"x\" must be a string, a number or a boolean", 0},
    {"decoder_add object value", d_add_obj, "the option \"x\" must be a string, a number or a boolean", 0},
    {"decoder_add empty options", d_add_empty, OPTIONS_ERR "EOF while parsing a value at line 1 column 0", 0},
    {"decoder_options NULL handle", d_options_h, k_null_ws, 0},
    {"decoder_options NULL file", d_options_n, k_null_text, 0},
    {"decoder_options bad file", d_options_u, k_not_utf8, 0},
    {"decoder_config NULL handle", d_config_h, k_null_ws, 0},
    {"decoder_update NULL handle", d_update_h, k_null_ws, 0},
    {"decoder_update bad options", d_update_u, k_not_utf8, 0},
    {"decoder_update options array", d_update_arr, OPTIONS_ERR "invalid type: sequence", 1},
    {"decoder_vacs NULL handle", d_vacs_h, k_null_ws, 0},
    {"decoder_wait NULL handle", d_wait_h, k_null_ws, 0},
    {"decoder_progress NULL handle", d_progress_h, k_null_ws, 0},
    {"decoder_pause NULL handle", d_pause_h, k_null_ws, 0},
    {"decoder_remove NULL handle", d_remove_h, k_null_ws, 0},
    {"decoder_relaunch NULL handle", d_relaunch_h, k_null_ws, 0},
    {"script_create NULL handle", s_create_h, k_null_server, 0},
    {"script_create NULL file", s_create_n, k_null_text, 0},
    {"script_create bad file", s_create_u, k_not_utf8, 0},
    {"script_create bad template", s_create_ju, k_not_utf8, 0},
    {"script_create unknown key", s_create_unknown,
     TEMPLATE_ERR "unknown field `version`, expected one of `name`, `author`, `author_url`, "
                  "`description`, `decode`, `trigger`, `builder`, `builder_object`, `demo`, "
                  "`pattern` at line 1 column 10",
     0},
    {"script_create key twice", s_create_twice, TEMPLATE_ERR "duplicate field `name`", 1},
    {"script_create empty template", s_create_empty, TEMPLATE_ERR "EOF while parsing a value", 1},
    {"script_create eleven elements", s_create_eleven, TEMPLATE_ERR, 1},
    {"script_create a number", s_create_number,
     TEMPLATE_ERR "invalid type: integer `3`, expected struct Template", 1},
    {"script_create null flag", s_create_null_flag, TEMPLATE_ERR "invalid type: null", 1},
    {"script_duplicate NULL handle", s_dup_h, k_null_server, 0},
    {"script_duplicate NULL file", s_dup_n1, k_null_text, 0},
    {"script_duplicate bad file, NULL new", s_dup_u1n2, k_null_text, 0},
    {"script_duplicate NULL file, bad new", s_dup_n1u2, k_not_utf8, 0},
    {"script_duplicate bad new", s_dup_u2, k_not_utf8, 0},
    {"script_rename NULL handle", s_rename_h, k_null_server, 0},
    {"script_rename NULL new", s_rename_n2, k_null_text, 0},
    {"script_rename bad file, NULL new", s_rename_u1n2, k_null_text, 0},
    {"script_import_file NULL handle", s_import_h, k_null_server, 0},
    {"script_import_file NULL file", s_import_n1, k_null_text, 0},
    {"script_import_file bad file, NULL source", s_import_u1n2, k_null_text, 0},
    {"script_import_url NULL handle", s_url_h, k_null_server, 0},
    {"script_import_url NULL URL", s_url_n, k_null_text, 0},
    {"script_import_url bad URL", s_url_u, k_not_utf8, 0},
    {"script_set_file_access NULL handle", s_access_h, k_null_server, 0},
    {"script_set_file_access NULL file", s_access_n, k_null_text, 0},
    {"script_set_file_access bad file", s_access_u, k_not_utf8, 0},
    {"scripts_delete NULL handle", s_delete_h, k_null_server, 0},
    {"scripts_delete bad names", s_delete_u, k_not_utf8, 0},
    {"scripts_delete a number", s_delete_num, "the file names was not valid JSON: invalid type: integer `1`", 1},
    {"scripts_install NULL handle", s_install_h, k_null_server, 0},
    {"scripts_install bad URLs", s_install_u, k_not_utf8, 0},
    {"scripts_install an object", s_install_obj, "the URLs was not valid JSON: invalid type: map", 1},
    {"scripts_online NULL handle", s_online_h, k_null_server, 0},
    {"scripts_usage NULL handle", s_usage_h, k_null_server, 0},
    {"scripts_sync NULL handle", s_sync_h, k_null_server, 0},
    {"scripts NULL handle", s_list_h, k_null_server, 0},
    {"scripts_library_dir NULL handle", s_dir_h, k_null_server, 0},
    {"pattern_options NULL handle", p_options_h, k_null_ws, 0},
    {"pattern_options NULL file", p_options_n, k_null_text, 0},
    {"pattern_options bad file", p_options_u, k_not_utf8, 0},
    {"pattern_config NULL handle", p_config_h, k_null_ws, 0},
    {"pattern_add NULL handle", p_add_h, k_null_ws, 0},
    {"pattern_add NULL file", p_add_n, k_null_text, 0},
    {"pattern_add bad file", p_add_u, k_not_utf8, 0},
    {"pattern_add bad options", p_add_ju, k_not_utf8, 0},
    {"pattern_add trailing characters", p_add_bad, OPTIONS_ERR "trailing characters at line 1 column 9", 0},
    {"pattern_update NULL handle", p_update_h, k_null_ws, 0},
    {"pattern_update options array", p_update_arr, OPTIONS_ERR "invalid type: sequence", 1},
    {"pattern_update bad options", p_update_u, k_not_utf8, 0},
    {"pattern_preview NULL handle", p_preview_h, k_null_ws, 0},
    {"pattern_current NULL handle", p_current_h, k_null_ws, 0},
    {"pattern_generate_on_trigger NULL handle", p_trigger_h, k_null_ws, 0},
    {"pattern_set_enabled NULL handle", p_enable_h, k_null_ws, 0},
    {"pattern_set_generate_on_trigger NULL handle", p_set_trigger_h, k_null_ws, 0},
    {"pattern_remove NULL handle", p_remove_h, k_null_ws, 0},
    {"pattern_resume NULL handle", p_resume_h, k_null_ws, 0},
};

/* The rows that pair two bad arguments fix which argument is checked first. For decoder_add, a
   NULL file wins over bad options. For script_duplicate, the new name's fault is reported
   whichever the first name is: a bad file with a NULL new name gives the NULL-text error, and a
   NULL file with a bad new name gives the UTF-8 error. The row count comes from sizeof, so rows
   can be added without touching this call. */
static void test_refusals(void) {
  open_all();
  check_refusals(refusals, sizeof refusals / sizeof refusals[0]);
  close_all();
}

/* ---- decoders -------------------------------------------------------------- */

static const char k_form[] =
    "[{\"answer\":{\"type\":\"gui\",\"items\":["
    "[\"speed\",\"combo\",\"Speed\",\"\",\"0\",[\"Low\",\"High\"],\"\",\"\",\"\",\"\",0],"
    "[\"rate\",\"engineering_input\",\"Rate\",\"\",\"0\",[\"\",\"k\"],\"Hz\",\"nan\",\"\",\"\",0],"
    "[\"info\",\"info_label\",\"Info\",\"\",\"\",[],\"\",\"\",\"\",\"\",0]]}}]";

/* The fake answers script_gui and decoder_config with k_form. That form has a two-choice combo, an
   engineering input with the prefixes "" and "k" and the unit Hz, and an info label. The decoder
   options and add requests are checked against it. */
static void test_decoders(void) {
  open_all();
  /* With no decoders event received yet, the list is an empty JSON array and no error is set. */
  CHECK_TEXT(kv_decoders(ws), "[]");
  CHECK(kv_last_error() == NULL);

  kvt_on(fake, "script_gui", k_form);
  kvt_on(fake, "decoder_config", k_form);
  /* The options are derived from the form. The combo's value "0" indexes ["Low","High"], so its
     default is "Low". The engineering value "nan" becomes a null default, and the rate's prefix
     list is not shown as choices. The info label is left out entirely. */
  CHECK_TEXT(kv_decoder_options(ws, "uart.py"),
             "[{\"caption\":\"Speed\",\"choices\":[\"Low\",\"High\"],\"default\":\"Low\","
             "\"id\":\"speed\",\"kind\":\"combo\",\"tab\":\"\",\"unit\":\"\"},"
             "{\"caption\":\"Rate\",\"choices\":[],\"default\":null,\"id\":\"rate\","
             "\"kind\":\"engineering_input\",\"tab\":\"\",\"unit\":\"Hz\"}]");
  /* CHECK_REQUEST takes the next unchecked request of that type. This first script_gui request
     carries id 1. */
  CHECK_REQUEST("script_gui", "{\"file_name\":\"uart.py\",\"id\":1,\"type\":\"script_gui\"}");

  /* Add, NULL options: the form echoed back; the new instance is 0. */
  kvt_on(fake, "add_decoder",
         "[{\"answer\":{\"type\":\"added\"}},"
         "{\"event\":{\"type\":\"decoders\",\"decoders\":[[0,\"uart.py\",\"UART\"]]}}]");
  /* With NULL options, each form item is sent back with its own value and engineering value. The
     instance id is read from the decoders event that comes with the answer, here 0. */
  CHECK(kv_decoder_add(ws, "uart.py", NULL) == 0);
  CHECK(kv_last_error() == NULL);
  CHECK_REQUEST("add_decoder",
             "{\"file_name\":\"uart.py\",\"id\":3,\"type\":\"add_decoder\",\"values\":["
             "{\"engineering_value\":null,\"id\":\"speed\",\"value\":\"0\"},"
             "{\"engineering_value\":\"nan\",\"id\":\"rate\",\"value\":\"0\"},"
             "{\"engineering_value\":null,\"id\":\"info\",\"value\":\"\"}]}");
  /* The event comes before the answer this time, and the two-entry list still yields the new
     instance 4. Event order relative to the answer does not matter for add. */
  kvt_on(fake, "add_decoder",
         "[{\"event\":{\"type\":\"decoders\",\"decoders\":[[0,\"uart.py\",\"UART\"],[4,\"uart.py\",\"U2\"]]}},"
         "{\"answer\":{\"type\":\"added\"}}]");
  /* Option keys match the form ids regardless of case ("Rate", "SPEED"), and a choice is matched
     by its caption. "high" becomes index "1". The engineering value 4700 is sent as "4.7" with
     value "1", meaning prefix index 1 ("k"), so 4.7 k = 4700 Hz. */
  CHECK(kv_decoder_add(ws, "uart.py", "{\"Rate\":4700,\"SPEED\":\"high\"}") == 4);
  CHECK_REQUEST("script_gui", "{\"file_name\":\"uart.py\",\"id\":2,\"type\":\"script_gui\"}");
  CHECK_REQUEST("add_decoder",
             "{\"file_name\":\"uart.py\",\"id\":5,\"type\":\"add_decoder\",\"values\":["
             "{\"engineering_value\":null,\"id\":\"speed\",\"value\":\"1\"},"
             "{\"engineering_value\":\"4.7\",\"id\":\"rate\",\"value\":\"1\"},"
             "{\"engineering_value\":null,\"id\":\"info\",\"value\":\"\"}]}");
  /* The list is rebuilt from the last decoders event as objects with named fields, in instance
     order. */
  CHECK_TEXT(kv_decoders(ws),
             "[{\"file_name\":\"uart.py\",\"instance_id\":0,\"name\":\"UART\"},"
             "{\"file_name\":\"uart.py\",\"instance_id\":4,\"name\":\"U2\"}]");

  /* Values that do not fit: nothing is sent. */
  CHECK(kv_decoder_add(ws, "uart.py", "{\"baud\":9600}") == 0);
  /* An unknown key is rejected before anything is sent. The message lists only the settable
     options, so the info label is absent. */
  CHECK_ERROR("\"baud\" is not an option of this script. It takes: speed, rate");
  /* A boolean for a combo is refused locally with KV_ERR_REFUSED and a message tagged bad_option. */
  CHECK(kv_decoder_update(ws, 4, "{\"speed\":true}") == KV_ERR_REFUSED);
  CHECK_ERROR("speed is a choice, not a flag or a number (bad_option)");
  /* An unknown key in an update gives KV_ERR_FAILED, not KV_ERR_REFUSED as the wrong type just
     above does. */
  CHECK(kv_decoder_update(ws, 4, "{\"bogus\":1}") == KV_ERR_FAILED);

  /* An error field inside an otherwise normal answer turns into KV_ERR_FAILED. Its text becomes
     the last error exactly as given. */
  kvt_on(fake, "update_decoder", "[{\"answer\":{\"type\":\"updated\",\"error\":\"locked\"}}]");
  CHECK(kv_decoder_update(ws, 4, NULL) == KV_ERR_FAILED);
  CHECK_ERROR("locked");
  /* A gui answer with an error makes the config call return NULL. Only the error text, not the
     logs, reaches kv_last_error. */
  kvt_on(fake, "decoder_config", "[{\"answer\":{\"type\":\"gui\",\"error\":\"gone\",\"logs\":[\"l\"]}}]");
  CHECK_TEXT(kv_decoder_config(ws, 9), NULL);
  CHECK_ERROR("gone");

  /* Each vacs tuple of seven positions is expanded into a named object. first_sample and
     last_sample appear as null even though the tuple does not carry them. */
  kvt_on(fake, "vacs", "[{\"answer\":{\"type\":\"vacs\",\"vacs\":[[1,\"V\",\"red\",\"v\",2,null,null]]}}]");
  CHECK_TEXT(kv_decoder_vacs(ws, 4),
             "[{\"vac_id\":1,\"unit\":\"V\",\"color\":\"red\",\"label\":\"v\",\"size\":2,"
             "\"min\":null,\"max\":null,\"first_sample\":null,\"last_sample\":null}]");

  /* Progress and the waits. */
  CHECK(kv_decoder_progress(ws, 4) == 0);
  /* A decoder with no progress report yet reads 0 without setting an error. */
  CHECK(kv_last_error() == NULL);
  /* A negative time-out does not wait at all and reports a time-out at once. */
  CHECK(kv_decoder_wait(ws, 4, -1.0) == KV_ERR_TIMEOUT);
  CHECK_ERROR("timed out waiting for decoding to finish");
  /* The reported progress of 300 is read back as 255, and done:true lets the wait for instance 4
     return KV_OK. */
  kvt_push(fake, "{\"type\":\"decode_progress\",\"instance_id\":4,\"progress\":300,\"done\":true}");
  CHECK(kv_decoder_wait(ws, 4, 5.0) == KV_OK);
  CHECK(kv_decoder_progress(ws, 4) == 255);
  /* decoders_wait needs every listed instance to finish, so instance 0, which has not reported
     yet, keeps it waiting until the 0.1 second time-out. */
  CHECK(kv_decoders_wait(ws, 0.1) == KV_ERR_TIMEOUT); /* 0 never reported */
  kvt_push(fake, "{\"type\":\"decode_progress\",\"instance_id\":0,\"progress\":100,\"done\":true}");
  CHECK(kv_decoders_wait(ws, 5.0) == KV_OK);

  /* Pause is sent as stop_decoder. These three commands carry no id, and their requests are
     checked only after all three calls return. */
  CHECK(kv_decoder_pause(ws, 4) == KV_OK);
  CHECK(kv_decoder_remove(ws, 4) == KV_OK);
  CHECK(kv_decoder_relaunch(ws, 0) == KV_OK);
  CHECK_REQUEST("stop_decoder", "{\"instance_id\":4,\"type\":\"stop_decoder\"}");
  CHECK_REQUEST("remove_decoder", "{\"instance_id\":4,\"type\":\"remove_decoder\"}");
  CHECK_REQUEST("relaunch_decoder", "{\"instance_id\":0,\"type\":\"relaunch_decoder\"}");
  CHECK(kv_last_error() == NULL);

  /* The abort step closes the connection. From then on the vacs query returns NULL, commands
     return KV_ERR_CLOSED, and add returns 0 with a "the connection closed" message. */
  kvt_on(fake, "vacs", "[{\"abort\":true}]");
  CHECK_TEXT(kv_decoder_vacs(ws, 4), NULL);
  CHECK(kv_decoder_remove(ws, 4) == KV_ERR_CLOSED);
  CHECK(kv_decoder_add(ws, "uart.py", NULL) == 0);
  CHECK(starts(kv_last_error(), "the connection closed"));
  close_all();
}

/* ---- scripts --------------------------------------------------------------- */

static void test_scripts(void) {
  /* The request ids checked below start again at 1 in this session. */
  open_all();
  CHECK_TEXT(kv_scripts(srv), "[]");
  /* Before any scripts event, the library directory reads as an empty string with no error. */
  CHECK_TEXT(kv_scripts_library_dir(srv), "");
  CHECK(kv_last_error() == NULL);

  /* The create answer's affected list is what kv_script_create returns as a JSON array. */
  kvt_on(fake, "create_script", "[{\"answer\":{\"type\":\"done\",\"affected\":[\"a.py\"]}}]");
  /* The request sent when no template field is given: decode is the only capability set, and the
     author and description fields are empty. The id and name are filled in per call with snprintf. */
  static const char defaults[] =
      "{\"author\":\"\",\"author_url\":\"\",\"capabilities\":{\"builder\":false,"
      "\"builder_object\":false,\"decode\":true,\"demo\":false,\"pattern\":false,"
      "\"trigger\":false},\"description\":\"\",\"file_name\":\"a.py\",\"id\":%d,\"name\":\"%s\","
      "\"type\":\"create_script\"}";
  char want[512];
  /* A NULL template sends the defaults with id 1 and an empty name. */
  CHECK_TEXT(kv_script_create(srv, "a.py", NULL), "[\"a.py\"]");
  snprintf(want, sizeof want, defaults, 1, "");
  CHECK_REQUEST("create_script", want);
  /* An empty object with surrounding spaces parses and gives the same defaults. */
  CHECK_TEXT(kv_script_create(srv, "a.py", " {} "), "[\"a.py\"]");
  snprintf(want, sizeof want, defaults, 2, "");
  CHECK_REQUEST("create_script", want);
  /* An array template fills fields by position, so ["Only"] sets just the name. The refusal table
     shows that eleven positions are too many. */
  CHECK_TEXT(kv_script_create(srv, "a.py", "[\"Only\"]"), "[\"a.py\"]");
  snprintf(want, sizeof want, defaults, 3, "Only");
  CHECK_REQUEST("create_script", want);
  /* Object keys may come in any order, and each one overrides only its own default. Here decode is
     off, pattern is on and the author is Ann. */
  CHECK_TEXT(kv_script_create(srv, "a.py",
                              "{\"pattern\":true,\"decode\":false,\"author\":\"Ann\"}"),
             "[\"a.py\"]");
  CHECK_REQUEST("create_script",
             "{\"author\":\"Ann\",\"author_url\":\"\",\"capabilities\":{\"builder\":false,"
             "\"builder_object\":false,\"decode\":false,\"demo\":false,\"pattern\":true,"
             "\"trigger\":false},\"description\":\"\",\"file_name\":\"a.py\",\"id\":4,"
             "\"name\":\"\",\"type\":\"create_script\"}");

  kvt_on(fake, "delete_scripts", "[{\"answer\":{\"type\":\"done\"}}]");
  /* NULL names send an empty file_names list. An answer without an affected field returns "[]". */
  CHECK_TEXT(kv_scripts_delete(srv, NULL), "[]");
  CHECK_REQUEST("delete_scripts", "{\"file_names\":[],\"id\":5,\"type\":\"delete_scripts\"}");
  kvt_on(fake, "install_scripts",
         "[{\"answer\":{\"type\":\"done\",\"error\":\"offline\",\"affected\":[\"x\"]}}]");
  /* An error in the answer wins over its affected list: the call returns NULL, and the error is
     prefixed with "the operation failed: ". The URLs go out in the order given. */
  CHECK_TEXT(kv_scripts_install(srv, "[\"http://b\",\"http://a\"]", true), NULL);
  CHECK_ERROR("the operation failed: offline");
  CHECK_REQUEST("install_scripts",
             "{\"id\":6,\"overwrite_modified\":true,\"type\":\"install_scripts\","
             "\"urls\":[\"http://b\",\"http://a\"]}");
  kvt_on(fake, "duplicate_script", "[{\"answer\":{\"type\":\"done\",\"affected\":[\"b\",\"a\"]}}]");
  /* The affected names come back in the server's order, unsorted. */
  CHECK_TEXT(kv_script_duplicate(srv, "a", "b"), "[\"b\",\"a\"]");
  kvt_on(fake, "script_usage",
         "[{\"answer\":{\"type\":\"usage\",\"usage\":[{\"workspaces\":1,\"instances\":2,\"file_name\":\"a\"}]}}]");
  /* The usage entries are re-emitted with their keys in alphabetical order. */
  CHECK_TEXT(kv_scripts_usage(srv), "[{\"file_name\":\"a\",\"instances\":2,\"workspaces\":1}]");
  kvt_on(fake, "online_scripts", "[{\"answer\":{\"type\":\"online_scripts\",\"scripts\":null}}]");
  /* A null scripts field fails to decode, and the error starts with "could not read the message". */
  CHECK_TEXT(kv_scripts_online(srv, false), NULL);
  CHECK(starts(kv_last_error(), "could not read the message: invalid type: null"));

  /* This pushed event sets the script list and the library directory before the sync runs. Its
     capabilities arrive in an order different from the one kv_scripts later prints. */
  kvt_push(fake,
           "{\"type\":\"scripts\",\"library_dir\":\"/lib\",\"scripts\":[{\"file_name\":\"a.py\","
           "\"name\":\"A\",\"version\":\"1\",\"author\":\"x\",\"description\":\"\",\"help_url\":\"\","
           "\"capabilities\":{\"pattern\":true,\"demo\":false,\"builder_object\":false,"
           "\"builder\":false,\"trigger\":false,\"decode\":true},\"origin_url\":\"\","
           "\"modified\":false,\"file_access\":true}]}");
  /* The sync's outcome comes after the scripts event, so it is applied. */
  kvt_on(fake, "sync_scripts",
         "[{\"event\":{\"type\":\"script_sync\",\"status\":\"error\",\"downloaded\":0,"
         "\"updated\":0,\"skipped\":0,\"failed\":1}}]");
  /* A script_sync event whose status is error ends the wait with KV_ERR_FAILED, and the status
     word is quoted in the message. */
  CHECK(kv_scripts_sync(srv, 5.0) == KV_ERR_FAILED);
  CHECK_ERROR("the operation failed: the library sync ended with status error");
  /* The capabilities are printed in a fixed order (decode, trigger, builder, builder_object, demo,
     pattern), whatever order the event used. */
  CHECK_TEXT(kv_scripts(srv),
             "[{\"file_name\":\"a.py\",\"name\":\"A\",\"version\":\"1\",\"author\":\"x\","
             "\"description\":\"\",\"help_url\":\"\",\"capabilities\":{\"decode\":true,"
             "\"trigger\":false,\"builder\":false,\"builder_object\":false,\"demo\":false,"
             "\"pattern\":true},\"origin_url\":\"\",\"modified\":false,\"file_access\":true}]");
  CHECK_TEXT(kv_scripts_library_dir(srv), "/lib");

  /* A negative time-out still sends, and waits not at all. */
  kvt_on(fake, "sync_scripts", "[]");
  /* With no reply scripted and a negative time-out, the request is still sent but the result is an
     immediate time-out. */
  CHECK(kv_scripts_sync(srv, -1.0) == KV_ERR_TIMEOUT);
  CHECK_ERROR("timed out waiting for the library sync");
  /* Two sync_scripts requests are checked because both sync calls sent one. Neither carries an id. */
  CHECK_REQUEST("sync_scripts", "{\"type\":\"sync_scripts\"}");
  CHECK_REQUEST("sync_scripts", "{\"type\":\"sync_scripts\"}");

  /* The escaped NUL inside library_dir is stored as it arrives. The failure shows only when the
     value is read back as a C string. */
  kvt_push(fake, "{\"type\":\"scripts\",\"library_dir\":\"a\\u0000b\",\"scripts\":[]}");
  kvt_on(fake, "script_usage", "[{\"answer\":{\"type\":\"usage\"}}]");
  /* A usage answer without a usage field yields an empty array. */
  CHECK_TEXT(kv_scripts_usage(srv), "[]"); /* the event is applied before this answer */
  /* A directory containing a NUL byte cannot be returned as C text, so the result is NULL with an
     explaining error. */
  CHECK_TEXT(kv_scripts_library_dir(srv), NULL);
  CHECK_ERROR("the value contained a NUL byte");
  close_all();
}

/* ---- pattern generator ------------------------------------------------------ */

static void test_patterns(void) {
  open_all();
  /* With no generator attached, the current generator is NULL with an error. The trigger flag
     below is false with no error. */
  CHECK_TEXT(kv_pattern_current(ws), NULL);
  CHECK_ERROR("no generator is attached");
  CHECK(kv_pattern_generate_on_trigger(ws) == false);
  CHECK(kv_last_error() == NULL);

  kvt_on(fake, "pattern_gui", k_form);
  /* The add answer is followed by a pattern_generator event. The generator object is returned with
     its fields in a fixed order, and the event's generate_on_trigger flag is stored. */
  kvt_on(fake, "add_pattern",
         "[{\"answer\":{\"type\":\"added\"}},{\"event\":{\"type\":\"pattern_generator\","
         "\"generate_on_trigger\":true,\"generator\":{\"paused\":false,\"pausable\":true,"
         "\"enabled\":true,\"name\":\"Clock\",\"file_name\":\"clk.py\",\"instance_id\":3}}}]");
  CHECK_TEXT(kv_pattern_add(ws, "clk.py", NULL),
             "{\"instance_id\":3,\"file_name\":\"clk.py\",\"name\":\"Clock\",\"enabled\":true,"
             "\"pausable\":true,\"paused\":false}");
  CHECK(kv_pattern_generate_on_trigger(ws) == true);
  CHECK_TEXT(kv_pattern_current(ws),
             "{\"instance_id\":3,\"file_name\":\"clk.py\",\"name\":\"Clock\",\"enabled\":true,"
             "\"pausable\":true,\"paused\":false}");

  /* An event whose generator lacks most fields counts as no generator, so the add returns NULL. */
  kvt_on(fake, "add_pattern",
         "[{\"answer\":{\"type\":\"added\"}},{\"event\":{\"type\":\"pattern_generator\","
         "\"generator\":{\"instance_id\":3}}}]");
  CHECK_TEXT(kv_pattern_add(ws, "clk.py", "{}"), NULL);
  CHECK_ERROR("the script attached but the server described no generator");
  /* pattern_gui still answers with k_form, so the number 5 for the combo is taken as a choice
     index and rejected locally, since it has only 2 entries. */
  CHECK_TEXT(kv_pattern_add(ws, "clk.py", "{\"speed\":5}"), NULL);
  CHECK_ERROR("speed has 2 entries, index 5 is out of range (bad_option)");

  /* An empty config form makes a NULL update send an empty values list. The id 8 counts all the
     id-bearing requests sent earlier in this session. */
  kvt_on(fake, "pattern_config", "[{\"answer\":{\"type\":\"gui\",\"items\":[]}}]");
  CHECK_TEXT(kv_pattern_config(ws), "[]");
  kvt_on(fake, "update_pattern", "[{\"answer\":{\"type\":\"updated\"}}]");
  CHECK(kv_pattern_update(ws, NULL) == KV_OK);
  CHECK_REQUEST("update_pattern", "{\"id\":8,\"type\":\"update_pattern\",\"values\":[]}");

  /* A preview event with status error ends the wait with KV_ERR_FAILED. Only its error text
     becomes the last error. */
  kvt_on(fake, "preview_pattern",
         "[{\"event\":{\"type\":\"pattern_preview\",\"status\":\"error\",\"error\":\"bad clock\","
         "\"logs\":[\"a\"]}}]");
  CHECK(kv_pattern_preview(ws, 5.0) == KV_ERR_FAILED);
  CHECK_ERROR("bad clock");
  kvt_on(fake, "preview_pattern", "[]");
  /* A NaN time-out is treated as no wait and reports a time-out. */
  CHECK(kv_pattern_preview(ws, NAN) == KV_ERR_TIMEOUT);
  CHECK_ERROR("timed out waiting for the preview to finish");

  /* These four commands send id-less requests. Their results are all KV_OK because no reply is
     awaited. */
  CHECK(kv_pattern_set_enabled(ws, false) == KV_OK);
  CHECK(kv_pattern_set_generate_on_trigger(ws, true) == KV_OK);
  CHECK(kv_pattern_resume(ws) == KV_OK);
  CHECK(kv_pattern_remove(ws) == KV_OK);
  CHECK(kv_last_error() == NULL);
  CHECK_REQUEST("set_pattern_enabled", "{\"enabled\":false,\"type\":\"set_pattern_enabled\"}");
  CHECK_REQUEST("set_generate_on_trigger", "{\"enabled\":true,\"type\":\"set_generate_on_trigger\"}");
  CHECK_REQUEST("resume_pattern", "{\"type\":\"resume_pattern\"}");
  CHECK_REQUEST("remove_pattern", "{\"type\":\"remove_pattern\"}");

  /* After the abort, the config query fails and later commands return KV_ERR_CLOSED. The message
     joins two closed-connection texts. */
  kvt_on(fake, "pattern_config", "[{\"abort\":true}]");
  CHECK_TEXT(kv_pattern_config(ws), NULL);
  CHECK(kv_pattern_remove(ws) == KV_ERR_CLOSED);
  CHECK_ERROR("the connection closed: the connection is closed");
  close_all();
}

/* The tests run in this order, and each one opens and closes its own session. */
int main(void) {
  RUN(test_refusals);
  RUN(test_decoders);
  RUN(test_scripts);
  RUN(test_patterns);
  /* failures is a count kept by the check helpers. It decides both this report and the exit
     status. */
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
