/* spawn_storm: starts one program many times, as fast as it can or at a set
 * rate, from several worker processes, and prints what it achieved as one
 * JSON line on standard output.
 *
 *   spawn_storm [-w WORKERS] [-r RATE] [-n COUNT] [-t SECONDS] [-i IN_FLIGHT]
 *               PROGRAM [ARG...]
 *
 *   -w  worker processes (default 2); each starts its share of the children
 *   -r  total starts per second over all workers (default 0: no pacing)
 *   -n  total starts (default 0: no limit; then -t is needed)
 *   -t  stop starting new children after this many seconds (default 0: none)
 *   -i  children a worker lets run at once before it waits for one
 *       (default 1: start, wait, start again)
 *
 * PROGRAM is started with posix_spawn (a vfork-style clone in glibc), so a
 * start costs little more than the exec itself. A bash loop manages a few
 * hundred starts a second; this manages thousands.
 *
 * SIGINT or SIGTERM stop the workers early; they wait for their children and
 * the totals so far are printed. Workers end with the parent if it dies.
 *
 * Output: {"workers": W, "target_rate": R, "spawned": N, "failed": F,
 *          "seconds": S, "rate": N/S}
 * where S runs from the first start to the last child reaped.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t stopping = 0;

static void on_stop(int signo) {
  (void)signo;
  stopping = 1;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleep_until(double when) {
  struct timespec ts;
  ts.tv_sec = (time_t)when;
  ts.tv_nsec = (long)((when - (double)ts.tv_sec) * 1e9);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  /* EINTR ends the sleep early; the caller checks the stop flag. */
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
}

/* Reaps one child; blocks only when asked to. Returns 1 if one was reaped. */
static int reap_one(int block) {
  for (;;) {
    pid_t pid = waitpid(-1, NULL, block ? 0 : WNOHANG);
    if (pid > 0) return 1;
    if (pid < 0 && errno == EINTR) {
      if (block) continue;
      return 0;
    }
    return 0;
  }
}

struct plan {
  long count;      /* starts for this worker, 0 for no limit */
  double period;   /* seconds between this worker's starts, 0 for no pacing */
  double offset;   /* this worker's first start, after the common start */
  double start;    /* common start, monotonic seconds */
  double deadline; /* no new starts after this, 0 for none */
  int in_flight;
};

static void run_worker(const struct plan *p, char **argv, int out_fd) {
  long spawned = 0, failed = 0;
  int running = 0;
  double next = p->start + p->offset;
  sleep_until(p->start);
  while (!stopping) {
    if (p->count > 0 && spawned + failed >= p->count) break;
    double now = now_seconds();
    if (p->deadline > 0 && now >= p->deadline) break;
    if (p->period > 0) {
      if (now < next) {
        sleep_until(next);
        continue;
      }
      next += p->period;
    }
    while (running > 0 && reap_one(0)) --running;
    while (running >= p->in_flight) {
      if (!reap_one(1)) break;
      --running;
    }
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
    if (rc == 0) {
      ++spawned;
      ++running;
    } else {
      ++failed;
      if (rc == EAGAIN && running > 0 && reap_one(1)) --running;
    }
  }
  while (running > 0 && reap_one(1)) --running;
  char line[64];
  int n = snprintf(line, sizeof line, "%ld %ld\n", spawned, failed);
  if (write(out_fd, line, (size_t)n) != n) _exit(3);
  _exit(0);
}

static void usage(void) {
  fputs("usage: spawn_storm [-w WORKERS] [-r RATE] [-n COUNT] [-t SECONDS] [-i IN_FLIGHT] "
        "PROGRAM [ARG...]\n",
        stderr);
  exit(2);
}

int main(int argc, char **argv) {
  int workers = 2, in_flight = 1, opt;
  double rate = 0, seconds = 0;
  long count = 0;
  while ((opt = getopt(argc, argv, "+w:r:n:t:i:")) != -1) {
    switch (opt) {
      case 'w': workers = atoi(optarg); break;
      case 'r': rate = atof(optarg); break;
      case 'n': count = atol(optarg); break;
      case 't': seconds = atof(optarg); break;
      case 'i': in_flight = atoi(optarg); break;
      default: usage();
    }
  }
  if (optind >= argc || workers < 1 || in_flight < 1 || rate < 0 || count < 0 || seconds < 0 ||
      (count == 0 && seconds == 0)) {
    usage();
  }
  char **child_argv = argv + optind;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    return 1;
  }
  pid_t parent = getpid();
  /* A short lead, so that every worker is ready when the clock starts. */
  double start = now_seconds() + 0.05;
  double deadline = seconds > 0 ? start + seconds : 0;
  pid_t *pids = calloc((size_t)workers, sizeof *pids);
  if (pids == NULL) return 1;
  for (int i = 0; i < workers; ++i) {
    struct plan p;
    p.count = count > 0 ? count / workers + (i < count % workers ? 1 : 0) : 0;
    p.period = rate > 0 ? workers / rate : 0;
    p.offset = rate > 0 ? i / rate : 0;
    p.start = start;
    p.deadline = deadline;
    p.in_flight = in_flight;
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      stopping = 1;
      break;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      run_worker(&p, child_argv, fds[1]);
    }
    pids[i] = pid;
  }
  close(fds[1]);

  long spawned = 0, failed = 0;
  FILE *in = fdopen(fds[0], "r");
  for (;;) {
    long s, f;
    int got = fscanf(in, "%ld %ld", &s, &f);
    if (got == 2) {
      spawned += s;
      failed += f;
      continue;
    }
    if (got == EOF && ferror(in) && errno == EINTR) {
      /* Interrupted by a stop: pass it on, then keep reading the totals. */
      clearerr(in);
      for (int i = 0; i < workers; ++i) {
        if (pids[i] > 0) kill(pids[i], SIGTERM);
      }
      continue;
    }
    break;
  }
  int broken = 0;
  for (int i = 0; i < workers; ++i) {
    int status = 0;
    if (pids[i] > 0 && (waitpid(pids[i], &status, 0) < 0 || !WIFEXITED(status) ||
                        WEXITSTATUS(status) != 0)) {
      broken = 1;
    }
  }
  double elapsed = now_seconds() - start;
  printf("{\"workers\": %d, \"target_rate\": %.1f, \"spawned\": %ld, \"failed\": %ld, "
         "\"seconds\": %.3f, \"rate\": %.1f}\n",
         workers, rate, spawned, failed, elapsed, elapsed > 0 ? spawned / elapsed : 0.0);
  free(pids);
  return broken ? 1 : 0;
}
