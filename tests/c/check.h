/* The one assertion of the C tests: report and count, keep going, so one
 * run shows every failed check. Below it, the text checks every family's
 * test uses. */
#ifndef KV_TESTS_C_CHECK_H
#define KV_TESTS_C_CHECK_H

#include <korvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                 \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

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

static inline const char *shown(const char *text) { return text ? text : "(none)"; }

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
#define CHECK_REQUEST(type, expected)                              \
  do {                                                             \
    char *req_ = kvt_wait_request(fake, type, 5000);               \
    if (!same(req_, expected)) {                                   \
      fprintf(stderr, "%s:%d: request \"%s\", expected \"%s\"\n", \
              __FILE__, __LINE__, shown(req_), expected);          \
      ++failures;                                                  \
    }                                                              \
    free(req_);                                                    \
  } while (0)

#endif
