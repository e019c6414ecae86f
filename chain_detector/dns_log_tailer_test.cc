#include "chain_detector/dns_log_tailer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/child.h"
#include "testing/fake_clock.h"
#include "testing/net.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return testing::wait_until(done, limit, 10ms);
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << text;
}

int count_messages(const base::LogCapture& logs, const std::string& message) {
  int n = 0;
  for (const auto& m : logs.messages()) n += m == message;
  return n;
}

TEST(DnsLogTailerParseTest, StoresAddressAnswersOnly) {
  struct Case {
    std::string line;
    std::string ip;                   // looked up afterwards
    std::optional<std::string> want;  // name expected for ip
  };
  const Case cases[] = {
      {"Dec 15 13:00:43 dnsmasq[952]: reply api.example.org is 192.0.2.10", "192.0.2.10",
       "api.example.org"},
      {"Dec 15 13:00:43 dnsmasq[952]: cached cdn.example.org is 192.0.2.11", "192.0.2.11",
       "cdn.example.org"},
      {"dnsmasq[952]: REPLY upper.example.org is 192.0.2.12", "192.0.2.12", std::nullopt},
      {"dnsmasq[952]: reply alias.example.org is <CNAME>", "<CNAME>", std::nullopt},
      {"dnsmasq[952]: reply missing.example.org is NXDOMAIN", "NXDOMAIN", std::nullopt},
      {"dnsmasq[952]: reply empty.example.org is NODATA-IPv4", "NODATA-IPv4", std::nullopt},
      {"dnsmasq[952]: reply error is REFUSED", "REFUSED", std::nullopt},
      {"dnsmasq[952]: reply dotted.example.org.. is 192.0.2.13", "192.0.2.13",
       "dotted.example.org"},
      {"dnsmasq[952]: reply . is 192.0.2.14", "192.0.2.14", std::nullopt},
      {"dnsmasq[952]: reply <root> is 192.0.2.15", "192.0.2.15", std::nullopt},
      {"dnsmasq[952]: reply v6.example.org is 2001:db8::1", "2001:db8::1", "v6.example.org"},
      {"dnsmasq[952]: reply odd.example.org is 999.1.1.1", "999.1.1.1", "odd.example.org"},
      {"dnsmasq[952]: reply mapped.example.org is ::ffff:192.0.2.16", "::ffff:192.0.2.16",
       std::nullopt},
      {"dnsmasq[952]: query[A] asked.example.org from 127.0.0.1", "127.0.0.1", std::nullopt},
      {"dnsmasq[952]: forwarded asked.example.org to 192.0.2.53", "192.0.2.53", std::nullopt},
      {"dnsmasq[952]: reply   spaced.example.org   is   192.0.2.17   ", "192.0.2.17",
       "spaced.example.org"},
      {"dnsmasq[952]: preply x.example.org is 192.0.2.18", "192.0.2.18", std::nullopt},
      {"\xff\xfe dnsmasq: reply bytes.example.org is 192.0.2.19", "192.0.2.19",
       "bytes.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::FakeClock clock;
    DnsLogTailer tailer("/nonexistent/dnsmasq.log", 0.5, 900.0, 8192, clock);
    tailer.process_line(c.line);
    EXPECT_EQ(tailer.lookup(c.ip), c.want);
    EXPECT_EQ(tailer.size(), c.want ? 1u : 0u);
  }
}

TEST(DnsLogTailerParseTest, TellsAddressesFromOtherText) {
  struct Case {
    std::string text;
    bool ip;
  };
  const Case cases[] = {
      {"192.0.2.10", true},
      {"999.1.1.1", true},
      {"0.0.0.0", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1234.1.1.1", false},
      {"2001:db8::1", true},
      {"::1", true},
      {"::", true},
      {"FE80::A", true},
      {"::ffff:192.0.2.10", false},
      {"deadbeef", false},
      {"2001:db8::g", false},
      {"", false},
      {"1.2.3.4\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DnsLogTailer::looks_like_ip(c.text), c.ip);
  }
}

TEST(DnsLogTailerMapTest, LaterAnswerWinsAndEntriesExpireAfterTheTtl) {
  testing::FakeClock clock;
  DnsLogTailer tailer("/nonexistent/dnsmasq.log", 0.5, 900.0, 8192, clock);
  tailer.process_line("reply first.example is 192.0.2.1");
  tailer.process_line("cached second.example is 192.0.2.1");
  EXPECT_EQ(tailer.lookup("192.0.2.1"), "second.example");
  EXPECT_EQ(tailer.lookup(""), std::nullopt);
  clock.advance(900.0);
  EXPECT_EQ(tailer.lookup("192.0.2.1"), "second.example");  // not yet *more* than the TTL
  clock.advance(1.0);
  EXPECT_EQ(tailer.lookup("192.0.2.1"), std::nullopt);
  EXPECT_EQ(tailer.size(), 0u);  // removed when found expired
}

TEST(DnsLogTailerMapTest, PassingTheCapDropsTheOlderHalf) {
  for (double step : {1.0, 0.0}) {  // 0.0: equal times fall back to arrival order
    SCOPED_TRACE(step);
    testing::FakeClock clock;
    DnsLogTailer tailer("/nonexistent/dnsmasq.log", 0.5, 1e9, 8192, clock);
    auto ip = [](int i) {
      return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256);
    };
    for (int i = 0; i < 8192; ++i) {
      tailer.process_line("reply h" + std::to_string(i) + ".example is " + ip(i));
      clock.advance(step);
    }
    EXPECT_EQ(tailer.size(), 8192u);
    // Refreshing the oldest address makes it the newest.
    tailer.process_line("reply refreshed.example is " + ip(0));
    clock.advance(step);
    EXPECT_EQ(tailer.size(), 8192u);
    tailer.process_line("reply h8192.example is " + ip(8192));
    EXPECT_EQ(tailer.size(), 4097u);
    EXPECT_EQ(tailer.lookup(ip(1)), std::nullopt);
    EXPECT_EQ(tailer.lookup(ip(4097)), "h4097.example");
    EXPECT_EQ(tailer.lookup(ip(8192)), "h8192.example");
    if (step > 0) {
      EXPECT_EQ(tailer.lookup(ip(4096)), std::nullopt);
      EXPECT_EQ(tailer.lookup(ip(0)), "refreshed.example");
    } else {
      // A refresh in the same instant keeps the address's first place in line.
      EXPECT_EQ(tailer.lookup(ip(0)), std::nullopt);
      EXPECT_EQ(tailer.lookup(ip(4096)), "h4096.example");
    }
  }
}

// The tail loop on a log file the test writes itself.
class DnsLogTailerFileTest : public ::testing::Test {
 protected:
  // Appends answer lines for a probe name until the tailer has seen one, so
  // that the tailer is known to be reading at the end of the log.
  bool sync(DnsLogTailer& tailer) {
    ++probes_;
    const std::string ip = "198.51.100." + std::to_string(probes_);
    const std::string name = "probe" + std::to_string(probes_) + ".example";
    return eventually([&] {
      append(log_, "dnsmasq[1]: reply " + name + " is " + ip + "\n");
      std::this_thread::sleep_for(20ms);
      return tailer.lookup(ip) == name;
    });
  }

  testing::TempDir dir_;
  fs::path log_ = dir_.path() / "dnsmasq.log";
  int probes_ = 0;
};

TEST_F(DnsLogTailerFileTest, IdlesUntilTheLogAppearsThenReadsOnlyNewAnswers) {
  base::LogCapture logs;
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  EXPECT_TRUE(logs.contains("DnsLogTailer started — watching " + log_.string()));
  const std::string warning = "DNS log not found: " + log_.string() +
                              " — tailer idle until it appears; collector uses reverse PTR";
  ASSERT_TRUE(eventually([&] { return count_messages(logs, warning) == 1; }));
  EXPECT_EQ(tailer.lookup("192.0.2.50"), std::nullopt);

  // The log appears with a line already in it (written aside and renamed into
  // place), so the tailer cannot open it between its creation and that line.
  const fs::path aside = dir_.path() / "dnsmasq.log.new";
  append(aside, "dnsmasq[1]: reply old.example is 192.0.2.50\n");
  fs::rename(aside, log_);
  ASSERT_TRUE(sync(tailer));
  append(log_, "dnsmasq[1]: reply new.example is 192.0.2.51\n");
  EXPECT_TRUE(eventually([&] { return tailer.lookup("192.0.2.51") == "new.example"; }));
  EXPECT_EQ(tailer.lookup("192.0.2.50"), std::nullopt);
  EXPECT_EQ(count_messages(logs, warning), 1);

  tailer.stop();
  EXPECT_FALSE(tailer.running());
  EXPECT_TRUE(logs.contains("DnsLogTailer stopped"));
  // The map outlives the thread; a new start reads on from the end.
  EXPECT_EQ(tailer.lookup("192.0.2.51"), "new.example");
  tailer.start();
  ASSERT_TRUE(sync(tailer));
}

TEST_F(DnsLogTailerFileTest, ALineWrittenInTwoPiecesIsReadOnceWhole) {
  append(log_, "");
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  ASSERT_TRUE(sync(tailer));
  append(log_, "dnsmasq[1]: reply split.example is 192.0");
  std::this_thread::sleep_for(200ms);  // several idle reads see the half line
  append(log_, ".2.60\n");
  EXPECT_TRUE(eventually([&] { return tailer.lookup("192.0.2.60") == "split.example"; }));
  EXPECT_EQ(tailer.lookup("192.0"), std::nullopt);
}

TEST_F(DnsLogTailerFileTest, CatchUpReadsTheLogNowBetweenTwoPolls) {
  append(log_, "");
  // Polls of the file a minute apart: only catch_up() can make it read.
  DnsLogTailer tailer(log_.string(), 60.0);
  tailer.catch_up(5s);  // not started: returns at once
  tailer.start();
  ASSERT_TRUE(eventually([&] {
    tailer.catch_up(100ms);
    append(log_, "dnsmasq[1]: reply ready.example is 192.0.2.70\n");
    tailer.catch_up(1s);
    return tailer.lookup("192.0.2.70") == "ready.example";
  }));
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "192.0.2." + std::to_string(100 + i);
    append(log_, "dnsmasq[1]: reply now" + std::to_string(i) + ".example is " + ip + "\n");
    tailer.catch_up(5s);
    EXPECT_EQ(tailer.lookup(ip), "now" + std::to_string(i) + ".example");
  }
  // A stop during the minute's sleep ends it at once.
  tailer.stop();
  EXPECT_FALSE(tailer.running());
  tailer.catch_up(5s);  // stopped: returns at once
}

TEST_F(DnsLogTailerFileTest, FollowsTruncationAndReplacementFromTheirStart) {
  base::LogCapture logs;
  append(log_, "dnsmasq[1]: started\n");
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  ASSERT_TRUE(sync(tailer));
  const std::string rotated = "DNS log rotated — reopening";

  fs::resize_file(log_, 0);
  ASSERT_TRUE(eventually([&] { return count_messages(logs, rotated) == 1; }));
  ASSERT_TRUE(sync(tailer));

  // Replaced by a smaller file that already holds an answer: it is read from
  // its start, so the answer is not lost.
  const fs::path fresh = dir_.path() / "fresh.log";
  append(fresh, "dnsmasq[1]: reply early.example is 192.0.2.80\n");
  fs::rename(fresh, log_);
  ASSERT_TRUE(eventually([&] { return count_messages(logs, rotated) == 2; }));
  EXPECT_TRUE(eventually([&] { return tailer.lookup("192.0.2.80") == "early.example"; }));
  ASSERT_TRUE(sync(tailer));

  // Replaced by a larger file: the size alone would not show it. What was
  // written to the old file before the switch is still read.
  const fs::path old = dir_.path() / "dnsmasq.log.1";
  fs::rename(log_, old);
  append(old, "dnsmasq[1]: reply last-old.example is 192.0.2.81\n");
  append(fresh,
         std::string(64 * 1024, '#') + "\ndnsmasq[1]: reply first-new.example is 192.0.2.82\n");
  fs::rename(fresh, log_);
  ASSERT_TRUE(eventually([&] { return count_messages(logs, rotated) == 3; }));
  EXPECT_TRUE(eventually([&] { return tailer.lookup("192.0.2.82") == "first-new.example"; }));
  EXPECT_EQ(tailer.lookup("192.0.2.81"), "last-old.example");
  ASSERT_TRUE(sync(tailer));
}

// A writer that never ends its line must neither grow the tailer's memory
// nor stop it: the answer after the eventual newline is stored.
TEST_F(DnsLogTailerFileTest, AnEndlessLineDoesNotStopTheAnswersAfterIt) {
  append(log_, "");
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  ASSERT_TRUE(sync(tailer));
  const std::string block(512 * 1024, 'z');
  for (int i = 0; i < 8; ++i) append(log_, block);  // 4 MiB, no newline
  append(log_, "\ndnsmasq[1]: reply after.example is 192.0.2.90\n");
  EXPECT_TRUE(eventually([&] { return tailer.lookup("192.0.2.90") == "after.example"; }));
  ASSERT_TRUE(sync(tailer));
}

TEST_F(DnsLogTailerFileTest, StopWithoutStartStillLogs) {
  base::LogCapture logs;
  DnsLogTailer tailer(log_.string());
  tailer.stop();
  tailer.stop();
  EXPECT_EQ(count_messages(logs, "DnsLogTailer stopped"), 2);
}

TEST_F(DnsLogTailerFileTest, AReadErrorIsLoggedAndRetriedAfterAPause) {
  fs::create_directory(log_);  // opens, but cannot be read as a file
  base::LogCapture logs;
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : logs.messages("WARNING")) {
      if (m.starts_with("DnsLogTailer error: ") && m.ends_with(" — retry 5s")) return true;
    }
    return false;
  }));
  // The pause does not hold up stop.
  auto t0 = std::chrono::steady_clock::now();
  tailer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(tailer.running());
}

// --- Against a real resolver ------------------------------------------------

std::optional<std::string> find_dnsmasq() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Sends one standard query for `name` (type 1: A, 28: AAAA) and waits up to
// a second for the answer. True when an answer to it arrived.
bool dns_query(int port, const std::string& name, std::uint16_t type) {
  static std::uint16_t next_id = 0x4242;
  const std::uint16_t id = next_id++;
  std::string q;
  auto put16 = [&](std::uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  put16(0x0100);  // recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  std::stringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back('\0');
  put16(type);
  put16(1);

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  unsigned char buf[512];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ::close(s);
  return n >= 12 && ((buf[0] << 8) | buf[1]) == id;
}

// A dnsmasq of the test's own, asked to end (and killed when it does not)
// when the object goes.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& exe, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        exe,          "--keep-in-foreground", "--conf-file=/dev/null",      "--no-resolv",
        "--no-hosts", "--bind-interfaces",    "--listen-address=127.0.0.1", "--pid-file="};
    if (::geteuid() == 0) argv.push_back("--user=root");
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(argv);
  }
  ~Dnsmasq() { child_->terminate(3s); }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  pid_t pid() const { return child_->pid(); }
  bool alive() { return !child_->wait_exit(0ms).has_value(); }

 private:
  std::optional<testing::ProgramChild> child_;
};

// One resolver answering for a test domain from a hosts file, one caching
// forwarder in front of it that logs its queries to a file.
class DnsmasqPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = find_dnsmasq();
    if (!exe) GTEST_SKIP() << "dnsmasq is not installed";
    std::ofstream(hosts_) << "192.0.2.9 ready.varnel-test.example\n"
                             "192.0.2.11 reply.varnel-test.example\n"
                             "192.0.2.12 cached.varnel-test.example\n"
                             "192.0.2.13 truncated.varnel-test.example\n"
                             "192.0.2.14 rotated.varnel-test.example\n"
                             "2001:db8::15 v6.varnel-test.example\n";
    for (int attempt = 0; attempt < 5; ++attempt) {
      int up = testing::free_port(SOCK_DGRAM);
      port_ = testing::free_port(SOCK_DGRAM);
      upstream_ = std::make_unique<Dnsmasq>(
          *exe, std::vector<std::string>{"--port=" + std::to_string(up),
                                         "--addn-hosts=" + hosts_.string(), "--local-ttl=300"});
      forwarder_ = std::make_unique<Dnsmasq>(
          *exe, std::vector<std::string>{"--port=" + std::to_string(port_),
                                         "--server=127.0.0.1#" + std::to_string(up),
                                         "--log-queries", "--log-facility=" + log_.string()});
      if (eventually([&] { return dns_query(port_, "ready.varnel-test.example", 1); }, 3s) &&
          upstream_->alive() && forwarder_->alive()) {
        return;
      }
      forwarder_.reset();
      upstream_.reset();
    }
    FAIL() << "the dnsmasq pair did not start on loopback";
  }
  void TearDown() override {
    forwarder_.reset();
    upstream_.reset();
  }

  // Queries the ready name until the tailer has seen its answer, so that it
  // is known to be reading at the end of the log.
  bool sync(DnsLogTailer& tailer) {
    return eventually([&] {
      dns_query(port_, "ready.varnel-test.example", 1);
      std::this_thread::sleep_for(20ms);
      return tailer.lookup("192.0.2.9") == "ready.varnel-test.example";
    });
  }

  std::string log_text() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  testing::TempDir dir_;
  fs::path hosts_ = dir_.path() / "hosts";
  fs::path log_ = dir_.path() / "dnsmasq.log";
  int port_ = 0;
  std::unique_ptr<Dnsmasq> upstream_;
  std::unique_ptr<Dnsmasq> forwarder_;
};

TEST_F(DnsmasqPairTest, NamesAddressesFromRealReplyAndCachedLines) {
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  ASSERT_TRUE(sync(tailer));

  ASSERT_TRUE(dns_query(port_, "reply.varnel-test.example", 1));
  EXPECT_TRUE(
      eventually([&] { return tailer.lookup("192.0.2.11") == "reply.varnel-test.example"; }));
  EXPECT_NE(log_text().find("reply reply.varnel-test.example is 192.0.2.11"), std::string::npos);

  ASSERT_TRUE(dns_query(port_, "v6.varnel-test.example", 28));
  EXPECT_TRUE(
      eventually([&] { return tailer.lookup("2001:db8::15") == "v6.varnel-test.example"; }));

  // A second tailer opens the log after the first answer for this name was
  // logged, so only the resolver's cached answer can teach it the name.
  ASSERT_TRUE(dns_query(port_, "cached.varnel-test.example", 1));
  DnsLogTailer late(log_.string(), 0.05);
  late.start();
  ASSERT_TRUE(sync(late));
  EXPECT_EQ(late.lookup("192.0.2.12"), std::nullopt);
  ASSERT_TRUE(dns_query(port_, "cached.varnel-test.example", 1));
  EXPECT_TRUE(
      eventually([&] { return late.lookup("192.0.2.12") == "cached.varnel-test.example"; }));
  EXPECT_NE(log_text().find("cached cached.varnel-test.example is 192.0.2.12"), std::string::npos);
}

TEST_F(DnsmasqPairTest, FollowsTheLogThroughTruncationAndRotation) {
  base::LogCapture logs;
  const std::string rotated = "DNS log rotated — reopening";
  DnsLogTailer tailer(log_.string(), 0.05);
  tailer.start();
  ASSERT_TRUE(sync(tailer));

  fs::resize_file(log_, 0);
  ASSERT_TRUE(eventually([&] { return count_messages(logs, rotated) == 1; }));
  ASSERT_TRUE(dns_query(port_, "truncated.varnel-test.example", 1));
  EXPECT_TRUE(
      eventually([&] { return tailer.lookup("192.0.2.13") == "truncated.varnel-test.example"; }));

  // Rotation as log rotators do it: rename, then tell the resolver to reopen.
  fs::rename(log_, dir_.path() / "dnsmasq.log.1");
  ASSERT_EQ(::kill(forwarder_->pid(), SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return count_messages(logs, rotated) == 2; }));
  ASSERT_TRUE(dns_query(port_, "rotated.varnel-test.example", 1));
  EXPECT_TRUE(
      eventually([&] { return tailer.lookup("192.0.2.14") == "rotated.varnel-test.example"; }));
  tailer.stop();
}

}  // namespace
}  // namespace bastrel::detector
