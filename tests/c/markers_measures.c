/* The marker and measurement families, seen from C against the stand-in
 * server: the requests they send, their waits, their argument checks, and
 * the copy rules of their batches. */
#define _POSIX_C_SOURCE 200809L
#include <korvane.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "driver/fake_c.h"
#include "session.h"

/* The messages expected when a batch argument is NULL; they come before any check on the index or
   the output buffer. */
static const char k_null_markers[] = "the marker batch was NULL";
static const char k_null_measures[] = "the measurement batch was NULL";

static void open_all(void) { open_session(NULL); }

/* The next request of the type, checked against the expected JSON text (keys
 * sorted); "id" is left out of the comparison when the request has one. */
static void check_request(const char *type, const char *expected, int line) {
  /* Waits up to 2 s; when no request comes, got is NULL, the id search is skipped and free(NULL)
     does nothing. */
  char *got = kvt_wait_request(fake, type, 2000);
  char *id = got ? strstr(got, "\"id\":") : NULL;
  if (id != NULL) {
    /* Drop "id":N, from the text. */
    char *comma = strchr(id, ',');
    /* The memmove shifts the rest of the text, terminator included, over the id and its comma, so
       {"id":7,"sample":9,...} becomes {"sample":9,...}; with no comma after "id" the text stays
       whole. */
    if (comma != NULL) memmove(id, comma + 1, strlen(comma + 1) + 1);
  }
  /* A mismatch names the caller's line, passed in by the macro below, and counts as a failure as
     CHECK would. */
  if (!same(got, expected)) {
    fprintf(stderr, "%s:%d: request \"%s\", expected \"%s\"\n", __FILE__, line, shown(got),
            shown(expected));
    ++failures;
  }
  free(got);
}
#define CHECK_REQUEST_SANS_ID(type, expected) check_request(type, expected, __LINE__)

/* Pushes an "annotations" event carrying "seq":seq and waits until the
 * cache holds it (its keys come out sorted, "seq" just before "type"). */
static void annotate(const char *event, int seq) {
  /* For seq 10 the tag is "seq":10,"type", which fits easily in 32 bytes. */
  char tag[32];
  snprintf(tag, sizeof tag, "\"seq\":%d,\"type\"", seq);
  kvt_push(fake, event);
  /* Polls the cache up to 500 times at 10 ms, about 5 s; matching the seq tag tells this event
     apart from an earlier annotations event still cached, and kv_string_free takes the NULL of an
     empty cache. */
  int found = 0;
  for (int i = 0; i < 500 && !found; ++i) {
    char *cached = kv_event_latest(ws, "annotations");
    found = cached != NULL && strstr(cached, tag) != NULL;
    kv_string_free(cached);
    if (!found) {
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
  }
  CHECK(found);
}

/* Runs before the session opens, passing NULL for the connection: id calls give 0, status calls
   KV_ERR_ARGUMENT and batch reads NULL. */
static void null_handles(void) {
  kv_marker m;
  kv_measure r;
  kv_measure_value v;
  CHECK(kv_marker_add(NULL, 1) == 0);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_marker_move(NULL, 1, 1) == KV_ERR_ARGUMENT);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_marker_remove(NULL, 1) == KV_ERR_ARGUMENT);
  CHECK(kv_markers_clear(NULL) == KV_ERR_ARGUMENT);
  CHECK(kv_markers_read(NULL) == NULL);
  CHECK_ERROR(k_null_ws);
  /* The handle is checked before the kinds are read. */
  CHECK(kv_measure_add(NULL, 1, 2, 0, "bad", 0, 0) == 0);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_measure_between(NULL, 1, 2, 0, k_bad, 0, 0) == 0);
  CHECK_ERROR(k_null_ws);
  /* Both the NULL handle and channel 70000 are wrong here; the handle's message wins. */
  CHECK(kv_measure_move(NULL, 1, 1, 2, 70000) == KV_ERR_ARGUMENT);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_measure_set_kinds(NULL, 1, "bad", 0, 0) == KV_ERR_ARGUMENT);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_measure_remove(NULL, 1) == KV_ERR_ARGUMENT);
  CHECK(kv_measures_clear(NULL) == KV_ERR_ARGUMENT);
  CHECK(kv_measures_read(NULL) == NULL);
  CHECK(kv_measures_wait(NULL, 1.0) == NULL);
  CHECK_ERROR(k_null_ws);

  /* Batch calls: the batch check comes first; count stores nothing. */
  CHECK(kv_markers_count(NULL) == 0);
  CHECK_ERROR(NULL);
  CHECK(kv_measures_count(NULL) == 0);
  CHECK_ERROR(NULL);
  /* With both the batch and the buffer NULL, the batch message still comes out. */
  CHECK(kv_markers_copy(NULL, 0, &m, 1) == -1);
  CHECK_ERROR(k_null_markers);
  CHECK(kv_markers_copy(NULL, 0, NULL, 1) == -1);
  CHECK_ERROR(k_null_markers);
  CHECK(kv_measures_copy(NULL, 0, &r, 1) == -1);
  CHECK_ERROR(k_null_measures);
  /* Index 5 and a NULL buffer are not looked at before the NULL batch is reported. */
  CHECK(kv_measure_values_copy(NULL, 5, 0, NULL, 1) == -1);
  CHECK_ERROR(k_null_measures);
  (void)v;
  /* Frees accept NULL and leave the message. */
  kv_markers_free(NULL);
  /* The message checked next is still the one set by the values copy above, since neither free
     replaced it. */
  kv_measures_free(NULL);
  CHECK_ERROR(k_null_measures);
}

static void marker_add(void) {
  /* An empty listing reads as an empty batch, not NULL. */
  kv_markers *none = kv_markers_read(ws);
  CHECK(none != NULL && kv_markers_count(none) == 0); /* nothing listed yet */
  kv_markers_free(none);

  /* Listed after the answer. */
  kvt_on(fake, "add_marker",
         "[{\"answer\":{\"type\":\"marker_added\",\"marker_id\":4}},"
         "{\"event\":{\"type\":\"annotations\",\"seq\":1,\"markers\":[{\"id\":4,\"label\":\"\","
         "\"sample\":-5}]},\"after\":50}]");
  /* The id comes from the answer's marker_id, 4, before the listing event arrives 50 ms later;
     negative samples are sent as given. */
  CHECK(kv_marker_add(ws, -5) == 4);
  CHECK_ERROR(NULL);
  CHECK_REQUEST_SANS_ID("add_marker", "{\"sample\":-5,\"type\":\"add_marker\"}");

  /* Listed before an answer without an id: the id 0, which is no failure. */
  kvt_on(fake, "add_marker",
         "[{\"event\":{\"type\":\"annotations\",\"seq\":2,\"markers\":[{\"id\":0,\"label\":\"\","
         "\"sample\":9}]}},{\"answer\":{\"type\":\"marker_added\"},\"after\":50}]");
  /* The answer lacks marker_id, so the call returns 0 with no error set; only kv_last_error tells
     this apart from a refusal. */
  CHECK(kv_marker_add(ws, 9) == 0);
  CHECK_ERROR(NULL);
  CHECK_REQUEST_SANS_ID("add_marker", "{\"sample\":9,\"type\":\"add_marker\"}");

  /* Refusals: 0 with the server's words. */
  kvt_on(fake, "add_marker", "[{\"error\":[\"no_capture\",\"nothing to mark\"]}]");
  /* The message begins with the server's text; starts allows more after it. */
  CHECK(kv_marker_add(ws, 1) == 0);
  CHECK(starts(kv_last_error(), "nothing to mark"));
  kvt_on(fake, "add_marker", "[{\"busy\":\"capturing\"}]");
  CHECK(kv_marker_add(ws, 1) == 0);
  CHECK(kv_last_error() != NULL && strstr(kv_last_error(), "capturing") != NULL);
  /* Both refused requests still reached the server, and they are read back in the order they were
     sent. */
  CHECK_REQUEST_SANS_ID("add_marker", "{\"sample\":1,\"type\":\"add_marker\"}");
  CHECK_REQUEST_SANS_ID("add_marker", "{\"sample\":1,\"type\":\"add_marker\"}");
}

static void marker_edits(void) {
  /* Each edit returns KV_OK without waiting for a listing; the requests are then read back in the
     order they were sent. */
  CHECK(kv_marker_move(ws, 3, -7) == KV_OK);
  CHECK_ERROR(NULL);
  CHECK(kv_marker_remove(ws, 99) == KV_OK); /* ids are not checked */
  CHECK(kv_markers_clear(ws) == KV_OK);
  CHECK_REQUEST_SANS_ID("move_marker", "{\"marker_id\":3,\"sample\":-7,\"type\":\"move_marker\"}");
  CHECK_REQUEST_SANS_ID("remove_marker", "{\"marker_id\":99,\"type\":\"remove_marker\"}");
  CHECK_REQUEST_SANS_ID("clear_annotations", "{\"type\":\"clear_annotations\"}");
}

static void marker_batch(void) {
  kv_markers *b;
  /* Five markers: a label with an embedded NUL, a trigger flag, one written as an array [id,
     label, sample], and a non-ASCII label. */
  annotate("{\"type\":\"annotations\",\"seq\":10,\"markers\":["
           "{\"id\":1,\"label\":\"a\",\"sample\":10},"
           "{\"id\":2,\"label\":\"cut\\u0000here\",\"sample\":-20,\"trigger\":true},"
           "[3,\"c\",30],{\"id\":4,\"label\":\"d\",\"sample\":40},"
           "{\"id\":5,\"label\":\"\\u00e9\",\"sample\":50}]}", 10);
  b = kv_markers_read(ws);
  CHECK(b != NULL);
  CHECK(kv_markers_count(b) == 5);
  CHECK_ERROR(NULL);

  /* Each case gives first, capacity, a NULL buffer or not, the count expected and the message.
     With 5 markers, {3,10} copies rows 3 and 4, giving 2; {1,2} is capped at 2; a first of 5 or 6
     gives 0; capacity 0 gives 0 even with a NULL buffer; a NULL buffer with capacity 1 gives -1
     even at first 9, so the buffer is checked before the index. */
  struct {
    size_t first, capacity;
    int null_out;
    intptr_t want;
    const char *error;
  } cases[] = {
      {0, 8, 0, 5, NULL},      {3, 10, 0, 2, NULL},       {1, 2, 0, 2, NULL},
      {5, 4, 0, 0, NULL},      {6, 4, 0, 0, NULL},        {0, 0, 0, 0, NULL},
      {0, 0, 1, 0, NULL},      {0, 1, 1, -1, k_null_out}, {9, 1, 1, -1, k_null_out},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    kv_marker out[8];
    /* The 0xAB fill shows any row written past the returned count. */
    memset(out, 0xAB, sizeof out);
    intptr_t n = kv_markers_copy(b, cases[i].first, cases[i].null_out ? NULL : out,
                                 cases[i].capacity);
    if (n != cases[i].want) {
      fprintf(stderr, "%s:%d: copy case %zu gave %ld\n", __FILE__, __LINE__, i, (long)n);
      ++failures;
    }
    CHECK_ERROR(cases[i].error);
    /* Rows past the copied ones are untouched. */
    unsigned char *tail = (unsigned char *)&out[n > 0 ? n : 0];
    CHECK(tail[0] == 0xAB);
  }

  kv_marker out[5];
  CHECK(kv_markers_copy(b, 0, out, 5) == 5);
  /* A marker without "trigger" reads as 0. */
  CHECK(out[0].id == 1 && out[0].sample == 10 && out[0].trigger == 0 && same(out[0].label, "a"));
  CHECK(out[1].id == 2 && out[1].sample == -20 && out[1].trigger == 1);
  /* Read as a C string, the label stops at the embedded NUL. */
  CHECK(same(out[1].label, "cut"));
  CHECK(out[2].id == 3 && out[2].sample == 30 && same(out[2].label, "c"));
  CHECK(same(out[4].label, "\xc3\xa9"));

  /* A snapshot: later events leave the batch as it was. */
  annotate("{\"type\":\"annotations\",\"seq\":11,\"markers\":[]}", 11);
  /* The copied label is still readable after a newer event, while b is not yet freed. */
  CHECK(kv_markers_count(b) == 5 && same(out[0].label, "a"));
  kv_markers_free(b);

  /* One unreadable element empties the list. */
  annotate("{\"type\":\"annotations\",\"seq\":12,\"markers\":[{\"id\":1,\"label\":\"a\","
           "\"sample\":1},{\"id\":2}]}", 12);
  /* The second element has no label or sample, and the whole list reads as empty rather than NULL. */
  b = kv_markers_read(ws);
  CHECK(b != NULL && kv_markers_count(b) == 0);
  kv_markers_free(b);
}

static void measure_requests(void) {
  /* The nine kind names in a fixed order, as one JSON text released with kv_string_free. */
  char *kinds = kv_measure_kinds();
  CHECK(same(kinds, "[\"time\",\"frequency\",\"samples\",\"edges\",\"duty\",\"min\",\"max\","
                    "\"average\",\"rms\"]"));
  CHECK_ERROR(NULL);
  kv_string_free(kinds);

  /* This script answers every add_measure with id 6, so both adds below return 6. */
  kvt_on(fake, "add_measure",
         "[{\"answer\":{\"type\":\"measure_added\",\"measure_id\":6}},"
         "{\"event\":{\"type\":\"annotations\",\"seq\":20,\"measures\":[{\"id\":6}]}}]");
  /* Markers first, then the channel, in the C order. */
  CHECK(kv_measure_add(ws, 11, 12, 3, "[\"time\",\"duty\"]", 4, 5) == 6);
  CHECK_ERROR(NULL);
  CHECK_REQUEST_SANS_ID("add_measure",
                "{\"channel\":3,\"freq_precision\":5,\"kind\":\"standard\",\"kinds\":[\"time\","
                "\"duty\"],\"marker_a\":11,\"marker_b\":12,\"time_precision\":4,"
                "\"type\":\"add_measure\"}");
  /* NULL kinds are sent as an empty list, and zero precisions are sent as zeros. */
  CHECK(kv_measure_add(ws, 1, 2, 0, NULL, 0, 0) == 6);
  CHECK_REQUEST_SANS_ID("add_measure",
                "{\"channel\":0,\"freq_precision\":0,\"kind\":\"standard\",\"kinds\":[],"
                "\"marker_a\":1,\"marker_b\":2,\"time_precision\":0,\"type\":\"add_measure\"}");

  /* Kinds that do not read send nothing. */
  size_t before = kvt_received(fake);
  /* "[1]" fails on the element type and "" on end of input; both give 0 with the parser's message. */
  CHECK(kv_measure_add(ws, 1, 2, 0, "[1]", 0, 0) == 0);
  CHECK(starts(kv_last_error(), "the measurement kinds was not valid JSON: invalid type: "));
  CHECK(kv_measure_add(ws, 1, 2, 0, "", 0, 0) == 0);
  CHECK(starts(kv_last_error(), "the measurement kinds was not valid JSON: EOF while parsing"));
  CHECK(kv_measure_between(ws, 1, 2, 0, k_bad, 0, 0) == 0);
  CHECK_ERROR("a string argument was not UTF-8");
  /* A JSON object is not a list of kinds, so this gives KV_ERR_ARGUMENT. */
  CHECK(kv_measure_set_kinds(ws, 1, "{}", 0, 0) == KV_ERR_ARGUMENT);
  CHECK(starts(kv_last_error(), "the measurement kinds was not valid JSON: "));
  /* 65536 is one past 65535, which is sent as it is further down. */
  CHECK(kv_measure_move(ws, 1, 2, 3, 65536) == KV_ERR_ARGUMENT);
  CHECK_ERROR("the channel was out of range");

  /* Each raw step puts the request's own id in place of $ID, so each add_marker answer carries a
     marker_id equal to its request id, followed by an annotations event. */
  kvt_on(fake, "add_marker",
         "[{\"raw\":\"{\\\"id\\\":$ID,\\\"type\\\":\\\"marker_added\\\",\\\"marker_id\\\":$ID}\"},"
         "{\"raw\":\"{\\\"type\\\":\\\"annotations\\\",\\\"markers\\\":[{\\\"id\\\":$ID}]}\"}]");
  /* Sends two add_marker requests, for samples -100 and 200, then an add_measure built from their
     ids; the add_measure script above still answers 6. */
  uint32_t id = kv_measure_between(ws, -100, 200, 2, "[\"rms\"]", 1, 2);
  CHECK(id == 6);
  CHECK_ERROR(NULL);
  char *first = kvt_wait_request(fake, "add_marker", 2000);
  char *second = kvt_wait_request(fake, "add_marker", 2000);
  CHECK(first != NULL && strstr(first, "\"sample\":-100") != NULL);
  CHECK(second != NULL && strstr(second, "\"sample\":200") != NULL);
  char *measure = kvt_wait_request(fake, "add_measure", 2000);
  /* The marker ids are the answers' ids, which are the requests' own. */
  char want[256];
  /* With sorted keys the request begins {"id":, six characters, so strtol reads the id:
     {"id":12,"sample":-100,...} gives 12. */
  snprintf(want, sizeof want, "\"marker_a\":%ld,\"marker_b\":%ld",
           first ? strtol(first + 6, NULL, 10) : -1L, second ? strtol(second + 6, NULL, 10) : -1L);
  CHECK(measure != NULL && strstr(measure, want) != NULL);
  free(first);
  free(second);
  free(measure);
  (void)before;

  /* Channel -1 leaves "channel" out of the request, as the first move_measure expected below
     shows. */
  CHECK(kv_measure_move(ws, 6, -1, 5, -1) == KV_OK);
  CHECK(kv_measure_move(ws, 6, 1, 2, 3) == KV_OK);
  CHECK(kv_measure_move(ws, 6, 1, 2, 65535) == KV_OK);
  /* NULL kinds go out as "kinds":[], with 2 as time_precision and 3 as freq_precision. */
  CHECK(kv_measure_set_kinds(ws, 6, NULL, 2, 3) == KV_OK);
  CHECK(kv_measure_remove(ws, 6) == KV_OK);
  CHECK(kv_measures_clear(ws) == KV_OK);
  CHECK_ERROR(NULL);
  /* The refused move (channel 65536) never reached the server. */
  CHECK_REQUEST_SANS_ID("move_measure",
                "{\"measure_id\":6,\"sample_a\":-1,\"sample_b\":5,\"type\":\"move_measure\"}");
  CHECK_REQUEST_SANS_ID("move_measure",
                "{\"channel\":3,\"measure_id\":6,\"sample_a\":1,\"sample_b\":2,"
                "\"type\":\"move_measure\"}");
  CHECK_REQUEST_SANS_ID("move_measure",
                "{\"channel\":65535,\"measure_id\":6,\"sample_a\":1,\"sample_b\":2,"
                "\"type\":\"move_measure\"}");
  CHECK_REQUEST_SANS_ID("set_measure_kinds",
                "{\"freq_precision\":3,\"kinds\":[],\"measure_id\":6,\"time_precision\":2,"
                "\"type\":\"set_measure_kinds\"}");
  CHECK_REQUEST_SANS_ID("remove_measure", "{\"measure_id\":6,\"type\":\"remove_measure\"}");
  CHECK_REQUEST_SANS_ID("clear_measures", "{\"type\":\"clear_measures\"}");
}

/* Two measures: the first with channel 65535 and a result kind holding a NUL, the second with
   "computing" filled in as %s; the seq lets annotate find each version. */
static const char k_measures_fmt[] =
    "{\"type\":\"annotations\",\"seq\":%d,\"measures\":["
    "{\"id\":1,\"kind\":\"standard\",\"channel\":65535,\"marker_a\":1,\"marker_b\":2,"
    "\"kinds\":[\"time\"],\"time_precision\":3,\"freq_precision\":4,\"computing\":false,"
    "\"results\":[{\"kind\":\"time\",\"value\":0.5},{\"kind\":\"fr\\u0000eq\",\"value\":-2}]},"
    "{\"id\":2,\"kind\":\"standard\",\"channel\":1,\"marker_a\":3,\"marker_b\":4,\"kinds\":[],"
    "\"time_precision\":0,\"freq_precision\":0,\"computing\":%s,\"results\":[]}]}";

static void measure_batch(void) {
  /* With nothing listed, a zero timeout returns an empty batch and no error. */
  kv_measures *b = kv_measures_wait(ws, 0.0);
  CHECK(b != NULL && kv_measures_count(b) == 0); /* nothing listed yet */
  CHECK_ERROR(NULL);
  kv_measures_free(b);

  char event[1024];
  snprintf(event, sizeof event, k_measures_fmt, 30, "true");
  annotate(event, 30);
  /* While a measure is computing, a zero, negative, NaN or 50 ms timeout each give NULL and the
     timeout message. */
  double zeros[] = {0.0, -1.0, NAN, 0.05};
  for (size_t i = 0; i < sizeof zeros / sizeof zeros[0]; ++i) {
    CHECK(kv_measures_wait(ws, zeros[i]) == NULL);
    CHECK_ERROR("timed out waiting for the measurements to finish");
  }
  /* A plain read returns the batch whether or not a measure is still computing. */
  b = kv_measures_read(ws);
  CHECK(b != NULL && kv_measures_count(b) == 2);
  kv_measure rows[2];
  CHECK(kv_measures_copy(b, 0, rows, 2) == 2);
  /* value_count is the number of results, 2 for the first measure. */
  CHECK(rows[0].id == 1 && rows[0].channel == 65535 && rows[0].marker_a == 1 &&
        rows[0].marker_b == 2 && rows[0].time_precision == 3 && rows[0].freq_precision == 4 &&
        rows[0].computing == 0 && rows[0].value_count == 2 && same(rows[0].kind, "standard"));
  CHECK(rows[1].id == 2 && rows[1].computing == 1 && rows[1].value_count == 0);
  kv_measures_free(b);

  snprintf(event, sizeof event, k_measures_fmt, 31, "false");
  annotate(event, 31);
  /* Once no measure is computing, the wait returns the batch. */
  b = kv_measures_wait(ws, 5.0);
  CHECK(b != NULL && kv_measures_count(b) == 2);
  /* Copying from index 1 places the second measure in rows[0]. */
  CHECK(kv_measures_copy(b, 1, rows, 2) == 1 && rows[0].computing == 0);
  CHECK(kv_measures_copy(b, 2, rows, 2) == 0);
  CHECK(kv_measures_copy(b, 0, NULL, 1) == -1);
  CHECK_ERROR(k_null_out);

  /* Zeroed beforehand, so a NULL kind in values[2] shows that no third value was written. */
  kv_measure_value values[3];
  memset(values, 0, sizeof values);
  CHECK(kv_measure_values_copy(b, 0, 0, values, 3) == 2);
  CHECK_ERROR(NULL);
  CHECK(same(values[0].kind, "time") && values[0].value == 0.5);
  CHECK(same(values[1].kind, "fr") && values[1].value == -2.0);
  CHECK(values[2].kind == NULL);
  CHECK(kv_measure_values_copy(b, 0, 1, values, 3) == 1 && same(values[0].kind, "fr"));
  CHECK(kv_measure_values_copy(b, 0, 2, values, 3) == 0);
  /* Capacity 0 with a NULL buffer gives 0, not -1, even at value 7. */
  CHECK(kv_measure_values_copy(b, 0, 7, NULL, 0) == 0);
  /* The second measure has no results, so nothing is copied. */
  CHECK(kv_measure_values_copy(b, 1, 0, values, 3) == 0);
  /* batch, then index, then buffer */
  CHECK(kv_measure_values_copy(b, 2, 0, values, 3) == -1);
  CHECK_ERROR("no measurement at that index");
  /* With both a bad index and a NULL buffer, the index message wins. */
  CHECK(kv_measure_values_copy(b, 2, 0, NULL, 3) == -1);
  CHECK_ERROR("no measurement at that index");
  CHECK(kv_measure_values_copy(b, 0, 0, NULL, 3) == -1);
  CHECK_ERROR(k_null_out);
  kv_measures_free(b);
}

/* null_handles runs before open_all because it never touches a connection. */
int main(void) {
  null_handles();
  open_all();
  marker_add();
  marker_edits();
  marker_batch();
  measure_requests();
  measure_batch();
  close_all();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
