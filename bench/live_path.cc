// live_path: the user-space cost of the live path, without the kernel.
//
// Records as the kernel side delivers them are generated up front and then
// replayed at full speed through the collector's own handlers, with the
// process cache and the engine (the built-in chains) behind them:
//
//   spawn storm   short-lived processes (fork, exec with a real-looking
//                 command line, exit) under a few long-lived parents, one in
//                 ten making an outbound connect (public and private
//                 addresses, names looked up through a resolver that answers
//                 nothing at once)
//   file events   writes in watched directories and reads, one in two hundred
//                 of a credential file, by processes the cache knows
//
// Prints the CPU time (CLOCK_PROCESS_CPUTIME_ID; nothing else runs in the
// process meanwhile) per short-lived process and per file event, records per
// second per core over both, the heap the storm's buffered events take per
// event, the peak RSS and the events the engine holds at the end.
//
//   live_path [PROCESSES [FILE_EVENTS]]   (defaults 100000 and 100000)

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/clock.h"
#include "base/log.h"
#include "chain_detector/chains.h"
#include "chain_detector/collector.h"
#include "chain_detector/engine.h"
#include "chain_detector/file_access_watcher.h"
#include "platform/process_events.h"
#include "platform/reverse_dns.h"

namespace {

using namespace bastrel;
namespace pf = bastrel::platform;

// Answers every lookup at once with no name, as a resolver that knows none.
class SilentResolver : public pf::ReverseDns {
 public:
  std::vector<std::optional<std::string>> lookup_batch(const std::vector<std::string>& ips,
                                                       std::chrono::milliseconds) override {
    return std::vector<std::optional<std::string>>(ips.size());
  }
};

pf::RecordProcess process(int pid, int ppid, std::uint64_t ticks, const std::string& comm) {
  pf::RecordProcess p;
  p.pid = pid;
  p.ppid = ppid;
  p.start_ticks = ticks;
  p.uid = 1000;
  p.comm = comm;
  return p;
}

pf::ExecRecord exec(pf::RecordProcess p, std::string exe, std::vector<std::string> argv) {
  pf::ExecRecord r;
  r.process = std::move(p);
  r.exe = std::move(exe);
  r.argv = std::move(argv);
  return r;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Parent {
  int pid;
  std::uint64_t start_ticks;
  std::string comm;
};

class Generator {
 public:
  Generator() : rng_(20240522) {}

  // The long-lived processes the storm runs under, as fork and exec records.
  std::vector<pf::ProcessRecord> parents() {
    std::vector<pf::ProcessRecord> out;
    const char* const kParents[][2] = {{"/usr/bin/make", "make -j8 all"},
                                       {"/bin/bash", "bash ./ci/run-tests.sh"},
                                       {"/usr/bin/python3", "python3 -m pytest -n 4"},
                                       {"/usr/sbin/cron", "/usr/sbin/cron -f"}};
    for (const auto& [exe, cmdline] : kParents) {
      Parent p{next_pid(), next_ticks(), base(exe)};
      out.push_back(pf::ForkRecord{process(p.pid, 1000, p.start_ticks, "bash")});
      out.push_back(exec(process(p.pid, 1000, p.start_ticks, p.comm), exe, split(cmdline)));
      parents_.push_back(p);
    }
    return out;
  }

  // Later parents() start anew.
  void forget_parents() { parents_.clear(); }

  // One short-lived process: fork, exec, maybe a connect, exit.
  void short_lived(std::vector<pf::ProcessRecord>& out, bool connects) {
    const Parent& parent = parents_[pick(parents_.size())];
    const int pid = next_pid();
    const std::uint64_t ticks = next_ticks();
    const Program& program = kPrograms[pick(std::size(kPrograms))];
    const int n = static_cast<int>(pick(100000));
    std::vector<std::string> argv = split(program.cmdline);
    for (std::string& arg : argv) {
      if (const auto at = arg.find("%d"); at != std::string::npos) {
        arg.replace(at, 2, std::to_string(n));  // the first only: enough for variety
      }
    }
    const std::string comm = base(program.exe).substr(0, 15);
    out.push_back(pf::ForkRecord{process(pid, parent.pid, ticks, parent.comm)});
    out.push_back(exec(process(pid, parent.pid, ticks, comm), program.exe, std::move(argv)));
    if (connects) {
      pf::ConnectRecord c;
      c.process = process(pid, parent.pid, ticks, comm);
      c.type = pf::SocketType::kStream;
      c.remote_ip = pick(3) == 0
                        ? "10.0." + std::to_string(pick(4)) + "." + std::to_string(pick(250))
                        : "93.184." + std::to_string(pick(8)) + "." + std::to_string(pick(250));
      c.remote_port = pick(2) == 0 ? 443 : 80;
      out.push_back(std::move(c));
    }
    out.push_back(pf::ExitRecord{process(pid, parent.pid, ticks, comm)});
  }

  // One write or read by one of the long-lived processes.
  detector::FileActivity file_event() {
    const Parent& p = parents_[pick(parents_.size())];
    detector::FileActivity activity;
    activity.taken = std::chrono::steady_clock::now();
    activity.record.pid = p.pid;
    activity.record.start_ticks = p.start_ticks;
    activity.record.ppid = 1000;
    activity.record.comm = p.comm;
    const std::size_t kind = pick(200);
    if (kind == 0) {
      activity.record.access = pf::FileAccess::kRead;
      activity.record.path = "/home/dev/.ssh/id_ed25519";
    } else if (kind < 50) {
      activity.record.access = pf::FileAccess::kRead;
      activity.record.path = "/home/dev/.config/app/settings-" + std::to_string(pick(50)) + ".json";
    } else {
      activity.record.access = pf::FileAccess::kWrite;
      activity.record.path = (pick(2) == 0 ? "/tmp/build-" : "/home/dev/Downloads/artifact-") +
                             std::to_string(pick(100000)) + ".o";
    }
    return activity;
  }

 private:
  struct Program {
    const char* exe;
    const char* cmdline;
  };
  static constexpr Program kPrograms[] = {
      {"/usr/bin/gcc", "gcc -c -O2 -Wall -Iinclude src/module_%d.c -o build/module_%d.o"},
      {"/usr/bin/git", "git status --porcelain=v2 --branch"},
      {"/bin/sh", "/bin/sh -c test -f build/stamp-%d || touch build/stamp-%d"},
      {"/usr/bin/sed", "sed -n s/^version=//p config/version-%d.txt"},
      {"/usr/bin/python3", "python3 -c import sys; print(sys.version_info[:2])"},
      {"/usr/bin/curl", "curl -fsSL https://example.org/releases/v%d.tar.gz -o build/deps.tgz"},
      {"/usr/bin/cat", "cat /proc/loadavg"},
      {"/usr/bin/ld", "ld -o build/app build/module_%d.o -lc -lm"},
  };

  static std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  static std::vector<std::string> split(const std::string& cmdline) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < cmdline.size()) {
      const std::size_t space = cmdline.find(' ', at);
      const std::size_t end = space == std::string::npos ? cmdline.size() : space;
      out.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  int next_pid() {
    pid_ = pid_ >= 4000000 ? 20000 : pid_ + 1;
    return pid_;
  }
  std::uint64_t next_ticks() { return ++ticks_; }

  std::mt19937_64 rng_;
  std::vector<Parent> parents_;
  int pid_ = 20000;
  std::uint64_t ticks_ = 5000000;
};

// A collector with no source of its own: records reach it only through its
// handlers, and connections are named by `resolver`.
detector::CollectorOptions handlers_only(SilentResolver& resolver) {
  detector::CollectorOptions options;
  options.enable_fs_watch = false;
  options.enable_auditd = false;
  options.enable_dns_names = false;
  options.enable_live_events = false;
  options.enable_file_events = false;
  options.reverse_dns = &resolver;
  return options;
}

// The heap a storm's buffered events take, per event: a fresh collector and
// engine take the storm until the engine's buffer is full; the collector (its
// process cache) goes first, then the engine, and what each frees is measured.
// With `chains` empty the engine keeps no partial matches: the events alone.
// Bytes handed out by the allocator, large blocks (mapped on their own) too.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct StormHeap {
  std::size_t buffered = 0;
  std::size_t partials = 0;
  std::size_t engine_bytes = 0;
  std::size_t cache_bytes = 0;
};

StormHeap storm_heap(Generator& gen, long processes,
                     std::vector<detector::ChainDefinition> chains) {
  auto engine = std::make_unique<detector::ChainEngine>(std::move(chains));
  SilentResolver resolver;
  auto collector = std::make_unique<detector::OSEventCollector>(*engine, handlers_only(resolver));
  gen.forget_parents();
  for (const pf::ProcessRecord& r : gen.parents()) collector->on_live_record(r);
  std::vector<pf::ProcessRecord> records;
  for (long i = 0; i < processes; ++i) {
    records.clear();
    gen.short_lived(records, i % 10 == 0);
    for (const pf::ProcessRecord& r : records) collector->on_live_record(r);
    if (i % 2000 == 1999) collector->process_cache().prune(base::system_clock().now());
  }
  StormHeap out;
  out.buffered = engine->buffer().size();
  out.partials = engine->partial_count();
  const std::size_t heap_full = heap_in_use();
  collector.reset();
  const std::size_t heap_without_cache = heap_in_use();
  engine.reset();
  const std::size_t heap_empty = heap_in_use();
  out.engine_bytes = heap_without_cache - heap_empty;
  out.cache_bytes = heap_full - heap_without_cache;
  return out;
}

void buffered_storm_memory(Generator& gen, long processes) {
  const StormHeap events_only = storm_heap(gen, processes, {});
  const StormHeap full = storm_heap(gen, processes, detector::CHAINS);
  const auto per = [](std::size_t bytes, std::size_t n) {
    return n == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(n);
  };
  std::printf("buffered storm events: %zu (partial matches: %zu)\n", full.buffered, full.partials);
  std::printf("  heap_bytes_per_buffered_event=%.0f (with the partial matches that hold them)\n",
              per(full.engine_bytes, full.buffered));
  std::printf("  of which the events alone: %.0f per event; each partial match: %.0f\n",
              per(events_only.engine_bytes, events_only.buffered),
              per(full.engine_bytes - std::min(full.engine_bytes, events_only.engine_bytes),
                  full.partials));
  std::printf("  process_cache_heap_bytes=%zu\n", full.cache_bytes);
}

long arg_or(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long processes = arg_or(argc, argv, 1, 100000);
  const long file_events = arg_or(argc, argv, 2, 100000);
  if (processes <= 0 || file_events <= 0) {
    std::fprintf(stderr, "usage: live_path [PROCESSES [FILE_EVENTS]] (both above 0)\n");
    return 2;
  }
  // The guard's report of each credential read is logged; the figures are
  // about the path, not the terminal.
  base::detector_logger("collector").inner().set_level(spdlog::level::warn);

  detector::ChainEngine engine(detector::CHAINS);
  SilentResolver resolver;
  detector::CollectorOptions options = handlers_only(resolver);
  std::uint64_t matches = 0;
  std::map<std::string, std::uint64_t> by_chain;
  options.match_callback = [&](const detector::ChainMatch& match) {
    ++matches;
    ++by_chain[match.chain_id];
  };
  detector::OSEventCollector collector(engine, std::move(options));

  Generator gen;
  std::vector<pf::ProcessRecord> records = gen.parents();
  for (const pf::ProcessRecord& r : records) collector.on_live_record(r);
  records.clear();
  records.reserve(static_cast<std::size_t>(processes) * 4);
  for (long i = 0; i < processes; ++i) gen.short_lived(records, i % 10 == 0);
  std::vector<detector::FileActivity> files;
  files.reserve(static_cast<std::size_t>(file_events));
  for (long i = 0; i < file_events; ++i) files.push_back(gen.file_event());

  // The live reader prunes the cache once a second; at a storm of a few
  // thousand processes a second that is once per this many records.
  constexpr std::size_t kPruneEvery = 8000;
  detector::ProcessCache& cache = collector.process_cache();
  const double spawn_start = cpu_seconds();
  for (std::size_t i = 0; i < records.size(); ++i) {
    collector.on_live_record(records[i]);
    if (i % kPruneEvery == kPruneEvery - 1) cache.prune(base::system_clock().now());
  }
  const double spawn_cpu = cpu_seconds() - spawn_start;

  const double file_start = cpu_seconds();
  for (const detector::FileActivity& activity : files) collector.on_file_activity(activity);
  const double file_cpu = cpu_seconds() - file_start;

  const double total_records = static_cast<double>(records.size() + files.size());
  std::printf("short-lived processes: %ld (%zu records, %ld connects)\n", processes, records.size(),
              (processes + 9) / 10);
  std::printf("  cpu_us_per_process=%.2f\n", spawn_cpu * 1e6 / static_cast<double>(processes));
  std::printf("file events: %ld\n", file_events);
  std::printf("  cpu_us_per_file_event=%.2f\n", file_cpu * 1e6 / static_cast<double>(file_events));
  std::printf("records_per_second_per_core=%.0f\n", total_records / (spawn_cpu + file_cpu));
  std::printf("peak_rss_kb=%ld engine_buffer_events=%zu matches=%llu cache_entries=%zu\n",
              peak_rss_kb(), collector.engine().buffer().size(),
              static_cast<unsigned long long>(matches), cache.size());
  for (const auto& [chain, count] : by_chain) {
    std::printf("  matches of %s: %llu\n", chain.c_str(), static_cast<unsigned long long>(count));
  }
  buffered_storm_memory(gen, processes);
  return 0;
}
