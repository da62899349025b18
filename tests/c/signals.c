/* A host program's signals change nothing the library does. A storm of
 * signals with a handler (restarting or not), aimed at the calling thread,
 * at the process or at every thread the library runs, lasts through a
 * connect, blocking requests, a subscription and event waits, on one CPU and
 * on several. With SIGPIPE at its default, a connection the server drops
 * while it is written to, and handshakes whose peer resets them, must leave
 * the process alive and every call failing as a closed connection. */
#define _GNU_SOURCE
#include <korvane.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "driver/fake_c.h"

static const int k_signal = SIGUSR1;
/* Handler runs a case must see at the least: fewer, and it proved nothing. */
enum { k_min_caught = 20 };
enum { k_requests = 30 };
static const double k_connect = 20.0;
static const double k_never = 0.1;  /* the wait for an event that never comes */
static const char k_closed_now[] = "the connection closed: the server closed the connection";
static const char k_closed_before[] = "the connection closed: the connection is closed";

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Interrupted sleeps end early; nothing here needs them exact. */
static void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000L};
  nanosleep(&ts, NULL);
}

/* What the current case is, for every failure it reports. */
static char case_name[128];

#define CASE_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: [%s] check failed: %s (last error: %s)\n",       \
              __FILE__, __LINE__, case_name, #cond, shown(kv_last_error()));   \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The call just made left exactly `want` as the last error. */
static void expect_error_at(const char *want, const char *what, int line) {
  const char *got = kv_last_error();
  if (!same(got, want)) {
    fprintf(stderr, "%s:%d: [%s] %s: last error \"%s\", expected \"%s\"\n", __FILE__, line,
            case_name, what, shown(got), shown(want));
    ++failures;
  }
}
#define EXPECT_ERROR(what, want) expect_error_at(want, what, __LINE__)

/* ---- the handler and the storm -------------------------------------------- */

/* Lock-free, so safe in a handler; several threads may run it at once. */
static atomic_int caught;

static void on_signal(int sig) {
  const int saved = errno;
  (void)sig;
  atomic_fetch_add_explicit(&caught, 1, memory_order_relaxed);
  errno = saved;
}

static struct sigaction install_handler(int restart) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(k_signal, &sa, &old);
  atomic_store(&caught, 0);
  return old;
}

enum target { at_caller, at_process, at_every_thread };
static const char *const k_target_names[] = {"the calling thread", "the process", "every thread"};

typedef struct {
  enum target target;
  pthread_t caller;
  atomic_int running;
  pthread_t thread;
} storm;

/* The threads come and go (the connection's, the subscription's), so the
 * list is read again each time. */
static void signal_every_thread(void) {
  DIR *dir = opendir("/proc/self/task");
  if (dir == NULL) return;
  const pid_t pid = getpid();
  for (struct dirent *e = readdir(dir); e != NULL; e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    syscall(SYS_tgkill, pid, (pid_t)atoi(e->d_name), k_signal);
  }
  closedir(dir);
}

/* From 100 us to 1 ms apart, so that the signals meet the calls at every
 * stage of their waits. */
static void *storm_body(void *arg) {
  storm *s = arg;
  for (long round = 0; atomic_load(&s->running); ++round) {
    switch (s->target) {
      case at_caller: pthread_kill(s->caller, k_signal); break;
      case at_process: kill(getpid(), k_signal); break;
      case at_every_thread: signal_every_thread(); break;
    }
    sleep_us(100 + (round * 211) % 901);
  }
  return NULL;
}

static void storm_start(storm *s, enum target target) {
  s->target = target;
  s->caller = pthread_self();
  atomic_store(&s->running, 1);
  if (pthread_create(&s->thread, NULL, storm_body, s) != 0) {
    fprintf(stderr, "[%s] could not start the storm\n", case_name);
    exit(EXIT_FAILURE);
  }
}

static void storm_stop(storm *s) {
  atomic_store(&s->running, 0);
  pthread_join(s->thread, NULL);
}

static void check_storm_landed(void) {
  const int n = atomic_load(&caught);
  if (n < k_min_caught) {
    fprintf(stderr, "[%s] the handler ran %d times, fewer than %d: the storm missed\n", case_name,
            n, k_min_caught);
    ++failures;
  }
}

/* ---- what a subscription received ------------------------------------------ */

typedef struct {
  pthread_mutex_t m;
  pthread_cond_t cv;
  char *texts[k_requests + 8];
  size_t n;
  int ended;  /* "ticks_end" came */
} sink;

static void on_event(const char *json, void *user) {
  sink *s = user;
  pthread_mutex_lock(&s->m);
  if (strstr(json, "\"ticks_end\"") != NULL) {
    s->ended = 1;
  } else if (s->n < sizeof s->texts / sizeof s->texts[0]) {
    s->texts[s->n++] = strdup(json);
  }
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->m);
}

/* Until "ticks_end" came or 10 s passed: whether it came. */
static int sink_wait_end(sink *s) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&s->m);
  while (!s->ended) {
    if (pthread_cond_timedwait(&s->cv, &s->m, &until) == ETIMEDOUT) break;
  }
  const int ended = s->ended;
  pthread_mutex_unlock(&s->m);
  return ended;
}

/* ---- the stand-in ------------------------------------------------------------ */

/* Delays of the answers, in ms: a spread of short and long waits. */
static const int k_delays[] = {0, 2, 20, 1, 5, 0, 9, 1, 3, 0};

/* A stand-in whose n-th "device_info" (from 0) is answered with rows [n]
 * after a delay, for the first `count`; then, with `abort_last`, one that
 * drops the connection. */
static kvt_server *start_stand_in(int count, int abort_last) {
  kvt_server *fake = kvt_start(NULL);
  kvt_on(fake, "open_workspace", "[{\"event\":{\"type\":\"hello\",\"workspace_id\":7}}]");
  char scripts[4096];
  size_t len = 0;
  len += (size_t)snprintf(scripts + len, sizeof scripts - len, "[");
  for (int i = 0; i < count; ++i) {
    len += (size_t)snprintf(scripts + len, sizeof scripts - len,
                            "%s[{\"answer\":{\"type\":\"device_info\",\"rows\":[%d]},\"after\":%d}]",
                            i ? "," : "", i, k_delays[i % (sizeof k_delays / sizeof k_delays[0])]);
  }
  if (abort_last) {
    len += (size_t)snprintf(scripts + len, sizeof scripts - len, "%s[{\"abort\":true,\"after\":20}]",
                            count ? "," : "");
  }
  snprintf(scripts + len, sizeof scripts - len, "]");
  kvt_on_calls(fake, "device_info", scripts);
  return fake;
}

/* The n-th "device_info" gave its own answer; a failure is reported. */
static int answered(kv_workspace *ws, int n) {
  char *got = kv_workspace_device_info(ws);
  char tail[64];
  snprintf(tail, sizeof tail, ",\"rows\":[%d],\"type\":\"device_info\"}", n);
  const size_t got_len = got ? strlen(got) : 0, tail_len = strlen(tail);
  const int ok = got != NULL && starts(got, "{\"id\":") && got_len >= tail_len &&
                 strcmp(got + got_len - tail_len, tail) == 0;
  if (!ok) {
    fprintf(stderr, "%s:%d: [%s] request %d gave \"%s\" (last error: %s)\n", __FILE__, __LINE__,
            case_name, n, shown(got), shown(kv_last_error()));
    ++failures;
  }
  kv_string_free(got);
  return ok;
}

/* ---- the storm through a connection's life ------------------------------------ */

/* Requests, events and waits on a connection opened under the storm. A failed
 * request ends it: what follows would only report the same loss again. */
static void exercise(kvt_server *fake, kv_workspace *ws, sink *s) {
  /* Each event goes out while the next request waits for its answer, so
   * that the reads the signals break into carry both. */
  char text[64];
  for (int i = 0; i < k_requests; ++i) {
    snprintf(text, sizeof text, "{\"type\":\"tick\",\"n\":%d}", i);
    kvt_push(fake, text);
    if (!answered(ws, i)) return;
  }
  kvt_push(fake, "{\"type\":\"ticks_end\"}");
  CASE_CHECK(sink_wait_end(s));
  pthread_mutex_lock(&s->m);
  int in_order = s->n == k_requests;
  for (size_t i = 0; in_order && i < s->n; ++i) {
    snprintf(text, sizeof text, "{\"n\":%zu,\"type\":\"tick\"}", i);
    in_order = same(s->texts[i], text);
  }
  if (!in_order) {
    fprintf(stderr, "[%s] %zu of %d events came:", case_name, s->n, k_requests);
    for (size_t i = 0; i < s->n; ++i) fprintf(stderr, " %s", s->texts[i]);
    fprintf(stderr, "\n");
    ++failures;
  }
  pthread_mutex_unlock(&s->m);

  /* An interrupted wait must neither end early nor start its time-out over
   * (under a storm, one that did would never end). */
  const double start = now_s();
  char *none = kv_event_wait(ws, "never", k_never);
  const double waited = now_s() - start;
  CASE_CHECK(none == NULL);
  EXPECT_ERROR("the wait for an event that never comes", "timed out waiting for a never event");
  kv_string_free(none);
  if (waited < k_never || waited > k_never + 2.0) {
    fprintf(stderr, "[%s] a %.2f s wait took %.3f s\n", case_name, k_never, waited);
    ++failures;
  }

  /* An event that comes while the call waits. */
  CASE_CHECK(kv_marker_move(ws, 1, 5) == KV_OK);
  char *got = kv_event_wait(ws, "arrives", 10.0);
  if (!same(got, "{\"n\":1,\"type\":\"arrives\"}")) {
    fprintf(stderr, "[%s] the awaited event: \"%s\" (last error: %s)\n", case_name, shown(got),
            shown(kv_last_error()));
    ++failures;
  }
  kv_string_free(got);
}

/* A case's end: the handles go while the storm still blows, then the storm,
 * the stand-in and the handler. */
static void end_case(kv_workspace *ws, kv_server *srv, storm *st, kvt_server *fake,
                     const struct sigaction *old) {
  kv_workspace_free(ws);
  kv_server_disconnect(srv);
  storm_stop(st);
  check_storm_landed();
  kvt_stop(fake);
  sigaction(k_signal, old, NULL);
}

static void storm_case(int restart, enum target target) {
  const struct sigaction old = install_handler(restart);
  kvt_server *fake = start_stand_in(k_requests, 0);
  kvt_on(fake, "move_marker", "[{\"event\":{\"type\":\"arrives\",\"n\":1},\"after\":30}]");
  storm st;
  storm_start(&st, target);

  kv_server *srv = kv_server_connect_with(kvt_url(fake), k_connect, true);
  CASE_CHECK(srv != NULL);
  kv_workspace *ws = srv ? kv_server_create(srv, "logic") : NULL;
  CASE_CHECK(srv == NULL || ws != NULL);
  if (ws != NULL) {
    sink s;
    memset(&s, 0, sizeof s);
    pthread_mutex_init(&s.m, NULL);
    pthread_cond_init(&s.cv, NULL);
    kv_subscription *sub = kv_events_subscribe(ws, "[\"tick\",\"ticks_end\"]", on_event, &s);
    CASE_CHECK(sub != NULL);
    if (sub != NULL) exercise(fake, ws, &s);
    kv_events_unsubscribe(sub);
    for (size_t i = 0; i < s.n; ++i) free(s.texts[i]);
    pthread_mutex_destroy(&s.m);
    pthread_cond_destroy(&s.cv);
  }
  end_case(ws, srv, &st, fake, &old);
}

/* Every case, with the process on one CPU (its threads, the stand-in's
 * included, inherit the mask when they start) or on all it may use. */
static void storm_table(int pinned) {
  cpu_set_t old;
  CPU_ZERO(&old);
  if (pinned) {
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = -1;
    if (sched_getaffinity(0, sizeof old, &old) == 0) {
      for (int c = 0; c < CPU_SETSIZE && cpu < 0; ++c) {
        if (CPU_ISSET(c, &old)) cpu = c;
      }
    }
    if (cpu >= 0) CPU_SET(cpu, &one);
    if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) {
      fprintf(stderr, "could not pin the process to one CPU\n");
      ++failures;
      return;
    }
  }
  for (int restart = 1; restart >= 0; --restart) {
    for (int target = at_caller; target <= at_every_thread; ++target) {
      snprintf(case_name, sizeof case_name, "%s, %s, signals to %s", pinned ? "one CPU" : "all CPUs",
               restart ? "SA_RESTART" : "no SA_RESTART", k_target_names[target]);
      storm_case(restart, (enum target)target);
    }
  }
  if (pinned) sched_setaffinity(0, sizeof old, &old);
}

/* ---- with SIGPIPE at its default ------------------------------------------------ */

/* Runs the body in a child process, where a SIGPIPE the library lets through
 * ends only the child, and says which case it ended. */
static void in_child(void (*body)(int), int arg) {
  const pid_t child = fork();
  if (child == 0) {
    failures = 0;
    signal(SIGPIPE, SIG_DFL);
    body(arg);
    _exit(failures ? EXIT_FAILURE : EXIT_SUCCESS);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    fprintf(stderr, "[%s] could not run the case in a child\n", case_name);
    ++failures;
  } else if (WIFSIGNALED(status)) {
    fprintf(stderr, "[%s] the process died of signal %d (%s)\n", case_name, WTERMSIG(status),
            strsignal(WTERMSIG(status)));
    ++failures;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ++failures;
  }
}

typedef struct {
  kv_workspace *ws;
  kv_status last;
  char message[256];
} sender;

/* Requests that await nothing, until one fails (or 10 s passed). */
static void *send_until_closed(void *arg) {
  sender *s = arg;
  const double until = now_s() + 10.0;
  s->last = KV_OK;
  for (int k = 0; s->last == KV_OK && now_s() < until; ++k) {
    s->last = kv_marker_move(s->ws, 1, k);
    if (s->last != KV_OK) snprintf(s->message, sizeof s->message, "%s", shown(kv_last_error()));
    sleep_us(200);
  }
  return NULL;
}

enum { k_before_drop = 4 };

/* The request the server drops fails as the server's close; every call after
 * it, blocking or not, fails at once as a connection closed before. */
static void expect_drop(kv_server *srv, kv_workspace *ws) {
  char *pending = kv_workspace_device_info(ws);
  CASE_CHECK(pending == NULL);
  EXPECT_ERROR("the request the server dropped", k_closed_now);
  kv_string_free(pending);

  CASE_CHECK(kv_marker_move(ws, 1, 1) == KV_ERR_CLOSED);
  EXPECT_ERROR("a move after the drop", k_closed_before);
  CASE_CHECK(kv_server_shutdown(srv) == KV_ERR_CLOSED);
  EXPECT_ERROR("a shutdown after the drop", k_closed_before);
  char *info = kv_workspace_device_info(ws);
  CASE_CHECK(info == NULL);
  EXPECT_ERROR("a request after the drop", k_closed_before);
  kv_string_free(info);
  char *event = kv_event_wait(ws, "never", 5.0);
  CASE_CHECK(event == NULL);
  EXPECT_ERROR("an event wait after the drop", k_closed_now);
  kv_string_free(event);
}

/* The server drops the connection while one request waits for its answer and
 * another thread keeps writing. */
static void drop_under_storm(int restart) {
  const struct sigaction old = install_handler(restart);
  kvt_server *fake = start_stand_in(k_before_drop, 1);
  storm st;
  storm_start(&st, at_every_thread);
  kv_server *srv = kv_server_connect_with(kvt_url(fake), k_connect, true);
  kv_workspace *ws = srv ? kv_server_create(srv, "logic") : NULL;
  if (ws == NULL) {
    fprintf(stderr, "[%s] could not connect: %s\n", case_name, shown(kv_last_error()));
    ++failures;
  } else {
    sender s = {.ws = ws};
    pthread_t t;
    const int sending = pthread_create(&t, NULL, send_until_closed, &s) == 0;
    CASE_CHECK(sending);
    int all = 1;
    for (int i = 0; all && i < k_before_drop; ++i) all = answered(ws, i);
    if (all) expect_drop(srv, ws);
    if (sending) pthread_join(t, NULL);
    if (all && sending && (s.last != KV_ERR_CLOSED || !same(s.message, k_closed_before))) {
      fprintf(stderr, "[%s] the writing thread's last send: status %d, \"%s\"\n", case_name,
              (int)s.last, s.message);
      ++failures;
    }
  }
  end_case(ws, srv, &st, fake, &old);
}

/* ---- a peer that resets the connection before the handshake ------------------- */

typedef struct {
  int fd;
  atomic_int running;
} resetter;

static void *reset_each(void *arg) {
  resetter *r = arg;
  while (atomic_load(&r->running)) {
    struct pollfd p = {r->fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept(r->fd, NULL, NULL);
    if (c < 0) continue;
    /* A zero linger closes with a reset rather than a FIN: the client's
     * first write meets a connection that is already gone. */
    const struct linger now = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(c);
  }
  return NULL;
}

static void handshake_reset(int rounds) {
  resetter r;
  r.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (r.fd < 0 || bind(r.fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(r.fd, 16) != 0 ||
      getsockname(r.fd, (struct sockaddr *)&addr, &len) != 0) {
    fprintf(stderr, "[%s] could not listen: %s\n", case_name, strerror(errno));
    ++failures;
    return;
  }
  char url[64];
  snprintf(url, sizeof url, "ws://127.0.0.1:%d/", ntohs(addr.sin_port));
  atomic_store(&r.running, 1);
  pthread_t t;
  if (pthread_create(&t, NULL, reset_each, &r) != 0) {
    fprintf(stderr, "[%s] could not start the listener\n", case_name);
    ++failures;
    close(r.fd);
    return;
  }
  for (int i = 0; i < rounds; ++i) {
    kv_server *srv = kv_server_connect_with(url, 5.0, true);
    CASE_CHECK(srv == NULL);
    CASE_CHECK(starts(kv_last_error(), "the websocket failed: "));
    kv_server_disconnect(srv);
  }
  atomic_store(&r.running, 0);
  pthread_join(t, NULL);
  close(r.fd);
}

int main(void) {
  /* First, while the process has no thread to carry into a child. */
  for (int restart = 1; restart >= 0; --restart) {
    snprintf(case_name, sizeof case_name, "the server drops the connection, %s",
             restart ? "SA_RESTART" : "no SA_RESTART");
    in_child(drop_under_storm, restart);
  }
  snprintf(case_name, sizeof case_name, "the peer resets the handshake");
  in_child(handshake_reset, 8);

  storm_table(1);
  storm_table(0);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
