/* The signal data functions and the row batches, seen from C against the
 * stand-in server: argument checks, paging, copies in slices, the texts and
 * padding of copied rows, and the two numbers of hex batches. */
#include <korvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "driver/fake_c.h"
#include "session.h"

/* Every test opens its session through this hello: workspace 7 with last sample 999, so a negative
   end in a request is expected to become "to":1000. */
static void open_all(void) {
  open_session("{\"type\":\"hello\",\"workspace_id\":7,\"last_sample\":999}");
}

/* How many requests of the type arrived (each taken from the stand-in). */
static int requests(const char *type) {
  /* Counts and discards arrivals; each wait gives up after 50 ms, so the queue is empty afterwards
     and a count of zero costs one 50 ms wait. */
  int n = 0;
  char *r;
  while ((r = kvt_wait_request(fake, type, 50)) != NULL) {
    free(r);
    ++n;
  }
  return n;
}

/* The next request of the type, without its "id", checked against "{" and
 * the expected members. */
static void check_request(const char *type, const char *members, int line) {
  /* got stays "" when no request arrives within 2000 ms, when it is 4096 bytes or longer, or when
     it has no "id" member, so such a request fails the check below. */
  char *r = kvt_wait_request(fake, type, 2000);
  char got[4096] = "";
  if (r != NULL && strlen(r) < sizeof got) {
    /* Removes `"id":`, its digits and one following comma; e.g. `{"id":12,"channel":1}` becomes
       `{"channel":1}`. Only the first "id" is removed. */
    const char *id = strstr(r, "\"id\":");
    if (id != NULL) {
      const char *rest = id + 5;
      while (*rest >= '0' && *rest <= '9') ++rest;
      if (*rest == ',') ++rest;
      /* Copies the part before "id", then the part after it; both fit because r is shorter than
         got. */
      memcpy(got, r, (size_t)(id - r));
      strcpy(got + (id - r), rest);
    }
  }
  /* members holds everything after the opening brace, including the closing one, so the whole
     request text is compared. */
  if (got[0] != '{' || !same(got + 1, members)) {
    fprintf(stderr, "%s:%d: request %s, expected {%s\n", __FILE__, line, shown(r), members);
    ++failures;
  }
  free(r);
}
/* __LINE__ is taken where the macro is used, so the report names the test's own line. */
#define CHECK_REQUEST_MEMBERS(type, tail) check_request(type, tail, __LINE__)

/* Each call with a NULL workspace fails with its own failure value (KV_ERR_ARGUMENT, -1 or NULL)
   and sets k_null_ws. No session is open yet, so none of these calls can reach the server. */
static void null_handles_and_arguments(void) {
  double real = 1, nearest = 2;
  kv_transition t[1];
  CHECK(kv_data_detect_baud(NULL, 0, &real, &nearest) == KV_ERR_ARGUMENT);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_data_transitions(NULL, 0, 0, 1, t, 1) == -1);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_data_level_at(NULL, 0, 0) == -1);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_data_next_edge(NULL, 0, 0) == -1);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_data_previous_edge(NULL, 0, 0) == -1);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_data_find_hex(NULL, NULL, 0, 0, false, NULL) == -1);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_data_packet_groups(NULL, NULL) == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_packets_read(NULL, NULL) == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_items_read(NULL, NULL, NULL) == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_items_read_instance(NULL, 1, 0, -1, 0) == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_hex_read(NULL, NULL) == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_hex_read_instance(NULL, 1, 0, 1) == NULL);
  CHECK_ERROR(k_null_ws);

  open_all();
  CHECK(kv_data_transitions(ws, 0, 0, 10, NULL, 1) == -1);
  CHECK_ERROR(k_null_out);
  CHECK(kv_data_find_hex(ws, NULL, 2, 0, false, NULL) == -1);
  CHECK_ERROR("the pattern was NULL");
  CHECK(kv_data_find_hex(ws, (const uint8_t *)"a", 1, 0, false, "[1,") == -1);
  CHECK(starts(kv_last_error(), "the hidden instances was not valid JSON: EOF while parsing"));
  CHECK(kv_data_packet_groups(ws, "{\"title\":") == NULL);
  CHECK(starts(kv_last_error(), "the filter was not valid JSON: "));
  CHECK(kv_packets_read(ws, "") == NULL);
  CHECK(starts(kv_last_error(), "the filter was not valid JSON: EOF while parsing a value"));
  /* The filter fails first; the hidden instances are not read. */
  CHECK(kv_items_read(ws, "[", "\xff") == NULL);
  CHECK(starts(kv_last_error(), "the filter was not valid JSON: "));
  CHECK(kv_items_read(ws, NULL, "{}") == NULL);
  CHECK(starts(kv_last_error(), "the hidden instances was not valid JSON: invalid type: map"));
  /* The bytes are checked as UTF-8 before any parsing, so the error is the plain UTF-8 message. */
  CHECK(kv_hex_read(ws, "\xff") == NULL);
  CHECK_ERROR("a string argument was not UTF-8");
  CHECK(kvt_received(fake) == 1); /* only the workspace request */
  close_all();
}

static void signal_queries(void) {
  open_all();
  /* kvt_on_calls gives the type one script per call, in order: a full answer, an answer without
     "nearest", then a refusal. */
  kvt_on_calls(fake, "detect_baud",
               "[[{\"answer\":{\"type\":\"baud\",\"real\":300,\"nearest\":300.5}}],"
               "[{\"answer\":{\"type\":\"baud\",\"real\":1}}],"
               "[{\"error\":[\"no_channel\",\"no such channel\"]}]]");
  double real = -1, nearest = -1;
  CHECK(kv_data_detect_baud(ws, 2, &real, &nearest) == KV_OK);
  CHECK(real == 300.0 && nearest == 300.5);
  CHECK(kv_last_error() == NULL);
  /* NULL outputs are accepted, and the second answer, which lacks "nearest", still gives KV_OK. */
  CHECK(kv_data_detect_baud(ws, 2, NULL, NULL) == KV_OK);
  real = nearest = -1;
  /* The refusal's error text is its message followed by its code in parentheses, and the outputs
     keep the -1 they held before. */
  CHECK(kv_data_detect_baud(ws, 2, &real, &nearest) == KV_ERR_REFUSED);
  CHECK_ERROR("no such channel (no_channel)");
  CHECK(real == -1 && nearest == -1);

  kvt_on_calls(fake, "transitions",
               "[[{\"transitions\":[[4,1],[9,0]]}],[{\"transitions\":[]}],[{\"frame\":\"0100\"}]]");
  /* level_at asks for at most one transition from 4 to 5; the edge [4,1] gives level 1. An empty
     list and a frame reply both give -1 with no error. */
  CHECK(kv_data_level_at(ws, 1, 4) == 1);
  CHECK_REQUEST_MEMBERS("transitions", "\"channel\":1,\"from\":4,\"max\":1,\"to\":5,\"type\":\"transitions\"}");
  CHECK(kv_data_level_at(ws, 1, 4) == -1);
  CHECK(kv_last_error() == NULL);
  CHECK(kv_data_level_at(ws, 1, 4) == -1); /* a cut page: no edge */
  CHECK(kv_last_error() == NULL);

  kvt_on_calls(fake, "next_transition",
               "[[{\"answer\":{\"type\":\"t\",\"sample\":12}}],[{\"answer\":{\"type\":\"t\",\"sample\":null}}],"
               "[{\"answer\":{\"type\":\"t\",\"sample\":-8}}],[{\"busy\":\"capturing\"}]]");
  /* next_edge sends dir 1. A null sample gives -1 with no error. Negative samples pass through
     unchanged: from -5 the answer -8 is returned as -8. */
  CHECK(kv_data_next_edge(ws, 0, 5) == 12);
  CHECK_REQUEST_MEMBERS("next_transition", "\"channel\":0,\"dir\":1,\"from\":5,\"type\":\"next_transition\"}");
  CHECK(kv_data_next_edge(ws, 0, 5) == -1);
  CHECK(kv_last_error() == NULL);
  CHECK(kv_data_previous_edge(ws, 0, -5) == -8);
  CHECK(kv_data_previous_edge(ws, 0, -5) == -1);
  CHECK(starts(kv_last_error(), "the workspace is busy"));

  kvt_on_calls(fake, "hex_find",
               "[[{\"answer\":{\"type\":\"f\",\"index\":0}}],[{\"answer\":{\"type\":\"f\",\"index\":-1}}],"
               "[{\"answer\":{\"type\":\"f\",\"index\":9223372036854775808}}]]");
  /* The hidden-instances text is sent as given. An answer of index 0 is a match and returns 0. */
  CHECK(kv_data_find_hex(ws, NULL, 0, 3, true, "[1,2]") == 0);
  CHECK_REQUEST_MEMBERS("hex_find",
                "\"backwards\":true,\"from\":3,\"hidden\":[1,2],\"pattern\":[],\"type\":\"hex_find\"}");
  /* Bytes are sent as unsigned numbers, so 0xff becomes 255. An index of -1 comes back as -1 with
     no error; only the last error tells it apart from a failure. */
  CHECK(kv_data_find_hex(ws, (const uint8_t *)"\x01\xff", 2, 0, false, NULL) == -1);
  CHECK(kv_last_error() == NULL);
  CHECK_REQUEST_MEMBERS("hex_find",
                "\"backwards\":false,\"from\":0,\"hidden\":[],\"pattern\":[1,255],\"type\":\"hex_find\"}");
  CHECK(kv_data_find_hex(ws, NULL, 0, 0, false, NULL) == -1);
  /* 9223372036854775808 is 2^63, one past the signed 64-bit maximum, so it is refused with an
     error instead of wrapping. */
  CHECK_ERROR("the match index 9223372036854775808 does not fit a signed 64-bit number");

  /* Groups may arrive as arrays [instance_id,start,children] or as objects with members in any
     order. The result always lists the members in the order instance_id, start, children. A NULL
     filter is sent as the full default filter. */
  kvt_on(fake, "packet_groups",
         "[{\"answer\":{\"type\":\"g\",\"groups\":[[1,-2,3],{\"children\":6,\"start\":5,\"instance_id\":4}]}}]");
  char *groups = kv_data_packet_groups(ws, NULL);
  CHECK(same(groups, "[{\"instance_id\":1,\"start\":-2,\"children\":3},{\"instance_id\":4,\"start\":5,\"children\":6}]"));
  kv_string_free(groups);
  CHECK_REQUEST_MEMBERS("packet_groups",
                "\"filter\":{\"channels\":[],\"content\":\"\",\"dur_max\":null,\"dur_min\":null,\"from\":null,"
                "\"sources\":[],\"title\":\"\",\"to\":null},\"type\":\"packet_groups\"}");
  close_all();
}

static void transitions(void) {
  /* Each case gives the capacity, the sample range, the replies, the expected return value and the
     number of requests it should take. */
  struct {
    const char *name;
    size_t capacity;
    int64_t from, to;
    const char *scripts;
    int64_t want;
    int requests;
  } cases[] = {
      {"25 edges into 10", 10, 0, 100, "[[{\"transitions\":{\"from\":0,\"count\":25}}]]", 10, 1},
      {"25 edges into 100", 100, 0, 100, "[[{\"transitions\":{\"from\":0,\"count\":25}}]]", 25, 1},
      {"capacity 0 still asks", 0, 0, 100, "[[{\"transitions\":{\"from\":0,\"count\":25}}]]", 0, 1},
      {"from >= to asks nothing", 10, 100, 100, "[]", 0, 0},
      {"a full page and a capacity it fills: no second page", 16, 0, 1000000,
       "[[{\"transitions\":{\"from\":0,\"count\":200000}}],[{\"transitions\":[]}]]", 16, 1},
      {"a full page and more room: a second page", 200001, 0, 1000000,
       "[[{\"transitions\":{\"from\":0,\"count\":200000}}],[{\"transitions\":[[200000,0],[200001,1]]}]]",
       200001, 2},
      {"error on the second page", 300000, 0, 1000000,
       "[[{\"transitions\":{\"from\":0,\"count\":200000}}],[{\"error\":[\"gone\",\"no data\"]}]]", -1, 2},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    open_all();
    kvt_on_calls(fake, "transitions", cases[c].scripts);
    /* One row more than the capacity is filled with 0xAB, so any write past the result shows up. */
    kv_transition *rows = malloc((cases[c].capacity + 1) * sizeof *rows);
    memset(rows, 0xAB, (cases[c].capacity + 1) * sizeof *rows);
    int64_t got = kv_data_transitions(ws, 3, cases[c].from, cases[c].to, rows, cases[c].capacity);
    if (got != cases[c].want || requests("transitions") != cases[c].requests) {
      fprintf(stderr, "%s:%d: %s: %lld rows (%s)\n", __FILE__, __LINE__, cases[c].name, (long long)got,
              shown(kv_last_error()));
      ++failures;
    }
    /* The script replies are expected to give sample i with levels alternating 0 and 1. */
    for (int64_t i = 0; i < got; ++i) CHECK(rows[i].sample == i && rows[i].level == (i & 1));
    /* Rows past the result and the padding keep the caller's bytes. */
    if (got >= 0) {
      /* The row just after the result must keep its first and sixteenth bytes, and byte 9 of the
         first row is treated as padding that the copy leaves alone. */
      const unsigned char *after = (const unsigned char *)&rows[got];
      CHECK(after[0] == 0xAB && after[15] == 0xAB);
      if (got > 0) CHECK(((const unsigned char *)&rows[0])[9] == 0xAB);
    }
    free(rows);
    close_all();
  }

  /* A negative end: up to the end the workspace announced (999 + 1). */
  open_all();
  kvt_on(fake, "transitions", "[{\"transitions\":[]}]");
  kv_transition t[1];
  /* The request keeps from -5 and asks for the 200000-row page size even though the capacity is 1. */
  CHECK(kv_data_transitions(ws, 3, -5, -1, t, 1) == 0);
  CHECK(kv_last_error() == NULL);
  CHECK_REQUEST_MEMBERS("transitions", "\"channel\":3,\"from\":-5,\"max\":200000,\"to\":1000,\"type\":\"transitions\"}");
  close_all();
}

static const char k_packet_row[] =
    "{\"instance_id\":%d,\"root\":true,\"channel\":2,\"start\":%d,\"end\":9,\"title\":\"t%d\","
    "\"content\":\"c\\u0000cut\",\"title_bg\":\"\",\"content_bg\":\"#000\"}";

static void packets(void) {
  open_all();
  char scripts[2048];
  char rows[3][256];
  /* Three rows are numbered 0 to 2. A total of 3 makes the reader ask for a second page after the
     first brings two rows. */
  for (int i = 0; i < 3; ++i) snprintf(rows[i], sizeof rows[i], k_packet_row, i, i, i);
  snprintf(scripts, sizeof scripts,
           "[[{\"answer\":{\"type\":\"p\",\"packets\":[%s,%s],\"total\":3}}],"
           "[{\"answer\":{\"type\":\"p\",\"packets\":[%s],\"total\":3}}]]",
           rows[0], rows[1], rows[2]);
  kvt_on_calls(fake, "packet_page", scripts);
  kv_packets *batch = kv_packets_read(ws, "{\"title\":\"t\",\"from\":1}");
  CHECK(batch != NULL);
  CHECK(kv_last_error() == NULL);
  /* Pages of 5000 start at offset 0. The members of the given filter replace the defaults and the
     others keep their default values. */
  CHECK_REQUEST_MEMBERS("packet_page",
                "\"count\":5000,\"filter\":{\"channels\":[],\"content\":\"\",\"dur_max\":null,\"dur_min\":null,"
                "\"from\":1,\"sources\":[],\"title\":\"t\",\"to\":null},\"offset\":0,\"type\":\"packet_page\"}");
  CHECK(requests("packet_page") == 1); /* the second page */
  CHECK(kv_packets_count(batch) == 3);

  kv_packet out[10];
  memset(out, 0xAB, sizeof out);
  /* Starting at row 1, only rows 1 and 2 remain, so 2 is returned even though the capacity is 10,
     and out[2] keeps 0xAB. */
  CHECK(kv_packets_copy(batch, 1, out, 10) == 2);
  CHECK(out[0].instance_id == 1 && out[0].root == 1 && out[0].channel == 2 && out[0].start == 1 && out[0].end == 9);
  CHECK(same(out[0].title, "t1") && same(out[0].content, "c") && same(out[0].title_bg, "") &&
        same(out[0].content_bg, "#000"));
  CHECK(same(out[1].title, "t2"));
  CHECK(((const unsigned char *)&out[0])[5] == 0xAB); /* padding as it was */
  CHECK(((const unsigned char *)&out[2])[0] == 0xAB);  /* rows past the copy untouched */

  struct {
    size_t start;
    kv_packet *out;
    size_t capacity;
    intptr_t want;
  } copies[] = {{0, out, 0, 0}, {3, out, 5, 0}, {99, out, 5, 0}, {0, NULL, 0, 0}, {2, out, 1, 1}};
  for (size_t i = 0; i < sizeof copies / sizeof copies[0]; ++i) {
    CHECK(kv_packets_copy(batch, copies[i].start, copies[i].out, copies[i].capacity) == copies[i].want);
    CHECK(kv_last_error() == NULL);
  }
  /* A NULL output is an error only once the capacity asks for rows. */
  CHECK(kv_packets_copy(batch, 0, NULL, 1) == -1);
  CHECK_ERROR(k_null_out);
  CHECK(kv_packets_copy(NULL, 0, NULL, 1) == -1);
  CHECK_ERROR("the packet batch was NULL");
  /* Counting a NULL batch gives 0 and sets no error. */
  CHECK(kv_packets_count(NULL) == 0);
  CHECK(kv_last_error() == NULL);
  kv_packets_free(batch);

  /* A failure on page 3 leaves no batch. */
  snprintf(scripts, sizeof scripts,
           "[[{\"answer\":{\"type\":\"p\",\"packets\":[%s],\"total\":9}}],"
           "[{\"answer\":{\"type\":\"p\",\"packets\":[%s],\"total\":9}}],"
           "[{\"error\":[\"gone\",\"the decoder went away\"]}]]",
           rows[0], rows[1]);
  /* A total of 9 keeps the paging going. The error on the third page discards the rows already
     read, and no batch is returned. */
  kvt_on_calls(fake, "packet_page", scripts);
  CHECK(kv_packets_read(ws, NULL) == NULL);
  CHECK_ERROR("the decoder went away (gone)");
  kv_packets_free(NULL);
  CHECK_ERROR("the decoder went away (gone)"); /* free leaves it */
  close_all();
}

static void items(void) {
  open_all();
  /* The first page sends an item as an array and the second as an object. The total of 2 is
     reached after one row from each page. The hidden instances go out as "hidden". */
  kvt_on_calls(fake, "items_page",
               "[[{\"answer\":{\"type\":\"i\",\"items\":[[4,1,10,11,\"x\\u0000y\",3]],\"total\":2}}],"
               "[{\"answer\":{\"type\":\"i\",\"items\":[{\"instance_id\":5,\"channel\":2,\"start\":12,"
               "\"end\":13,\"content\":\"z\",\"emphasis\":0}]}}]]");
  kv_items *batch = kv_items_read(ws, NULL, "[7]");
  CHECK(batch != NULL && kv_items_count(batch) == 2);
  CHECK_REQUEST_MEMBERS("items_page",
                "\"count\":5000,\"filter\":{\"channels\":[],\"content\":\"\",\"dur_max\":null,\"dur_min\":null,"
                "\"from\":null,\"sources\":[],\"title\":\"\",\"to\":null},\"hidden\":[7],\"offset\":0,"
                "\"type\":\"items_page\"}");
  kv_item out[2];
  memset(out, 0xAB, sizeof out);
  CHECK(kv_items_copy(batch, 0, out, 2) == 2);
  CHECK(out[0].instance_id == 4 && out[0].channel == 1 && out[0].start == 10 && out[0].end == 11 &&
        out[0].emphasis == 3 && same(out[0].content, "x"));
  CHECK(out[1].instance_id == 5 && same(out[1].content, "z"));
  const unsigned char *pad = (const unsigned char *)&out[0];
  /* Bytes 6, 7 and 25 to 31 keep 0xAB: item copies leave padding as the caller had it. */
  CHECK(pad[6] == 0xAB && pad[7] == 0xAB && pad[25] == 0xAB && pad[31] == 0xAB);
  CHECK(kv_items_copy(NULL, 0, out, 1) == -1);
  CHECK_ERROR("the item batch was NULL");
  kv_items_free(batch);

  /* One instance: its id on every row, the first text only, "" when none. */
  kvt_on(fake, "items",
         "[{\"items\":[[[1,2,3,4,[0,1]],[5,6,7,8,[]],[9,0,1,2,[2,0]]],[\"A\",\"B\",\"n\\u0000ul\"]]}]");
  batch = kv_items_read_instance(ws, 42, 3, -1, 2);
  CHECK(batch != NULL && kv_items_count(batch) == 3);
  CHECK_REQUEST_MEMBERS("items", "\"from\":3,\"instance_id\":42,\"min_len\":2,\"to\":1000,\"type\":\"items\","
                         "\"with_points\":false}");
  kv_item rows[3];
  CHECK(kv_items_copy(batch, 0, rows, 3) == 3);
  CHECK(rows[0].instance_id == 42 && rows[0].channel == 1 && rows[0].emphasis == 2 && same(rows[0].content, "A"));
  CHECK(rows[1].instance_id == 42 && rows[1].content != NULL && same(rows[1].content, ""));
  CHECK(rows[2].instance_id == 42 && same(rows[2].content, "n"));
  kv_items_free(batch);
  close_all();
}

static void hex(void) {
  open_all();
  /* Merged rows are [channel,start,end,byte] arrays or objects. This batch has generation 0 and a
     total of 7. */
  kvt_on(fake, "hex_page_merged",
         "[{\"answer\":{\"type\":\"h\",\"bytes\":[[0,1,2,3],[1,4,5,6],[2,7,8,9],[3,1,1,1],[4,1,1,1],[5,1,1,1],"
         "{\"channel\":6,\"start\":-1,\"end\":0,\"byte\":255}],\"total\":7}}]");
  kv_hex *batch = kv_hex_read(ws, NULL);
  CHECK(batch != NULL);
  CHECK(kv_hex_count(batch) == 7 && kv_hex_generation(batch) == 0 && kv_hex_total(batch) == 7);
  kv_hex_byte out[8];
  memset(out, 0xAB, sizeof out);
  /* From row 6 only one of the 7 rows is left. */
  CHECK(kv_hex_copy(batch, 6, out, 8) == 1);
  CHECK(out[0].channel == 6 && out[0].start == -1 && out[0].end == 0 && out[0].byte == 255);
  const unsigned char *row = (const unsigned char *)&out[0];
  int zero = 1;
  /* Unlike packets and items, hex copies write whole rows with padding zeroed, so the 0xAB bytes
     at 2 to 7 and 25 to 31 must become 0. */
  for (int i = 2; i < 8; ++i) zero &= row[i] == 0;
  for (int i = 25; i < 32; ++i) zero &= row[i] == 0;
  CHECK(zero); /* whole rows, zeroed padding */
  CHECK(kv_hex_copy(NULL, 0, out, 1) == -1);
  CHECK_ERROR("the hex batch was NULL");
  /* Generation and total of a NULL batch are 0 with no error; only copy reports a NULL batch. */
  CHECK(kv_hex_generation(NULL) == 0 && kv_hex_total(NULL) == 0);
  CHECK(kv_last_error() == NULL);
  kv_hex_free(batch);

  /* An instance page is [generation,total,rows], with each row ordered [channel,byte,start,end].
     The second reply is a binary frame, and the test expects an empty batch from it, not NULL. */
  kvt_on_calls(fake, "hex_page",
               "[[{\"hex_page\":[3,100,[[1,171,5,6],[2,0,-1,0]]]}],[{\"frame\":\"0300000064000000\"}]]");
  batch = kv_hex_read_instance(ws, 4, 10, 16);
  CHECK(batch != NULL && kv_hex_count(batch) == 2 && kv_hex_generation(batch) == 3 && kv_hex_total(batch) == 100);
  CHECK_REQUEST_MEMBERS("hex_page", "\"count\":16,\"instance_id\":4,\"offset\":10,\"type\":\"hex_page\"}");
  CHECK(kv_hex_copy(batch, 0, out, 1) == 1 && out[0].byte == 171);
  kv_hex_free(batch);
  batch = kv_hex_read_instance(ws, 4, 10, 16); /* shorter than its header */
  CHECK(batch != NULL && kv_hex_count(batch) == 0 && kv_hex_generation(batch) == 0 && kv_hex_total(batch) == 0);
  kv_hex_free(batch);

  /* Copies in slices that cross the batch's internal blocks keep every row. */
  enum { n = 1000 };
  /* 1000 rows of at most 14 characters, such as "[0,255,999,0],", fit well within 32 bytes each
     plus the 64 bytes of framing. */
  static char script[n * 32 + 64];
  size_t at = (size_t)snprintf(script, sizeof script, "[{\"hex_page\":[0,%d,[", n);
  for (int i = 0; i < n; ++i) {
    at += (size_t)snprintf(script + at, sizeof script - at, "%s[0,%d,%d,0]", i ? "," : "", i & 0xff, i);
  }
  snprintf(script + at, sizeof script - at, "]]}]");
  kvt_on(fake, "hex_page", script);
  batch = kv_hex_read_instance(ws, 4, 0, n);
  CHECK(kv_hex_count(batch) == n);
  static kv_hex_byte all[n];
  size_t copied = 0;
  /* Slices of 37 start at 0, 37, …, 999: that gives 27 full slices (999 rows) and a last slice of
     1, for 28 copies in all. */
  for (size_t start = 0; start < n; start += 37) {
    intptr_t got = kv_hex_copy(batch, start, all + start, 37);
    CHECK(got == (intptr_t)(n - start < 37 ? n - start : 37));
    copied += (size_t)got;
  }
  CHECK(copied == n);
  int in_order = 1;
  for (int i = 0; i < n; ++i) in_order &= all[i].start == i && all[i].byte == (i & 0xff);
  CHECK(in_order);
  /* From 950 with room for 1000, only the 50 rows 950 to 999 remain; they are written from all[0]. */
  CHECK(kv_hex_copy(batch, 950, all, n) == 50);
  CHECK(all[0].start == 950 && all[49].start == 999);
  kv_hex_free(batch);
  close_all();
}

/* Each test runs through RUN, so a stop_test ends only that test. A stop adds no failure of its
   own; only the failed checks are counted for the exit status. */
int main(void) {
  RUN(null_handles_and_arguments);
  RUN(signal_queries);
  RUN(transitions);
  RUN(packets);
  RUN(items);
  RUN(hex);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
