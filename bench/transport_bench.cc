// Figures for the agent's reporting path:
//   1. events.log after 8 threads x 10,000 concurrent sends: line count, every
//      line valid JSON, no line interleaved or lost;
//   2. the time send() takes on the caller's thread while the reporting
//      server accepts connections and never answers and the aggregator is
//      absent (median, 99th percentile, worst);
//   3. korvane's resident memory after start-up (when a korvane path is given).
// usage: transport_bench [path/to/korvane]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/transport.h"
#include "base/pyjson.h"

// Runs its measurements one after another: the concurrent-send check, the send timing as a local
// baseline and then against unresponsive endpoints, and, given a path, a memory reading of a
// spawned process. Each stage works in a fresh temporary directory and builds its own transport or
// child there, so no log or config carries over. Only the concurrency check decides the exit
// status; the other stages just print figures.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp overwrites the XXXXXX in place, hence the mutable string. The directory exists on
// return, and the caller has to remove it.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "transport_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

bool concurrent_sends() {
  auto dir = make_temp_dir();
  bastrel::agent::TransportOptions options;
  options.program_dir = dir;
  constexpr int kThreads = 8, kPerThread = 10'000;
  auto start = Clock::now();
  {
    bastrel::agent::EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options);
    // Declared after the transport so that it is destroyed first: the jthreads join while the
    // transport they reference is still alive. The log is read only once both are gone.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          transport.send("heartbeat", "info", bastrel::base::Json{{"thread", t}, {"seq", i}});
        }
      });
    }
  }
  // Includes joining the threads and destroying the transport. The per-send figure divides wall
  // time by all sends, so 2 s over 80,000 sends prints 25 us, although each thread's own calls may
  // take longer.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream in(dir / "events.log");
  std::string line;
  std::size_t lines = 0, invalid = 0;
  // Repeated pairs collapse here, so one lost line masked by one duplicate still shows: 80,000
  // lines but 79,999 pairs.
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, line)) {
    ++lines;
    try {
      auto j = bastrel::base::Json::parse(line);
      seen.emplace(j["data"]["thread"].get<int>(), j["data"]["seq"].get<int>());
    } catch (const std::exception&) {
      ++invalid;
    }
  }
  fs::remove_all(dir);
  std::printf(
      "concurrent sends: %d threads x %d = %d sends in %.2f s (%.1f us/send)\n"
      "  events.log: %zu lines, %zu invalid JSON, %zu distinct (thread, seq) pairs\n",
      kThreads, kPerThread, kThreads * kPerThread, secs, secs * 1e6 / (kThreads * kPerThread),
      lines, invalid, seen.size());
  return lines == kThreads * kPerThread && invalid == 0 && seen.size() == lines;
}

// Port 0 lets the kernel choose a free port, which getsockname reads back. Nothing calls accept;
// the kernel completes handshakes into the backlog, so clients connect and then wait. The caller
// owns the descriptor.
int listen_black_hole(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4096);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// With `network` false the same sends run with no server and no aggregator:
// the baseline that shows what the machine itself adds (file appends,
// scheduling) to the worst case.
void timed_sends(bool network) {
  int port = 0;
  int hole = listen_black_hole(&port);
  int unused = 0;
  // Opened while the first listener still holds its port, so the two numbers differ.
  int closed = listen_black_hole(&unused);
  ::close(closed);  // nothing listens there: the aggregator is absent
  auto dir = make_temp_dir();
  {
    std::ofstream(dir / "config.json")
        << "{\"server_url\": \"https://127.0.0.1:" << port << "\", \"api_key\": \"bench\"}";
  }
  bastrel::agent::TransportOptions options;
  options.program_dir = dir;
  constexpr int kSends = 10'000;
  std::vector<double> micros;
  micros.reserve(kSends);
  std::uint64_t dropped = 0;
  {
    // The baseline drops the config before the transport is constructed, so that run has no server
    // URL to find.
    if (!network) fs::remove(dir / "config.json");
    std::optional<std::string> aggregator;
    if (network) aggregator = "127.0.0.1:" + std::to_string(unused);
    bastrel::agent::EventTransport transport(aggregator, std::nullopt, std::nullopt, options);
    for (int i = 0; i < kSends; ++i) {
      // Built before the clock starts, and moved into the call, so constructing the JSON is not
      // counted as send time.
      bastrel::base::Json data{{"seq", i}, {"process", "bench"}};
      auto t0 = Clock::now();
      transport.send("heartbeat", "info", std::move(data));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Has to be copied out here, because the transport is destroyed at the end of this block.
    dropped = transport.dropped_posts();
  }
  ::close(hole);  // resets the hanging posts so their workers end
  fs::remove_all(dir);
  // The percentiles are plain indexes into the sorted samples: of 10,000, the median is element
  // 5000, p99 element 9900 and the worst element 9999.
  std::sort(micros.begin(), micros.end());
  std::printf(
      "send() %s, %d sends:\n"
      "  median %.1f us, p99 %.1f us, worst %.1f us; posts dropped (queue full): %llu\n",
      network ? "with the server black-holed and the aggregator absent" : "local only (baseline)",
      kSends, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(),
      static_cast<unsigned long long>(dropped));
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the key; atol then passes over the padding and stops at the
    // unit, so "VmRSS:    5120 kB" gives 5120. A process without this line yields -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void korvane_rss(const fs::path& korvane) {
  auto dir = make_temp_dir();
  fs::copy_file(korvane, dir / "korvane");
  auto out = dir / "korvane.out";
  std::string exe = (dir / "korvane").string();
  std::string flag = "--local-only";
  char* argv[] = {exe.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) return;
  posix_spawn_file_actions_destroy(&actions);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  bool started = false;
  // Rereads the whole output file on each pass, so a marker written in pieces is still found once
  // complete.
  while (Clock::now() < deadline && !started) {
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    started = text.str().find("Sweep: ") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read before the kill, since a dead process no longer reports resident memory. The child is
  // then reaped before its directory is deleted.
  long rss = rss_kib(pid);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
  std::printf("korvane --local-only after start-up: VmRSS %ld KiB%s\n", rss,
              started ? "" : " (start-up did not finish in 30 s)");
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = concurrent_sends();
  timed_sends(false);
  timed_sends(true);
  if (argc > 1) korvane_rss(argv[1]);
  return ok ? 0 : 1;
}
