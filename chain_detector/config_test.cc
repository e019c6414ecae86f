/*
 * Checks the defaults and the refusal of an empty chain directly, and the meaning of step fields
 * by running them through a ChainEngine. The engine tests build small chains with chain_of, feed
 * events made by spawn, and read the size of what ingest returns: one for a completed chain, zero
 * otherwise. Each case gets its own engine, so no partial match or earlier report carries over
 * into the next.
 */
#include "chain_detector/config.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "chain_detector/engine.h"

namespace bastrel::detector {
namespace {

// The port can be set even on a process event, which lets the port predicates be tested without
// another event type. Fields not named here, such as remote_ip and extra, keep their defaults, and
// the cases about missing values depend on that.
OSEventPtr spawn(double ts, std::int64_t pid, std::string name, std::vector<std::int64_t> lineage,
                 std::optional<std::int64_t> port = std::nullopt) {
  return std::make_shared<const OSEvent>(OSEvent{.event_type = EventType::PROCESS_SPAWN,
                                                 .timestamp = ts,
                                                 .pid = pid,
                                                 .process_name = std::move(name),
                                                 .lineage = std::move(lineage),
                                                 .remote_port = port});
}

ChainDefinition chain_of(std::vector<ChainStep> steps) {
  return ChainDefinition("test_chain", "Test", "d", "trust_flow", SEVERITY_HIGH, std::move(steps));
}

TEST(ChainDefinitionTest, RefusesAnEmptyListOfSteps) {
  // Caught by hand because the message is checked as well as the type; without FAIL the test would
  // pass when nothing is thrown.
  try {
    ChainDefinition("no_steps_here", "n", "d", "trust_flow", SEVERITY_HIGH, {});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ChainDefinition no_steps_here has no steps");
  }
}

TEST(ChainDefinitionTest, Defaults) {
  ChainDefinition c = chain_of({ChainStep{.event_type = EventType::FILE_WRITE}});
  // chain_of passes no options, so these values come from the initializers in ChainOptions; the
  // constructor overrides the ones repeated in ChainDefinition.
  EXPECT_EQ(c.time_window_seconds, 600.0);
  EXPECT_EQ(c.phase, -1);
  EXPECT_EQ(c.severity_weight, 0.8);
  EXPECT_FALSE(c.suppress_if_process_matches);
  const ChainStep& s = c.steps[0];
  EXPECT_EQ(s.min_delay_seconds, 0.0);
  EXPECT_EQ(s.max_delay_seconds, 600.0);
  EXPECT_TRUE(s.must_be_same_lineage);
  EXPECT_EQ(s.min_repeat_count, 1);
  EXPECT_FALSE(s.remote_port_in);
  EXPECT_EQ(std::string(SEVERITY_INFO) + SEVERITY_MEDIUM + SEVERITY_HIGH + SEVERITY_CRITICAL,
            "infomediumhighcritical");
  EXPECT_EQ(DEFAULT_BUFFER_MAX_AGE_SECONDS, 600.0);
  EXPECT_EQ(EMIT_DEDUP_WINDOW_SECONDS, 1800);
}

// A bare step as the engine applies it: 0 to 600 s after the previous event,
// same lineage, one event.
TEST(ChainStepTest, BareStepAsApplied) {
  struct Case {
    const char* name;
    double ts;
    std::vector<std::int64_t> lineage;
    bool completes;
  };
  // The first event is at 10.0, so 610.0 is a delay of exactly 600 s and still counts, while
  // 610.001 exceeds it. The last case is well within time and fails on lineage alone, as 555 is
  // not shared with 100.
  const Case cases[] = {
      {"same family at 600 s", 610.0, {100}, true},
      {"same family just past 600 s", 610.001, {100}, false},
      {"other family", 20.0, {555}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEngine engine(
        {chain_of({ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_match = "^first$"},
                   ChainStep{.event_type = EventType::PROCESS_SPAWN}})},
        DEFAULT_BUFFER_MAX_AGE_SECONDS, EMIT_DEDUP_WINDOW_SECONDS);
    engine.ingest(spawn(10.0, 200, "first", {100}));
    // "second" does not match "^first$", so a result here can only come from the second step
    // advancing the partial begun above.
    EXPECT_EQ(engine.ingest(spawn(c.ts, 300, "second", c.lineage)).size(), c.completes ? 1u : 0u);
  }
}

TEST(ChainStepTest, RepeatCountsOfOneOrLessMeanOneEvent) {
  for (int repeat : {1, 0, -3}) {
    SCOPED_TRACE(repeat);
    ChainEngine engine({chain_of(
        {ChainStep{.event_type = EventType::PROCESS_SPAWN, .min_repeat_count = repeat}})});
    // With a single step and no previous event to compare with, one event completes the chain,
    // even with an empty lineage.
    EXPECT_EQ(engine.ingest(spawn(1.0, 5, "p", {})).size(), 1u);
  }
}

TEST(ChainStepTest, EmptyPatternsAndPortLists) {
  struct Case {
    const char* name;
    ChainStep step;
    std::optional<std::int64_t> port;
    bool matches;
  };
  // Every case sees the same event, named "p" with no remote_ip and no extra values; only the port
  // varies. A missing value is searched as empty text: "^10\\." is not found in it, so the
  // negative pattern passes, while "^$" is found and rejects the event. Empty patterns and maps
  // drop the test, but an empty port list keeps it and rejects even port 80.
  const Case cases[] = {
      {"empty process_match is not set",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_match = ""}, std::nullopt, true},
      {"empty negative pattern is not set",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_not_match = ""}, std::nullopt,
       true},
      {"negative pattern passes a missing value",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .remote_ip_not_match = "^10\\."},
       std::nullopt, true},
      {"negative pattern that matches the empty text",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .remote_ip_not_match = "^$"}, std::nullopt,
       false},
      {"empty port list admits nothing",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .remote_port_in = std::vector<int>{}}, 80,
       false},
      {"listed port",
       ChainStep{.event_type = EventType::PROCESS_SPAWN,
                 .remote_port_in = std::vector<int>{80, 443}},
       443, true},
      {"no port on the event",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .remote_port_in = std::vector<int>{80}},
       std::nullopt, false},
      {"empty extra_match is not set",
       ChainStep{.event_type = EventType::PROCESS_SPAWN,
                 .extra_match = std::map<std::string, std::string>{}},
       std::nullopt, true},
      {"missing extra key is the empty text",
       ChainStep{.event_type = EventType::PROCESS_SPAWN,
                 .extra_match = std::map<std::string, std::string>{{"exe", "^$"}}},
       std::nullopt, true},
      {"patterns ignore case",
       ChainStep{.event_type = EventType::PROCESS_SPAWN, .process_match = "^P$"}, std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEngine engine({chain_of({c.step})});
    EXPECT_EQ(engine.ingest(spawn(1.0, 5, "p", {}, c.port)).size(), c.matches ? 1u : 0u);
  }
}

}  // namespace
}  // namespace bastrel::detector
