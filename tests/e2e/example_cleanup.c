/* examples/capture_decode, run twice against the stand-in instrument
 * (tools/fake_instrument) as separate processes, leaves the server's
 * workspaces as it found them: its workspace and its decoder are gone once
 * it has exited.
 *
 *   e2e_example_cleanup PATH_OF_FAKE_INSTRUMENT PATH_OF_CAPTURE_DECODE
 *
 * The example only queues its last requests; they reach the server while
 * its process lets go of the connection, so this holds only if that happens
 * before the process ends. */
#define _POSIX_C_SOURCE 200809L

#include <korvane.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../c/check.h"

extern char **environ;

/* Starts a program; with `out`, its standard output goes to a pipe read
 * there. Returns its process id, or -1. */
static pid_t start(char *const argv[], int *out) {
  int fds[2] = {-1, -1};
  if (out != NULL && pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != NULL) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out != NULL) {
    close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

/* The program's exit status, or -1 when it did not exit by itself. */
static int finish(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FAKE_INSTRUMENT CAPTURE_DECODE\n", argv[0]);
    return 2;
  }
  int out = -1;
  pid_t stand_in = start((char *[]){argv[1], NULL}, &out);
  FILE *lines = stand_in > 0 ? fdopen(out, "r") : NULL;
  char url[128] = "";
  if (lines == NULL || fgets(url, sizeof url, lines) == NULL) {
    fprintf(stderr, "the stand-in did not start\n");
    if (stand_in > 0) kill(stand_in, SIGTERM);
    return 1;
  }
  url[strcspn(url, "\n")] = '\0';

  kv_server *srv = kv_server_connect(url);
  CHECK(srv != NULL);
  char *before = srv ? kv_server_workspaces(srv) : NULL;
  CHECK(before != NULL);

  for (int run = 0; run < 2 && srv != NULL; ++run) {
    pid_t example = start((char *[]){argv[2], url, NULL}, NULL);
    CHECK(example > 0 && finish(example) == 0);
  }

  char *after = srv ? kv_server_workspaces(srv) : NULL;
  if (!same(after, before)) {
    fprintf(stderr, "workspaces before the runs: %s\n            after them:  %s\n", shown(before),
            shown(after));
    ++failures;
  }
  kv_string_free(before);
  kv_string_free(after);
  kv_server_disconnect(srv);

  /* The stand-in ends on SIGTERM with status 0, also when the test failed. */
  kill(stand_in, SIGTERM);
  CHECK(finish(stand_in) == 0);
  fclose(lines);

  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
