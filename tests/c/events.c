/* The event family, seen from C against the stand-in server: the cached
 * latest message and its wait, the log lines, and subscriptions (filters,
 * order, a burst at a sleeping callback, the end of deliveries, unsubscribing
 * from the callback itself, also at once under a flood, and a subscription
 * outliving its handles). */
#define _GNU_SOURCE
#include <korvane.h>

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "driver/fake_c.h"
#include "session.h"

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static void open_all(void) { open_session(NULL); }

/* Pushes the message and waits until a message of its kind is cached. */
static void push_cached(const char *text, const char *kind) {
  kvt_push(fake, text);
  char *got = kv_event_wait(ws, kind, 5.0);
  CHECK(got != NULL);
  kv_string_free(got);
}

/* ---- what a subscription received ---------------------------------------- */

enum { k_max_texts = 4096 };

typedef struct {
  pthread_mutex_t m;
  pthread_cond_t cv;
  char *texts[k_max_texts];
  size_t n;
  int hold;    /* the first call waits until this drops to 0 */
  int held;    /* the first call is waiting */
  int nap_ms;  /* every call sleeps this long */
  atomic_int inside;
  kv_subscription *self; /* unsubscribed from the first call when set */
} sink;

static void sink_init(sink *s) {
  memset(s, 0, sizeof *s);
  pthread_mutex_init(&s->m, NULL);
  pthread_cond_init(&s->cv, NULL);
}

static void sink_free(sink *s) {
  for (size_t i = 0; i < s->n; ++i) free(s->texts[i]);
  pthread_mutex_destroy(&s->m);
  pthread_cond_destroy(&s->cv);
}

static void on_event(const char *json, void *user) {
  sink *s = user;
  atomic_store(&s->inside, 1);
  pthread_mutex_lock(&s->m);
  if (s->n < k_max_texts) s->texts[s->n++] = strdup(json);
  kv_subscription *self = s->n == 1 ? s->self : NULL;
  if (s->n == 1 && s->hold) {
    s->held = 1;
    pthread_cond_broadcast(&s->cv);
    while (s->hold) pthread_cond_wait(&s->cv, &s->m);
  }
  pthread_cond_broadcast(&s->cv);
  int nap = s->nap_ms;
  pthread_mutex_unlock(&s->m);
  if (nap) sleep_ms(nap);
  atomic_store(&s->inside, 0);
  if (self) kv_events_unsubscribe(self);
}

static size_t sink_count(sink *s) {
  pthread_mutex_lock(&s->m);
  size_t n = s->n;
  pthread_mutex_unlock(&s->m);
  return n;
}

/* Until the sink holds n texts (or 10 s passed); the count reached. */
static size_t sink_wait(sink *s, size_t n) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&s->m);
  while (s->n < n) {
    if (pthread_cond_timedwait(&s->cv, &s->m, &until) == ETIMEDOUT) break;
  }
  size_t got = s->n;
  pthread_mutex_unlock(&s->m);
  return got;
}

/* The texts joined, each followed by a line end. */
static char *sink_joined(sink *s) {
  pthread_mutex_lock(&s->m);
  size_t len = 1;
  for (size_t i = 0; i < s->n; ++i) len += strlen(s->texts[i]) + 1;
  char *out = malloc(len);
  out[0] = '\0';
  for (size_t i = 0; i < s->n; ++i) {
    strcat(out, s->texts[i]);
    strcat(out, "\n");
  }
  pthread_mutex_unlock(&s->m);
  return out;
}

/* ---- the cache ------------------------------------------------------------ */

static void cached_messages(void) {
  CHECK(kv_event_latest(NULL, "state") == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_event_latest(ws, NULL) == NULL);
  CHECK_ERROR("a required string argument was NULL");
  CHECK(kv_event_latest(ws, k_bad) == NULL);
  CHECK_ERROR("a string argument was not UTF-8");
  CHECK(kv_event_wait(NULL, NULL, 1.0) == NULL);
  CHECK_ERROR(k_null_ws);
  CHECK(kv_event_wait(ws, k_bad, 1.0) == NULL);
  CHECK_ERROR("a string argument was not UTF-8");
  CHECK(kv_events_log(NULL) == NULL);
  CHECK_ERROR(k_null_ws);

  CHECK(kv_event_latest(ws, "state") == NULL);
  CHECK_ERROR("no state event has arrived");
  CHECK_TEXT(kv_events_log(ws), "[]");

  kvt_push(fake, "{\"type\":\"state\",\"state\":\"idle\",\"b\":[{\"z\":1,\"a\":2}]}");
  CHECK_TEXT(kv_event_wait(ws, "state", 5.0),
             "{\"b\":[{\"a\":2,\"z\":1}],\"state\":\"idle\",\"type\":\"state\"}");
  CHECK_ERROR(NULL);
  CHECK_TEXT(kv_event_wait(ws, "state", 0.0),
             "{\"b\":[{\"a\":2,\"z\":1}],\"state\":\"idle\",\"type\":\"state\"}");
  CHECK_TEXT(kv_event_latest(ws, "state"),
             "{\"b\":[{\"a\":2,\"z\":1}],\"state\":\"idle\",\"type\":\"state\"}");

  kvt_push(fake, "{\"type\":\"log\",\"line\":\"one \\\"1\\\"\"}");
  kvt_push(fake, "{\"type\":\"capture_refused\",\"reason\":\"no\"}");
  kvt_push(fake, "{\"type\":\"log_history\",\"lines\":[\"h\"]}");
  kvt_push(fake, "{\"type\":\"log\",\"line\":\"two\"}");
  push_cached("{\"type\":\"sync\"}", "sync");
  CHECK_TEXT(kv_events_log(ws), "[\"h\",\"two\"]");
  const char *never[] = {"log", "log_history", "capture_refused"};
  for (size_t i = 0; i < 3; ++i) {
    char want[128];
    CHECK(kv_event_latest(ws, never[i]) == NULL);
    snprintf(want, sizeof want, "no %s event has arrived", never[i]);
    CHECK_ERROR(want);
    CHECK(kv_event_wait(ws, never[i], 0.05) == NULL);
    snprintf(want, sizeof want, "timed out waiting for a %s event", never[i]);
    CHECK_ERROR(want);
  }
}

/* ---- subscriptions -------------------------------------------------------- */

static void subscribe_checks(void) {
  sink s;
  sink_init(&s);
  CHECK(kv_events_subscribe(NULL, NULL, on_event, &s) == NULL);
  CHECK_ERROR(k_null_ws);
  /* The callback is checked before the kinds are read. */
  CHECK(kv_events_subscribe(ws, "[1", NULL, &s) == NULL);
  CHECK_ERROR("the event callback was NULL");
  kv_subscription *sub = kv_events_subscribe(ws, "[1]", on_event, &s);
  CHECK(sub == NULL);
  CHECK(starts(kv_last_error(), "the event kinds was not valid JSON: invalid type: "));
  CHECK(kv_events_subscribe(ws, k_bad, on_event, &s) == NULL);
  CHECK_ERROR("a string argument was not UTF-8");
  CHECK(kv_events_subscribe(ws, "", on_event, &s) == NULL);
  CHECK(starts(kv_last_error(), "the event kinds was not valid JSON: EOF while parsing a value"));
  kv_events_unsubscribe(NULL);
  CHECK(starts(kv_last_error(), "the event kinds was not valid JSON: "));
  sink_free(&s);
}

static void filters_and_order(void) {
  push_cached("{\"type\":\"early\"}", "early");
  sink only_state, all_null, all_empty, two;
  sink_init(&only_state);
  sink_init(&all_null);
  sink_init(&all_empty);
  sink_init(&two);
  kv_subscription *a = kv_events_subscribe(ws, "[\"state\"]", on_event, &only_state);
  kv_subscription *b = kv_events_subscribe(ws, NULL, on_event, &all_null);
  kv_subscription *c = kv_events_subscribe(ws, " [ ] ", on_event, &all_empty);
  kv_subscription *d = kv_events_subscribe(ws, "[\"log\",\"state\"]", on_event, &two);
  CHECK(a && b && c && d);
  CHECK_ERROR(NULL);

  /* The answer to a request reaches no subscription; what followed it does. */
  kvt_on(fake, "add_marker",
         "[{\"answer\":{\"type\":\"marker_added\",\"marker_id\":1}},"
         "{\"event\":{\"type\":\"annotations\",\"markers\":[{\"id\":1}]}}]");
  CHECK(kv_marker_add(ws, 5) == 1);
  const char *pushed[] = {
      "{\"type\":\"state\",\"n\":1}", "{\"no\":\"type\"}",     "{\"type\":1}",
      "{\"type\":\"stateX\"}",        "{\"type\":\"STATE\"}",  "{\"type\":\"log\",\"line\":\"l\"}",
      "{\"type\":\"state\",\"n\":2}", "{\"type\":\"end\"}",
  };
  for (size_t i = 0; i < sizeof pushed / sizeof pushed[0]; ++i) kvt_push(fake, pushed[i]);

  const char *every =
      "{\"markers\":[{\"id\":1}],\"type\":\"annotations\"}\n{\"n\":1,\"type\":\"state\"}\n"
      "{\"no\":\"type\"}\n{\"type\":1}\n{\"type\":\"stateX\"}\n{\"type\":\"STATE\"}\n"
      "{\"line\":\"l\",\"type\":\"log\"}\n{\"n\":2,\"type\":\"state\"}\n{\"type\":\"end\"}\n";
  sink *all[] = {&all_null, &all_empty};
  for (size_t i = 0; i < 2; ++i) {
    CHECK(sink_wait(all[i], 9) == 9);
    char *got = sink_joined(all[i]);
    CHECK(same(got, every));
    free(got);
  }
  CHECK(sink_wait(&two, 3) == 3);
  char *got = sink_joined(&two);
  CHECK(same(got, "{\"n\":1,\"type\":\"state\"}\n{\"line\":\"l\",\"type\":\"log\"}\n"
                  "{\"n\":2,\"type\":\"state\"}\n"));
  free(got);
  CHECK(sink_wait(&only_state, 2) == 2);
  kv_events_unsubscribe(a);
  kv_events_unsubscribe(b);
  kv_events_unsubscribe(c);
  kv_events_unsubscribe(d);
  got = sink_joined(&only_state);
  CHECK(same(got, "{\"n\":1,\"type\":\"state\"}\n{\"n\":2,\"type\":\"state\"}\n"));
  free(got);
  sink_free(&only_state);
  sink_free(&all_null);
  sink_free(&all_empty);
  sink_free(&two);
}

/* A callback asleep while 1,500 messages arrive: it misses all but the newest
 * 1024 of them, and nobody else notices. They come in rounds that the awake
 * callback finishes before the next, so that only the sleeper falls behind
 * however fast the connection reads. */
static void burst(void) {
  sink sleeper, counter;
  sink_init(&sleeper);
  sink_init(&counter);
  sleeper.hold = 1;
  kv_subscription *s = kv_events_subscribe(ws, NULL, on_event, &sleeper);
  kv_subscription *t = kv_events_subscribe(ws, NULL, on_event, &counter);
  CHECK(s && t);
  kvt_push(fake, "{\"type\":\"first\"}");
  pthread_mutex_lock(&sleeper.m);
  while (!sleeper.held) pthread_cond_wait(&sleeper.cv, &sleeper.m);
  pthread_mutex_unlock(&sleeper.m);

  char text[64];
  for (int i = 0; i < 1500; ++i) {
    snprintf(text, sizeof text, "{\"type\":\"burst\",\"n\":%d}", i);
    kvt_push(fake, text);
    if (i % 100 == 99) CHECK(sink_wait(&counter, (size_t)i + 2) == (size_t)i + 2);
  }
  push_cached("{\"type\":\"burst_end\"}", "burst_end");
  pthread_mutex_lock(&sleeper.m);
  sleeper.hold = 0;
  pthread_cond_broadcast(&sleeper.cv);
  pthread_mutex_unlock(&sleeper.m);

  /* "first", then the newest 1024 of the 1501 that followed it. */
  CHECK(sink_wait(&sleeper, 1025) == 1025);
  sleep_ms(300);
  CHECK(sink_count(&sleeper) == 1025);
  CHECK(same(sleeper.texts[0], "{\"type\":\"first\"}"));
  int consecutive = 1;
  for (int i = 0; i < 1023; ++i) {
    snprintf(text, sizeof text, "{\"n\":%d,\"type\":\"burst\"}", 477 + i);
    consecutive = consecutive && same(sleeper.texts[1 + i], text);
  }
  CHECK(consecutive);
  CHECK(same(sleeper.texts[1024], "{\"type\":\"burst_end\"}"));

  CHECK(sink_wait(&counter, 1502) == 1502);
  consecutive = same(counter.texts[0], "{\"type\":\"first\"}");
  for (int i = 0; i < 1500; ++i) {
    snprintf(text, sizeof text, "{\"n\":%d,\"type\":\"burst\"}", i);
    consecutive = consecutive && same(counter.texts[1 + i], text);
  }
  CHECK(consecutive);
  kv_events_unsubscribe(s);
  kv_events_unsubscribe(t);
  sink_free(&sleeper);
  sink_free(&counter);
  /* The connection is as before. */
  CHECK(kv_marker_add(ws, 5) == 1);
  CHECK_ERROR(NULL);
}

static atomic_int pushing;

static void *pusher(void *arg) {
  (void)arg;
  while (atomic_load(&pushing)) {
    kvt_push(fake, "{\"type\":\"tick\"}");
    sleep_ms(1);
  }
  return NULL;
}

static void nothing_after_unsubscribe(void) {
  sink s;
  sink_init(&s);
  s.nap_ms = 2;
  kv_subscription *sub = kv_events_subscribe(ws, "[\"tick\"]", on_event, &s);
  CHECK(sub != NULL);
  atomic_store(&pushing, 1);
  pthread_t p;
  pthread_create(&p, NULL, pusher, NULL);
  CHECK(sink_wait(&s, 20) >= 20);
  kv_events_unsubscribe(sub);
  const size_t at_return = sink_count(&s);
  CHECK(atomic_load(&s.inside) == 0);
  sleep_ms(300);
  CHECK(sink_count(&s) == at_return);
  atomic_store(&pushing, 0);
  pthread_join(p, NULL);
  sink_free(&s);
}

static void unsubscribe_from_callback(void) {
  sink s;
  sink_init(&s);
  pthread_mutex_lock(&s.m);
  kv_subscription *sub = kv_events_subscribe(ws, "[\"own\"]", on_event, &s);
  CHECK(sub != NULL);
  s.self = sub;
  pthread_mutex_unlock(&s.m);
  for (int i = 0; i < 4; ++i) kvt_push(fake, "{\"type\":\"own\"}");
  push_cached("{\"type\":\"own_end\"}", "own_end");
  CHECK(sink_wait(&s, 1) == 1);
  sleep_ms(300);
  CHECK(sink_count(&s) == 1);
  CHECK(atomic_load(&s.inside) == 0);
  sink_free(&s);
}

/* A callback that ends its own subscription at its first call, handed its
 * handle with no ordering of its own (a relaxed store): the handle is whole
 * before the first call. Under a flood, so that the thread has something to
 * deliver the moment it may start, and many times over. */
typedef struct {
  _Atomic(kv_subscription *) self;
  atomic_int ended; /* calls that found the handle and ended the subscription */
} own_end;

static void on_own_end(const char *json, void *user) {
  (void)json;
  own_end *o = user;
  kv_subscription *self = atomic_exchange_explicit(&o->self, NULL, memory_order_relaxed);
  if (self == NULL) return; /* before the handle was stored, or after the end */
  atomic_fetch_add(&o->ended, 1);
  kv_events_unsubscribe(self);
}

static atomic_int flooding;

static void *flooder(void *arg) {
  (void)arg;
  while (atomic_load(&flooding)) {
    for (int i = 0; i < 50; ++i) kvt_push(fake, "{\"type\":\"flood\"}");
    sleep_ms(1);
  }
  return NULL;
}

static void self_unsubscribe_under_flood(void) {
  enum { k_rounds = 40 };
  static own_end ends[k_rounds];
  atomic_store(&flooding, 1);
  pthread_t p;
  pthread_create(&p, NULL, flooder, NULL);
  for (int r = 0; r < k_rounds; ++r) {
    own_end *o = &ends[r];
    atomic_init(&o->self, NULL);
    atomic_init(&o->ended, 0);
    kv_subscription *sub = kv_events_subscribe(ws, NULL, on_own_end, o);
    CHECK(sub != NULL);
    atomic_store_explicit(&o->self, sub, memory_order_relaxed);
    for (int waited = 0; atomic_load(&o->ended) == 0 && waited < 5000; ++waited) sleep_ms(1);
    CHECK(atomic_load(&o->ended) == 1);
  }
  sleep_ms(300);
  atomic_store(&flooding, 0);
  pthread_join(p, NULL);
  for (int r = 0; r < k_rounds; ++r) CHECK(atomic_load(&ends[r].ended) == 1);
}

/* Released handles leave a subscription running, and the socket open. */
static void outlives_handles(void) {
  sink s;
  sink_init(&s);
  kv_subscription *sub = kv_events_subscribe(ws, "[\"late\"]", on_event, &s);
  CHECK(sub != NULL);
  free_handles();
  CHECK(kvt_wait_open(fake, 1, 1000));
  kvt_push(fake, "{\"type\":\"late\",\"n\":1}");
  CHECK(sink_wait(&s, 1) == 1);
  CHECK(same(s.texts[0], "{\"n\":1,\"type\":\"late\"}"));
  kv_events_unsubscribe(sub);
  /* The last share of the connection went with the subscription. */
  CHECK(kvt_wait_open(fake, 0, 5000));
  sink_free(&s);

  /* The server's close ends the deliveries; the handle stays to release. */
  kvt_stop(fake);
  open_all();
  sink_init(&s);
  sub = kv_events_subscribe(ws, NULL, on_event, &s);
  CHECK(sub != NULL);
  free_handles();
  kvt_stop(fake);
  fake = NULL;
  sleep_ms(300);
  kv_events_unsubscribe(sub);
  sink_free(&s);
}

/* With the system refusing new threads, the subscription fails cleanly. Run
 * in a child process, whose user and limits it changes. */
static void thread_refused(void) {
  pid_t child = fork();
  if (child == 0) {
    open_all();
    sink s;
    sink_init(&s);
    struct rlimit old, none = {1, 1};
    getrlimit(RLIMIT_NPROC, &old);
    int ok = setrlimit(RLIMIT_NPROC, &none) == 0;
    /* The limit binds only a user without the privilege to exceed it. */
    if (ok && geteuid() == 0) ok = setresuid(65534, 65534, 0) == 0;
    if (!ok) _exit(77);
    kv_subscription *sub = kv_events_subscribe(ws, NULL, on_event, &s);
    int refused = sub == NULL && starts(kv_last_error(), "could not start the event thread: ");
    if (!refused) fprintf(stderr, "subscribe gave %p, error %s\n", (void *)sub, shown(kv_last_error()));
    if (setresuid(0, 0, 0) == 0) setrlimit(RLIMIT_NPROC, &old);
    kv_events_unsubscribe(sub);
    _exit(refused && failures == 0 ? 0 : 1);
  }
  int status = 0;
  CHECK(child > 0 && waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    fprintf(stderr, "thread refusal not tested: the limit could not be set\n");
  } else {
    CHECK(WEXITSTATUS(status) == 0);
  }
}

int main(void) {
  thread_refused();
  open_all();
  cached_messages();
  subscribe_checks();
  filters_and_order();
  burst();
  nothing_after_unsubscribe();
  unsubscribe_from_callback();
  self_unsubscribe_under_flood();
  outlives_handles();
  if (fake) close_all();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
