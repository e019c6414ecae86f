#include "chain_detector/process_cache.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bastrel::detector {
namespace {

using Pids = std::vector<std::int64_t>;

ProcSnapshot proc(std::int64_t pid, std::int64_t ppid, std::string name, std::string exe,
                  std::string cmdline, std::uint64_t start_ticks) {
  ProcSnapshot p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.cmdline = std::move(cmdline);
  p.start_ticks = start_ticks;
  return p;
}

// Pids in 1..n that the cache still knows.
Pids known(const ProcessCache& cache, std::int64_t n) {
  Pids out;
  for (std::int64_t pid = 1; pid <= n; ++pid) {
    if (cache.find(pid)) out.push_back(pid);
  }
  return out;
}

// --- What fork, exec, seen and seed store ---------------------------------

TEST(ProcessCacheRecordsTest, ForkRunsTheParentsProgramUnderTheKernelName) {
  struct Case {
    const char* label;
    std::int64_t ppid;
    std::string want_exe;
    std::string want_cmdline;
  };
  const Case cases[] = {
      {"known parent", 100, "/usr/bin/python3", "python3 train.py --epochs 3"},
      {"unknown parent", 555, "", ""},
      {"parent is init (not cached)", 1, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ProcessCache cache;
    cache.on_exec(100, 1, 1000, "python3", "/usr/bin/python3", "python3 train.py --epochs 3", 1.0);
    ProcSnapshot stored = cache.on_fork(200, k.ppid, 2000, "pt_worker", 2.0);
    EXPECT_EQ(stored.pid, 200);
    EXPECT_EQ(stored.ppid, k.ppid);
    EXPECT_EQ(stored.name, "pt_worker");
    EXPECT_EQ(stored.exe, k.want_exe);
    EXPECT_EQ(stored.cmdline, k.want_cmdline);
    EXPECT_EQ(stored.start_ticks, 2000u);
    auto found = cache.find(200);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->exe, stored.exe);
    EXPECT_EQ(found->cmdline, stored.cmdline);
    EXPECT_FALSE(cache.exited(200));
  }
}

TEST(ProcessCacheRecordsTest, ExecReplacesTheProgramAndKeepsTheParentWhenNotGiven) {
  ProcessCache cache;
  cache.on_exec(10, 1, 500, "bash", "/usr/bin/bash", "bash", 1.0);
  cache.on_fork(20, 10, 600, "bash", 2.0);
  ProcSnapshot stored = cache.on_exec(20, 0, 600, "curl", "/usr/bin/curl",
                                      "curl -s https://example.invalid/x.sh", 3.0);
  EXPECT_EQ(stored.ppid, 10);  // 0 in the record leaves the parent alone
  EXPECT_EQ(stored.name, "curl");
  EXPECT_EQ(stored.exe, "/usr/bin/curl");
  EXPECT_EQ(stored.cmdline, "curl -s https://example.invalid/x.sh");
  EXPECT_EQ(stored.start_ticks, 600u);
  EXPECT_EQ(cache.parent_name(20), "bash");
  // The parent's own entry is untouched by its child's exec.
  EXPECT_EQ(cache.find(10)->exe, "/usr/bin/bash");

  // An exec whose fork was never seen creates the entry, with a start time
  // filled in later by a record that has it.
  cache.on_exec(30, 10, 0, "sh", "/bin/sh", "sh -c id", 4.0);
  ProcSnapshot later = cache.on_exec(30, 0, 700, "id", "/usr/bin/id", "id", 5.0);
  EXPECT_EQ(later.ppid, 10);
  EXPECT_EQ(later.start_ticks, 700u);
  EXPECT_EQ(later.exe, "/usr/bin/id");
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ProcessCacheRecordsTest, SeenKeepsTheStartingParentOrAddsABareEntry) {
  ProcessCache cache;
  cache.on_exec(10, 1, 800, "bash", "/usr/bin/bash", "bash -c x", 0.5);
  cache.on_exec(40, 10, 900, "node", "/usr/bin/node", "node server.js", 1.0);
  // Reparented to a subreaper once its parent died: the starting parent and
  // the program stay.
  cache.on_exit(10, 800, 1.5);
  ProcSnapshot seen = cache.on_seen(40, 77, 900, "ignored", 2.0);
  EXPECT_EQ(seen.ppid, 10);
  EXPECT_EQ(seen.name, "node");
  EXPECT_EQ(seen.exe, "/usr/bin/node");
  EXPECT_EQ(cache.on_seen(40, 0, 900, "node", 3.0).ppid, 10);
  // An exec after the reparenting keeps it too, so the lineage still reaches
  // the dead parent.
  EXPECT_EQ(cache.on_exec(40, 1, 900, "sh", "/bin/sh", "sh -i", 3.5).ppid, 10);
  EXPECT_EQ(cache.lineage(40), (std::vector<std::int64_t>{10}));
  // A parent still unknown is filled in.
  cache.on_exec(42, 0, 990, "cat", "/bin/cat", "cat", 3.6);
  EXPECT_EQ(cache.on_seen(42, 40, 990, "cat", 3.7).ppid, 40);

  ProcSnapshot fresh = cache.on_seen(41, 40, 950, "sshd", 4.0);
  EXPECT_EQ(fresh.name, "sshd");
  EXPECT_EQ(fresh.ppid, 40);
  EXPECT_EQ(fresh.exe, "");
  EXPECT_EQ(fresh.cmdline, "");
  EXPECT_EQ(cache.parent_name(41), "sh");
}

TEST(ProcessCacheRecordsTest, SeedKeepsWhatIsKnownForTheSameProcessAndReplacesAReusedPid) {
  ProcessCache cache;
  cache.on_exec(5, 1, 100, "python3", "/usr/bin/python3", "python3 job.py", 1.0);
  cache.on_exec(6, 1, 200, "old", "/opt/old", "old", 1.0);
  cache.on_exit(6, 200, 2.0);

  ProcessSnapshot snap;
  ProcSnapshot same = proc(5, 1, "python3", "/usr/bin/python3", "python3", 100);
  same.connections.push_back({"tcp", "10.0.0.1", 443});
  snap.add(same);
  ProcSnapshot reused = proc(6, 5, "nginx", "/usr/sbin/nginx", "nginx -g daemon off;", 300);
  reused.connections.push_back({"tcp", "10.0.0.2", 80});
  snap.add(reused);
  snap.add(proc(7, 6, "worker", "/usr/sbin/nginx", "nginx: worker", 310));
  cache.seed(snap, 3.0);

  EXPECT_EQ(cache.find(5)->cmdline, "python3 job.py");  // the cache's, not the snapshot's
  auto six = cache.find(6);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->name, "nginx");
  EXPECT_EQ(six->start_ticks, 300u);
  EXPECT_TRUE(six->connections.empty());
  EXPECT_FALSE(cache.exited(6));
  EXPECT_EQ(cache.exited_count(), 0u);
  EXPECT_EQ(cache.lineage(7), (Pids{6, 5}));
  EXPECT_EQ(cache.size(), 3u);
}

// --- Exits, retention and pid reuse ----------------------------------------

TEST(ProcessCacheRetentionTest, ExitedProcessStaysUntilTheRetentionHasPassed) {
  struct Case {
    double prune_at;
    bool kept;
  };
  // Exit at 100 with 600 s of retention: the cutoff is 700.
  const Case cases[] = {{100.0, true}, {699.9, true}, {700.0, true}, {700.5, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prune_at);
    ProcessCache cache(ProcessCacheLimits{.max_entries = 100, .exited_retention_seconds = 600.0});
    cache.on_exec(50, 1, 10, "tar", "/usr/bin/tar", "tar czf /tmp/x.tgz .", 90.0);
    cache.on_exit(50, 10, 100.0);
    EXPECT_TRUE(cache.exited(50));
    EXPECT_EQ(cache.exited_count(), 1u);
    cache.prune(k.prune_at);
    EXPECT_EQ(cache.find(50).has_value(), k.kept);
    EXPECT_EQ(cache.exited(50), k.kept);
    EXPECT_EQ(cache.exited_count(), k.kept ? 1u : 0u);
  }
}

TEST(ProcessCacheRetentionTest, OtherOperationsPruneWithoutAnExplicitCall) {
  ProcessCache cache(ProcessCacheLimits{.max_entries = 100, .exited_retention_seconds = 10.0});
  for (std::int64_t pid = 2; pid <= 21; ++pid) {
    cache.on_fork(pid, 1, 1000 + pid, "w", 0.0);
    cache.on_exit(pid, 0, 1.0);
  }
  cache.on_fork(30, 1, 5000, "late", 5.0);
  EXPECT_EQ(cache.size(), 21u);  // within retention: all kept
  cache.on_seen(30, 0, 5000, "late", 11.5);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.exited_count(), 0u);
  EXPECT_TRUE(cache.find(30).has_value());
}

TEST(ProcessCacheRetentionTest, ExitsReportedOutOfTimeOrderArePrunedByTheirTimes) {
  // Callers on different threads may pass times that run slightly backwards.
  ProcessCache cache(ProcessCacheLimits{.max_entries = 100, .exited_retention_seconds = 10.0});
  for (std::int64_t pid = 2; pid <= 4; ++pid) cache.on_fork(pid, 1, pid, "w", 0.0);
  cache.on_exit(2, 2, 20.0);
  cache.on_exit(3, 3, 5.0);
  cache.on_exit(4, 4, 12.0);
  cache.prune(22.5);  // cutoff 12.5: 3 and 4 go, 2 stays
  EXPECT_EQ(known(cache, 4), (Pids{2}));
  EXPECT_EQ(cache.exited_count(), 1u);
}

TEST(ProcessCacheRetentionTest, ExitOfAnotherProcessUnderThePidIsIgnored) {
  struct Case {
    const char* label;
    std::uint64_t stored_start;
    std::uint64_t exit_start;
    std::optional<std::int64_t> exit_pid;  // default: the stored pid
    bool marks_exited;
  };
  const Case cases[] = {
      {"same start", 700, 700, std::nullopt, true},
      {"different start", 700, 701, std::nullopt, false},
      {"exit without start", 700, 0, std::nullopt, true},
      {"stored without start", 0, 701, std::nullopt, true},
      {"unknown pid", 700, 700, 61, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ProcessCache cache;
    cache.on_fork(60, 1, k.stored_start, "make", 1.0);
    cache.on_exit(k.exit_pid.value_or(60), k.exit_start, 2.0);
    EXPECT_EQ(cache.exited(60), k.marks_exited);
    EXPECT_EQ(cache.exited_count(), k.marks_exited ? 1u : 0u);
    EXPECT_EQ(cache.size(), 1u);
  }
}

TEST(ProcessCacheRetentionTest, AReusedPidIsANewProcessAndOutlivesTheOldExit) {
  // Each way a new process can arrive under a pid whose old process exited
  // (or is still held with another start time).
  struct Case {
    const char* label;
    bool old_exited;
    void (*arrive)(ProcessCache&);
  };
  const Case cases[] = {
      {"fork over exited", true, [](ProcessCache& c) { c.on_fork(70, 2, 900, "new", 20.0); }},
      {"fork over live, other start", false,
       [](ProcessCache& c) { c.on_fork(70, 2, 900, "new", 20.0); }},
      {"exec with other start", true,
       [](ProcessCache& c) { c.on_exec(70, 2, 900, "new", "/bin/new", "new", 20.0); }},
      {"seen with other start", true, [](ProcessCache& c) { c.on_seen(70, 2, 900, "new", 20.0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ProcessCache cache(ProcessCacheLimits{.max_entries = 100, .exited_retention_seconds = 30.0});
    cache.on_exec(2, 1, 50, "cron", "/usr/sbin/cron", "cron -f", 0.0);
    cache.on_exec(3, 1, 60, "sshd", "/usr/sbin/sshd", "sshd", 0.0);
    cache.on_exec(70, 3, 100, "old", "/bin/old", "old --flag", 0.0);
    if (k.old_exited) cache.on_exit(70, 100, 10.0);
    k.arrive(cache);

    auto p = cache.find(70);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->name, "new");
    EXPECT_EQ(p->start_ticks, 900u);
    EXPECT_EQ(p->ppid, 2);
    EXPECT_NE(p->cmdline, "old --flag");
    EXPECT_FALSE(cache.exited(70));
    EXPECT_EQ(cache.exited_count(), 0u);
    // Past the old process's retention the new one is still there.
    cache.prune(41.0);
    EXPECT_TRUE(cache.find(70).has_value());
    // And it has its own retention once it exits.
    cache.on_exit(70, 100, 50.0);  // the old process's start: not this one
    EXPECT_FALSE(cache.exited(70));
    cache.on_exit(70, 900, 50.0);
    cache.prune(80.0);
    EXPECT_TRUE(cache.find(70).has_value());
    cache.prune(80.5);
    EXPECT_FALSE(cache.find(70).has_value());
  }
}

TEST(ProcessCacheRetentionTest, ForkOverAnExitedPidTakesTheNewParentsProgram) {
  ProcessCache cache;
  cache.on_exec(2, 1, 10, "bash", "/usr/bin/bash", "bash -l", 0.0);
  cache.on_exec(80, 1, 20, "vim", "/usr/bin/vim", "vim notes", 0.0);
  cache.on_exit(80, 20, 1.0);
  ProcSnapshot child = cache.on_fork(80, 2, 30, "bash", 2.0);
  EXPECT_EQ(child.exe, "/usr/bin/bash");
  EXPECT_EQ(child.cmdline, "bash -l");
  EXPECT_EQ(child.ppid, 2);
  EXPECT_FALSE(cache.exited(80));
}

TEST(ProcessCacheRetentionTest, ExecOfTheSameProcessClearsARecordedExit) {
  ProcessCache cache(ProcessCacheLimits{.max_entries = 100, .exited_retention_seconds = 5.0});
  cache.on_fork(90, 1, 0, "sh", 0.0);  // start time not known to the fork record
  cache.on_exit(90, 0, 1.0);
  ASSERT_TRUE(cache.exited(90));
  cache.on_exec(90, 1, 1234, "python3", "/usr/bin/python3", "python3 -c pass", 2.0);
  EXPECT_FALSE(cache.exited(90));
  EXPECT_EQ(cache.exited_count(), 0u);
  cache.prune(100.0);
  ASSERT_TRUE(cache.find(90).has_value());
  EXPECT_EQ(cache.find(90)->start_ticks, 1234u);
}

// --- Lineage and parent names ----------------------------------------------

TEST(ProcessCacheLineageTest, WalksThroughExitedAncestorsUntilTheyAreForgotten) {
  ProcessCache cache(ProcessCacheLimits{.max_entries = 100, .exited_retention_seconds = 60.0});
  cache.on_exec(10, 1, 1, "sshd", "/usr/sbin/sshd", "sshd", 0.0);
  cache.on_fork(20, 10, 2, "bash", 1.0);
  cache.on_exec(20, 0, 2, "bash", "/usr/bin/bash", "bash", 1.0);
  cache.on_fork(30, 20, 3, "bash", 2.0);
  cache.on_exec(30, 0, 3, "curl", "/usr/bin/curl", "curl x", 2.0);
  cache.on_exit(20, 2, 3.0);  // the middle process leaves its child behind

  EXPECT_EQ(cache.lineage(30), (Pids{20, 10}));
  EXPECT_EQ(cache.parent_name(30), "bash");
  EXPECT_EQ(cache.lineage(20), (Pids{10}));
  EXPECT_EQ(cache.parent_name(20), "sshd");

  // Once the exited parent is forgotten it is still listed, but ends the walk.
  cache.prune(63.5);
  EXPECT_FALSE(cache.find(20).has_value());
  EXPECT_EQ(cache.lineage(30), (Pids{20}));
  EXPECT_EQ(cache.parent_name(30), "");
}

TEST(ProcessCacheLineageTest, FollowsTheSnapshotRules) {
  // pid -> ppid, added through on_seen; names are "p<pid>".
  const std::map<std::int64_t, std::int64_t> parents = {
      {101, 100}, {100, 1},                // ends at init
      {201, 200}, {200, 0},                // ends at an unknown parent pid
      {301, 300}, {300, 300},              // a process that is its own parent
      {401, 400}, {400, 999},              // 999 is not known
      {501, 502}, {502, 501},              // a loop: cut by the depth
      {601, 600}, {600, 602}, {602, 603},  // plain chain of three
      {2000, 1},                           // a child of init
  };
  ProcessCache cache;
  for (const auto& [pid, ppid] : parents) {
    std::string name = "p";
    name += std::to_string(pid);
    cache.on_seen(pid, ppid, 0, std::move(name), 0.0);
  }
  // A chain of 12 below 1: 1012 -> 1011 -> ... -> 1001 -> 1.
  cache.on_seen(1001, 1, 0, "root", 0.0);
  for (std::int64_t pid = 1002; pid <= 1012; ++pid) cache.on_seen(pid, pid - 1, 0, "c", 0.0);

  struct Case {
    std::int64_t pid;
    int max_depth;
    Pids want;
  };
  const Case cases[] = {
      {101, 8, {100}},
      {100, 8, {}},
      {201, 8, {200}},
      {301, 8, {300}},
      {300, 8, {}},
      {401, 8, {400, 999}},
      {501, 8, {502, 501, 502, 501, 502, 501, 502, 501}},
      {601, 8, {600, 602, 603}},
      {601, 2, {600, 602}},
      {601, 0, {}},
      {2000, 8, {}},
      {1012, 8, {1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004}},
      {1012, 20, {1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003, 1002, 1001}},
      {12345, 8, {}},  // unknown pid
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "pid " << k.pid << " depth " << k.max_depth);
    EXPECT_EQ(cache.lineage(k.pid, k.max_depth), k.want);
  }
  EXPECT_EQ(cache.lineage(1012), (Pids{1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004}));

  struct NameCase {
    std::int64_t pid;
    std::string want;
  };
  const NameCase names[] = {
      {101, "p100"}, {100, ""},  // init is not cached
      {401, "p400"}, {400, ""},  // parent unknown
      {300, "p300"},             // its own parent
      {12345, ""},               // unknown pid
  };
  for (const NameCase& k : names) {
    SCOPED_TRACE(k.pid);
    EXPECT_EQ(cache.parent_name(k.pid), k.want);
  }
}

// --- The size bound ----------------------------------------------------------

TEST(ProcessCacheBoundTest, EvictsExitedProcessesOldestExitFirstThenTheLongestKnown) {
  ProcessCache cache(ProcessCacheLimits{.max_entries = 4, .exited_retention_seconds = 1000.0});
  for (std::int64_t pid = 1; pid <= 4; ++pid) cache.on_fork(pid + 10, 0, pid, "p", 0.0);
  // Known in the order 11, 12, 13, 14; 13 exits before 12.
  cache.on_exit(13, 3, 10.0);
  cache.on_exit(12, 2, 20.0);

  struct Step {
    std::int64_t insert;
    std::int64_t evicted;
  };
  const Step steps[] = {
      {15, 13},  // exited first
      {16, 12},  // exited next
      {17, 11},  // none exited: the longest known
      {18, 14}, {19, 15},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.insert);
    ASSERT_TRUE(cache.find(s.evicted).has_value());
    cache.on_fork(s.insert, 0, s.insert, "p", 30.0);
    EXPECT_FALSE(cache.find(s.evicted).has_value());
    EXPECT_TRUE(cache.find(s.insert).has_value());
    EXPECT_EQ(cache.size(), 4u);
  }
  EXPECT_EQ(cache.exited_count(), 0u);
}

TEST(ProcessCacheBoundTest, AReplacedProcessCountsAsNewlyKnownAndExecKeepsItsPlace) {
  ProcessCache cache(ProcessCacheLimits{.max_entries = 3, .exited_retention_seconds = 1000.0});
  cache.on_seen(1, 0, 100, "a", 0.0);
  cache.on_seen(2, 0, 200, "b", 0.0);
  cache.on_seen(3, 0, 300, "c", 0.0);
  // Pid 1 now holds a new process: it moves to the back of the age order.
  cache.on_seen(1, 0, 101, "a2", 1.0);
  // An exec of the same process leaves pid 2 where it was.
  cache.on_exec(2, 0, 200, "b2", "/bin/b2", "b2", 1.0);
  cache.on_seen(4, 0, 400, "d", 2.0);
  EXPECT_EQ(known(cache, 4), (Pids{1, 3, 4}));
  cache.on_seen(5, 0, 500, "e", 2.0);
  EXPECT_EQ(known(cache, 5), (Pids{1, 4, 5}));
  cache.on_seen(6, 0, 600, "f", 2.0);
  EXPECT_EQ(known(cache, 6), (Pids{4, 5, 6}));
}

TEST(ProcessCacheBoundTest, AnEvictedExitLeavesNothingBehindForPruneToMisapply) {
  // 21 exits and is evicted; the pid comes back as a live process. Pruning
  // past the old exit time must not touch it.
  ProcessCache cache(ProcessCacheLimits{.max_entries = 2, .exited_retention_seconds = 10.0});
  cache.on_fork(21, 0, 1, "x", 0.0);
  cache.on_fork(22, 0, 2, "y", 0.0);
  cache.on_exit(21, 1, 1.0);
  cache.on_fork(23, 0, 3, "z", 2.0);  // evicts 21
  EXPECT_EQ(known(cache, 30), (Pids{22, 23}));
  cache.on_fork(21, 0, 4, "x2", 3.0);  // evicts 22, the longest known
  EXPECT_EQ(known(cache, 30), (Pids{21, 23}));
  EXPECT_EQ(cache.exited_count(), 0u);
  cache.prune(100.0);
  EXPECT_EQ(known(cache, 30), (Pids{21, 23}));
  EXPECT_EQ(cache.find(21)->name, "x2");
}

TEST(ProcessCacheBoundTest, AZeroBoundStillHoldsTheLatestProcess) {
  ProcessCache cache(ProcessCacheLimits{.max_entries = 0, .exited_retention_seconds = 10.0});
  cache.on_fork(5, 1, 1, "a", 0.0);
  ProcSnapshot b = cache.on_fork(6, 5, 2, "b", 0.0);
  EXPECT_EQ(b.pid, 6);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(6)->name, "b");
}

// --- Many records ------------------------------------------------------------

// A small fixed generator so every run sees the same records.
struct Lcg {
  std::uint64_t state;
  std::uint64_t next(std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  }
};

TEST(ProcessCacheStressTest, RandomRecordsStayWithinTheBound) {
  const std::size_t bound = 64;
  ProcessCache cache(ProcessCacheLimits{.max_entries = bound, .exited_retention_seconds = 2.0});
  Lcg rng{42};
  std::uint64_t ticks = 1;
  double now = 0.0;
  for (int i = 0; i < 40000; ++i) {
    now += 0.01;
    const std::int64_t pid = 2 + static_cast<std::int64_t>(rng.next(300));
    const std::int64_t ppid = static_cast<std::int64_t>(rng.next(302));
    switch (rng.next(6)) {
      case 0:
      case 1:
        cache.on_fork(pid, ppid, ++ticks, "f", now);
        break;
      case 2:
        cache.on_exec(pid, ppid, rng.next(2) ? ticks : 0, "e", "/bin/e", "e", now);
        break;
      case 3:
      case 4: {
        auto p = cache.find(pid);
        cache.on_exit(pid, p && rng.next(4) ? p->start_ticks : rng.next(3), now);
        break;
      }
      default:
        cache.on_seen(pid, ppid, rng.next(2) ? ++ticks : 0, "s", now);
        break;
    }
    if (i % 997 == 0) cache.prune(now);
    ASSERT_LE(cache.size(), bound) << "after record " << i;
    ASSERT_LE(cache.exited_count(), cache.size()) << "after record " << i;
    ASSERT_LE(cache.lineage(pid).size(), 8u);
  }
  cache.prune(now + 2.5);
  EXPECT_EQ(cache.exited_count(), 0u);
  for (std::int64_t pid = 0; pid < 310; ++pid) EXPECT_FALSE(cache.exited(pid)) << pid;
}

TEST(ProcessCacheStressTest, RetentionMatchesASimpleTallyWhenNothingIsEvicted) {
  // With room for everything, a pid is known exactly when it was forked and
  // either still runs or exited no more than the retention ago.
  const double retention = 1.0;
  ProcessCache cache(
      ProcessCacheLimits{.max_entries = 1000, .exited_retention_seconds = retention});
  struct Known {
    std::uint64_t start;
    std::optional<double> exited_at;
  };
  std::map<std::int64_t, Known> tally;
  Lcg rng{7};
  std::uint64_t ticks = 1;
  double now = 0.0;
  for (int i = 0; i < 20000; ++i) {
    now += 0.005 * static_cast<double>(rng.next(4));  // repeated times too
    const std::int64_t pid = 2 + static_cast<std::int64_t>(rng.next(200));
    if (rng.next(2) == 0) {
      auto it = tally.find(pid);
      bool replaces = it == tally.end() || it->second.exited_at || rng.next(8) == 0;
      cache.on_fork(pid, 1, replaces ? ++ticks : it->second.start, "f", now);
      if (replaces) tally[pid] = Known{ticks, std::nullopt};
    } else {
      auto it = tally.find(pid);
      // Half the exits name the process known under the pid, half another.
      bool right = it != tally.end() && rng.next(2) == 0;
      cache.on_exit(pid, right ? it->second.start : ticks + 1000, now);
      if (right && !it->second.exited_at) it->second.exited_at = now;
    }
    std::erase_if(tally, [&](const auto& kv) {
      return kv.second.exited_at && *kv.second.exited_at < now - retention;
    });
    if (i % 50 == 0) {
      cache.prune(now);
      ASSERT_EQ(cache.size(), tally.size()) << "after record " << i;
      for (const auto& [p, k] : tally) {
        ASSERT_TRUE(cache.find(p).has_value()) << p;
        ASSERT_EQ(cache.find(p)->start_ticks, k.start) << p;
        ASSERT_EQ(cache.exited(p), k.exited_at.has_value()) << p;
      }
    }
  }
}

TEST(ProcessCacheStressTest, ConcurrentCallersKeepTheCacheConsistent) {
  const std::size_t bound = 32;
  ProcessCache cache(ProcessCacheLimits{.max_entries = bound, .exited_retention_seconds = 0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      Lcg rng{static_cast<std::uint64_t>(t) + 1};
      for (int i = 0; i < 5000; ++i) {
        const double now = i * 0.001;
        const std::int64_t pid = 2 + static_cast<std::int64_t>(rng.next(100));
        switch (rng.next(4)) {
          case 0:
            cache.on_fork(pid, pid / 2, i + 1, "f", now);
            break;
          case 1:
            cache.on_exit(pid, 0, now);
            break;
          case 2:
            cache.on_exec(pid, 0, 0, "e", "/bin/e", "e", now);
            break;
          default:
            (void)cache.lineage(pid);
            (void)cache.parent_name(pid);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), bound);
  EXPECT_LE(cache.exited_count(), cache.size());
}

}  // namespace
}  // namespace bastrel::detector
