/* The exports that belong to no family, seen from C. */
#include <korvane.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "check.h"

/* Runs on a thread of its own, so an error message left on the main thread must not show here; the
   verdict goes back through ok, which main reads only after the join. */
static void *fresh_thread(void *arg) {
  int *ok = arg;
  *ok = kv_last_error() == NULL && kv_protocol_version() == 8;
  return NULL;
}

int main(void) {
  CHECK(kv_protocol_version() == 8);
  CHECK(kv_last_error() == NULL);
  /* Freeing NULL is accepted and sets no error. */
  kv_string_free(NULL);
  CHECK(kv_last_error() == NULL);

  int ok = 0;
  pthread_t t;
  CHECK(pthread_create(&t, NULL, fresh_thread, &ok) == 0);
  CHECK(pthread_join(t, NULL) == 0);
  CHECK(ok);

  CHECK(KV_OK == 0 && KV_ERR_ARGUMENT == 1 && KV_ERR_REFUSED == 2 &&
        KV_ERR_CLOSED == 3 && KV_ERR_TIMEOUT == 4 && KV_ERR_FAILED == 5);
  CHECK(sizeof(kv_status) == 4);

  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
