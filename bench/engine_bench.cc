// Throughput of ChainEngine::ingest over the chain library.
//
// BM_EngineIngestMixed: a workstation-like stream (spawns, connections to
// internal and external addresses, file writes, a few executions and
// credential reads) with a few hundred partial matches alive.
// BM_EngineIngestFlood: 600 s of event time in which distinct processes open
// 5,000 outbound connections per second to external addresses, with the
// mixed stream interleaved; reports the peak resident memory of the process.
//
// Events are built outside the timed region, in chunks; the timed work is
// ingest() alone, including the release of events that leave the buffer.
//
// `engine_bench --dump-mixed N` writes the first N events of the mixed stream
// as JSON lines instead, for korvane-replay: its output on that stream shows
// whether a change to the engine or the library changed what is matched.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/pyjson.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace bastrel::detector {
namespace {

constexpr std::size_t kChunk = 1 << 15;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A workstation-like stream at about 50 events per second of event time.
class MixedStream {
 public:
  explicit MixedStream(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 200; ++i) {
      external_ips_.push_back("198.51." + std::to_string(i % 100) + "." + std::to_string(i + 1));
    }
  }

  // The next event at `ts`.
  OSEventPtr next(double ts) {
    const std::uint32_t r = rng_() % 1000;
    if (r < 430) return spawn(ts);
    if (r < 650) return internal_connect(ts);
    if (r < 660) return external_connect(ts);
    if (r < 975) return write(ts);
    if (r < 990) return tmp_write(ts);
    if (r < 993) return execute(ts);
    if (r < 997) return credential_read(ts);
    return worker_spawn(ts);
  }

 private:
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[rng_() % items.size()];
  }

  std::int64_t new_pid() { return next_pid_++; }
  std::vector<std::int64_t> lineage() {
    // Forty interactive shells, each under its own terminal.
    const std::int64_t shell = 1000 + static_cast<std::int64_t>(rng_() % 40);
    return {shell, shell - 500};
  }

  OSEventPtr spawn(double ts) {
    static const std::vector<std::string> names = {"bash", "git",  "ls",   "cat",  "grep",
                                                   "make", "cc1",  "ld",   "node", "python3",
                                                   "sed",  "find", "sort", "rg",   "uname"};
    static const std::vector<std::string> parents = {"bash",    "zsh",  "make", "node",
                                                     "systemd", "sshd", "code", "tmux"};
    static const std::vector<std::string> args = {
        "", " --version", " -la /home/dev/project", " status --short", " build.py", " -j4"};
    const std::string& name = pick(names);
    auto lin = lineage();
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::PROCESS_SPAWN,
                .timestamp = ts,
                .pid = new_pid(),
                .ppid = lin[0],
                .process_name = name,
                .process_cmdline = name + pick(args),
                .lineage = std::move(lin),
                .extra = {{"parent_name", pick(parents)}, {"exe", "/usr/bin/" + name}}});
  }

  OSEventPtr connect(double ts, std::string ip, std::optional<std::string> host) {
    static const std::vector<std::string> names = {"node", "python3", "git-remote-https",
                                                   "curl", "firefox", "code"};
    auto lin = lineage();
    const std::int64_t pid = lin[0] + 100000;
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::NETWORK_CONNECT,
                .timestamp = ts,
                .pid = pid,
                .ppid = lin[0],
                .process_name = pick(names),
                .lineage = std::move(lin),
                .remote_ip = std::move(ip),
                .remote_port = 443,
                .dns_host = std::move(host),
                .extra = {{"parent_name", "bash"}, {"socket_kind", "tcp"}}});
  }

  OSEventPtr internal_connect(double ts) {
    static const std::vector<std::string> ips = {"127.0.0.1", "10.0.0.12", "192.168.1.20",
                                                 "10.0.3.4", "172.17.0.2"};
    return connect(ts, pick(ips), std::nullopt);
  }

  OSEventPtr external_connect(double ts) {
    static const std::vector<std::string> hosts = {"example.org", "cdn.example.net",
                                                   "api.service.test"};
    return connect(ts, pick(external_ips_), pick(hosts));
  }

  OSEventPtr write(double ts) {
    static const std::vector<std::string> paths = {
        "/home/dev/project/src/main.c", "/home/dev/project/build/main.o",
        "/home/dev/.bash_history_tmp",  "/home/dev/notes/todo.md",
        "/var/log/app/app.log",         "/home/dev/project/.git/index"};
    return std::make_shared<const OSEvent>(OSEvent{.event_type = EventType::FILE_WRITE,
                                                   .timestamp = ts,
                                                   .pid = 0,
                                                   .file_path = pick(paths),
                                                   .extra = {{"source", "fs_watcher"}}});
  }

  OSEventPtr tmp_write(double ts) {
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::FILE_WRITE,
                .timestamp = ts,
                .pid = 0,
                .file_path = "/tmp/build-" + std::to_string(rng_() % 50) + ".sh",
                .extra = {{"source", "fs_watcher"}}});
  }

  OSEventPtr execute(double ts) {
    auto lin = lineage();
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::FILE_EXECUTE,
                .timestamp = ts,
                .pid = new_pid(),
                .ppid = lin[0],
                .process_name = "sh",
                .process_cmdline = "sh /tmp/build-" + std::to_string(rng_() % 50) + ".sh",
                .lineage = std::move(lin),
                .file_path = "/tmp/build-" + std::to_string(rng_() % 50) + ".sh",
                .extra = {{"parent_name", "make"}, {"exe", "/usr/bin/dash"}}});
  }

  OSEventPtr credential_read(double ts) {
    auto lin = lineage();
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::FILE_WRITE,
                .timestamp = ts,
                .pid = lin[0] + 200000,
                .process_name = "ssh",
                .process_cmdline = "ssh -T git@example.org",
                .lineage = std::move(lin),
                .file_path = "/home/dev/.ssh/id_ed25519",
                .extra = {{"parent_name", ""}, {"source", "auditd"}, {"access", "read"}}});
  }

  OSEventPtr worker_spawn(double ts) {
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::PROCESS_SPAWN,
                .timestamp = ts,
                .pid = new_pid(),
                .ppid = 80,
                .process_name = "nginx",
                .process_cmdline = "nginx: worker process",
                .lineage = {80},
                .extra = {{"parent_name", "nginx"}, {"exe", "/usr/sbin/nginx"}}});
  }

  std::mt19937 rng_;
  std::int64_t next_pid_ = 20000;
  std::vector<std::string> external_ips_;
};

// Outbound connections of distinct short-lived processes to external addresses.
class FloodStream {
 public:
  explicit FloodStream(std::uint32_t seed) : rng_(seed) {}

  OSEventPtr next(double ts) {
    const std::int64_t pid = next_pid_++;
    const std::int64_t parent = 500000 + static_cast<std::int64_t>(rng_() % 64);
    const std::uint32_t a = rng_();
    std::string ip = std::to_string(11 + a % 180) + "." + std::to_string((a >> 8) % 256) + "." +
                     std::to_string((a >> 16) % 256) + "." + std::to_string(1 + (a >> 24) % 254);
    return std::make_shared<const OSEvent>(
        OSEvent{.event_type = EventType::NETWORK_CONNECT,
                .timestamp = ts,
                .pid = pid,
                .ppid = parent,
                .process_name = "fetcher",
                .process_cmdline = "fetcher --once",
                .lineage = {parent, 400000},
                .remote_ip = std::move(ip),
                .remote_port = 443,
                .extra = {{"parent_name", "scheduler"}, {"socket_kind", "tcp"}}});
  }

 private:
  std::mt19937 rng_;
  std::int64_t next_pid_ = 1000000;
};

void BM_EngineIngestMixed(benchmark::State& state) {
  ChainEngine engine(CHAINS);
  MixedStream stream(42);
  double ts = 1765799585.0;
  std::vector<OSEventPtr> chunk;
  auto refill = [&] {
    chunk.clear();
    for (std::size_t i = 0; i < kChunk; ++i) {
      ts += 0.02;
      chunk.push_back(stream.next(ts));
    }
  };
  // Warm up to a steady state: a full buffer and partials at their usual count.
  for (int i = 0; i < 40; ++i) {
    refill();
    for (auto& e : chunk) engine.ingest(std::move(e));
  }
  refill();
  std::size_t pos = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    if (pos == chunk.size()) {
      state.PauseTiming();
      refill();
      pos = 0;
      state.ResumeTiming();
    }
    auto out = engine.ingest(std::move(chunk[pos++]));
    matches += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["partials"] = static_cast<double>(engine.partial_count());
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_EngineIngestMixed)->MinTime(3.0);

// The flood with the given per-chain limit on live partials.
void run_flood(benchmark::State& state, std::size_t max_partials_per_chain) {
  constexpr double kSeconds = 600.0;
  constexpr int kFloodPerSecond = 5000;
  constexpr int kMixedPerSecond = 50;
  std::size_t events = 0;
  std::size_t max_partials = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine_ptr = std::make_unique<ChainEngine>(
        CHAINS, EngineOptions{.max_partials_per_chain = max_partials_per_chain});
    ChainEngine& engine = *engine_ptr;
    MixedStream mixed(7);
    FloodStream flood(9);
    std::vector<OSEventPtr> chunk;
    chunk.reserve(kChunk);
    double ts = 1765799585.0;
    const double end = ts + kSeconds;
    const double step = 1.0 / (kFloodPerSecond + kMixedPerSecond);
    std::uint64_t n = 0;
    state.ResumeTiming();
    while (ts < end) {
      state.PauseTiming();
      chunk.clear();
      for (std::size_t i = 0; i < kChunk && ts < end; ++i, ++n) {
        ts += step;
        // One mixed event per hundred flood events.
        chunk.push_back(n % 101 == 100 ? mixed.next(ts) : flood.next(ts));
      }
      state.ResumeTiming();
      for (auto& e : chunk) {
        auto out = engine.ingest(std::move(e));
        benchmark::DoNotOptimize(out);
      }
      max_partials = std::max(max_partials, engine.partial_count());
    }
    events += n;
    dropped = engine.dropped_partials();
    state.PauseTiming();
    engine_ptr.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["max_partials"] = static_cast<double>(max_partials);
  state.counters["dropped_partials"] = static_cast<double>(dropped);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_EngineIngestFlood(benchmark::State& state) {
  run_flood(state, DEFAULT_MAX_PARTIALS_PER_CHAIN);
}
BENCHMARK(BM_EngineIngestFlood)->Iterations(1)->Unit(benchmark::kSecond);

// The same flood with no limit: every partial lives until its window ends, so
// this shows what the index costs when the live set is large.
void BM_EngineIngestFloodUnlimited(benchmark::State& state) {
  run_flood(state, std::numeric_limits<std::size_t>::max());
}
BENCHMARK(BM_EngineIngestFloodUnlimited)->Iterations(1)->Unit(benchmark::kSecond);

// Writes the first `count` events of the mixed stream, timed as the benchmark
// times them, one record per line.
void dump_mixed(long count) {
  MixedStream stream(42);
  double ts = 1765799585.0;
  std::string out;
  for (long i = 0; i < count; ++i) {
    ts += 0.02;
    out.clear();
    base::py_dump_to(out, stream.next(ts)->to_dict());
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
}

}  // namespace
}  // namespace bastrel::detector

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--dump-mixed") == 0) {
    bastrel::detector::dump_mixed(std::strtol(argv[2], nullptr, 10));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
