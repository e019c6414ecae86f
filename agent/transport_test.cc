/*
 * Runs the event transport against real files, sockets and a local HTTPS server, and checks what
 * reaches each of them. A test first lays down config.json or an environment variable, because the
 * constructor settles the server, the socket and the workers once and for all. It then sends
 * events and reads events.log back; that needs no waiting, since the append is finished when send
 * returns. Pushes and posts arrive later, so those checks wait with a time limit. The log line is
 * the reference text that pushed messages and posted bodies are compared with.
 */
#include "agent/transport.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/log.h"
#include "testing/exit_after_tests.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/https_server.h"
#include "testing/net.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/zmq_sink.h"

namespace bastrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string fixed_host() { return "abc"; }
// The name holds one two-byte UTF-8 character, so a hash over the bytes can be told apart from one
// over the escaped form that the JSON text shows.
std::string accented_host() { return "h\xc3\xb4te"; }

// Keeps config.json and events.log inside the test's own directory, so neither a real
// configuration nor another test's lines can leak in. A null clock leaves the transport on the
// system clock, which suits tests that don't compare times.
TransportOptions options_for(const testing::TempDir& dir, base::Clock* clock = nullptr) {
  TransportOptions options;
  options.program_dir = dir.path();
  options.clock = clock;
  options.host_name = &fixed_host;
  return options;
}

TEST(EnvelopeTest, FieldForms) {
  // The MD5 of "abc" starts with 900150, and only those six digits are kept.
  EXPECT_EQ(host_id_for("abc"), "abc_900150");
  EXPECT_EQ(event_id(12.345, 42), "beta_12345_42");
  EXPECT_EQ(event_id(12.3459, 42), "beta_12345_42");  // truncated, not rounded
  struct Case {
    double t;
    const char* want;
  };
  // Near 1.77e9 a double steps by about 0.24 microseconds, so the fraction has to be rounded to
  // give .123456 back. Rounding can also reach a full second: .9999996 becomes 1000000
  // microseconds, which is carried, turning 11:53:05 into 11:53:06 with no fraction left to print.
  const Case cases[] = {
      {0.0, "1970-01-01T00:00:00+00:00"},
      {1765799585.0, "2025-12-15T11:53:05+00:00"},
      {1765799585.123456, "2025-12-15T11:53:05.123456+00:00"},
      {1765799585.5, "2025-12-15T11:53:05.500000+00:00"},
      {1765799585.9999996, "2025-12-15T11:53:06+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(iso_timestamp(c.t), c.want);
  }
  // All trailing slashes of the base URL go, not just one, so that the path begins with a single
  // slash.
  EXPECT_EQ(server_endpoint("https://x:1//", "/api/event"), "https://x:1/api/event");
  EXPECT_EQ(server_endpoint("https://x:1", "/api/event"), "https://x:1/api/event");
}

TEST(EventTransportTest, WritesTheEnvelopeTextToEventsLog) {
  testing::TempDir dir;
  testing::FakeClock clock(1765799585.0);
  auto options = options_for(dir, &clock);
  options.host_name = &accented_host;
  EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options);

  base::Json data = base::Json::object();
  data["process"] = "caf\xc3\xa9";
  data["uptime_hours"] = 1.5;
  data["count"] = 3;
  data["absent"] = nullptr;
  transport.send("heartbeat", "info", data);
  // A quarter second is exact in binary, so the second event's id ends in exactly 250 and its
  // timestamp in .250000, with no rounding to allow for.
  clock.advance(0.25);
  transport.send("process_sweep", "high", base::Json::object());

  const std::string pid = std::to_string(::getpid());
  auto lines = testing::read_lines(dir.path() / "events.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"event_id\": \"beta_1765799585000_" + pid +
                          "\", \"event_type\": \"heartbeat\", \"host_id\": \"h\\u00f4te_" +
                          md5_hex("h\xc3\xb4te").substr(0, 6) +
                          "\", \"timestamp\": \"2025-12-15T11:53:05+00:00\", \"severity\": "
                          "\"info\", \"data\": {\"process\": \"caf\\u00e9\", \"uptime_hours\": "
                          "1.5, \"count\": 3, \"absent\": null}, \"confidence\": 0.9, "
                          "\"source_component\": \"korvane\"}");
  EXPECT_THAT(lines[1], HasSubstr("\"event_id\": \"beta_1765799585250_" + pid + "\""));
  EXPECT_THAT(lines[1], HasSubstr("\"timestamp\": \"2025-12-15T11:53:05.250000+00:00\""));
  EXPECT_THAT(lines[1], HasSubstr("\"data\": {}"));
}

TEST(EventTransportTest, HostIdFollowsTheCurrentHostName) {
  // Static because host_name is a plain function pointer: only a lambda without captures converts
  // to one, and such a lambda can still reach a static variable.
  static std::string name = "first";
  testing::TempDir dir;
  auto options = options_for(dir);
  options.host_name = [] { return name; };
  EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options);
  EXPECT_EQ(transport.host_id(), host_id_for("first"));
  name = "second";
  transport.send("heartbeat", "info", base::Json::object());
  EXPECT_THAT(testing::read_file(dir.path() / "events.log"), HasSubstr(host_id_for("second")));
}

// Each row pairs the sources of the server settings with the URL and key that must win. Posting
// needs both, so a row with a URL alone expects no HTTPS line. A passed URL keeps the file from
// being read at all, so the file's key is not borrowed either; an empty passed URL counts as none.
TEST(EventTransportTest, ReadsConfigJson) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: no file
    std::optional<std::string> aggregator;
    std::optional<std::string> passed_url;
    std::optional<std::string> want_url;
    std::optional<std::string> want_key;
    bool want_https_line;
  };
  const std::string url = "https://reports.example:9443/";
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"url and key",
       R"({"server_url": "https://reports.example:9443/", "api_key": "k-1", "x": 1})", std::nullopt,
       std::nullopt, url, "k-1", true},
      {"url without key", R"({"server_url": "https://reports.example:9443/"})", std::nullopt,
       std::nullopt, url, std::nullopt, false},
      {"a JSON list", R"(["https://reports.example:9443/"])", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, false},
      {"broken", R"({"server_url": )", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"not UTF-8", "{\"server_url\": \"\xff\"}", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"aggregator, no file: default URL, no key", std::nullopt, "127.0.0.1:1", std::nullopt,
       "https://default.example", std::nullopt, false},
      {"aggregator, list: default URL", "[]", "127.0.0.1:1", std::nullopt,
       "https://default.example", std::nullopt, false},
      {"passed URL wins over the file", R"({"server_url": "https://other", "api_key": "k"})",
       std::nullopt, "https://passed", "https://passed", std::nullopt, false},
      {"empty passed URL reads the file", R"({"server_url": "https://other", "api_key": "k"})",
       std::nullopt, "", "https://other", "k", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.config) dir.write("config.json", *c.config);
    auto options = options_for(dir);
    options.default_server_url = "https://default.example";
    // Created before the transport, because the lines under test are logged by the constructor.
    base::LogCapture capture;
    EventTransport transport(c.aggregator, c.passed_url, std::nullopt, options);
    EXPECT_EQ(transport.server().base_url(), c.want_url);
    EXPECT_TRUE(transport.server().api_key() == c.want_key);  // never printed
    EXPECT_EQ(capture.contains("HTTPS reporting: "), c.want_https_line);
    // The log line and the post queue come from the same branch of the constructor, so one
    // expected value serves for both.
    EXPECT_EQ(transport.posting(), c.want_https_line);
    for (const auto& m : capture.messages()) {
      EXPECT_THAT(m, Not(HasSubstr("k-1")));
    }
  }
}

TEST(EventTransportTest, EventsLogIsCreatedPrivateWhateverTheUmask) {
  testing::TempDir dir;
  // With a umask of 0 no permission bits are taken away, so the file gets exactly the mode passed
  // to open. The umask belongs to the whole process and is put back as soon as the file exists.
  const mode_t old_umask = ::umask(0);
  {
    EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options_for(dir));
    transport.send("heartbeat", "info", base::Json::object());
  }
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "events.log").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(EventTransportTest, ConfigJsonOthersCanWriteIsRefusedAloud) {
  const std::string config = R"({"server_url": "https://reports.example:9443/", "api_key": "k-2"})";
  struct Case {
    mode_t mode;
    bool refused;
  };
  // Reading by the group is accepted (0640); writing by the group (0620) or by others (0602) is
  // what causes the refusal.
  const Case cases[] = {{0600, false}, {0640, false}, {0620, true}, {0602, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::TempDir dir;
    const auto file = dir.write("config.json", config);
    // Set explicitly, since the mode a file is created with depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    base::LogCapture capture;
    EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options_for(dir));
    // With no aggregator there is no default URL to fall back on, so a refused file leaves the
    // transport without any server.
    EXPECT_EQ(transport.server().has_url(), !c.refused);
    EXPECT_EQ(transport.posting(), !c.refused);
    const auto errors = capture.messages("ERROR");
    if (c.refused) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], HasSubstr("Not using " + file.string() +
                                       ": refused because it is "
                                       "writable by "));
      EXPECT_THAT(errors[0], HasSubstr("fix it with: chmod go-w '" + file.string() + "'"));
    } else {
      EXPECT_TRUE(errors.empty());
    }
    for (const auto& m : capture.messages()) EXPECT_THAT(m, Not(HasSubstr("k-2")));
  }
}

TEST(EventTransportTest, UnwritableLogRaisesAndSendsNothingElse) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "events.log");  // even root cannot append
  testing::ZmqSink sink;
  testing::ReportingServer server;
  // Set before the transport exists so that the client can accept the test server's certificate.
  // Both remote channels have to be usable here, or their silence after the failed append would
  // prove nothing.
  testing::ScopedEnv cert("SSL_CERT_FILE", server.cert_file().string());
  dir.write("config.json", R"({"server_url": ")" + server.url() + R"(", "api_key": "k"})");
  EventTransport transport(sink.address(), std::nullopt, std::nullopt, options_for(dir));
  try {
    transport.send("heartbeat", "info", base::Json::object());
    FAIL() << "send did not fail";
  } catch (const LocalLogError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Is a directory"));
    EXPECT_THAT(e.what(), HasSubstr((dir.path() / "events.log").string()));
  }
  // Absence can only be checked by waiting a while; a push to a local sink would normally arrive
  // well within this time.
  EXPECT_FALSE(sink.receive(std::chrono::milliseconds(300)));
  // Returns at once when nothing was queued. Had a post slipped through, this would let it finish
  // before the server's list is examined.
  EXPECT_TRUE(transport.wait_posts_idle(std::chrono::seconds(5)));
  EXPECT_TRUE(server.requests_to("/api/event").empty());
}

TEST(EventTransportTest, PushesEachEnvelopeToTheAggregator) {
  testing::TempDir dir;
  testing::ZmqSink sink;
  base::LogCapture capture;
  EventTransport transport(sink.address(), std::nullopt, std::nullopt, options_for(dir));
  EXPECT_TRUE(capture.contains("Connected to aggregator: " + sink.address()));
  // No wait for the connection is needed: messages pushed before it is up stay in the socket's
  // queue, and three are far below its limit of 50.
  for (int i = 0; i < 3; ++i) transport.send("heartbeat", "info", base::Json{{"n", i}});
  auto lines = testing::read_lines(dir.path() / "events.log");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    auto got = sink.receive(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    // One pusher and one receiver keep the order, so messages match the lines one by one. The
    // newline is removed before the push, which is why the texts are equal.
    EXPECT_EQ(*got, line);
  }
}

TEST(EventTransportTest, AbsentAggregatorNeverBlocksSends) {
  testing::TempDir dir;
  base::LogCapture capture;
  // Nothing listens there: the connection is retried in the background, the
  // queue fills to its limit and further pushes are dropped.
  EventTransport transport("127.0.0.1:1", std::nullopt, std::nullopt, options_for(dir));
  // The message means only that the address was accepted: a ZeroMQ connect returns before any peer
  // has answered.
  EXPECT_TRUE(capture.contains("Connected to aggregator: 127.0.0.1:1"));
  // With a limit of 50, roughly 450 of these pushes find the queue full. A push socket would
  // normally block there; the non-blocking flag makes it give up at once, and the log still gets
  // all 500 lines.
  for (int i = 0; i < 500; ++i) transport.send("heartbeat", "info", base::Json::object());
  EXPECT_EQ(testing::read_lines(dir.path() / "events.log").size(), 500u);
}

TEST(EventTransportTest, RejectedAggregatorFallsBackToLocal) {
  testing::TempDir dir;
  base::LogCapture capture;
  EventTransport transport("no port here", std::nullopt, std::nullopt, options_for(dir));
  // The malformed address makes connect throw inside the constructor, which catches it and leaves
  // the socket null, so the object remains usable.
  EXPECT_FALSE(transport.connected());
  auto warnings = capture.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("ZMQ connect failed: "));
  EXPECT_THAT(warnings[0], ::testing::EndsWith(" \u2014 falling back to local/HTTPS"));
  transport.send("heartbeat", "info", base::Json::object());
  EXPECT_EQ(testing::read_lines(dir.path() / "events.log").size(), 1u);
}

TEST(EventTransportTest, ConcurrentSendsNeverInterleave) {
  testing::TempDir dir;
  EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options_for(dir));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10'000;
  {
    // The threads join when this scope ends, so all 80,000 lines are written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          transport.send("heartbeat", "info", base::Json{{"thread", t}, {"seq", i}});
        }
      });
    }
  }
  auto lines = testing::read_lines(dir.path() / "events.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Duplicates collapse in a set, so a size equal to the line count shows that no event was
  // written twice, and with the count above, that none was lost.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    auto j = base::Json::parse(line);  // throws on an interleaved line
    seen.emplace(j["data"]["thread"].get<int>(), j["data"]["seq"].get<int>());
  }
  EXPECT_EQ(seen.size(), lines.size());
}

// Member order matters: the variable is built from the server's certificate file, so the server
// must come first, and it is destroyed only after the variable has been restored.
class PostingTest : public ::testing::Test {
 protected:
  testing::ReportingServer server_;
  testing::ScopedEnv cert_{"SSL_CERT_FILE", server_.cert_file().string()};
  testing::TempDir dir_;
};

TEST_F(PostingTest, PostsTheLoggedTextWithItsHeaders) {
  dir_.write("config.json",
             R"({"server_url": ")" + server_.url() + R"(//", "api_key": "secret-key-1"})");
  EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options_for(dir_));
  transport.send("heartbeat", "info", base::Json{{"name", "\xc3\xa9"}});
  transport.send("process_sweep", "high", base::Json::object());
  // Two workers may deliver the posts in either order, hence the wait for a count and the
  // comparison as sets below. The bodies differ in event type, so the set keeps both.
  ASSERT_TRUE(testing::wait_until([&] { return server_.requests_to("/api/event").size() == 2; }));
  auto lines = testing::read_lines(dir_.path() / "events.log");
  std::set<std::string> bodies;
  for (const auto& r : server_.requests_to("/api/event")) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/event");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Compared inside EXPECT_TRUE so that a failure doesn't print the key, as EXPECT_EQ would.
    EXPECT_TRUE(r.header("Authorization") == "Bearer secret-key-1");
    EXPECT_FALSE(r.header("User-Agent"));
    bodies.insert(r.body);
  }
  EXPECT_EQ(bodies, std::set<std::string>(lines.begin(), lines.end()));
}

TEST_F(PostingTest, ServerFailuresAreSilent) {
  for (const std::string& url : {testing::refused_url(), server_.url()}) {
    SCOPED_TRACE(url);
    server_.set_route("/api/event", {500, "{}"});
    // A fresh directory for each pass, so that the log holds one line both times.
    testing::TempDir dir;
    dir.write("config.json", R"({"server_url": ")" + url + R"(", "api_key": "k"})");
    base::LogCapture capture;
    EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options_for(dir));
    transport.send("heartbeat", "info", base::Json::object());
    // Longer than the 10 second limit of a post, so even one that runs into its time-out is
    // finished by then.
    EXPECT_TRUE(transport.wait_posts_idle(std::chrono::seconds(15)));
    EXPECT_EQ(capture.messages().size(), 1u);  // "HTTPS reporting: ..." only
    EXPECT_EQ(testing::read_lines(dir.path() / "events.log").size(), 1u);
  }
}

TEST(BlackHoleTest, SendsDoNotWaitAndAFullQueueDrops) {
  testing::BlackHole hole;
  testing::TempDir dir;
  dir.write("config.json", R"({"server_url": ")" + hole.url() + R"(", "api_key": "k"})");
  auto options = options_for(dir);
  // Fixed here because the bounds below are computed from two workers and eight places.
  options.post_workers = 2;
  options.post_queue_capacity = 8;
  {
    EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options);
    for (int i = 0; i < 100; ++i) transport.send("heartbeat", "info", base::Json::object());
    EXPECT_EQ(testing::read_lines(dir.path() / "events.log").size(), 100u);
    // Two posts hang in the workers, eight wait in the queue, the rest are dropped.
    EXPECT_GE(transport.dropped_posts(), 90u);
    // The upper bound covers workers that have not yet taken a post during the burst: then only
    // the eight queued posts are kept and 92 are dropped. Both bounds rely on the burst ending
    // before the first hanging post times out and frees its worker.
    EXPECT_LE(transport.dropped_posts(), 92u);
  }
  // The transport is gone with two posts still hanging; closing the listener
  // resets them so the detached workers end before the test process does.
  hole.close();
  // Detached threads can't be joined, and the transport that could report them idle no longer
  // exists, so a short pause is all that is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace bastrel::agent

// The test result can reach the shell only through this call, since falling off the end of main
// would report 0.
int main(int argc, char** argv) { bastrel::testing::run_tests_and_exit(argc, argv); }
