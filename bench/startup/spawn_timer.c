/* Starts each command in turn, many rounds, and prints the median
 * start-to-exit time of each in microseconds. Alternating the commands
 * round by round keeps machine noise fair to both. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  /* usage: spawn_timer ROUNDS -- cmdA args... -- cmdB args... */
  if (argc < 5) return 2;
  int rounds = atoi(argv[1]);
  char** cmds[8];
  int n = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (i + 1 < argc) cmds[n++] = &argv[i + 1];
    }
  }
  double* times = calloc((size_t)rounds * n, sizeof(double));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (int r = 0; r < rounds; r++) {
    for (int c = 0; c < n; c++) {
      struct timespec a, b;
      pid_t pid;
      clock_gettime(CLOCK_MONOTONIC, &a);
      if (posix_spawn(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0) return 3;
      int status;
      waitpid(pid, &status, 0);
      clock_gettime(CLOCK_MONOTONIC, &b);
      times[c * rounds + r] = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
    }
  }
  for (int c = 0; c < n; c++) {
    qsort(&times[c * rounds], rounds, sizeof(double), cmp);
    printf("%s %.1f\n", cmds[c][0], times[c * rounds + rounds / 2]);
  }
  return 0;
}
