/* The stand-in server, a server handle on it and a workspace opened there:
 * what the C tests of the families run against. Include after check.h. */
#ifndef KV_TESTS_C_SESSION_H
#define KV_TESTS_C_SESSION_H

#include <korvane.h>

#include <stdio.h>
#include <stdlib.h>

#include "check.h"
#include "driver/fake_c.h"

/* Seconds. Far beyond a connect's time even on a busy machine; it is also
 * every request's default time-out, which no test waits out. */
static const double k_connect = 20.0;

static kvt_server *fake;
static kv_server *srv;
static kv_workspace *ws;

/* A fresh stand-in (`greeting` as kvt_start takes it) that answers
 * "open_workspace" with the JSON event `hello`. */
static inline void start_fake(const char *greeting, const char *hello) {
  fake = kvt_start(greeting);
  char script[1024];
  snprintf(script, sizeof script, "[{\"event\":%s}]", hello);
  kvt_on(fake, "open_workspace", script);
}

static inline void close_all(void);

/* A server handle on the stand-in and a "logic" workspace opened on it; the
 * test stops here, with everything released, when either fails. */
static inline void connect_all(double timeout) {
  srv = kv_server_connect_with(kvt_url(fake), timeout, true);
  ws = srv != NULL ? kv_server_create(srv, "logic") : NULL;
  if (ws == NULL) {
    fprintf(stderr, "%s to the stand-in failed: %s\n",
            srv == NULL ? "connecting" : "opening a workspace", shown(kv_last_error()));
    ++failures;
    close_all();
    stop_test();
  }
}

/* Both, with a plain greeting and k_connect; a NULL `hello` is the
 * bare {"type":"hello","workspace_id":7}. */
static inline void open_session(const char *hello) {
  start_fake(NULL, hello ? hello : "{\"type\":\"hello\",\"workspace_id\":7}");
  connect_all(k_connect);
}

/* Releases the handles, leaving the stand-in running. */
static inline void free_handles(void) {
  kv_workspace_free(ws);
  kv_server_disconnect(srv);
  ws = NULL;
  srv = NULL;
}

static inline void close_all(void) {
  free_handles();
  kvt_stop(fake);
  fake = NULL;
}

/* Whatever the server received since `before`, the last message is the
 * barrier: a "shutdown" queued after everything the calls may have sent. */
static inline void check_nothing_sent(size_t before) {
  CHECK(kv_server_shutdown(srv) == KV_OK);
  char *req = kvt_wait_request(fake, "shutdown", 5000);
  CHECK(req != NULL);
  free(req);
  CHECK(kvt_received(fake) == before + 1);
}

/* ---- refused arguments ---------------------------------------------------- */

/* Each row makes one call that must fail before anything is sent: it returns
 * whether the result was the failure value. */
typedef int (*call_fn)(void);
struct refusal {
  const char *name;
  call_fn call;
  const char *message;
  int prefix; /* the message only begins with `message` */
};

#define ROW_FN(fn, expr) \
  static int fn(void) { return (expr); }

static inline int gives_null(char *text) {
  kv_string_free(text);
  return text == NULL;
}

/* Makes every row's call: each gives its failure value and leaves its
 * message, and none of them sends anything to the stand-in. */
static inline void check_refusals(const struct refusal *rows, size_t n) {
  const size_t before = kvt_received(fake);
  for (size_t i = 0; i < n; ++i) {
    const struct refusal *r = &rows[i];
    const int failed = r->call();
    const char *got = kv_last_error();
    const int ok = r->prefix ? starts(got, r->message) : same(got, r->message);
    if (!failed || !ok) {
      fprintf(stderr, "refusal \"%s\": %s, message \"%s\"\n", r->name,
              failed ? "failure value" : "NOT the failure value", shown(got));
      ++failures;
    }
  }
  check_nothing_sent(before);
}

#endif
