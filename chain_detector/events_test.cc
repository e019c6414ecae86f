/*
 * Checks the event record, its text and JSON forms, the pruning buffer and the ordered extra map
 * against expected values. The record tests build events or JSON text, pass them through to_dict()
 * and event_from_dict(), and mostly compare dumped text, so key order and number form count too.
 * The buffer tests append events that differ mainly in time and read the times back in buffer
 * order, without sorting. Case tables run in loops under SCOPED_TRACE, which names the failing
 * row.
 */
#include "chain_detector/events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.h"

namespace bastrel::detector {
namespace {

OSEventPtr at(double ts, std::int64_t pid = 1) {
  return std::make_shared<const OSEvent>(
      OSEvent{.event_type = EventType::FILE_WRITE, .timestamp = ts, .pid = pid});
}

std::vector<double> times(const EventBuffer& buffer) {
  std::vector<double> out;
  for (const auto& e : buffer) out.push_back(e->timestamp);
  return out;
}

std::vector<double> times(const std::vector<OSEventPtr>& events) {
  std::vector<double> out;
  for (const auto& e : events) out.push_back(e->timestamp);
  return out;
}

TEST(EventTypeTest, TextFormEqualsTheName) {
  // Must list the names in the order of ALL_EVENT_TYPES, one for each: the loop runs to that
  // array's size and pairs entries by index.
  const char* names[] = {"PROCESS_SPAWN",   "FILE_WRITE",    "FILE_EXECUTE",    "NETWORK_CONNECT",
                         "NETWORK_DNS",     "FILE_READ",     "FILE_CHMOD_EXEC", "PROCESS_EXIT",
                         "REQUEST_ANOMALY", "PROCESS_SIGNAL"};
  for (std::size_t i = 0; i < ALL_EVENT_TYPES.size(); ++i) {
    EXPECT_EQ(to_string(ALL_EVENT_TYPES[i]), names[i]);
    EXPECT_EQ(event_type_from_string(names[i]), ALL_EVENT_TYPES[i]);
  }
  EXPECT_EQ(event_type_from_string("process_spawn"), std::nullopt);
  EXPECT_EQ(event_type_from_string(""), std::nullopt);
}

TEST(OSEventTest, SharesLineage) {
  struct Case {
    const char* name;
    std::int64_t pid_a;
    std::vector<std::int64_t> lineage_a;
    std::int64_t pid_b;
    std::vector<std::int64_t> lineage_b;
    bool want;
  };
  // An event's own pid counts as family along with its lineage. Pid 200 with no lineage is related
  // to pid 300 because 300's lineage holds 200; pid 201 is not. The cousins 300 and 401 meet in
  // ancestor 100, and with 150 in its place nothing is shared.
  const Case cases[] = {
      {"two filesystem watcher events", 0, {}, 0, {}, true},
      {"shell and its child", 200, {100}, 300, {200, 100}, true},
      {"siblings under one shell", 300, {200, 100}, 301, {200, 100}, true},
      {"cousins under a grandparent", 300, {200, 100}, 401, {250, 100}, true},
      {"unrelated families", 300, {200, 100}, 401, {250, 150}, false},
      {"empty lineage, own pid in the other's", 200, {}, 300, {200, 100}, true},
      {"empty lineage, other pid not related", 201, {}, 300, {200, 100}, false},
      {"both empty, different pids", 5, {}, 6, {}, false},
      {"watcher event and a process", 0, {}, 300, {200, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSEvent a{.event_type = EventType::PROCESS_SPAWN, .pid = c.pid_a, .lineage = c.lineage_a};
    OSEvent b{.event_type = EventType::NETWORK_CONNECT, .pid = c.pid_b, .lineage = c.lineage_b};
    // Asked from both sides, since a check that looked for only one event's pid in the other's
    // lineage would pass one way and fail the other.
    EXPECT_EQ(a.shares_lineage(b), c.want);
    EXPECT_EQ(b.shares_lineage(a), c.want);
  }
}

TEST(OSEventTest, RecordFormOfAWatcherEvent) {
  OSEvent e{.event_type = EventType::FILE_WRITE,
            .timestamp = 1765799585.123456,
            .pid = 0,
            .file_path = "/tmp/x",
            .extra = {{"source", "fs_watcher"}}};
  // Compared as text, so key order is part of the expectation. Unset optionals such as ppid are
  // written as null, and no key is left out.
  EXPECT_EQ(base::py_dumps(e.to_dict()),
            "{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1765799585.123456, \"pid\": 0, "
            "\"ppid\": null, \"process_name\": \"\", \"process_cmdline\": \"\", \"lineage\": [], "
            "\"file_path\": \"/tmp/x\", \"remote_ip\": null, \"remote_port\": null, "
            "\"dns_host\": null, \"extra\": {\"source\": \"fs_watcher\"}}");
  // A deep copy: changing it leaves the event alone.
  auto d = e.to_dict();
  d["extra"]["source"] = "changed";
  EXPECT_EQ(e.extra.get("source"), "fs_watcher");
}

TEST(OSEventTest, RecordFormRoundTrips) {
  OSEvent e{.event_type = EventType::NETWORK_CONNECT,
            .timestamp = 12.0,
            .pid = 300,
            .ppid = 200,
            .process_name = "curl",
            .process_cmdline = "curl -O https://example.org/x",
            .lineage = {200, 100},
            .remote_ip = "203.0.113.5",
            .remote_port = 443,
            .dns_host = "example.org",
            .extra = {{"socket_kind", "tcp"}, {"parent_name", "bash"}}};
  std::string error;
  // Goes through dumped text, so printing and parsing are covered too. file_path is unset, and its
  // null has to come back as no value for the equality below to hold.
  auto back = event_from_dict(base::Json::parse(base::py_dumps(e.to_dict())), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, e);
  // Extra keys keep their order.
  EXPECT_EQ(base::py_dumps(back->to_dict()["extra"]),
            "{\"socket_kind\": \"tcp\", \"parent_name\": \"bash\"}");
}

TEST(OSEventTest, RecordFormErrors) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // Types are strict: the text "1" is no timestamp, 1.5 is no pid, and one text entry spoils a
  // lineage of numbers.
  const Case cases[] = {
      {R"([1])", "object"},
      {R"({"timestamp": 1.0, "pid": 1})", "event_type"},
      {R"({"event_type": "SPAWN", "timestamp": 1.0, "pid": 1})", "SPAWN"},
      {R"({"event_type": "FILE_WRITE", "pid": 1})", "timestamp"},
      {R"({"event_type": "FILE_WRITE", "timestamp": "1", "pid": 1})", "timestamp"},
      {R"({"event_type": "FILE_WRITE", "timestamp": 1.0})", "pid"},
      {R"({"event_type": "FILE_WRITE", "timestamp": 1.0, "pid": 1.5})", "pid"},
      {R"({"event_type": "FILE_WRITE", "timestamp": 1.0, "pid": 1, "lineage": [1, "2"]})",
       "lineage"},
      {R"({"event_type": "FILE_WRITE", "timestamp": 1.0, "pid": 1, "remote_port": "80"})",
       "remote_port"},
      {R"({"event_type": "FILE_WRITE", "timestamp": 1.0, "pid": 1, "extra": {"a": 1}})", "extra"},
      {R"({"event_type": "FILE_WRITE", "timestamp": 1.0, "pid": 1, "file_path": 3})", "file_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    EXPECT_FALSE(event_from_dict(base::Json::parse(c.json), &error));
    // Only a fragment is matched, such as the offending key, so the rest of the message can be
    // reworded freely.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  // Nulls and missing optional keys take the defaults.
  auto e = event_from_dict(base::Json::parse(
      R"({"event_type": "FILE_WRITE", "timestamp": 3, "pid": 0, "ppid": null, "extra": null})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->timestamp, 3.0);
  EXPECT_FALSE(e->ppid);
  EXPECT_TRUE(e->extra.empty());
}

TEST(EventBufferTest, PrunesByAgeFromTheFront) {
  // The default window shows in the numbers: 700.0 gives cutoff 100.0, so it is 600. Appending
  // 700.0001 moves the cutoff to 100.0001, which drops 100.0 and then the 99.9 behind it.
  EventBuffer buffer;
  buffer.append(at(100.0));
  buffer.append(at(99.9));   // late: stays behind the newer event
  buffer.append(at(700.0));  // cutoff 100.0: the event at exactly the cutoff stays
  EXPECT_EQ(times(buffer), (std::vector<double>{100.0, 99.9, 700.0}));
  buffer.append(at(700.0001));  // cutoff just past 100: both leave
  EXPECT_EQ(times(buffer), (std::vector<double>{700.0, 700.0001}));
  buffer.append(at(5.0));  // older than everything: removes nothing
  EXPECT_EQ(times(buffer), (std::vector<double>{700.0, 700.0001, 5.0}));
  buffer.append(at(2000.0));  // far later: only the new event remains
  EXPECT_EQ(times(buffer), (std::vector<double>{2000.0}));
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(EventBufferTest, AnOlderEventLeavesOnlyFromTheFront) {
  EventBuffer buffer(10.0);
  buffer.append(at(50.0));
  // Already 40 older than the front in a window of 10, yet it stays: pruning starts at the front
  // and stops at the first event young enough.
  buffer.append(at(10.0));
  buffer.append(at(55.0));  // cutoff 45: the front (50) stays, so 10 stays behind it
  EXPECT_EQ(times(buffer), (std::vector<double>{50.0, 10.0, 55.0}));
  buffer.append(at(61.0));  // cutoff 51: 50 leaves, then 10
  EXPECT_EQ(times(buffer), (std::vector<double>{55.0, 61.0}));
}

TEST(EventBufferTest, CountLimitDropsTheOldest) {
  EventBuffer buffer;
  // The 50000 events span less than 50, so the age limit removes none. The pid is the running
  // index, which identifies the front event later.
  for (int i = 0; i < 50000; ++i) buffer.append(at(1000.0 + i * 0.001, i));
  EXPECT_EQ(buffer.size(), 50000u);
  // Cutoff 1100 - 600 = 500 lies below every stored time, so only the count limit can act. It
  // drops pid 0 and leaves pid 1 in front.
  buffer.append(at(1100.0, 99999));
  EXPECT_EQ(buffer.size(), 50000u);
  EXPECT_EQ((*buffer.begin())->pid, 1);
}

TEST(EventBufferTest, EventsSinceAndBetween) {
  // Sorted and unsorted buffers answer the same.
  for (bool sorted : {true, false}) {
    SCOPED_TRACE(sorted);
    EventBuffer buffer;
    std::vector<double> input =
        sorted ? std::vector<double>{1, 2, 2, 3, 4, 5} : std::vector<double>{2, 1, 3, 2, 5, 4};
    for (double t : input) buffer.append(at(t));
    // Expected answers come from a plain scan in append order. The unsorted input gives 2, 3, 2,
    // 5, 4 and 2, 3, 2, so the queries must keep append order, and a range includes its start but
    // not its end.
    std::vector<double> since_2, between;
    for (double t : input) {
      if (t >= 2) since_2.push_back(t);
      if (t >= 2 && t < 4) between.push_back(t);
    }
    EXPECT_EQ(times(buffer.events_since(2.0)), since_2);
    EXPECT_EQ(times(buffer.events_between(2.0, 4.0)), between);
    EXPECT_TRUE(buffer.events_since(6.0).empty());
    EXPECT_TRUE(buffer.events_between(4.0, 4.0).empty());
  }
}

TEST(ExtraMapTest, KeepsFirstSetOrderAndReplacesInPlace) {
  ExtraMap extra{{"b", "1"}, {"a", "2"}};
  // Setting a present key changes the value where it stands, so b stays ahead of a; only the new
  // key c goes to the end.
  extra.set("b", "3");
  extra.set("c", "4");
  std::vector<std::string> keys;
  for (const auto& [k, v] : extra) keys.push_back(k + "=" + v);
  EXPECT_EQ(keys, (std::vector<std::string>{"b=3", "a=2", "c=4"}));
  EXPECT_EQ(extra.get("missing"), "");
  EXPECT_EQ(extra.find("missing"), nullptr);
}

TEST(ExtraMapTest, ARepeatedKeyKeepsItsPlaceInSmallAndLargeMaps) {
  auto key = [](int i) {
    std::string k = "k";
    k += std::to_string(i);
    return k;
  };
  for (int keys : {3, 16, 40}) {
    SCOPED_TRACE(keys);
    // For 3 keys the list runs k0, k1, k2, k2, k1, k0. The map must keep the places of the first
    // round and the values of the second.
    std::vector<ExtraMap::Entry> entries;
    for (int i = 0; i < keys; ++i) entries.emplace_back(key(i), "first");
    // Each key again, last first, with a new value.
    for (int i = keys - 1; i >= 0; --i) entries.emplace_back(key(i), "again");
    ExtraMap extra(std::move(entries));
    ASSERT_EQ(extra.size(), static_cast<std::size_t>(keys));
    int i = 0;
    for (const auto& [k, v] : extra) {
      EXPECT_EQ(k, key(i++));
      EXPECT_EQ(v, "again");
    }
  }
}

}  // namespace
}  // namespace bastrel::detector

namespace bastrel::detector {
namespace {

// A replayed stream's timestamps come back in the form they were read in.
TEST(OSEventTest, TimestampKeepsItsJsonNumberForm) {
  struct Case {
    const char* timestamp;
    const char* written;
  };
  // 500 and 500.0 are equal as doubles, so the event has to carry which kind of number it was read
  // from, or an integer would come back with a fraction.
  const Case cases[] = {{"500", "500"},
                        {"500.0", "500.0"},
                        {"500.25", "500.25"},
                        {"1700000000", "1700000000"},
                        {"-3", "-3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    auto e = event_from_dict(
        base::Json::parse(std::string(R"({"event_type": "PROCESS_SPAWN", "timestamp": )") +
                          c.timestamp + R"(, "pid": 7})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(base::py_dumps(e->to_dict()["timestamp"]), c.written);
  }
}

}  // namespace
}  // namespace bastrel::detector
