// snapshot_loop: measures the collector's process-table snapshot, the exact
// path the poll loop takes, inside one process.
//
// Takes BENCH_WARMUP (default 2) unmeasured and then BENCH_RUNS (default 10)
// measured snapshots, and prints for each measured one
//
//   SNAP user_us=.. sys_us=.. wall_us=.. peak_rss_kb=.. base_rss_kb=.. procs=.. inet=.. unix=0
//        conns=..
//
// user/sys from getrusage around the snapshot, wall from the monotonic
// clock, peak_rss_kb the VmHWM after resetting it just before the snapshot,
// base_rss_kb the VmRSS just before it; procs the processes in the snapshot,
// inet the internet sockets joined to them, conns those with a remote address.
// The previous snapshot is kept alive while the next is taken, as in the poll
// loop.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chain_detector/chains.h"
#include "chain_detector/collector.h"
#include "chain_detector/engine.h"

namespace {

long status_kb(const char* key) {
  char buf[4096];
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = std::strstr(buf, key);
  return p ? std::strtol(p + std::strlen(key) + 1, nullptr, 10) : -1;
}

void reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

long long micros(const timeval& tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  namespace detector = bastrel::detector;
  const int runs = env_int("BENCH_RUNS", 10);
  const int warmup = env_int("BENCH_WARMUP", 2);

  detector::ChainEngine engine(detector::CHAINS);
  detector::CollectorOptions options;
  options.enable_fs_watch = false;
  options.enable_auditd = false;
  options.enable_dns_names = false;
  detector::OSEventCollector collector(engine, options);

  detector::ProcessSnapshot previous;
  for (int i = 0; i < warmup + runs; ++i) {
    long base_rss = status_kb("VmRSS:");
    reset_peak_rss();
    rusage r0;
    rusage r1;
    ::getrusage(RUSAGE_SELF, &r0);
    auto w0 = std::chrono::steady_clock::now();
    detector::ProcessSnapshot snapshot = collector.take_snapshot();
    auto w1 = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &r1);
    long peak = status_kb("VmHWM:");
    if (i >= warmup) {
      std::size_t conns = 0;
      for (const auto& p : snapshot.entries()) conns += p.connections.size();
      std::printf(
          "SNAP user_us=%lld sys_us=%lld wall_us=%lld peak_rss_kb=%ld base_rss_kb=%ld procs=%zu "
          "inet=%zu unix=0 conns=%zu\n",
          micros(r1.ru_utime) - micros(r0.ru_utime), micros(r1.ru_stime) - micros(r0.ru_stime),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::microseconds>(w1 - w0).count()),
          peak, base_rss, snapshot.size(), snapshot.inet_sockets, conns);
      std::fflush(stdout);
    }
    previous = std::move(snapshot);
  }
  return 0;
}
