/*
 * Checks the audit record parsing, the grouping and duplicate rules of EventAccumulator, and the
 * life cycle of AuditdWatcher. The parsing and accumulator tests feed text lines directly, with a
 * fake clock where time matters, and collect the results in Reads. The watcher tests work on
 * temporary directories; those that start the tail thread need root and auditctl and skip
 * themselves otherwise. One of them installs real audit rules and reads files through child
 * processes, so it must remove its rules however it ends.
 */
#include "chain_detector/auditd_watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/child_process.h"
#include "testing/audit.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using base::LogCapture;

// One reported read, comparable as a whole so that a test can check content, order and count with
// a single EXPECT_EQ.
struct Read {
  std::string path;
  int pid;
  std::string comm;
  bool operator==(const Read& o) const {
    return std::tie(path, pid, comm) == std::tie(o.path, o.pid, o.comm);
  }
};

// Lets GoogleTest print readable values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "(" << r.path << ", " << r.pid << ", " << r.comm << ")";
}

// Reads collected from any thread.
class Reads {
 public:
  // Runs on the tail thread in the watcher tests while the test body may be blocked in wait_for(),
  // so the list is changed under the lock and waiters are woken.
  void add(const std::string& path, int pid, const std::string& comm) {
    std::lock_guard lock(mu_);
    reads_.push_back({path, pid, comm});
    cv_.notify_all();
  }
  std::vector<Read> all() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<Read> of(const std::string& path) const {
    std::vector<Read> out;
    // Works on the copy from all(). Taking mu_ here as well would deadlock, as the mutex is not
    // recursive.
    for (const Read& r : all()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Waits until a read of `path` has arrived.
  bool wait_for(const std::string& path, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a read that has already arrived returns at once
    // and a limit of zero seconds turns this into a plain check.
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(reads_.begin(), reads_.end(),
                         [&](const Read& r) { return r.path == path; });
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Read> reads_;
};

std::string testdata(const std::string& name) {
  return (testing::source_dir() / "chain_detector" / "testdata" / name).string();
}

using testing::read_lines;

// One audit event as the kernel writes it: SYSCALL, CWD, PATH records.
std::vector<std::string> event_lines(int serial, const std::string& name, int pid,
                                     const std::string& key = "\"varnel_cred\"",
                                     const std::string& comm = "\"cat\"") {
  // The timestamp is the same for all events made here; the serial alone tells them apart. Callers
  // pass name, key and comm with their quotes included, which lets them supply hexadecimal or
  // "(null)" forms too. Tests index the result: 0 is SYSCALL, 1 is CWD, 2 is PATH.
  const std::string msg = "msg=audit(1797340478.936:" + std::to_string(serial) + "): ";
  return {
      "type=SYSCALL " + msg +
          "arch=c000003e syscall=257 success=yes exit=3 items=1 ppid=1 pid=" + std::to_string(pid) +
          " uid=0 tty=(none) comm=" + comm + " exe=\"/usr/bin/cat\" key=" + key,
      "type=CWD " + msg + "cwd=\"/root\"",
      "type=PATH " + msg + "item=0 name=" + name + " inode=1 dev=fe:00 nametype=NORMAL",
  };
}

// ---------------------------------------------------------------------------
// Fields

TEST(AuditFieldsTest, ParsesFields) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {R"(pid=42 comm="cat" key="varnel_cred")",
       {{"pid", "42"}, {"comm", "\"cat\""}, {"key", "\"varnel_cred\""}}},
      // Blanks inside quotes stay; doubled blanks make no empty fields.
      {R"(name="/home/a b/.netrc"  item=0)", {{"name", "\"/home/a b/.netrc\""}, {"item", "0"}}},
      // Split at the first "="; later keys win; tokens without "=" are dropped.
      {"a=b=c a=1 junk a=2", {{"a", "2"}}},
      {"proctitle=ls x=", {{"proctitle", "ls"}, {"x", ""}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto fields = parse_audit_fields(c.text);
    // The size has to be compared before the loop, because fields[key] inserts an empty entry for
    // a missing key and would change the count.
    EXPECT_EQ(fields.size(), c.want.size());
    for (const auto& [key, value] : c.want) EXPECT_EQ(fields[key], value) << key;
  }
}

TEST(AuditFieldsTest, DecodesValues) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // An unquoted value of even length made of hexadecimal digits is decoded whatever it was meant
  // to be: "c000003e" becomes the bytes C0 00 00 3E, that is a three-byte replacement character,
  // two NULs and ">", six bytes in all. The explicit length is needed because of the NULs. The
  // literal before "A" is split since A would otherwise be read as part of the \x escape.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"(null)", ""},
      {"\"cat\"", "cat"},
      {"\"\"", ""},
      {"\"", "\""},
      {"2F746D702F6120622F2E6E65747263", "/tmp/a b/.netrc"},
      {"7661726E656C5F63726564016F74686572", "varnel_cred\x01other"},
      {"ABC", "ABC"},  // odd length: not hexadecimal text
      {"FF41",
       "\xEF\xBF\xBD"
       "A"},  // invalid UTF-8 replaced
      {"c000003e", std::string("\xEF\xBF\xBD\x00\x00>", 6)},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<missing>"));
    // A case without a value passes a null pointer, which is what a missing field looks like to
    // the decoder.
    EXPECT_EQ(decode_audit_field(c.value ? &*c.value : nullptr), c.want);
  }
}

// ---------------------------------------------------------------------------
// EventAccumulator

class AccumulatorTest : public ::testing::Test {
 protected:
  void feed(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) acc.feed_line(line);
  }
  // clock and reads are declared before acc because acc refers to both; members are destroyed in
  // reverse order, so acc goes first.
  testing::FakeClock clock;
  Reads reads;
  EventAccumulator acc{
      [this](const std::string& p, int pid, const std::string& c) { reads.add(p, pid, c); }, 10.0,
      &clock};
};

TEST_F(AccumulatorTest, RecordedRealLogs) {
  // Reads recorded from a real audit daemon, in both log formats. The .aws
  // rule carried two keys (written in hexadecimal), the .gitconfig watch
  // another tool's key; one read named its file relative to its working
  // directory and one opened the .ssh directory itself.
  const std::vector<Read> want = {
      {"/tmp/auditfx/dev/.ssh/id_ed25519", 25631, "cat"},
      {"/tmp/auditfx/dev/.npmrc", 25632, "cat"},
      {"/tmp/auditfx/dev/sp ace/.netrc", 25635, "cat"},
      {"/tmp/auditfx/dev/.aws/credentials", 25637, "head"},
      {"/tmp/auditfx/dev/.ssh/id_ed25519", 25652, "cat"},
  };
  // The same reads are expected from both formats, which shows that the interpreted part of the
  // enriched one changes nothing.
  for (const char* fixture : {"audit_enriched.log", "audit_raw.log"}) {
    SCOPED_TRACE(fixture);
    Reads got;
    EventAccumulator fresh(
        [&](const std::string& p, int pid, const std::string& c) { got.add(p, pid, c); }, 10.0,
        &clock);
    std::vector<std::string> lines = read_lines(testdata(fixture));
    // Stops the test if a fixture was cut or extended, since the expectations below belong to
    // exactly these lines.
    ASSERT_EQ(lines.size(), 34u);
    for (const std::string& line : lines) fresh.feed_line(line);
    EXPECT_EQ(got.all(), want);
    // Groups left waiting (the relative name, the directory, trailing
    // records) go once they are more than 10 seconds old.
    EXPECT_GT(fresh.open_groups(), 0u);
    // 10.5 seconds is past the 10 second limit, but groups go only when a record is handled. The
    // EOE line does that, and opens a group for its own serial 99, which is the one left.
    clock.advance(10.5);
    fresh.feed_line("type=EOE msg=audit(1797340490.000:99): ");
    EXPECT_EQ(fresh.open_groups(), 1u);
  }
}

TEST_F(AccumulatorTest, PathBeforeSyscallIsHeld) {
  std::vector<std::string> lines = event_lines(7, "\"/home/dev/.ssh/id_rsa\"", 321);
  // Fed in the order PATH, CWD, SYSCALL. Without the SYSCALL record neither key nor pid is known,
  // so nothing may be reported before the last line.
  acc.feed_line(lines[2]);
  acc.feed_line(lines[1]);
  EXPECT_TRUE(reads.all().empty());
  acc.feed_line(lines[0]);
  EXPECT_EQ(reads.all(), (std::vector<Read>{{"/home/dev/.ssh/id_rsa", 321, "cat"}}));
}

TEST_F(AccumulatorTest, ForeignKeyDropsTheGroup) {
  std::vector<std::string> lines = event_lines(8, "\"/home/dev/.ssh/id_rsa\"", 5, "\"other\"");
  // The SYSCALL record alone settles it: a foreign key drops the group without waiting for the
  // names.
  acc.feed_line(lines[0]);
  EXPECT_EQ(acc.open_groups(), 0u);
  // The PATH record that follows starts a new group, which never completes.
  acc.feed_line(lines[2]);
  EXPECT_EQ(acc.open_groups(), 1u);
  // Serial 8 was reopened at time 0. At 9.9 it is still within the limit when serial 9 arrives, so
  // two groups are open. At 10.1 it is too old and goes, while serial 9, only 0.2 seconds old,
  // stays.
  clock.advance(9.9);
  acc.feed_line("not an audit line");
  feed(event_lines(9, "\"/tmp/x\"", 5));  // handled lines run the clean-up
  EXPECT_EQ(acc.open_groups(), 2u);       // serial 8 and the non-credential 9
  clock.advance(0.2);
  acc.feed_line("type=EOE msg=audit(1797340478.936:9): ");
  EXPECT_EQ(acc.open_groups(), 1u);
  EXPECT_TRUE(reads.all().empty());
}

TEST(AccumulatorSecretFilesTest, ReadsOfTheNamedSecretFilesAreReportedAsCredentialReadsAre) {
  Reads reads;
  testing::FakeClock clock;
  EventAccumulator acc(
      [&](const std::string& p, int pid, const std::string& c) { reads.add(p, pid, c); }, 10.0,
      &clock, {"/etc/shadow", "/etc/gshadow"});
  for (const std::string& line : event_lines(1, "\"/etc/shadow\"", 40)) acc.feed_line(line);
  for (const std::string& line : event_lines(2, "\"/etc/gshadow\"", 41)) acc.feed_line(line);
  // Exact paths only: a neighbour, or the file reached by another name, is not one.
  for (const std::string& line : event_lines(3, "\"/etc/shadow-\"", 42)) acc.feed_line(line);
  // The CWD record of an event is not used to complete a relative name, so "shadow" is compared as
  // it stands and does not match.
  for (const std::string& line : event_lines(4, "\"shadow\"", 43)) acc.feed_line(line);
  EXPECT_EQ(reads.all(),
            (std::vector<Read>{{"/etc/shadow", 40, "cat"}, {"/etc/gshadow", 41, "cat"}}));

  // Without the list, the same records report nothing.
  Reads none;
  // Built without the last argument, so the list of secret files is empty and /etc/shadow has to
  // pass the credential path test alone, which it does not.
  EventAccumulator plain(
      [&](const std::string& p, int pid, const std::string& c) { none.add(p, pid, c); }, 10.0,
      &clock);
  for (const std::string& line : event_lines(5, "\"/etc/shadow\"", 40)) plain.feed_line(line);
  EXPECT_TRUE(none.all().empty());
}

TEST_F(AccumulatorTest, WhichNameIsReported) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  // Names are fed one PATH record at a time after the SYSCALL record. In the first case the home
  // directory itself does not match, the group stays open, and the second name completes it.
  const Case cases[] = {
      {"first credential name", {"\"/home/dev/\"", "\"/home/dev/.npmrc\""}, "/home/dev/.npmrc"},
      {"hexadecimal name decoded", {"2F686F6D652F646576312F2E6E706D7263"}, "/home/dev1/.npmrc"},
      {"gnupg is audited, never reported", {"\"/home/dev/.gnupg/pubring.kbx\""}, std::nullopt},
      {"aws sso cache", {"\"/home/dev/.aws/sso/cache/abc.json\""}, std::nullopt},
      {"relative name tested as it is", {"\"id_rsa\""}, std::nullopt},
      {"relative name that matches", {"\"./.ssh/id_rsa\""}, "./.ssh/id_rsa"},
      {"empty name", {"\"\"", "(null)"}, std::nullopt},
  };
  int serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reads got;
    EventAccumulator fresh(
        [&](const std::string& p, int pid, const std::string& cm) { got.add(p, pid, cm); }, 10.0,
        &clock);
    ++serial;
    // Only the SYSCALL line of this event is fed; the PATH line with the name "unused" is left out
    // so that the names of the case are the sole candidates.
    std::vector<std::string> lines = event_lines(serial, "\"unused\"", 77);
    fresh.feed_line(lines[0]);
    for (const std::string& name : c.names) {
      fresh.feed_line("type=PATH msg=audit(1797340478.936:" + std::to_string(serial) +
                      "): item=0 name=" + name + " nametype=NORMAL");
    }
    if (c.want) {
      EXPECT_EQ(got.all(), (std::vector<Read>{{*c.want, 77, "cat"}}));
    } else {
      // Nothing is reported, yet the group is still waiting: the key was right and a later PATH
      // record could have brought a matching name.
      EXPECT_TRUE(got.all().empty());
    }
  }
}

TEST_F(AccumulatorTest, SyscallFieldsDecoded) {
  struct Case {
    const char* what;
    std::string syscall;
    int pid;
    std::string comm;
  };
  const std::string msg = "type=SYSCALL msg=audit(1797340478.936:";
  // In "several keys" the value decodes to "other", a 0x01 byte and "varnel_cred", so the key has
  // to be found inside a longer text. In "enriched tail" the text after \x1d must be cut off
  // before parsing; the literal is split there because the A of ARCH would be taken into the
  // escape.
  const Case cases[] = {
      {"null comm", msg + "1): pid=12 comm=(null) key=\"varnel_cred\"", 12, ""},
      {"missing pid", msg + "2): comm=\"x\" key=\"varnel_cred\"", 0, "x"},
      {"pid not a number", msg + "3): pid=12a comm=\"x\" key=\"varnel_cred\"", 0, "x"},
      {"hexadecimal comm", msg + "4): pid=9 comm=6D7920746F6F6C key=\"varnel_cred\"", 9, "my tool"},
      {"several keys", msg + "5): pid=9 comm=\"x\" key=6F74686572017661726E656C5F63726564", 9, "x"},
      {"enriched tail",
       msg + "6): pid=9 comm=\"x\" key=\"varnel_cred\"\x1d"
             "ARCH=x86_64 UID=\"root\"",
       9, "x"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must stay in step with the serials written by hand in the cases, 1 to 6 in order. If they
    // differ, the PATH record lands in another group and no read is reported.
    ++serial;
    Reads got;
    EventAccumulator fresh(
        [&](const std::string& p, int pid, const std::string& cm) { got.add(p, pid, cm); }, 10.0,
        &clock);
    fresh.feed_line(c.syscall);
    fresh.feed_line("type=PATH msg=audit(1797340478.936:" + std::to_string(serial) +
                    "): item=0 name=\"/root/.netrc\"");
    EXPECT_EQ(got.all(), (std::vector<Read>{{"/root/.netrc", c.pid, c.comm}}));
  }
}

TEST_F(AccumulatorTest, LinesThatAreNotRecordsAreIgnored) {
  std::vector<std::string> lines = event_lines(11, "\"/root/.netrc\"", 4);
  for (const std::string& line : lines) {
    // The prefix means the line no longer begins with "type=", the first thing feed_line() tests,
    // so an otherwise complete event opens no group.
    acc.feed_line("node=host1 " + line);
  }
  // The first and third lines lack the "): " that separates header from fields, and the second
  // does not start with "type=". All are dropped before a group is created, which the count of
  // zero below confirms.
  acc.feed_line("type=SYSCALL no serial here");
  acc.feed_line("garbage msg=audit(1.2:3): pid=1");
  acc.feed_line("type=SYSCALL msg=audit(1.2:3) missing separator");
  acc.feed_line("");
  EXPECT_EQ(acc.open_groups(), 0u);
  EXPECT_TRUE(reads.all().empty());
}

TEST_F(AccumulatorTest, RepeatedReadsWithinFiveSeconds) {
  // Reads at 0..5 s by one pid: reported at 0 and 5. Another pid is its own pair.
  int serial = 200;
  // Pid 50 is reported at 0; its reads at 1 to 4 are suppressed and do not restart the window, so
  // at 5 the difference is exactly 5.0 and no longer below it. Pid 51 reads at 2 and is reported
  // at once, because the window is kept per pid and path. That gives the order 50, 51, 50.
  for (int second = 0; second <= 5; ++second) {
    feed(event_lines(++serial, "\"/root/.ssh/id_rsa\"", 50));
    if (second == 2) feed(event_lines(++serial, "\"/root/.ssh/id_rsa\"", 51));
    clock.advance(1.0);
  }
  EXPECT_EQ(reads.all(), (std::vector<Read>{{"/root/.ssh/id_rsa", 50, "cat"},
                                            {"/root/.ssh/id_rsa", 51, "cat"},
                                            {"/root/.ssh/id_rsa", 50, "cat"}}));
}

TEST_F(AccumulatorTest, RecentReadsForgottenPastTheCap) {
  int serial = 1000;
  feed(event_lines(++serial, "\"/root/.pgpass\"", 1));
  // Pid 1 and the 4096 pids from 2 to 4097 make one pair more than kMaxRecent, and the clean-up
  // following the last of them empties the map. The clock does not move in this test, so without
  // that the second read by pid 1 would be suppressed. Expected are 4097 first reports plus one
  // repeat, 4098.
  for (int pid = 2; pid <= 4097; ++pid) feed(event_lines(++serial, "\"/root/.pgpass\"", pid));
  // 4097 pairs: the map was cleared, so pid 1 is reported again at once.
  feed(event_lines(++serial, "\"/root/.pgpass\"", 1));
  std::vector<Read> all = reads.all();
  ASSERT_EQ(all.size(), 4098u);
  EXPECT_EQ(all.back().pid, 1);
}

TEST_F(AccumulatorTest, FailingCallbackDoesNotStopTheNextRecord) {
  int calls = 0;
  EventAccumulator throwing(
      [&](const std::string&, int, const std::string&) {
        ++calls;
        // Thrown from inside feed_line() after its lock was released. The accumulator logs it and
        // returns normally, so the second event is still delivered and the count reaches 2.
        throw std::runtime_error("collector down");
      },
      10.0, &clock);
  LogCapture capture;
  for (const std::string& line : event_lines(1, "\"/root/.netrc\"", 3)) throwing.feed_line(line);
  for (const std::string& line : event_lines(2, "\"/root/.npmrc\"", 3)) throwing.feed_line(line);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(capture.contains("auditd emit callback raised"));
}

// ---------------------------------------------------------------------------
// AuditdWatcher: homes and rules

TEST(AuditdWatcherTest, RulesForCredentialLocationsThatExist) {
  testing::TempDir dir;
  const std::string home = (dir.path() / "home" / "dev").string();
  dir.write("home/dev/.ssh/id_rsa", "k");
  dir.write("home/dev/.npmrc", "t");
  // Wrong kinds on purpose: a plain file where a directory is expected and, on the next line, a
  // directory where a file is expected. Neither may produce a rule.
  dir.write("home/dev/.aws", "a file, not a directory");
  fs::create_directories(dir.path() / "home/dev/.config/gh/hosts.yml");  // a directory
  dir.write("home/dev/.config/git/credentials", "c");
  // A plain file inside a base is not a home, so home_dirs() below has to list dev alone.
  dir.write("home/README", "not a home");
  const std::string shadow = dir.write("etc/shadow", "root:*:1::::::\n").string();

  AuditdWatcherOptions options;
  // The second base does not exist, nor does the root home; both must be passed over without an
  // error.
  options.home_bases = {(dir.path() / "home").string(), (dir.path() / "Users").string()};
  options.root_home = (dir.path() / "root").string();
  // After the homes' rules, one watch per secret file that exists.
  options.secret_files = {shadow, (dir.path() / "etc/gshadow").string()};
  // Needs neither root nor auditctl, since home_dirs() and build_rules() look only at the file
  // system and run no command.
  AuditdWatcher watcher([](const std::string&, int, const std::string&) {}, std::nullopt, options);
  EXPECT_EQ(watcher.home_dirs(), std::vector<std::string>{home});

  auto [adds, deletes] = watcher.build_rules();
  using Rule = AuditdWatcher::Rule;
  // The order is part of the check: directories of a home first, then its files in the order of
  // CRED_FILES, and the secret files last. gshadow was not created, so it gets no watch.
  const std::vector<Rule> want_adds = {
      {"-a", "always,exit", "-F", "arch=b64", "-S", "open", "-S", "openat", "-S", "openat2", "-F",
       "dir=" + home + "/.ssh", "-F", "perm=r", "-F", "success=1", "-k", "varnel_cred"},
      {"-w", home + "/.npmrc", "-p", "r", "-k", "varnel_cred"},
      {"-w", home + "/.config/git/credentials", "-p", "r", "-k", "varnel_cred"},
      {"-w", shadow, "-p", "r", "-k", "varnel_cred"},
  };
  const std::vector<Rule> want_deletes = {
      {"-d", "always,exit", "-F", "arch=b64", "-S", "open", "-S", "openat", "-S", "openat2", "-F",
       "dir=" + home + "/.ssh", "-F", "perm=r", "-F", "success=1", "-k", "varnel_cred"},
      {"-W", home + "/.npmrc", "-p", "r", "-k", "varnel_cred"},
      {"-W", home + "/.config/git/credentials", "-p", "r", "-k", "varnel_cred"},
      {"-W", shadow, "-p", "r", "-k", "varnel_cred"},
  };
  EXPECT_EQ(adds, want_adds);
  EXPECT_EQ(deletes, want_deletes);
}

TEST(AuditdWatcherTest, HomesUnderEveryBaseThenRoot) {
  testing::TempDir dir;
  for (const char* d : {"home/a/.ssh", "home/b", "Users/c", "root/.kube"}) {
    fs::create_directories(dir.path() / d);
  }
  AuditdWatcherOptions options;
  options.home_bases = {(dir.path() / "home").string(), (dir.path() / "Users").string()};
  options.root_home = (dir.path() / "root").string();
  options.secret_files = {};
  AuditdWatcher watcher(nullptr, std::nullopt, options);
  std::vector<std::string> homes = watcher.home_dirs();
  ASSERT_EQ(homes.size(), 4u);
  // Directory iteration has no defined order, so the two homes of the first base are compared as a
  // set. The order between bases, and the root home at the end, is fixed and checked by index.
  EXPECT_EQ(
      std::set<std::string>(homes.begin(), homes.begin() + 2),
      (std::set<std::string>{(dir.path() / "home/a").string(), (dir.path() / "home/b").string()}));
  EXPECT_EQ(homes[2], (dir.path() / "Users/c").string());
  EXPECT_EQ(homes[3], (dir.path() / "root").string());
  auto [adds, deletes] = watcher.build_rules();
  ASSERT_EQ(adds.size(), 2u);  // a/.ssh and root/.kube
  // Argument 11, counting "-a" as 0, is the "dir=" filter. The root home comes last, so its .kube
  // folder is the second rule.
  EXPECT_EQ(adds[1][11], "dir=" + (dir.path() / "root/.kube").string());
}

// ---------------------------------------------------------------------------
// AuditdWatcher: start and stop

TEST(AuditdWatcherTest, NotRootInstallsNothing) {
  // Returns a bool instead of using EXPECT, because it may run in a forked child whose test
  // failures the parent would not see; the result travels back as an exit status.
  auto attempt = [] {
    LogCapture capture;
    AuditdWatcher watcher([](const std::string&, int, const std::string&) {});
    watcher.start();
    const std::string reason = AUDITD_AVAILABLE ? "not root" : "not Linux/auditctl";
    bool ok = !watcher.available() && !watcher.running() && watcher.installed_rules().empty() &&
              capture.messages("WARNING") ==
                  std::vector<std::string>{"auditd_watcher disabled (" + reason +
                                           "); credential READS will not be observed"};
    // Stopping a watcher that did not start must do no harm: there are no rules to delete and no
    // thread to end.
    watcher.stop();
    return ok;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(attempt());
    return;
  }
  // Run as root, the test has to give up its rights, and that cannot be undone for the process. A
  // child does it, so the tests that follow still run as root.
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after setuid() the process may no longer change it.
    // Status 10 tells a failure to drop rights from status 1, a failed check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit(attempt() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

using testing::audit_unusable;

TEST(AuditdWatcherTest, MissingLogDisablesTheWatcher) {
  if (::geteuid() != 0 || !AUDITD_AVAILABLE) GTEST_SKIP() << "needs root and auditctl";
  testing::TempDir dir;
  // This folder would earn a rule, so the empty rule list below shows that the log is checked
  // before auditctl is run.
  fs::create_directories(dir.path() / "home/dev/.ssh");
  AuditdWatcherOptions options;
  options.home_bases = {(dir.path() / "home").string()};
  options.root_home = (dir.path() / "noroot").string();
  options.secret_files = {};
  options.audit_log = (dir.path() / "absent.log").string();
  AuditdWatcher watcher(nullptr, std::nullopt, options);
  LogCapture capture;
  watcher.start();
  // The second start takes another path through the code, as the watcher is already marked
  // unavailable, and must still give the missing log as the reason.
  watcher.start();
  EXPECT_FALSE(watcher.available());
  EXPECT_FALSE(watcher.running());
  EXPECT_TRUE(watcher.installed_rules().empty());
  const std::string line = "auditd_watcher disabled: " + options.audit_log + " absent";
  EXPECT_EQ(capture.messages("WARNING"), (std::vector<std::string>{line, line}));
}

// The tail thread on a log file of our own: no rules (no homes), records
// appended, the log truncated, then rotated by rename.
TEST(AuditdWatcherTest, TailFollowsTruncationAndRotation) {
  if (::geteuid() != 0 || !AUDITD_AVAILABLE) GTEST_SKIP() << "needs root and auditctl";
  testing::TempDir dir;
  const std::string log_path = dir.write("audit.log", "type=X msg=audit(1.0:1): old\n").string();
  AuditdWatcherOptions options;
  options.home_bases = {};
  options.root_home = (dir.path() / "noroot").string();
  options.secret_files = {};
  options.audit_log = log_path;
  Reads reads;
  AuditdWatcher watcher(
      [&](const std::string& p, int pid, const std::string& c) { reads.add(p, pid, c); },
      std::nullopt, options);
  LogCapture capture;
  watcher.start();
  // Having no rules is a warning, not a failure: the tail thread still runs and reads what others
  // write to the log.
  ASSERT_TRUE(watcher.running());
  EXPECT_TRUE(
      capture.contains("auditd_watcher: no credential rules installed (no credential "
                       "paths found, or auditctl rejected)"));
  EXPECT_TRUE(capture.contains("auditd_watcher started; 0 rules; key=varnel_cred"));

  auto append = [&](const std::vector<std::string>& lines) {
    // Opened by name for each batch, so after the rename below the same call creates a new file at
    // the old path.
    std::ofstream out(log_path, std::ios::binary | std::ios::app);
    for (const std::string& l : lines) out << l << '\n';
  };
  append(event_lines(1, "\"/root/.ssh/id_rsa\"", 11));
  ASSERT_TRUE(reads.wait_for("/root/.ssh/id_rsa", std::chrono::seconds(5)));

  fs::resize_file(log_path, 0);
  // Gives the tail thread time to look at the emptied file, its idle sleep being 0.2 seconds,
  // before new records make it grow again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  append(event_lines(2, "\"/root/.npmrc\"", 12));
  ASSERT_TRUE(reads.wait_for("/root/.npmrc", std::chrono::seconds(5)));

  // Rotation: the last records go to the old file just before it is renamed.
  append(event_lines(3, "\"/root/.pgpass\"", 13));
  // The tail thread may still have the records of event 3 to read when the name moves. They must
  // come from the old file before those of the new one; the full comparison at the end checks that
  // they were not lost or reordered.
  fs::rename(log_path, log_path + ".1");
  append(event_lines(4, "\"/root/.netrc\"", 14));
  ASSERT_TRUE(reads.wait_for("/root/.netrc", std::chrono::seconds(5)));
  // Invalid UTF-8 in a name is replaced, not fatal.
  append(event_lines(5, "\"/root/.ssh/k\xff\"", 15));
  ASSERT_TRUE(reads.wait_for("/root/.ssh/k\xEF\xBF\xBD", std::chrono::seconds(5)));
  watcher.stop();
  EXPECT_FALSE(watcher.running());

  // Compares the complete list, so a line read twice after the truncation or the rotation could
  // not pass unnoticed where the duplicate window does not hide it.
  EXPECT_EQ(reads.all(), (std::vector<Read>{{"/root/.ssh/id_rsa", 11, "cat"},
                                            {"/root/.npmrc", 12, "cat"},
                                            {"/root/.pgpass", 13, "cat"},
                                            {"/root/.netrc", 14, "cat"},
                                            {"/root/.ssh/k\xEF\xBF\xBD", 15, "cat"}}));
  EXPECT_FALSE(capture.contains("crashed"));
}

// A clock whose sleeps last until they are cut short: the tail thread then
// reads the log only when asked to.
class SleepUntilWokenClock final : public base::Clock {
 public:
  double now() override { return base::system_clock().now(); }
  double monotonic() override { return base::system_clock().monotonic(); }
  bool sleep_for(std::chrono::duration<double>, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false and nobody notifies, so a stop request on the token is what ends
    // the wait. The requested duration is ignored.
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  using Clock::sleep_for;
};

TEST(AuditdWatcherTest, CatchUpReadsTheLogNowWhileTheTailSleeps) {
  if (::geteuid() != 0 || !AUDITD_AVAILABLE) GTEST_SKIP() << "needs root and auditctl";
  testing::TempDir dir;
  const std::string log_path = dir.write("audit.log", "").string();
  SleepUntilWokenClock clock;
  AuditdWatcherOptions options;
  options.home_bases = {};
  options.root_home = (dir.path() / "noroot").string();
  options.secret_files = {};
  options.audit_log = log_path;
  options.clock = &clock;
  Reads reads;
  AuditdWatcher watcher(
      [&](const std::string& p, int pid, const std::string& c) { reads.add(p, pid, c); },
      std::nullopt, options);
  // There is no tail state yet, so there is nothing to wait for and the limit of five seconds is
  // not used up.
  watcher.catch_up(std::chrono::seconds(5));  // not started: returns at once
  watcher.start();
  // Repeated so that the thread has to go back to sleep and be woken again; a path and pid of its
  // own in each round keeps the duplicate window out of play.
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/root/.ssh/key" + std::to_string(i);
    {
      // The inner block closes the file, and so flushes the records, before catch_up() asks for
      // them to be read.
      std::ofstream out(log_path, std::ios::binary | std::ios::app);
      for (const std::string& l : event_lines(20 + i, "\"" + path + "\"", 30 + i)) out << l << '\n';
    }
    watcher.catch_up(std::chrono::seconds(5));
    // A limit of zero leaves no room for a late arrival: the read must have been delivered by the
    // time catch_up() returned.
    EXPECT_TRUE(reads.wait_for(path, std::chrono::seconds(0))) << path;
  }
  // The stop ends the endless sleep.
  watcher.stop();
  EXPECT_FALSE(watcher.running());
  watcher.catch_up(std::chrono::seconds(5));  // stopped: returns at once
}

// Runs `argv` with standard output to /dev/null; returns its pid once it ended.
pid_t run_reader(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp() takes pointers to non-const char. They point into argv, which outlives the
  // call, and the list must end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  // Waiting reaps the child and ensures that its reads are over when the pid is returned. The
  // number is kept only to compare with the reported one.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::string audit_rules_listed() { return platform::run_child({"auditctl", "-l"}).out; }

TEST(AuditdWatcherTest, RealAuditedReadsOfCredentialFiles) {
  if (std::optional<std::string> why = audit_unusable()) GTEST_SKIP() << *why;
  testing::TempDir dir;
  const std::string home = (dir.path() / "home" / "dev").string();
  const std::string key_path = dir.write("home/dev/.ssh/id_rsa", "key").string();
  const std::string npmrc_path = dir.write("home/dev/.npmrc", "token").string();
  AuditdWatcherOptions options;
  options.home_bases = {(dir.path() / "home").string()};
  options.root_home = (dir.path() / "noroot").string();
  // Emptied so that the test puts no watch on the real password files of the machine. The audit
  // log keeps its default path, as the real daemon writes the records.
  options.secret_files = {};
  Reads reads;
  AuditdWatcher watcher(
      [&](const std::string& p, int pid, const std::string& c) { reads.add(p, pid, c); },
      std::nullopt, options);
  // A failing ASSERT leaves the test early, and the destructor of the watcher does not delete
  // rules. This guard is declared after the watcher and so runs before it is destroyed; after the
  // explicit stop() below, its second call finds nothing to do.
  struct StopAtEnd {
    AuditdWatcher& w;
    ~StopAtEnd() { w.stop(); }
  } stop_at_end{watcher};

  watcher.start();
  ASSERT_TRUE(watcher.running());
  ASSERT_EQ(watcher.installed_rules().size(), 2u);
  // Asks auditctl for the loaded rules instead of trusting the watcher's own list, which records
  // only that the commands succeeded.
  std::string listed = audit_rules_listed();
  EXPECT_NE(listed.find("dir=" + home + "/.ssh"), std::string::npos) << listed;
  EXPECT_NE(listed.find("-w " + npmrc_path + " -p r -k varnel_cred"), std::string::npos) << listed;

  const pid_t cat_pid = run_reader({"cat", key_path});
  const pid_t head_pid = run_reader({"head", "-c", "1", npmrc_path});
  ASSERT_TRUE(reads.wait_for(key_path, std::chrono::seconds(10)));
  ASSERT_TRUE(reads.wait_for(npmrc_path, std::chrono::seconds(10)));
  // Late duplicates would arrive within a moment.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Exactly one report for each file, with the pid of the process that was run. Opening a file can
  // produce several records, and they must come out as a single read.
  EXPECT_EQ(reads.of(key_path), (std::vector<Read>{{key_path, cat_pid, "cat"}}));
  EXPECT_EQ(reads.of(npmrc_path), (std::vector<Read>{{npmrc_path, head_pid, "head"}}));

  watcher.stop();
  EXPECT_FALSE(watcher.running());
  EXPECT_TRUE(watcher.installed_rules().empty());
  listed = audit_rules_listed();
  // Searches for the temporary directory, so other rules on the machine do not disturb the check.
  EXPECT_EQ(listed.find(dir.path().string()), std::string::npos) << listed;
}

}  // namespace
}  // namespace bastrel::detector
