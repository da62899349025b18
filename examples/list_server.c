/*
 * list_server: connect to an instrument server and print what it offers.
 *
 *   list_server [URL]
 *   list_server --help
 *
 * URL is the server's WebSocket endpoint, for example ws://127.0.0.1:4911/;
 * without one the library's default endpoint is used. Prints the server's
 * greeting, its devices and its open workspaces, one JSON text each, and
 * exits 0; on the first failure prints the library's message and exits 1.
 */
#include <korvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports a failed call with the message the library kept for this thread. */
static int fail(const char *what) {
  const char *message = kv_last_error();
  fprintf(stderr, "list_server: %s failed: %s\n", what,
          message ? message : "(no message)");
  return EXIT_FAILURE;
}

/* Prints one JSON result under a label and releases it; NULL means failure. */
static int show(const char *label, const char *what, char *json) {
  if (json == NULL) return fail(what);
  printf("%-11s %s\n", label, json);
  kv_string_free(json);
  return EXIT_SUCCESS;
}

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: %s [URL]\n"
           "Connects to the instrument server at URL (default ws://127.0.0.1:4911/)\n"
           "and prints its greeting, its devices and its open workspaces.\n",
           argv[0]);
    return EXIT_SUCCESS;
  }
  if (argc > 2) {
    fprintf(stderr, "usage: %s [URL]\n", argv[0]);
    return 2;
  }
  const char *url = argc == 2 ? argv[1] : NULL;

  printf("client protocol %u, connecting to %s\n", (unsigned)kv_protocol_version(),
         url ? url : "the default endpoint");
  kv_server *server = kv_server_connect(url);
  if (server == NULL) return fail("kv_server_connect");

  int status = show("greeting:", "kv_server_info", kv_server_info(server));
  if (status == EXIT_SUCCESS)
    status = show("devices:", "kv_server_devices", kv_server_devices(server));
  if (status == EXIT_SUCCESS)
    status = show("workspaces:", "kv_server_workspaces", kv_server_workspaces(server));

  /* Closes the connection: nothing else holds it. */
  kv_server_disconnect(server);
  return status;
}
