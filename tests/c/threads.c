/* One server handle and one workspace handle shared by eight threads, each
 * making blocking requests, cache reads and failing calls at once, as the
 * header's "Threads" paragraph allows. Under ThreadSanitizer this is the
 * check that the sharing is race-free; in every build it checks that each
 * thread gets its own answers and its own last error. */
#include <korvane.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "driver/fake_c.h"

enum { k_threads = 8, k_rounds = 20 };

static kv_server *srv;
static kv_workspace *ws;
static atomic_int thread_failures;

static const char k_devices[] =
    "[{\"demo\":false,\"key\":\"hw:S1\",\"model\":\"KV-16\",\"name\":\"KV-16\","
    "\"serial\":\"S1\"},{\"demo\":true,\"key\":\"logic\",\"model\":\"logic\","
    "\"name\":\"LOGIC (demo)\",\"serial\":null}]";

/* CHECK's counter is not shared between threads: count atomically here. */
#define T_CHECK(cond)                                                           \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: thread %d: check failed: %s (error: %s)\n",       \
              __FILE__, __LINE__, index, #cond,                                 \
              kv_last_error() ? kv_last_error() : "(none)");                    \
      atomic_fetch_add(&thread_failures, 1);                                    \
    }                                                                           \
  } while (0)

static int text_is(char *text, const char *expected) {
  int same = text != NULL && strcmp(text, expected) == 0;
  if (text != NULL && !same) fprintf(stderr, "got %s\n", text);
  kv_string_free(text);
  return same;
}

static int text_has(char *text, const char *part) {
  int has = text != NULL && strstr(text, part) != NULL;
  kv_string_free(text);
  return has;
}

static void *worker(void *arg) {
  int index = (int)(intptr_t)arg;
  char path[64];
  snprintf(path, sizeof path, "/srv/thread-%d.kvw", index);
  for (int round = 0; round < k_rounds; ++round) {
    /* Requests on the shared server handle, each awaiting its own answer. */
    T_CHECK(text_is(kv_server_devices(srv), k_devices));
    T_CHECK(text_has(kv_server_workspaces(srv), "\"workspace_id\":7"));
    T_CHECK(text_has(kv_server_info(srv), "\"protocol\":8"));

    /* Cache reads and requests on the shared workspace handle. */
    T_CHECK(kv_workspace_id(ws) == 7);
    T_CHECK(kv_workspace_channel(ws, "clk") == 0);
    T_CHECK(text_has(kv_workspace_channels(ws), "\"CH2\""));
    T_CHECK(text_has(kv_workspace_device_info(ws), "\"rows\":[]"));
    T_CHECK(kv_workspace_save(ws, path, 5.0) == KV_OK);
    T_CHECK(kv_last_error() == NULL);

    /* A failure sets this thread's message only, and the next call clears it. */
    T_CHECK(kv_workspace_channel(ws, "no such channel") == -1);
    const char *error = kv_last_error();
    T_CHECK(error != NULL && strstr(error, "(no_such_channel)") != NULL);
    T_CHECK(kv_workspace_id(ws) == 7);
    T_CHECK(kv_last_error() == NULL);
  }
  return NULL;
}

int main(void) {
  kvt_server *fake = kvt_start(NULL);
  kvt_on(fake, "open_workspace",
         "[{\"event\":{\"type\":\"hello\",\"workspace_id\":7,\"device_name\":\"Dev\","
         "\"channels\":[{\"name\":\"CH1\",\"color\":\"red\",\"ch_label\":\"clk\"},"
         "{\"name\":\"CH2\",\"color\":\"blue\",\"ch_label\":\"data\"}]}}]");
  kvt_on(fake, "list_devices",
         "[{\"answer\":{\"type\":\"hw_devices\",\"devices\":[{\"serial\":\"S1\","
         "\"description\":\"\",\"model\":\"KV-16\",\"probes\":[],\"booting\":false}],"
         "\"demo\":[\"logic\"],\"monitor_active\":true}}]");
  kvt_on(fake, "workspace_list",
         "[{\"answer\":{\"type\":\"workspaces\",\"workspaces\":[{\"workspace_id\":7,"
         "\"device\":\"d\",\"device_name\":\"Dev\",\"state\":\"idle\",\"last_sample\":-1,"
         "\"sample_rate\":1000,\"requested_samples\":10,\"decoders\":0,\"clients\":1,"
         "\"capturing\":false}]}}]");
  kvt_on(fake, "device_info", "[{\"answer\":{\"type\":\"device_info\",\"rows\":[]}}]");
  kvt_on(fake, "save_workspace", "[{\"event\":{\"type\":\"io_done\",\"op\":\"save\"},\"after\":2}]");

  srv = kv_server_connect_with(kvt_url(fake), 10.0, true);
  CHECK(srv != NULL);
  ws = srv ? kv_server_create(srv, "logic") : NULL;
  CHECK(ws != NULL);

  if (ws != NULL) {
    pthread_t threads[k_threads];
    for (int i = 0; i < k_threads; ++i) {
      CHECK(pthread_create(&threads[i], NULL, worker, (void *)(intptr_t)i) == 0);
    }
    for (int i = 0; i < k_threads; ++i) pthread_join(threads[i], NULL);
  }
  failures += atomic_load(&thread_failures);

  /* Released once, by one thread, after every user is done. */
  kv_workspace_free(ws);
  kv_server_disconnect(srv);
  kvt_stop(fake);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
