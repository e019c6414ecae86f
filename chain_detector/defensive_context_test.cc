/*
 * Checks how classify() grades hand-built events, comparing the verdict, the exact list of signals
 * and the enforce_safe flag. Small builders make one process, write or connection event each, and
 * table rows put these in order and state the expected outcome. One shared checker runs the rows
 * of the lineage, path, network and combination tests, while the last test calls classify()
 * directly and compares the JSON text. The rows lean on the entries of the constant tables in the
 * header, so moving a tool between the plain and strong tables can change the expected verdicts
 * here.
 */
#include "chain_detector/defensive_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.h"

namespace bastrel::detector {
namespace {

// A process event: name and command line.
OSEvent proc(std::string name, std::string cmdline = "") {
  OSEvent e;
  e.event_type = EventType::PROCESS_SPAWN;
  // Each builder stamps the same time, so the order of events in a row comes only from their place
  // in the vector.
  e.timestamp = 100.0;
  e.pid = 300;
  e.process_name = std::move(name);
  e.process_cmdline = std::move(cmdline);
  return e;
}

// A write from the filesystem watcher: no process, only a path.
OSEvent write(std::string path) {
  OSEvent e;
  e.event_type = EventType::FILE_WRITE;
  e.timestamp = 100.0;
  e.file_path = std::move(path);
  // Marks the event as coming from the watcher; the name and command line stay unset, so a row
  // made only of writes can gain a signal through its path alone.
  e.extra.set("source", "fs_watcher");
  return e;
}

// A connection of an unnamed process.
OSEvent connect(std::string ip, std::optional<std::string> host = std::nullopt) {
  OSEvent e;
  e.event_type = EventType::NETWORK_CONNECT;
  e.timestamp = 100.0;
  e.pid = 300;
  e.remote_ip = std::move(ip);
  // The port is the same in each row, so differing network results come from the address and the
  // host alone.
  e.remote_port = 443;
  // With no host given, the rows expect the address itself in the signal; with one, they expect
  // the host, even when it is the address that qualifies.
  e.dns_host = std::move(host);
  return e;
}

// Gives an event a process name that its builder left out. It works on its own copy and returns
// it, so it can wrap a builder call inside a table row.
OSEvent with_name(OSEvent e, std::string name) {
  e.process_name = std::move(name);
  return e;
}

// Short names keep each table row readable; SOFT and HARD stand for the two suppressing verdicts.
constexpr auto PASS = DefensiveVerdict::PASS;
constexpr auto SOFT = DefensiveVerdict::SOFT_SUPPRESS;
constexpr auto HARD = DefensiveVerdict::HARD_SUPPRESS;

// One table row: the events go to classify() in the order listed, and signals must match in full,
// including order and letter case.
struct Case {
  std::string what;
  std::vector<OSEvent> events;
  DefensiveVerdict verdict;
  std::vector<std::string> signals;
};

// Runs each row through the overload that takes plain events. The checks do not abort, so one
// failing row leaves the later ones running, and the trace text says which row failed.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DefensiveContext got = classify(c.events);
    // Comparing the words rather than the enum values makes a failure print a readable verdict.
    EXPECT_EQ(to_string(got.verdict), to_string(c.verdict));
    EXPECT_EQ(got.signals, c.signals);
    // No row states enforce_safe, because it follows from the verdict: SOFT_SUPPRESS is still
    // reported but must already be unsafe to enforce.
    EXPECT_EQ(got.enforce_safe, c.verdict == PASS);
  }
}

// Pins the order of the lineage checks: process name, then command-line marker, then a strong
// module after -m, then plain matches. Lineage adds one signal at most, so git followed by npm
// yields only the npm one. For docker-credential-desktop the full name is not listed, the part
// before the hyphen is docker, and docker is known-good but not strong, hence SOFT_SUPPRESS.
TEST(DefensiveContextTest, LineageSignals) {
  // Non-ASCII names are written as UTF-8 bytes. The Kelvin sign row splits its literal before the
  // E because a hex escape takes in every hex digit that follows, so the E would otherwise become
  // part of the escape. Note that a tab separates words in a process name but not in a command
  // line.
  expect_cases({
      {"no events", {}, PASS, {}},
      {"strong tool by name", {proc("pip")}, HARD, {"strong_ancestor:pip"}},
      {"path and case of the name are dropped", {proc("/usr/bin/GIT")}, SOFT, {"ancestor:git"}},
      {"backslash paths too", {proc("C:\\Program Files\\Git\\cmd\\GIT")}, SOFT, {"ancestor:git"}},
      {"every event is tried for a strong tool before any plain one",
       {proc("git"), proc("npm")},
       HARD,
       {"strong_ancestor:npm"}},
      {"first word of a name of several words", {proc("iTerm2 Server")}, SOFT, {"ancestor:iterm2"}},
      {"text before the first hyphen",
       {proc("docker-credential-desktop")},
       SOFT,
       {"ancestor:docker"}},
      {"strong tool before a hyphen", {proc("npm-")}, HARD, {"strong_ancestor:npm"}},
      {"a leading hyphen leaves nothing before it", {proc("-npm")}, PASS, {}},
      {"words split at Unicode white space",
       {proc("git\xE2\x80\x83helper")},
       SOFT,
       {"ancestor:git"}},
      {"a zero-width space is not white space", {proc("git\xE2\x80\x8Bhelper")}, PASS, {}},
      {"a tab separates words", {proc("npm\tinstall")}, HARD, {"strong_ancestor:npm"}},
      {"a name of blanks only matches nothing", {proc("   ")}, PASS, {}},
      {"an empty name matches nothing", {proc("")}, PASS, {}},
      {"a name ending in a slash is empty", {proc("/usr/bin/")}, PASS, {}},
      {"the Kelvin sign lower-cases to k",
       {proc("MA\xE2\x84\xAA"
             "E")},
       SOFT,
       {"ancestor:make"}},
      {"capital I with dot above lower-cases to i and a combining dot",
       {proc("P\xC4\xB0P")},
       PASS,
       {}},
      {"accented capitals lower-case to their own letters",
       {proc("\xC3\x89"
             "NPM")},
       PASS,
       {}},
      {"Cyrillic capitals never stand for look-alike Latin letters",
       {proc("\xD0\xA0\xD0\x86\xD0\xA0")},
       PASS,
       {}},
      {"full-width letters are not ASCII ones",
       {proc("\xEF\xBC\xAE\xEF\xBC\xB0\xEF\xBC\xAD")},
       PASS,
       {}},
      {"a byte that is not UTF-8 is kept", {proc("GIT\xFF")}, PASS, {}},
      {"a byte that is not UTF-8 after the first word", {proc("GIT \xFF")}, SOFT, {"ancestor:git"}},
      {"strong by -m", {proc("runner", "runner -m pip")}, HARD, {"strong_ancestor:pip"}},
      {"-m with the longest strong entry named",
       {proc("python3", "python3 -m pip3 install x")},
       HARD,
       {"strong_ancestor:pip3"}},
      {"module as a whole word",
       {proc("runner", "runner huggingface_hub download")},
       SOFT,
       {"ancestor:huggingface_hub"}},
      {"module run with -m (not a strong entry)",
       {proc("runner", "runner -m huggingface_hub")},
       SOFT,
       {"ancestor:huggingface_hub"}},
      {"module inside a path is not a word",
       {proc("runner", "runner /opt/x/huggingface_hub")},
       PASS,
       {}},
      {"strong module named as a bare word is only plain",
       {proc("python3", "python3 PIP install")},
       SOFT,
       {"ancestor:pip"}},
      {"words are separated by blanks only", {proc("python3", "python3\tpip\tinstall")}, PASS, {}},
      {"marker in the command line, reported as listed",
       {proc("tool", "/opt/tools/VARNEL_SCAN --all")},
       HARD,
       {"strong_ancestor:varnel_scan"}},
      {"markers are tried in list order",
       {proc("tool", "varnel_scan --via varnel_sentry")},
       HARD,
       {"strong_ancestor:varnel_sentry"}},
      {"a marker that is not a strong name is still strong",
       {proc("bash", "bash /srv/varnel_guard.sh")},
       HARD,
       {"strong_ancestor:varnel_guard"}},
      {"the name is tried before the marker",
       {proc("cargo", "cargo run varnel_scan")},
       HARD,
       {"strong_ancestor:cargo"}},
      {"the marker is tried before -m",
       {proc("x", "x -m npm varnel_bastrel")},
       HARD,
       {"strong_ancestor:varnel_bastrel"}},
      {"the operator's own tools are known-good",
       {proc("varnel_fleet_status")},
       SOFT,
       {"ancestor:varnel_fleet_status"}},
      {"the operator's scanner is strong",
       {proc("varnel_sentry")},
       HARD,
       {"strong_ancestor:varnel_sentry"}},
  });
}

// Paths count once however many qualify: the row with two good writes after /tmp/a stays at
// SOFT_SUPPRESS, since two signals would have made it HARD_SUPPRESS. Matching ignores case, which
// is why /etc/systemd/system/ is caught by the /System/ entry, yet the signal keeps the path's own
// spelling.
TEST(DefensiveContextTest, PathSignals) {
  expect_cases({
      {"cache path, matched ignoring case and reported as carried",
       {write("/home/dev/.cache/Huggingface/hub/m.bin")},
       SOFT,
       {"path:/home/dev/.cache/Huggingface/hub/m.bin"}},
      {"systemd units hold /system/",
       {write("/etc/systemd/system/x.service")},
       SOFT,
       {"path:/etc/systemd/system/x.service"}},
      {"launch agents hold /library/",
       {write("/Users/dev/Library/LaunchAgents/x.plist")},
       SOFT,
       {"path:/Users/dev/Library/LaunchAgents/x.plist"}},
      {"a fragment anywhere, not only as prefix",
       {write("/tmp/build/node_modules/x/install.js")},
       SOFT,
       {"path:/tmp/build/node_modules/x/install.js"}},
      {"drop directory is not known-good", {write("/tmp/x")}, PASS, {}},
      {"only the first good path is reported",
       {write("/tmp/a"), write("/usr/local/bin/a"), write("/opt/homebrew/b")},
       SOFT,
       {"path:/usr/local/bin/a"}},
      {"an empty path gives nothing", {write("")}, PASS, {}},
  });
}

TEST(DefensiveContextTest, NetworkSignals) {
  expect_cases({
      {"private address without host", {connect("10.1.2.3")}, SOFT, {"network:10.1.2.3"}},
      {"172.16/12 low end", {connect("172.16.0.1")}, SOFT, {"network:172.16.0.1"}},
      {"172.16/12 middle", {connect("172.20.5.5")}, SOFT, {"network:172.20.5.5"}},
      {"172.16/12 high end", {connect("172.31.255.1")}, SOFT, {"network:172.31.255.1"}},
      {"172.2 is public", {connect("172.2.3.4")}, PASS, {}},
      {"172.200 is public", {connect("172.200.1.1")}, PASS, {}},
      {"172.32 is public", {connect("172.32.0.1")}, PASS, {}},
      {"192.168", {connect("192.168.1.9")}, SOFT, {"network:192.168.1.9"}},
      {"loopback", {connect("127.0.0.1")}, SOFT, {"network:127.0.0.1"}},
      {"fd prefix whatever follows", {connect("fdzz")}, SOFT, {"network:fdzz"}},
      {"link-local", {connect("fe80::1")}, SOFT, {"network:fe80::1"}},
      {"unique local fc00:", {connect("fc00::5")}, SOFT, {"network:fc00::5"}},
      {"::1 as the whole address", {connect("::1")}, SOFT, {"network:::1"}},
      {"::1 only as the whole address", {connect("::10")}, PASS, {}},
      {"prefixes compare as plain text", {connect("FD00::1")}, PASS, {}},
      {"public address", {connect("203.0.113.5")}, PASS, {}},
      {"known-good host", {connect("140.82.112.3", "github.com")}, SOFT, {"network:github.com"}},
      {"host matched ignoring case",
       {connect("140.82.112.3", "Files.PythonHosted.org")},
       SOFT,
       {"network:Files.PythonHosted.org"}},
      {"host holding a known-good name anywhere",
       {connect("198.51.100.7", "github.com.attacker.example")},
       SOFT,
       {"network:github.com.attacker.example"}},
      {"other host at a private address reports the host",
       {connect("192.168.1.5", "nas.example")},
       SOFT,
       {"network:nas.example"}},
      {"other host at a public address", {connect("203.0.113.5", "evil.example")}, PASS, {}},
      {"only the first good destination is reported",
       {connect("203.0.113.5"), connect("10.0.0.1"), connect("1.1.1.1", "pypi.org")},
       SOFT,
       {"network:10.0.0.1"}},
  });
}

TEST(DefensiveContextTest, SignalsCombine) {
  expect_cases({
      {"plain lineage and a private destination",
       {proc("/usr/bin/GIT"), connect("10.1.2.3")},
       HARD,
       {"ancestor:git", "network:10.1.2.3"}},
      {"path and destination",
       {with_name(connect("203.0.113.5", "huggingface.co"), "python3"),
        write("/root/.cache/huggingface/x")},
       HARD,
       {"path:/root/.cache/huggingface/x", "network:huggingface.co"}},
      {"all three, in the order lineage, path, network",
       {connect("10.0.0.2"), write("/usr/local/lib/x.so"), proc("brew")},
       HARD,
       {"strong_ancestor:brew", "path:/usr/local/lib/x.so", "network:10.0.0.2"}},
  });
}

// Covers the overload taking shared pointers, then the record form. Comparing the dumped text
// rather than single fields also fixes the key order, the spacing and the lower-case booleans.
TEST(DefensiveContextTest, SharedEventsAndRecordForm) {
  const std::vector<std::shared_ptr<const OSEvent>> events = {
      std::make_shared<const OSEvent>(proc("git")),
      std::make_shared<const OSEvent>(connect("10.1.2.3")),
  };
  const DefensiveContext ctx = classify(events);
  EXPECT_EQ(base::py_dumps(ctx.to_dict()),
            R"({"verdict": "HARD_SUPPRESS", "signals": ["ancestor:git", "network:10.1.2.3"], )"
            R"("enforce_safe": false})");
  // The vector type is spelled out because bare braces could mean either one-argument overload. An
  // empty match still carries a signals key, holding an empty list.
  EXPECT_EQ(base::py_dumps(classify(std::vector<OSEvent>{}).to_dict()),
            R"({"verdict": "PASS", "signals": [], "enforce_safe": true})");
}

}  // namespace
}  // namespace bastrel::detector
