/* The one assertion of the C tests: report and count, keep going, so one
 * run shows every failed check; each report carries the thread's last error.
 * What the rest of a test stands on (its connection) stops the test instead
 * (stop_test). Below them, the text checks every family's test uses. */
#ifndef KV_TESTS_C_CHECK_H
#define KV_TESTS_C_CHECK_H

#include <korvane.h>

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static inline const char *shown(const char *text) { return text ? text : "(none)"; }

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s (last error: %s)\n", __FILE__, \
              __LINE__, #cond, shown(kv_last_error()));                       \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* Where a stopped test returns to: set by RUN for the test it runs. */
static jmp_buf *stop_point __attribute__((unused)) = NULL;

/* Ends the running test, or the program when no RUN surrounds it (tests that
 * share one session cannot go on without it). Only from the test's own
 * thread, with nothing of the test left to release. */
static inline void stop_test(void) {
  if (stop_point != NULL) longjmp(*stop_point, 1);
  fprintf(stderr, "stopped: the tests after this one need what failed\n");
  exit(EXIT_FAILURE);
}

/* Runs one test; a stop_test in it ends it there, and the next one runs. */
static inline void run_test(void (*test)(void), const char *name) {
  jmp_buf here;
  stop_point = &here;
  if (setjmp(here) == 0) {
    test();
  } else {
    fprintf(stderr, "%s: stopped\n", name);
  }
  stop_point = NULL;
}
#define RUN(test) run_test(test, #test)

/* The messages of argument checks every family shares, and a text that is
 * not UTF-8. Not every test uses each. */
#define KV_TEST_UNUSED __attribute__((unused))
static const char k_null_server[] KV_TEST_UNUSED = "the server handle was NULL";
static const char k_null_ws[] KV_TEST_UNUSED = "the workspace handle was NULL";
static const char k_null_text[] KV_TEST_UNUSED = "a required string argument was NULL";
static const char k_not_utf8[] KV_TEST_UNUSED = "a string argument was not UTF-8";
static const char k_null_out[] KV_TEST_UNUSED = "the output buffer was NULL";
static const char k_bad[] KV_TEST_UNUSED = "caf\xc3\x28";

/* Two texts are the same when both are NULL or both hold the same bytes. */
static inline int same(const char *a, const char *b) {
  if (a == NULL || b == NULL) return a == b;
  return strcmp(a, b) == 0;
}

static inline int starts(const char *text, const char *prefix) {
  return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

static inline void check_error_at(const char *expected, const char *file, int line) {
  const char *got = kv_last_error();
  if (!same(got, expected)) {
    fprintf(stderr, "%s:%d: last error \"%s\", expected \"%s\"\n", file, line, shown(got),
            shown(expected));
    ++failures;
  }
}
/* The calling thread's last error is exactly `expected` (NULL: none). */
#define CHECK_ERROR(expected) check_error_at(expected, __FILE__, __LINE__)

/* Checks a text result and releases it. */
#define CHECK_TEXT(call, expected)                                            \
  do {                                                                        \
    char *got_ = (call);                                                      \
    if (!same(got_, expected)) {                                              \
      fprintf(stderr, "%s:%d: %s gave \"%s\", expected \"%s\" (error: %s)\n", \
              __FILE__, __LINE__, #call, shown(got_), shown(expected),         \
              shown(kv_last_error()));                                        \
      ++failures;                                                             \
    }                                                                         \
    kv_string_free(got_);                                                     \
  } while (0)

/* Checks that the next request of the type the stand-in `fake` received is
 * exactly the text, and releases it (needs driver/fake_c.h). */
#define CHECK_REQUEST(type, expected)                                  \
  do {                                                                 \
    char *req_ = kvt_wait_request(fake, type, 5000);                   \
    if (!same(req_, expected)) {                                       \
      fprintf(stderr, "%s:%d: request \"%s\", expected \"%s\" "       \
              "(last error: %s)\n", __FILE__, __LINE__, shown(req_),   \
              expected, shown(kv_last_error()));                       \
      ++failures;                                                      \
    }                                                                  \
    free(req_);                                                        \
  } while (0)

#endif
