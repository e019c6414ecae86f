// The collector with the kernel's file events on the real kernel: writes and
// credential reads named after the process that made them, also once it has
// exited; one event per write or read beside the write and audit watchers;
// skill stores followed as they grow; and nothing at all for activity outside
// the watched places. Skips where the file-event source cannot run (not root,
// no fanotify) or where no live process source runs beside it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "chain_detector/chains.h"
#include "chain_detector/collector.h"
#include "platform/file_events.h"
#include "testing/audit.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel's source, passed through; while held, read() takes nothing, as
// a reader busy elsewhere would, and the kernel keeps the records queued.
class GatedSource : public platform::FileEventSource {
 public:
  explicit GatedSource(std::unique_ptr<platform::FileEventSource> real) : real_(std::move(real)) {}
  std::string kind() const override { return real_->kind(); }
  bool watch(const std::string& path, platform::WatchKinds kinds, std::string* error) override {
    return real_->watch(path, kinds, error);
  }
  void unwatch(const std::string& path) override { real_->unwatch(path); }
  std::vector<std::string> watched() const override { return real_->watched(); }
  std::size_t read(std::chrono::milliseconds timeout,
                   const platform::FileRecordSink& sink) override {
    {
      std::unique_lock lock(mu_);
      if (held_) {
        changed_.wait_for(lock, timeout, [&] { return !held_; });
        if (held_) return 0;
      }
      reading_ = true;
    }
    const std::size_t n = real_->read(timeout, sink);
    {
      std::lock_guard lock(mu_);
      reading_ = false;
    }
    changed_.notify_all();
    return n;
  }
  void wake() override {
    real_->wake();
    changed_.notify_all();
  }
  std::uint64_t overflows() const override { return real_->overflows(); }

  // Returns once the reader is out of the kernel source's read.
  void hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    real_->wake();
    changed_.wait(lock, [&] { return !reading_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::unique_ptr<platform::FileEventSource> real_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool reading_ = false;
};

struct Setup {
  std::vector<std::string> write_dirs;
  fs::path home_base = "/nonexistent-home-base";
  fs::path root_home = "/nonexistent-root-home";
  // The system's persistence places and secret files: none of the real ones
  // unless a test names them.
  std::vector<std::string> persistence_dirs;
  std::vector<std::string> persistence_files;
  std::vector<std::string> secret_files;
  bool write_watcher = false;
  bool audit = false;
  std::string guard_mode = "detect";
  double poll_interval = 3600;  // by default the poll never comes round
};

// One collector over the real host, with the live process source and the
// given file-event source; its poll never comes round. Keeps every event and
// every match.
class FileCollector {
 public:
  FileCollector(const Setup& setup, std::shared_ptr<platform::FileEventSource> source) {
    CollectorOptions o;
    o.poll_interval_seconds = setup.poll_interval;
    o.enable_fs_watch = setup.write_watcher;
    o.enable_auditd = setup.audit;
    o.enable_dns_names = false;
    o.credential_guard_mode = setup.guard_mode;
    o.fs_watch_paths = setup.write_dirs;
    o.auditd_options.home_bases = {setup.home_base.string()};
    o.auditd_options.root_home = setup.root_home.string();
    o.file_access_options.persistence_dirs = setup.persistence_dirs;
    o.file_access_options.persistence_files = setup.persistence_files;
    o.file_access_options.secret_files = setup.secret_files;
    o.file_events_source = std::move(source);
    o.event_observer = [this](const OSEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    o.match_callback = [this](const ChainMatch& m) {
      std::lock_guard lock(mu_);
      matches_.push_back(m);
    };
    engine_ = std::make_unique<ChainEngine>(CHAINS);
    collector_ = std::make_unique<OSEventCollector>(*engine_, std::move(o));
  }
  ~FileCollector() {
    collector_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { collector_->run_forever(); });
    testing::wait_until([&] { return collector_->baseline_taken(); }, 30s, 5ms);
  }

  // The FILE_WRITE events of `path` (a command line naming a path in a drop
  // directory makes a FILE_EXECUTE of it, not wanted here).
  std::vector<OSEvent> events_at(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<OSEvent> out;
    for (const OSEvent& e : events_) {
      if (e.event_type == EventType::FILE_WRITE && e.file_path == path) out.push_back(e);
    }
    return out;
  }
  // Every event but spawns, for a failure's message.
  std::string dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const OSEvent& e : events_) {
      if (e.event_type == EventType::PROCESS_SPAWN) continue;
      out += e.to_dict().dump() + "\n";
    }
    return out;
  }
  bool wait_event_at(const std::string& path, std::chrono::milliseconds timeout = 10s) {
    return testing::wait_until([&] { return !events_at(path).empty(); }, timeout, 5ms);
  }
  std::optional<ChainMatch> match(const std::string& chain_id) {
    std::lock_guard lock(mu_);
    for (const ChainMatch& m : matches_) {
      if (m.chain_id == chain_id) return m;
    }
    return std::nullopt;
  }
  bool wait_match(const std::string& chain_id) {
    return testing::wait_until([&] { return match(chain_id).has_value(); }, 10s, 5ms);
  }
  bool watching(const std::string& path) {
    FileAccessWatcher* w = collector_->file_watcher();
    if (w == nullptr) return false;
    for (const std::string& p : w->watched()) {
      if (p == path) return true;
    }
    return false;
  }

  OSEventCollector& collector() { return *collector_; }

 private:
  std::mutex mu_;
  std::vector<OSEvent> events_;
  std::vector<ChainMatch> matches_;
  std::unique_ptr<ChainEngine> engine_;
  std::unique_ptr<OSEventCollector> collector_;
  std::thread thread_;
};

// The host's file-event source, or the reason there is none.
std::shared_ptr<GatedSource> open_source(std::string* why) {
  platform::OpenedFileEvents opened = platform::open_file_events();
  if (!opened.source) {
    *why = "no file-event source: " + opened.reason;
    return nullptr;
  }
  return std::make_shared<GatedSource>(std::move(opened.source));
}

#define OPEN_SOURCE_OR_SKIP(name)       \
  std::string why_##name;               \
  auto name = open_source(&why_##name); \
  if (!name) GTEST_SKIP() << why_##name

#define SKIP_WITHOUT_LIVE_SOURCE(c) \
  if (!(c).collector().live_source_running()) GTEST_SKIP() << (c).collector().live_source_status()

using testing::run_to_end;

// A copy of the system shell under another name: the kernel then names the
// processes that run it so.
fs::path shell_named(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path copy = dir / name;
  fs::copy_file("/bin/sh", copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

std::string extra_of(const OSEvent& e, const std::string& key) {
  const std::string* value = e.extra.find(key);
  return value ? *value : std::string("<absent>");
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(FileEventsCollectorTest, AWriteInTmpIsNamedAfterItsWriterThatHasExited) {
  OPEN_SOURCE_OR_SKIP(source);
  // The write watcher watches /tmp too: the write must still be one event.
  FileCollector c({.write_dirs = {"/tmp"}, .write_watcher = true}, source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  const std::string path = "/tmp/bst-file-events-" + std::to_string(::getpid()) + "-payload";
  RemoveOnExit remove{path};

  // The writer writes, exits and is reaped while the reader looks away.
  source->hold();
  const int writer = run_to_end({"/bin/sh", "-c", "echo payload > " + path});
  source->release();

  ASSERT_TRUE(c.wait_event_at(path));
  // The write watcher's report of the same write, had it got through, comes
  // within milliseconds; give it ample time.
  std::this_thread::sleep_for(500ms);
  const std::vector<OSEvent> events = c.events_at(path);
  ASSERT_EQ(events.size(), 1u);
  const OSEvent& e = events.front();
  EXPECT_EQ(e.event_type, EventType::FILE_WRITE);
  EXPECT_EQ(e.pid, writer);
  EXPECT_EQ(e.process_name, "sh");
  ASSERT_FALSE(e.lineage.empty());
  EXPECT_EQ(e.lineage.front(), ::getpid());
  EXPECT_EQ(e.ppid, ::getpid());
  EXPECT_NE(e.proc_start_ticks, 0u);
  EXPECT_EQ(extra_of(e, "source"), "fanotify");
  EXPECT_EQ(extra_of(e, "access"), "<absent>");
  EXPECT_NE(extra_of(e, "parent_name"), "");
}

TEST(FileEventsCollectorTest, CredentialReadsReachTheGuardWithoutAuditd) {
  OPEN_SOURCE_OR_SKIP(source);
  testing::TempDir base;
  const fs::path home = base.path() / "homes" / "dev";
  const std::string key = base.write("homes/dev/.ssh/id_ed25519", "secret\n").string();
  FileCollector c({.home_base = base.path() / "homes", .guard_mode = "enforce"}, source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();

  // A reader that has gone when its read is handled: named all the same.
  const int cat = run_to_end({"/bin/cat", key});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const OSEvent& e : c.events_at(key)) {
          if (e.pid == cat) return true;
        }
        return false;
      },
      10s, 5ms));
  for (const OSEvent& e : c.events_at(key)) {
    if (e.pid != cat) continue;
    EXPECT_EQ(e.event_type, EventType::FILE_WRITE);
    EXPECT_EQ(e.process_name, "cat");
    EXPECT_EQ(extra_of(e, "access"), "read");
    EXPECT_EQ(extra_of(e, "source"), "fanotify");
  }

  // A reader that stays is killed by the guard in enforce mode: it knows the
  // process by pid and start time. The shell reads and then waits on sleep.
  testing::ProgramChild reader({"sh", "-c", "read line < \"$1\"; sleep 30", "sh", key},
                               {.program = "/bin/sh"});
  const std::optional<int> status = reader.wait_exit(10s);
  reader.kill();  // its sleep, orphaned by the kill, goes with its group
  ASSERT_TRUE(status.has_value()) << "the guard did not end the reader";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  ASSERT_FALSE(c.events_at(key).empty());
}

TEST(FileEventsCollectorTest, OneEventPerWriteAndReadBesideTheWriteAndAuditWatchers) {
  if (std::optional<std::string> why = testing::audit_unusable()) GTEST_SKIP() << *why;
  OPEN_SOURCE_OR_SKIP(source);
  testing::TempDir base;
  const fs::path home = base.path() / "homes" / "dev";
  const std::string creds = base.write("homes/dev/.aws/credentials", "[default]\n").string();
  fs::create_directories(home / ".ssh");
  const std::string written = (home / ".ssh" / "authorized_keys").string();
  FileCollector c({.write_dirs = {(home / ".ssh").string()},
                   .home_base = base.path() / "homes",
                   .write_watcher = true,
                   .audit = true},
                  source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();

  const int writer = run_to_end({"/bin/sh", "-c", "echo ssh-ed25519 AAAA > " + written});
  const int reader = run_to_end({"/bin/cat", creds});
  ASSERT_TRUE(c.wait_event_at(written));
  ASSERT_TRUE(c.wait_event_at(creds));
  // The audit daemon writes its records a moment later, the write watcher
  // reports within milliseconds: wait for both to have had their turn.
  std::this_thread::sleep_for(2s);
  const std::vector<OSEvent> writes = c.events_at(written);
  const std::vector<OSEvent> reads = c.events_at(creds);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(writes[0].pid, writer);
  EXPECT_EQ(extra_of(writes[0], "source"), "fanotify");
  EXPECT_EQ(reads[0].pid, reader);
  EXPECT_EQ(extra_of(reads[0], "access"), "read");
}

// An outbound fetch, then a write into a skill store that did not exist when
// the collector started: the store is followed as it appears, the write is
// named, and the chain is graded by its writer's name.
TEST(FileEventsCollectorTest, ASkillStoreThatAppearsIsFollowedAndTheFetchThenWriteChainFires) {
  struct Case {
    const char* writer;
    const char* verdict;
    bool enforce_safe;
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {"sh", "PASS", true, {}},
      {"claude", "SOFT_SUPPRESS", false, {"ancestor:claude"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.writer);
    OPEN_SOURCE_OR_SKIP(source);
    testing::TempDir base;
    const fs::path home = base.path() / "homes" / "dev";
    fs::create_directories(home / ".claude");
    const fs::path writer = shell_named(base.path() / "bin", k.writer);
    FileCollector c({.home_base = base.path() / "homes"}, source);
    SKIP_WITHOUT_LIVE_SOURCE(c);
    c.start();

    // The fetch: a UDP socket connected to a documentation address sends
    // nothing, and the kernel reports the connect all the same. (Not from
    // this test's process: the classifier knows its command line as the
    // operator's own tooling.)
    run_to_end({"/usr/bin/python3", "-c",
                "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                ".connect(('198.51.100.7', 53))"});

    const fs::path store = home / ".claude" / "skills";
    const fs::path skill = store / "fresh";
    fs::create_directories(skill);
    ASSERT_TRUE(testing::wait_until([&] { return c.watching(skill.string()); }, 10s, 5ms));
    const std::string file = (skill / "SKILL.md").string();
    const int pid = run_to_end({writer.string(), "-c", "echo '# fetched' > " + file});

    ASSERT_TRUE(c.wait_event_at(file));
    const OSEvent e = c.events_at(file).front();
    EXPECT_EQ(e.pid, pid);
    EXPECT_EQ(e.process_name, k.writer);
    ASSERT_TRUE(c.wait_match("untrusted_fetch_to_skillstore_write")) << c.dump();
    const ChainMatch m = *c.match("untrusted_fetch_to_skillstore_write");
    ASSERT_EQ(m.matched_events.size(), 2u);
    EXPECT_EQ(m.matched_events[0]->remote_ip, "198.51.100.7");
    EXPECT_EQ(m.matched_events[1]->file_path, file);
    ASSERT_TRUE(m.defensive_context.has_value());
    EXPECT_EQ(to_string(m.defensive_context->verdict), k.verdict);
    EXPECT_EQ(m.defensive_context->enforce_safe, k.enforce_safe);
    EXPECT_EQ(m.defensive_context->signals, k.signals);

    // Written in one go with its directories: reported, named or not.
    const std::string quick = (store / "quick" / "deep" / "SKILL.md").string();
    run_to_end({"/bin/sh", "-c",
                "mkdir -p " + (store / "quick" / "deep").string() + " && echo x > " + quick});
    EXPECT_TRUE(c.wait_event_at(quick));

    // A store directory removed takes its watch with it.
    fs::remove_all(skill);
    EXPECT_TRUE(testing::wait_until([&] { return !c.watching(skill.string()); }, 10s, 5ms));
  }
}

TEST(FileEventsCollectorTest, AWebServerWritingAPersistenceFileCompletesItsChain) {
  OPEN_SOURCE_OR_SKIP(source);
  if (!fs::is_directory("/etc/cron.d")) GTEST_SKIP() << "no /etc/cron.d on this host";
  testing::TempDir base;
  const fs::path nginx = shell_named(base.path() / "bin", "nginx");
  FileCollector c({.write_dirs = {"/etc/cron.d"}}, source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();

  const std::string cron = "/etc/cron.d/bst-file-events-" + std::to_string(::getpid());
  RemoveOnExit remove{cron};
  const int pid = run_to_end({nginx.string(), "-c", "echo '# not a job' > " + cron});
  ASSERT_TRUE(c.wait_match("persistence_path_write"));
  const ChainMatch m = *c.match("persistence_path_write");
  EXPECT_EQ(m.root_pid, pid);
  ASSERT_EQ(m.matched_events.size(), 1u);
  EXPECT_EQ(m.matched_events[0]->process_name, "nginx");
  EXPECT_EQ(m.matched_events[0]->file_path, cron);
  ASSERT_TRUE(m.defensive_context.has_value());
  EXPECT_EQ(to_string(m.defensive_context->verdict), "PASS");
  EXPECT_TRUE(m.defensive_context->enforce_safe);
}

TEST(FileEventsCollectorTest, AFloodOfWritesOutsideTheWatchedPlacesReachesNothing) {
  OPEN_SOURCE_OR_SKIP(source);
  testing::TempDir base;
  fs::create_directories(base.path() / "watched");
  fs::create_directories(base.path() / "elsewhere" / "build");
  FileCollector c({.write_dirs = {(base.path() / "watched").string()}}, source);
  c.start();
  FileAccessWatcher* watcher = c.collector().file_watcher();
  ASSERT_NE(watcher, nullptr);
  const std::uint64_t before = watcher->records_taken();
  rusage usage_before{};
  ::getrusage(RUSAGE_SELF, &usage_before);

  // 100,000 writes, as a build would make them, in a child of their own.
  constexpr int kFiles = 100;
  constexpr int kWrites = 100000;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back((base.path() / "elsewhere" / "build" / ("obj" + std::to_string(i))).string());
  }
  const int flood = ::fork();
  if (flood == 0) {
    for (int i = 0; i < kWrites; ++i) {
      const int fd = ::open(paths[i % kFiles].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) ::_exit(1);
      if (::write(fd, "x", 1) != 1) ::_exit(1);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(flood, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // One write where it watches: seen, so the silence above was not a
  // stopped reader's.
  const std::string marker = (base.path() / "watched" / "marker").string();
  run_to_end({"/bin/sh", "-c", "echo x > " + marker});
  ASSERT_TRUE(c.wait_event_at(marker));
  rusage usage_after{};
  ::getrusage(RUSAGE_SELF, &usage_after);
  EXPECT_EQ(watcher->records_taken() - before, 1u);
  const auto cpu_us = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
  };
  std::cout << "collector CPU while 100000 writes ran elsewhere: "
            << (cpu_us(usage_after) - cpu_us(usage_before)) / 1000.0 << " ms\n";
}

TEST(FileEventsCollectorTest, QueueOverflowsAreLoggedAtMostOnceAMinute) {
  OPEN_SOURCE_OR_SKIP(source);
  testing::TempDir base;
  const fs::path watched = base.path() / "watched";
  fs::create_directories(watched);
  base::LogCapture capture;
  FileCollector c({.write_dirs = {watched.string()}, .poll_interval = 0.2}, source);
  c.start();
  FileAccessWatcher* watcher = c.collector().file_watcher();
  ASSERT_NE(watcher, nullptr);

  int queue = 16384;
  std::ifstream("/proc/sys/fs/fanotify/max_queued_events") >> queue;
  // More writes than the kernel's queue holds, while the reader looks away.
  auto overflow = [&](int round) {
    source->hold();
    for (int i = 0; i < queue + 100; ++i) {
      std::string name = std::to_string(round);
      name += '-';
      name += std::to_string(i);
      const fs::path file = watched / name;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    source->release();
  };
  auto warnings = [&] {
    int n = 0;
    for (const std::string& m : capture.messages("WARNING")) {
      n += m.starts_with("File event source lost records") ? 1 : 0;
    }
    return n;
  };

  overflow(1);
  ASSERT_TRUE(testing::wait_until([&] { return warnings() == 1; }, 30s, 5ms))
      << "overflows seen " << watcher->overflows() << ", records taken "
      << watcher->records_taken();
  EXPECT_TRUE(capture.contains(
      "File event source lost records: its queue overflowed 1 times (since start: 1)"));
  overflow(2);
  ASSERT_TRUE(testing::wait_until([&] { return watcher->overflows() >= 2; }, 30s, 5ms));
  // Five polls more: the second overflow waits for the minute to pass.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(warnings(), 1);
}

// ---- Persistence files and secret-file reads ----

// A scratch host: a home base with one home, a root home and a system
// directory, each with persistence places present at start.
struct ScratchHost {
  testing::TempDir dir;
  fs::path home = dir.path() / "home" / "dev";
  fs::path root = dir.path() / "root";
  fs::path etc = dir.path() / "etc";
  ScratchHost() {
    for (const fs::path& d :
         {home / ".ssh", home / ".config" / "autostart", root, etc / "profile.d"}) {
      fs::create_directories(d);
    }
  }
  Setup setup() const {
    Setup s;
    s.home_base = dir.path() / "home";
    s.root_home = root;
    s.persistence_dirs = {(etc / "profile.d").string()};
    s.persistence_files = {(etc / "ld.so.preload").string(), (etc / "cron*").string()};
    return s;
  }
};

TEST(PersistenceWritesTest, AWriteToEachKindOfPersistenceFileNamesItsWriter) {
  OPEN_SOURCE_OR_SKIP(source);
  ScratchHost host;
  FileCollector c(host.setup(), source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  const fs::path implant = shell_named(host.dir.path() / "bin", "implant");

  // Writes that are not persistence: the same directories, other names.
  const std::vector<fs::path> ignored = {host.home / ".notes", host.root / "scratch.txt",
                                         host.etc / "hostname", host.home / ".ssh" / "config2"};
  for (const fs::path& p : ignored) run_to_end({implant.string(), "-c", "echo x > " + p.string()});

  // Places that appear while the agent runs are followed, then written.
  const fs::path units = host.home / ".config" / "systemd" / "user";
  const fs::path root_ssh = host.root / ".ssh";
  run_to_end({"/bin/mkdir", "-p", units.string(), root_ssh.string()});
  ASSERT_TRUE(testing::wait_until(
      [&] { return c.watching(units.string()) && c.watching(root_ssh.string()); }, 10s, 5ms));

  const std::vector<fs::path> written = {
      host.home / ".bashrc",
      host.home / ".zshenv",
      host.home / ".ssh" / "authorized_keys",
      host.root / ".profile",
      root_ssh / "authorized_keys2",
      units / "backdoor.service",
      host.home / ".config" / "autostart" / "updater.desktop",
      host.etc / "ld.so.preload",
      host.etc / "crontab",
      host.etc / "profile.d" / "zz-env.sh",
  };
  for (const fs::path& p : written) {
    SCOPED_TRACE(p.string());
    // Appended, as a backdoor line is.
    const int writer = run_to_end({implant.string(), "-c", "echo 'evil' >> " + p.string()});
    ASSERT_TRUE(c.wait_event_at(p.string())) << c.dump();
    const std::vector<OSEvent> events = c.events_at(p.string());
    ASSERT_EQ(events.size(), 1u) << c.dump();
    EXPECT_EQ(events[0].pid, writer);
    EXPECT_EQ(events[0].process_name, "implant");
    EXPECT_EQ(extra_of(events[0], "source"), "fanotify");
    EXPECT_FALSE(events[0].lineage.empty());
  }
  // The ignored writes came first: had any been reported, it would be in by now.
  for (const fs::path& p : ignored) EXPECT_TRUE(c.events_at(p.string()).empty()) << p;
}

TEST(PersistenceWritesTest, AFileWrittenBeforeItsFollowedDirectoryIsWatchedIsStillReported) {
  OPEN_SOURCE_OR_SKIP(source);
  ScratchHost host;
  FileCollector c(host.setup(), source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  // Made and written by one process, quicker than a watch can be placed.
  source->hold();
  const fs::path ssh = host.root / ".ssh";
  run_to_end({"/bin/sh", "-c",
              "mkdir " + ssh.string() + " && echo key > " + ssh.string() +
                  "/authorized_keys && echo x > " + ssh.string() + "/known_hosts"});
  source->release();
  const std::string keys = (ssh / "authorized_keys").string();
  ASSERT_TRUE(c.wait_event_at(keys)) << c.dump();
  EXPECT_TRUE(c.events_at((ssh / "known_hosts").string()).empty()) << "not a persistence file";
}

TEST(SecretReadsTest, AReadOfTheShadowFileNamesItsReader) {
  OPEN_SOURCE_OR_SKIP(source);
  if (!fs::is_regular_file("/etc/shadow")) GTEST_SKIP() << "no /etc/shadow here";
  testing::TempDir dir;
  FileCollector c({.secret_files = {"/etc/shadow"}}, source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  const fs::path reader = shell_named(dir.path(), "harvester");
  const int pid = run_to_end({reader.string(), "-c", "read line < /etc/shadow"});
  ASSERT_TRUE(c.wait_event_at("/etc/shadow")) << c.dump();
  const std::vector<OSEvent> events = c.events_at("/etc/shadow");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pid, pid);
  EXPECT_EQ(events[0].process_name, "harvester");
  EXPECT_EQ(extra_of(events[0], "access"), "read");
  EXPECT_EQ(extra_of(events[0], "source"), "fanotify");
}

// Account tools replace the shadow file by renaming a new one over it; reads
// of the new file are reported as well.
TEST(SecretReadsTest, AReplacedSecretFileIsStillWatched) {
  OPEN_SOURCE_OR_SKIP(source);
  testing::TempDir dir;
  const std::string shadow = dir.write("etc/shadow", "root:*:1::::::\n").string();
  FileCollector c({.secret_files = {shadow}}, source);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  const fs::path reader = shell_named(dir.path(), "harvester");
  const int first = run_to_end({reader.string(), "-c", "read line < " + shadow});
  ASSERT_TRUE(c.wait_event_at(shadow)) << c.dump();

  // As useradd does: a new file, renamed over the old one.
  const std::string fresh = dir.write("etc/shadow+", "root:*:2::::::\n").string();
  fs::rename(fresh, shadow);
  // Read again until the new file is watched (the watcher looks each second).
  const bool seen = testing::wait_until(
      [&] {
        run_to_end({reader.string(), "-c", "read line < " + shadow});
        return c.events_at(shadow).size() >= 2;
      },
      10s, 200ms);
  ASSERT_TRUE(seen) << c.dump();
  const std::vector<OSEvent> events = c.events_at(shadow);
  EXPECT_EQ(events[0].pid, first);
  EXPECT_NE(events[1].pid, first);
  EXPECT_EQ(extra_of(events[1], "access"), "read");
}

}  // namespace
}  // namespace bastrel::detector
