/*
 * capture_decode: the library's main road, from a capture to decoded rows.
 *
 *   capture_decode [URL]
 *   capture_decode --help
 *
 * Connects to the server at URL (default: the library's default endpoint),
 * creates a workspace on the demo device "logic", captures two million
 * samples at 100 MHz, estimates the baud rate on channel 0, attaches the
 * UART decoder script "uart.py" to channel 0, waits for it to finish, then
 * reads the decoded packets, prints the first rows and the text the lines
 * spell. Removes its decoder and closes its workspace on the way out, also
 * after a failure, so the server is left as it was found. Exits 0, or 1 with
 * the library's message at the first failure.
 *
 * tools/fake_instrument serves all of this without hardware: its channel 0
 * carries a UART text at 115200 baud.
 */
#include <korvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports a failed call with the message the library kept for this thread. */
static int fail(const char *what) {
  const char *message = kv_last_error();
  fprintf(stderr, "capture_decode: %s failed: %s\n", what, message ? message : "(no message)");
  return EXIT_FAILURE;
}

/* Prints the first rows of the batch and the text its line packets spell. */
static void show_packets(const kv_packets *batch) {
  enum { first_rows = 6, page = 64 };
  kv_packet rows[page];
  size_t total = kv_packets_count(batch);
  printf("packets:    %zu rows; the first %d:\n", total, first_rows);
  intptr_t n = kv_packets_copy(batch, 0, rows, first_rows);
  for (intptr_t i = 0; i < n; ++i) {
    printf("  %s %-5s samples %lld..%lld  %s\n", rows[i].root ? "+" : " ", rows[i].title,
           (long long)rows[i].start, (long long)rows[i].end, rows[i].content);
  }
  /* Line packets are the roots; the byte packets below each one spell it
   * again, byte by byte. */
  printf("the text:\n");
  for (size_t start = 0; start < total; start += page) {
    n = kv_packets_copy(batch, start, rows, page);
    for (intptr_t i = 0; i < n; ++i) {
      if (rows[i].root) printf("  | %s\n", rows[i].content);
    }
  }
}

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: %s [URL]\n"
           "Connects to the instrument server at URL (default ws://127.0.0.1:4911/),\n"
           "captures on the demo device \"logic\", decodes the UART text on channel 0\n"
           "with the script \"uart.py\" and prints the decoded rows and their text.\n",
           argv[0]);
    return EXIT_SUCCESS;
  }
  if (argc > 2) {
    fprintf(stderr, "usage: %s [URL]\n", argv[0]);
    return 2;
  }
  const char *url = argc == 2 ? argv[1] : NULL;

  kv_server *server = kv_server_connect(url);
  if (server == NULL) return fail("kv_server_connect");
  kv_workspace *ws = kv_server_create(server, "logic");
  /* The workspace keeps the connection open by itself from here on. */
  kv_server_disconnect(server);
  if (ws == NULL) return fail("kv_server_create");
  printf("workspace:  %llu\n", (unsigned long long)kv_workspace_id(ws));

  int status = EXIT_FAILURE;
  kv_packets *packets = NULL;
  int decoding = 0;
  uint32_t decoder = 0;
  int64_t last = kv_capture_run(ws, "{\"samples\":2000000,\"sample_rate\":100000000}", 10.0);
  if (last < 0) {
    fail("kv_capture_run");
    goto done;
  }
  printf("capture:    samples 0..%lld, %.3f ms at %llu samples/s\n", (long long)last,
         1000.0 * kv_capture_seconds(ws, last + 1), (unsigned long long)kv_capture_sample_rate(ws));

  double real = 0.0, nearest = 0.0;
  if (kv_data_detect_baud(ws, 0, &real, &nearest) != KV_OK) {
    fail("kv_data_detect_baud");
    goto done;
  }
  printf("baud rate:  %.1f measured on channel 0, nearest standard rate %.0f\n", real, nearest);

  /* Options by id (or caption): the channel and the rate just measured. */
  char options[96];
  snprintf(options, sizeof options, "{\"ch\":0,\"baud\":%.0f}", nearest);
  decoder = kv_decoder_add(ws, "uart.py", options);
  if (decoder == 0 && kv_last_error() != NULL) {
    fail("kv_decoder_add");
    goto done;
  }
  decoding = 1;
  if (kv_decoder_wait(ws, decoder, 10.0) != KV_OK) {
    fail("kv_decoder_wait");
    goto done;
  }
  printf("decoder:    uart.py attached as instance %u, decoding done\n", (unsigned)decoder);

  packets = kv_packets_read(ws, NULL);
  if (packets == NULL) {
    fail("kv_packets_read");
    goto done;
  }
  show_packets(packets);
  status = EXIT_SUCCESS;

done:
  kv_packets_free(packets);
  /* Freeing a handle only lets go of it here: the decoder and the workspace
   * would stay open on the server for whoever looks next. */
  if (decoding && kv_decoder_remove(ws, decoder) != KV_OK) status = fail("kv_decoder_remove");
  if (kv_workspace_close(ws) != KV_OK) status = fail("kv_workspace_close");
  kv_workspace_free(ws);
  return status;
}
