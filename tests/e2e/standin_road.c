/* The main road through the C interface, against the stand-in instrument
 * (tools/fake_instrument) run as its own process: capture, signal queries,
 * decoder, decoded rows, measurements, and requests it cannot serve.
 *
 *   e2e_standin PATH_OF_FAKE_INSTRUMENT
 *
 * The stand-in's signal is fixed: a UART text at 115200 baud on channel 0
 * from sample 2000 (20 us at 100 MHz), a 100 kHz clock on channel 1 with an
 * edge every 500 samples, the first one rising. */
#define _POSIX_C_SOURCE 200809L

#include <korvane.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../c/check.h"

static const char k_text[] =
    "Hello from the korvane stand-in!\nUART 115200 8N1 on D0, a 100 kHz clock on D1.\n";

static kv_server *srv;
static kv_workspace *ws;

static void capture(void) {
  CHECK(kv_capture_run(ws, "{\"samples\":1000000,\"sample_rate\":100000000}", 10.0) == 999999);
  CHECK_ERROR(NULL);
  CHECK_TEXT(kv_capture_state(ws), "idle");
  CHECK(kv_capture_sample_rate(ws) == 100000000u);
  CHECK(kv_capture_last_sample(ws) == 999999);

  /* A start the instrument refuses ends the run at once with its reason. */
  CHECK(kv_capture_run(ws, "{\"samples\":0}", 10.0) == -1);
  CHECK_ERROR("the capture was refused: the sample count must be positive");
}

static void signal_queries(void) {
  kv_transition edges[64];
  const struct {
    const char *name;
    int64_t got;
    int64_t expected;
  } rows[] = {
      {"uart idles high", kv_data_level_at(ws, 0, 0), 1},
      {"clock starts low", kv_data_level_at(ws, 1, 0), 0},
      {"clock high from its first edge", kv_data_level_at(ws, 1, 500), 1},
      {"first clock edge", kv_data_next_edge(ws, 1, 0), 500},
      {"clock edge before 1000", kv_data_previous_edge(ws, 1, 1000), 500},
      {"no clock edge before the first", kv_data_previous_edge(ws, 1, 500), -1},
      {"uart start bit", kv_data_next_edge(ws, 0, 0), 2000},
      {"clock edges in 0..10000, the level at 0 first", kv_data_transitions(ws, 1, 0, 10000, edges, 64), 20},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    if (rows[i].got != rows[i].expected) {
      fprintf(stderr, "%s: %lld, expected %lld\n", rows[i].name, (long long)rows[i].got,
              (long long)rows[i].expected);
      ++failures;
    }
  }
  /* The page starts with the level at `from`, then alternates. */
  for (int i = 0; i < 20; ++i) {
    CHECK(edges[i].sample == 500 * i);
    CHECK(edges[i].level == (i & 1));
  }

  double real = 0, nearest = 0;
  CHECK(kv_data_detect_baud(ws, 0, &real, &nearest) == KV_OK);
  CHECK(nearest == 115200.0);
  CHECK(fabs(real - 115200.0) < 115.2);
}

/* The packets' line rows, joined by newlines, are the text. */
static void check_packets(void) {
  kv_packets *batch = kv_packets_read(ws, NULL);
  CHECK(batch != NULL);
  if (batch == NULL) return;
  size_t n = kv_packets_count(batch);
  CHECK(n == strlen(k_text) + 2); /* a packet per byte, one per line */
  kv_packet *rows = calloc(n ? n : 1, sizeof *rows);
  CHECK(kv_packets_copy(batch, 0, rows, n) == (intptr_t)n);
  char spelled[256] = "";
  for (size_t i = 0; i < n; ++i) {
    if (!rows[i].root) continue;
    strncat(spelled, rows[i].content, sizeof spelled - strlen(spelled) - 2);
    strcat(spelled, "\n");
  }
  CHECK(same(spelled, k_text));
  CHECK(same(rows[1].title, "Byte") && same(rows[1].content, "0x48 'H'"));
  free(rows);
  kv_packets_free(batch);

  /* A filter keeps what the server selects: the lines' rows. */
  batch = kv_packets_read(ws, "{\"title\":\"Line\"}");
  CHECK(batch != NULL && kv_packets_count(batch) == 2);
  kv_packets_free(batch);
  char *groups = kv_data_packet_groups(ws, NULL);
  CHECK(starts(groups, "[{\"instance_id\":"));
  kv_string_free(groups);
}

static void check_items_and_hex(uint32_t decoder) {
  const size_t len = strlen(k_text);
  kv_items *items = kv_items_read_instance(ws, decoder, 0, -1, 0);
  CHECK(items != NULL && kv_items_count(items) == len);
  kv_item item;
  CHECK(kv_items_copy(items, 0, &item, 1) == 1);
  CHECK(item.instance_id == decoder && item.channel == 0 && item.start == 2000);
  CHECK(same(item.content, "H"));
  /* The text is sent without pauses: each byte ends where the next one
   * starts, so a range from a byte's start holds no part of the byte before. */
  kv_item rows[128];
  const intptr_t n = kv_items_copy(items, 0, rows, 128);
  CHECK(n == (intptr_t)len);
  int touching = 0;
  for (intptr_t i = 0; i + 1 < n; ++i) touching += rows[i].end == rows[i + 1].start;
  CHECK(touching == n - 1);
  kv_items_free(items);
  for (intptr_t i = 1; i < n; i += 7) {
    items = kv_items_read_instance(ws, decoder, rows[i].start, rows[i].start + 10, 0);
    CHECK(items != NULL && kv_items_count(items) == 1);
    CHECK(kv_items_copy(items, 0, &item, 1) == 1 && item.start == rows[i].start);
    kv_items_free(items);
  }

  items = kv_items_read(ws, NULL, NULL);
  CHECK(items != NULL && kv_items_count(items) == len);
  kv_items_free(items);

  kv_hex *hex = kv_hex_read(ws, NULL);
  CHECK(hex != NULL && kv_hex_count(hex) == len);
  kv_hex_byte bytes[128];
  CHECK(kv_hex_copy(hex, 0, bytes, 128) == (intptr_t)len);
  int same_bytes = 1;
  for (size_t i = 0; i < len && i < 128; ++i) same_bytes &= bytes[i].byte == (uint8_t)k_text[i];
  CHECK(same_bytes);
  kv_hex_free(hex);

  hex = kv_hex_read_instance(ws, decoder, 6, 4);
  CHECK(hex != NULL && kv_hex_count(hex) == 4 && kv_hex_total(hex) == len);
  CHECK(kv_hex_copy(hex, 0, bytes, 4) == 4 && bytes[0].byte == 'f' && bytes[3].byte == 'm');
  kv_hex_free(hex);

  /* Hidden instances leave the merged views. */
  char hidden[32];
  snprintf(hidden, sizeof hidden, "[%u]", (unsigned)decoder);
  hex = kv_hex_read(ws, hidden);
  CHECK(hex != NULL && kv_hex_count(hex) == 0);
  kv_hex_free(hex);

  static const uint8_t word[] = {'k', 'o', 'r', 'v', 'a', 'n', 'e'};
  CHECK(kv_data_find_hex(ws, word, sizeof word, 0, false, NULL) == 15);
  CHECK(kv_data_find_hex(ws, word, sizeof word, 16, false, NULL) == -1);
  CHECK_ERROR(NULL);
}

static void decode(void) {
  char *scripts = kv_scripts(srv);
  CHECK(scripts != NULL && strstr(scripts, "\"file_name\":\"uart.py\"") != NULL);
  kv_string_free(scripts);
  char *options = kv_decoder_options(ws, "uart.py");
  CHECK(options != NULL && strstr(options, "\"id\":\"ch\"") && strstr(options, "\"id\":\"baud\""));
  kv_string_free(options);

  uint32_t decoder = kv_decoder_add(ws, "uart.py", "{\"Channel\":0,\"baud\":115200}");
  CHECK_ERROR(NULL);
  CHECK(kv_decoder_wait(ws, decoder, 10.0) == KV_OK);
  CHECK(kv_decoder_progress(ws, decoder) == 100);
  check_packets();
  check_items_and_hex(decoder);

  /* Options the script cannot take are its refusal. */
  CHECK(kv_decoder_update(ws, decoder, "{\"ch\":9}") == KV_ERR_FAILED);
  CHECK_ERROR("the device has no channel 9");
}

static void measure(void) {
  uint32_t id = kv_measure_between(ws, 0, 100000, 1, "[\"frequency\",\"edges\",\"duty\"]", 3, 3);
  CHECK_ERROR(NULL);
  kv_measures *batch = kv_measures_wait(ws, 10.0);
  CHECK(batch != NULL && kv_measures_count(batch) == 1);
  kv_measure m;
  kv_measure_value values[3];
  CHECK(kv_measures_copy(batch, 0, &m, 1) == 1 && m.id == id && m.channel == 1 && m.computing == 0);
  CHECK(kv_measure_values_copy(batch, 0, 0, values, 3) == 3);
  CHECK(same(values[0].kind, "frequency") && values[0].value == 100000.0);
  CHECK(same(values[1].kind, "edges") && values[1].value == 200.0);
  CHECK(same(values[2].kind, "duty") && values[2].value == 50.0);
  kv_measures_free(batch);

  kv_markers *markers = kv_markers_read(ws);
  CHECK(markers != NULL && kv_markers_count(markers) == 2);
  kv_markers_free(markers);
}

/* The demo device has one key and one name in the device list, the greeting
 * and the workspace list. */
static void same_device_everywhere(void) {
  char *devices = kv_server_devices(srv);
  CHECK(devices != NULL && strstr(devices, "\"key\":\"logic\"") && strstr(devices, "\"name\":\"LOGIC (demo)\""));
  kv_string_free(devices);
  CHECK_TEXT(kv_workspace_device_name(ws), "LOGIC (demo)");
  char *list = kv_server_workspaces(srv);
  CHECK(list != NULL && strstr(list, "\"device\":\"logic\"") && strstr(list, "\"device_name\":\"LOGIC (demo)\""));
  kv_string_free(list);
}

/* Requests the stand-in has no model for fail at once, naming themselves. */
static void unsupported(void) {
  static const char *const requests[] = {"pattern_gui", "online_scripts", "device_capabilities"};
  for (size_t i = 0; i < sizeof requests / sizeof requests[0]; ++i) {
    char *got = i == 0 ? kv_pattern_options(ws, "walk.py")
                : i == 1 ? kv_scripts_online(srv, false)
                         : kv_server_capabilities(srv, "logic");
    char expected[128];
    snprintf(expected, sizeof expected, "the stand-in does not support %s (unsupported)", requests[i]);
    CHECK(got == NULL);
    CHECK_ERROR(expected);
    kv_string_free(got);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FAKE_INSTRUMENT\n", argv[0]);
    return 2;
  }
  FILE *stand_in = popen(argv[1], "r");
  char url[128] = "";
  if (stand_in == NULL || fgets(url, sizeof url, stand_in) == NULL) {
    fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  url[strcspn(url, "\n")] = '\0';

  srv = kv_server_connect(url);
  CHECK(srv != NULL);
  ws = srv ? kv_server_create(srv, "logic") : NULL;
  CHECK(ws != NULL);
  if (ws != NULL) {
    same_device_everywhere();
    capture();
    signal_queries();
    decode();
    measure();
    unsupported();
  }
  /* The stand-in ends when asked to. */
  if (srv != NULL) CHECK(kv_server_shutdown(srv) == KV_OK);
  kv_workspace_free(ws);
  kv_server_disconnect(srv);
  CHECK(pclose(stand_in) == 0);

  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
