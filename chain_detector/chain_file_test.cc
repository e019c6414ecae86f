/*
 * Exercises the reading of chain files at three levels: parse_chain_file on a text, load_chain_set
 * on real files and directories, and ChainEngine on chains that were just parsed. The built-in
 * library is checked first, field by field against a reference copy and byte for byte against the
 * YAML in the tree. The parser tests then compare whole error messages, line numbers included, so
 * a change of wording or of the order of checks shows up here. The set tests write files into a
 * temporary directory and start from the 21 built-in chains, so their totals of 20, 21 and 22 move
 * whenever the library grows or shrinks.
 */
#include "chain_detector/chain_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/testdata/builtin_reference.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace bastrel::detector {
namespace {

// ---- The built-in library ---------------------------------------------------

void expect_same_step(const ChainStep& got, const ChainStep& want) {
// The macro turns the field name into text so that a failure says which field differs, and EXPECT
// lets the remaining fields be compared after a mismatch. The list is kept by hand: a field added
// to ChainStep goes uncompared until it gets a line here.
#define SAME(field) EXPECT_EQ(got.field, want.field) << #field
  SAME(event_type);
  SAME(process_match);
  SAME(process_not_match);
  SAME(cmdline_match);
  SAME(cmdline_not_match);
  SAME(path_match);
  SAME(path_not_match);
  SAME(remote_port_in);
  SAME(remote_ip_match);
  SAME(remote_ip_not_match);
  SAME(dns_host_match);
  SAME(dns_host_not_match);
  SAME(parent_name_match);
  SAME(parent_name_not_match);
  SAME(extra_match);
  SAME(extra_not_match);
  SAME(path_must_match_step);
  SAME(lineage_must_match_step);
  SAME(min_delay_seconds);
  SAME(max_delay_seconds);
  SAME(must_be_same_lineage);
  SAME(label);
  SAME(min_repeat_count);
#undef SAME
}

// chains/builtin.yaml states every chain of the library exactly as it was
// written in C++: every field, every pattern byte for byte, in order.
TEST(BuiltinChainFileTest, StatesTheLibraryExactly) {
  const std::vector<ChainDefinition> want = testdata::reference_library();
  const std::vector<ChainDefinition>& got = chain_library();
  // ASSERT ends the test on a mismatch, because the loop below uses one index for both vectors and
  // would read past the end of the shorter one.
  ASSERT_EQ(got.size(), want.size());
  // The literal count catches a chain dropped from both the YAML and the reference, which the
  // comparison above would let through.
  ASSERT_EQ(got.size(), 21u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Adds the chain id to any failure inside this iteration, since the expectations below print
    // only the two values.
    SCOPED_TRACE(want[i].chain_id);
    const ChainDefinition& g = got[i];
    const ChainDefinition& w = want[i];
    EXPECT_EQ(g.chain_id, w.chain_id);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.description, w.description);
    EXPECT_EQ(g.physics_violation, w.physics_violation);
    EXPECT_EQ(g.severity, w.severity);
    EXPECT_EQ(g.time_window_seconds, w.time_window_seconds);
    EXPECT_EQ(g.phase, w.phase);
    EXPECT_EQ(g.severity_weight, w.severity_weight);
    EXPECT_EQ(g.suppress_if_process_matches, w.suppress_if_process_matches);
    EXPECT_FALSE(g.known_good.has_value());
    // Built-in chains may leave the attack ids out, while a user file without them is refused, as
    // the "attack missing" case shows. build_library() passes true as the third argument of
    // parse_chain_file, which the calls in these tests leave at its default.
    EXPECT_TRUE(g.attack.empty());
    // Enforcement is not compared with the reference, only held to two classes. NEVER, the default
    // for user chains, would fail here.
    EXPECT_TRUE(g.enforcement == EnforcementClass::ANNIHILATION ||
                g.enforcement == EnforcementClass::ALL);
    EXPECT_EQ(g.source, BUILTIN_CHAIN_FILE);
    // Guards the shared step index in the same way as the size check on the chains. It leaves the
    // whole test, so later chains go unchecked once the step counts differ.
    ASSERT_EQ(g.steps.size(), w.steps.size());
    for (std::size_t s = 0; s < w.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      expect_same_step(g.steps[s], w.steps[s]);
    }
  }
}

// The text compiled in is the file in the tree.
TEST(BuiltinChainFileTest, CompiledTextIsTheFileInTheTree) {
  const auto path = testing::source_dir() / "chains" / "builtin.yaml";
  // Binary mode keeps the platform from translating line ends, as the comparison is on exact
  // bytes, trailing newline included.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  // The extra parentheses around the first iterator are needed: without them the line could be
  // read as the declaration of a function called text.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(builtin_chain_text(), text);
}

// Every pack shipped beside the built-in library loads as an operator's file.
TEST(BuiltinChainFileTest, ShippedPacksLoad) {
  // The iterator gives entries in no fixed order and does not descend into subdirectories. Each
  // pack gets a set of its own, so two packs may share a chain id without failing here, but a
  // clash with a built-in id does fail.
  for (const auto& entry : std::filesystem::directory_iterator(testing::source_dir() / "chains")) {
    if (entry.path().extension() != ".yaml" || entry.path().filename() == "builtin.yaml") continue;
    SCOPED_TRACE(entry.path().string());
    ChainSet set = load_chain_set({entry.path()});
    // One entry means that the pack includes no other file, since an included file gets an entry
    // of its own in set.files.
    ASSERT_EQ(set.files.size(), 1u);
    // The message tests for an empty list first, because calling front() on an empty vector is
    // undefined.
    EXPECT_FALSE(set.files[0].refused)
        << (set.files[0].errors.empty() ? "" : set.files[0].errors.front());
  }
}

// ---- Pattern forms ----------------------------------------------------------

std::string one_step_chain(const std::string& step_fields, const std::string& chain_fields = "") {
  return "version: 1\n"
         "chains:\n"
         "  - id: c\n"
         "    name: n\n"
         "    description: d\n"
         "    severity: high\n"
         "    attack: [T1059]\n" +
         chain_fields +
         "    steps:\n"
         "      - event_type: PROCESS_SPAWN\n" +
         step_fields;
}

TEST(ChainFileTest, PatternFormsCompileToTheirText) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // A plain string and a ref give the pattern text unchanged. Names and paths are escaped, grouped
  // and anchored at both ends, so 'a.b' becomes a\.b and matches a literal dot. Prefixes get the
  // opening anchor alone, which leaves the rest of the path free. The any form joins its parts
  // with a bar and adds no group, so each part keeps its own anchors.
  const Case cases[] = {
      {"'^a\\.b$'", "^a\\.b$"},
      {"{ref: SSH_CLIENT_PROCS}", "^(ssh|scp|sftp)$"},
      {"{ref: MINE}", "^x$"},
      {"{names: [sh, 'a.b', 'c|d', 'e(f)']}", "^(sh|a\\.b|c\\|d|e\\(f\\))$"},
      {"{paths: [/etc/shadow, /etc/gshadow]}", "^(/etc/shadow|/etc/gshadow)$"},
      {"{prefixes: [/etc/cron.d/, '/x+y/']}", "^(/etc/cron\\.d/|/x\\+y/)"},
      {"{any: [{ref: SSH_CLIENT_PROCS}, 'b$', {names: [c]}]}", "^(ssh|scp|sftp)$|b$|^(c)$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The patterns map has to follow the version line, so the chain text loses its own first line,
    // 11 characters long. Leaving it in would give a second version key, which the parser refuses
    // as repeated.
    const std::string text = "version: 1\npatterns:\n  MINE: '^x$'\n" +
                             one_step_chain("        process_match: " + c.yaml + "\n")
                                 .substr(std::string("version: 1\n").size());
    ParsedChainFile parsed = parse_chain_file(text, "p.yaml");
    // The streamed operand is evaluated only when the assertion fails, that is when there is an
    // error, so front() has an element to return.
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
    ASSERT_EQ(parsed.chains.size(), 1u);
    EXPECT_EQ(parsed.chains[0].steps[0].process_match, c.want);
  }
}

TEST(ChainFileTest, UserChainDefaultsAndFields) {
  ParsedChainFile parsed =
      parse_chain_file(one_step_chain("        cmdline_not_match: '--version'\n"
                                      "        path_not_match: {prefixes: [/usr/]}\n"
                                      "        dns_host_not_match: 'example\\.org$'\n"
                                      "        parent_name_not_match: {names: [dpkg]}\n"
                                      "        extra_not_match: {exe_state: '^deleted$'}\n"
                                      "        remote_port_in: [22, 2222]\n",
                                      "    known_good:\n"
                                      "      ancestors: [apt-get]\n"
                                      "      strong_ancestors: [dpkg]\n"
                                      "      paths: [/var/lib/dpkg/]\n"
                                      "      hosts: [deb.debian.org]\n"),
                       "u.yaml");
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
  const ChainDefinition& c = parsed.chains.at(0);
  EXPECT_EQ(c.enforcement, EnforcementClass::NEVER);  // user chains are never killed by default
  // The file sets none of physics_violation, time_window_seconds, phase and severity_weight, so
  // these four expectations pin the defaults of a user chain.
  EXPECT_EQ(c.physics_violation, "");
  EXPECT_EQ(c.time_window_seconds, 600.0);
  EXPECT_EQ(c.phase, -1);
  EXPECT_EQ(c.severity_weight, 0.8);
  EXPECT_EQ(c.attack, std::vector<std::string>{"T1059"});
  EXPECT_EQ(c.source, "u.yaml");
  // Stops the test when known_good is absent, because the next lines dereference the optional.
  ASSERT_TRUE(c.known_good);
  EXPECT_EQ(c.known_good->strong_ancestors, std::vector<std::string>{"dpkg"});
  EXPECT_EQ(c.known_good->hosts, std::vector<std::string>{"deb.debian.org"});
  const ChainStep& s = c.steps[0];
  EXPECT_EQ(s.cmdline_not_match, "--version");
  // A single prefix is still grouped, and there is no closing anchor, so the exclusion covers
  // everything below /usr/.
  EXPECT_EQ(s.path_not_match, "^(/usr/)");
  EXPECT_EQ(s.parent_name_not_match, "^(dpkg)$");
  // The outer parentheses hide the commas from the preprocessor, which would otherwise split the
  // braced value into several macro arguments. The port list below needs them for the same reason.
  EXPECT_EQ(s.extra_not_match, (std::map<std::string, std::string>{{"exe_state", "^deleted$"}}));
  EXPECT_EQ(s.remote_port_in, (std::vector<int>{22, 2222}));
  EXPECT_TRUE(s.must_be_same_lineage);
  // The step gives no delay, and the limit comes out equal to the chain's 600 second window.
  EXPECT_EQ(s.max_delay_seconds, 600.0);
}

// ---- Malformed files --------------------------------------------------------

// Each malformed file is refused with one message naming the file, the line
// and the field, and saying what is wrong.
TEST(ChainFileTest, MalformedFilesGiveTheirMessage) {
  const std::string chain_head =
      "version: 1\n"                       // 1
      "chains:\n"                          // 2
      "  - id: c\n"                        // 3
      "    name: n\n"                      // 4
      "    description: d\n"               // 5
      "    severity: high\n"               // 6
      "    attack: [T1059]\n"              // 7
      "    steps:\n"                       // 8
      "      - event_type: FILE_WRITE\n";  // 9
  struct Case {
    std::string what;
    std::string text;
    std::string want;
  };
  // In the alias case, sixteen copies of the 4000 character pattern joined by bars make 16 * 4000
  // + 15 = 64015 characters, still under the limit of 65536. A seventeenth copy brings the total
  // to 68016 and is what crosses it, so the repeats cannot be trimmed freely.
  const Case cases[] = {
      {"not YAML", "version: 1\nchains: [\n",
       "bad.yaml:3: not valid YAML: end of sequence flow not found"},
      {"empty file", "", "bad.yaml:1: version: required (the file is empty)"},
      {"not a map", "- 1\n", "bad.yaml:1: must be a map"},
      {"two documents", "version: 1\n---\nversion: 1\n",
       "bad.yaml:3: a chain file holds one YAML document only"},
      {"version missing", "chains: []\n", "bad.yaml:1: version: required"},
      {"wrong version", "version: 2\n", "bad.yaml:1: version: must be 1"},
      {"unknown top-level key", "version: 1\nchain: []\n",
       "bad.yaml:2: chain: unknown key (expected one of: version, include, disable, patterns, "
       "chains)"},
      {"repeated key", "version: 1\nversion: 1\n", "bad.yaml:2: version: repeated key"},
      {"typo in a step key", chain_head + "        path_matches: /tmp/\n",
       "bad.yaml:10: chains[0].steps[0].path_matches: unknown key (expected one of: event_type, "
       "label, process_match, process_not_match, cmdline_match, cmdline_not_match, path_match, "
       "path_not_match, remote_port_in, remote_ip_match, remote_ip_not_match, dns_host_match, "
       "dns_host_not_match, parent_name_match, parent_name_not_match, extra_match, "
       "extra_not_match, path_must_match_step, lineage_must_match_step, min_delay_seconds, "
       "max_delay_seconds, must_be_same_lineage, min_repeat_count)"},
      {"uid_in", chain_head + "        uid_in: [0]\n",
       "bad.yaml:10: chains[0].steps[0].uid_in: not supported: events carry no user id to "
       "compare it with"},
      {"unknown event type", chain_head + "      - event_type: FILE_WRITTEN\n",
       "bad.yaml:10: chains[0].steps[1].event_type: unknown event type \"FILE_WRITTEN\" "
       "(expected one of: " +
           [] {
             // The list of event types is built from ALL_EVENT_TYPES by a lambda called on the
             // spot, so a new type needs no edit here, but the parser must list the types in the
             // same order.
             std::string known;
             for (EventType e : ALL_EVENT_TYPES) {
               known += (known.empty() ? "" : ", ") + std::string(to_string(e));
             }
             return known;
           }() +
           ")"},
      {"event type missing", chain_head + "      - label: x\n",
       "bad.yaml:10: chains[0].steps[1].event_type: required"},
      {"unknown ref", chain_head + "        path_match: {ref: DROP_DIR}\n",
       "bad.yaml:10: chains[0].steps[0].path_match.ref: unknown pattern name \"DROP_DIR\""},
      {"unknown pattern form", chain_head + "        path_match: {regex: x}\n",
       "bad.yaml:10: chains[0].steps[0].path_match: must be a regular expression, or a map with "
       "one of ref, names, paths, prefixes, any"},
      {"invalid regular expression", chain_head + "        path_match: '^/tmp/(x'\n",
       "bad.yaml:10: chains[0].steps[0].path_match: invalid regular expression: missing ): "
       "^/tmp/(x"},
      {"invalid regular expression in extra_match",
       chain_head + "        extra_match: {access: '[read'}\n",
       "bad.yaml:10: chains[0].steps[0].extra_match.access: invalid regular expression: "
       "unterminated character set"},
      {"empty pattern", chain_head + "        path_match: ''\n",
       "bad.yaml:10: chains[0].steps[0].path_match: must not be empty"},
      {"empty names", chain_head + "        process_match: {names: []}\n",
       "bad.yaml:10: chains[0].steps[0].process_match.names: must name at least one entry"},
      {"shadowing a built-in pattern", "version: 1\npatterns:\n  DROP_DIRS: x\n",
       "bad.yaml:3: patterns.DROP_DIRS: is the name of a built-in pattern and may not be "
       "redefined"},
      {"empty steps",
       "version: 1\nchains:\n  - id: c\n    name: n\n    description: d\n"
       "    severity: high\n    attack: [T1059]\n    steps: []\n",
       "bad.yaml:8: chains[0].steps: must be a list of at least one step"},
      {"steps missing",
       "version: 1\nchains:\n  - id: c\n    name: n\n    description: d\n"
       "    severity: high\n    attack: [T1059]\n",
       "bad.yaml:3: chains[0].steps: required"},
      {"bad severity",
       "version: 1\nchains:\n  - id: c\n    name: n\n    description: d\n"
       "    severity: severe\n    attack: [T1059]\n"
       "    steps: [{event_type: FILE_WRITE}]\n",
       "bad.yaml:6: chains[0].severity: unknown severity \"severe\" (expected info, medium, high "
       "or critical)"},
      {"bad enforcement", one_step_chain("", "    enforcement: sometimes\n"),
       "bad.yaml:8: chains[0].enforcement: unknown enforcement class \"sometimes\" (expected "
       "annihilation, all or never)"},
      {"bad attack id",
       "version: 1\nchains:\n  - id: c\n    name: n\n    description: d\n"
       "    severity: high\n    attack: [T1059, t1053.003]\n"
       "    steps: [{event_type: FILE_WRITE}]\n",
       "bad.yaml:7: chains[0].attack[1]: \"t1053.003\" is not an ATT&CK technique id (T1234 or "
       "T1234.001)"},
      {"attack missing",
       "version: 1\nchains:\n  - id: c\n    name: n\n    description: d\n"
       "    severity: high\n    steps: [{event_type: FILE_WRITE}]\n",
       "bad.yaml:3: chains[0].attack: required: the ATT&CK technique ids the chain covers"},
      {"bad id",
       "version: 1\nchains:\n  - id: My-Chain\n    name: n\n    description: d\n"
       "    severity: high\n    attack: [T1059]\n    steps: [{event_type: FILE_WRITE}]\n",
       "bad.yaml:3: chains[0].id: \"My-Chain\" is not made of a-z, 0-9 and _ only"},
      {"id repeated within the file",
       one_step_chain("") + "  - id: c\n    name: n\n    description: d\n    severity: high\n"
                            "    attack: [T1059]\n    steps: [{event_type: FILE_WRITE}]\n",
       "bad.yaml:10: chains[1].id: \"c\" is used by another chain of this file"},
      {"pivot to a later step",
       chain_head + "      - event_type: FILE_EXECUTE\n"
                    "        path_must_match_step: 1\n",
       "bad.yaml:11: chains[0].steps[1].path_must_match_step: must refer to an event matched "
       "before this step (0 to 0)"},
      {"pivot on the first step", chain_head + "        lineage_must_match_step: 0\n",
       "bad.yaml:10: chains[0].steps[0].lineage_must_match_step: the first step has no earlier "
       "event to refer to"},
      {"wrong type", chain_head + "        must_be_same_lineage: sometimes\n",
       "bad.yaml:10: chains[0].steps[0].must_be_same_lineage: must be true or false"},
      {"delay not a number", chain_head + "        max_delay_seconds: soon\n",
       "bad.yaml:10: chains[0].steps[0].max_delay_seconds: must be a number, not \"soon\""},
      {"port out of range", chain_head + "        remote_port_in: [22, 70000]\n",
       "bad.yaml:10: chains[0].steps[0].remote_port_in[1]: a port is from 0 to 65535"},
      {"pattern repeated through aliases beyond any use",
       "version: 1\npatterns:\n  A: &a {any: [&b '" + std::string(4000, 'x') +
           "', *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b]}\n",
       "bad.yaml:3: patterns.A: longer than 65536 characters once composed"},
      {"relative include", "version: 1\ninclude: [pack.yaml]\n",
       "bad.yaml:2: include[0]: \"pack.yaml\" is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedChainFile parsed = parse_chain_file(c.text, "bad.yaml");
    // A refused file yields no chains, not even the sound ones: in the case of the repeated id the
    // first chain is valid and is still dropped.
    EXPECT_TRUE(parsed.chains.empty());
    // One fault must give one message, without follow-up errors. On failure the full list is
    // printed to show what else was reported.
    ASSERT_EQ(parsed.errors.size(), 1u) << ::testing::PrintToString(parsed.errors);
    EXPECT_EQ(parsed.errors[0], c.want);
  }
}

// ---- Loading a set ------------------------------------------------------------

const char kGoodChain[] =
    "version: 1\n"
    "chains:\n"
    "  - id: marker_spawn\n"
    "    name: Marker program started\n"
    "    description: d\n"
    "    severity: high\n"
    "    attack: [T1059]\n"
    "    steps:\n"
    "      - event_type: PROCESS_SPAWN\n"
    "        process_match: {names: [marker-prog]}\n";

// Keeps the order of set.chains, so callers can test the position of a chain as well as its
// presence.
std::vector<std::string> ids(const ChainSet& set) {
  std::vector<std::string> out;
  for (const ChainDefinition& c : set.chains) out.push_back(c.chain_id);
  return out;
}

TEST(ChainSetTest, DirectoryLoadsGoodFilesAndRefusesBadOnes) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "d");
  dir.write("d/a-good.yaml", kGoodChain);
  dir.write("d/b-bad.yaml", "version: 1\nchains:\n  - id: x\n");
  // Neither this text file, the dot file nor the directory with a .yaml name below may appear in
  // set.files. The hidden file holds broken YAML, so reading it by mistake would show up as a
  // refusal.
  dir.write("d/notes.txt", "not a chain file");
  dir.write("d/.hidden.yaml", "garbage: [");
  std::filesystem::create_directory(dir.path() / "d" / "sub.yaml");

  ChainSet set = load_chain_set({dir.path() / "d"});
  EXPECT_FALSE(set.all_loaded());
  // Only the two regular .yaml files count, and the indexes below rely on their being loaded in
  // name order, a-good before b-bad.
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.files[0].path, (dir.path() / "d" / "a-good.yaml").string());
  EXPECT_FALSE(set.files[0].refused);
  EXPECT_EQ(set.files[0].chains, 1u);
  EXPECT_TRUE(set.files[1].refused);
  EXPECT_EQ(set.files[1].errors.front(),
            (dir.path() / "d" / "b-bad.yaml").string() + ":3: chains[0].name: required");
  EXPECT_EQ(set.builtin_chains, 21u);
  // The 21 built-in chains come first and the one from a-good.yaml is added at the end. The
  // refused neighbour adds nothing and does not hold back the good file.
  ASSERT_EQ(set.chains.size(), 22u);
  EXPECT_EQ(set.chains.back().chain_id, "marker_spawn");
  EXPECT_EQ(set.chains.back().source, (dir.path() / "d" / "a-good.yaml").string());

  // The agent's log: one ERROR line for the refused file, naming file:line: field: problem.
  base::LogCapture capture;
  log_chain_set(set, base::agent_logger());
  const auto errors = capture.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // Only the first error is quoted and the others are counted: the chain in b-bad.yaml has nothing
  // but an id, which gives five errors, one shown and four more.
  EXPECT_EQ(errors[0], "Chain file refused: " + (dir.path() / "d" / "b-bad.yaml").string() +
                           ":3: chains[0].name: required (and 4 more errors)");
}

TEST(ChainSetTest, RepeatedIdsAreRefused) {
  testing::TempDir dir;
  const auto first = dir.write("first.yaml", kGoodChain);
  const auto again = dir.write("again.yaml", kGoodChain);
  std::string builtin_text = kGoodChain;
  // Twelve is the length of "marker_spawn", whose first occurrence is the id line. The rest of the
  // text stays the same, so the clash with the library comes from the id alone.
  builtin_text.replace(builtin_text.find("marker_spawn"), 12, "reverse_shell_connection");
  const auto builtin_id = dir.write("builtin-id.yaml", builtin_text);

  // The order of the arguments decides which file keeps the id: the first one loaded holds it and
  // the later ones are refused.
  ChainSet set = load_chain_set({first, again, builtin_id});
  ASSERT_EQ(set.files.size(), 3u);
  EXPECT_FALSE(set.files[0].refused);
  ASSERT_TRUE(set.files[1].refused);
  // Comparing the whole vector also proves that there is no second error. The message names the
  // file that already holds the id, not just the id.
  EXPECT_EQ(set.files[1].errors,
            std::vector<std::string>{again.string() +
                                     ":3: chains[0].id: \"marker_spawn\" is already loaded from " +
                                     first.string() +
                                     "; a chain is changed by disabling it and adding one under "
                                     "a new id"});
  ASSERT_TRUE(set.files[2].refused);
  EXPECT_EQ(set.files[2].errors,
            std::vector<std::string>{
                builtin_id.string() +
                ":3: chains[0].id: \"reverse_shell_connection\" is already loaded from "
                "builtin.yaml (built in); a chain is changed by disabling it and adding one "
                "under a new id"});
  // 21 built-in chains plus the one from first.yaml.
  EXPECT_EQ(set.chains.size(), 22u);
  // The built-in chain is the library's, untouched.
  const auto loaded = ids(set);
  // A count of one rules out both a duplicate entry and the loss of the built-in chain.
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "reverse_shell_connection"), 1);
}

TEST(ChainSetTest, DisableRemovesChainsAndIsReported) {
  testing::TempDir dir;
  const auto tuning = dir.write("tuning.yaml",
                                "version: 1\n"
                                "disable:\n"
                                "  - credential_read_any_egress\n"
                                "  - marker_spawn\n"
                                "  - no_such_chain\n");
  // Disables apply to chains loaded after the file too.
  const auto later = dir.write("later.yaml", kGoodChain);
  ChainSet set = load_chain_set({tuning, later});
  EXPECT_TRUE(set.all_loaded());
  const auto loaded = ids(set);
  // 21 built-in chains and one from later.yaml make 22, less the two disabled ones.
  EXPECT_EQ(loaded.size(), 20u);
  EXPECT_EQ(std::find(loaded.begin(), loaded.end(), "credential_read_any_egress"), loaded.end());
  EXPECT_EQ(std::find(loaded.begin(), loaded.end(), "marker_spawn"), loaded.end());
  // Only entries that removed a chain are listed. The unknown id becomes a warning on its file
  // instead, and the file still counts as loaded.
  ASSERT_EQ(set.disabled.size(), 2u);
  EXPECT_EQ(set.disabled[0].chain_id, "credential_read_any_egress");
  EXPECT_EQ(set.disabled[0].file, tuning.string());
  EXPECT_EQ(set.files[0].warnings,
            std::vector<std::string>{tuning.string() +
                                     ":5: disable[2]: no chain \"no_such_chain\" is loaded; "
                                     "nothing disabled"});
  // The order of the rest of the library is kept.
  EXPECT_EQ(loaded.front(), "download_then_execute");
  // The last chain is a built-in one again, because marker_spawn, which would have followed it,
  // has been removed.
  EXPECT_EQ(loaded.back(), "procfs_environ_harvest_egress");

  base::LogCapture capture;
  log_chain_set(set, base::agent_logger());
  // Contains is used because the set holds a second disabled chain and an unknown id, so other
  // warnings may stand beside this one.
  EXPECT_THAT(capture.messages("WARNING"),
              ::testing::Contains("Chain disabled: credential_read_any_egress (by " +
                                  tuning.string() + ")"));
}

TEST(ChainSetTest, IncludesLoadRightAfterTheirFile) {
  testing::TempDir dir;
  const auto pack = dir.write("pack.yaml", kGoodChain);
  const auto nested = dir.write("nested.yaml", "version: 1\ninclude: [" + pack.string() + "]\n");
  std::filesystem::create_directory(dir.path() / "d");
  // The numeric prefixes fix the load order in the directory, which the indexes below depend on.
  dir.write("d/10-pack.yaml", "version: 1\ninclude: [" + pack.string() + "]\n");
  dir.write("d/20-missing.yaml",
            "version: 1\ninclude: [" + (dir.path() / "gone.yaml").string() + "]\n");
  dir.write("d/30-nested.yaml", "version: 1\ninclude: [" + nested.string() + "]\n");

  ChainSet set = load_chain_set({dir.path() / "d"});
  // The five entries are 10-pack, pack, 20-missing, 30-nested and nested. The file that does not
  // exist gets no entry of its own; the error goes to the file that asked for it.
  ASSERT_EQ(set.files.size(), 5u) << set.files.back().path;
  EXPECT_EQ(set.files[0].path, (dir.path() / "d" / "10-pack.yaml").string());
  EXPECT_EQ(set.files[1].path, pack.string());
  EXPECT_EQ(set.files[1].chains, 1u);
  EXPECT_TRUE(set.files[2].refused);
  EXPECT_EQ(set.files[2].errors.front(),
            (dir.path() / "d" / "20-missing.yaml").string() + ":2: include[0]: \"" +
                (dir.path() / "gone.yaml").string() + "\" does not exist");
  EXPECT_FALSE(set.files[3].refused);  // 30-nested itself is fine
  EXPECT_TRUE(set.files[4].refused);   // nested.yaml may not include further
  EXPECT_EQ(set.files[4].errors.front(),
            nested.string() + ":2: include[0]: an included file may not include further files");
  // The pack is loaded through 10-pack.yaml alone. Since nested.yaml is refused, its include does
  // not bring the same ids in a second time.
  EXPECT_EQ(set.chains.size(), 22u);
}

TEST(ChainSetTest, UntrustedFilesAreRefusedOnlyWhenAsked) {
  testing::TempDir dir;
  const auto file = dir.write("open.yaml", kGoodChain);
  ::chmod(file.c_str(), 0666);
  // The mode was set by an explicit chmod, which the process umask does not reduce as it would the
  // mode of a newly created file, so 0666 is exactly what the check sees.
  ChainSet strict = load_chain_set({file}, {.require_trusted_files = true});
  ASSERT_EQ(strict.files.size(), 1u);
  ASSERT_TRUE(strict.files[0].refused);
  EXPECT_EQ(strict.files[0].errors.front(),
            file.string() +
                ": refused: writable by group or others (mode 0666); a chain file can switch "
                "detections off");
  // Refusing the file leaves the built-in library loaded in full.
  EXPECT_EQ(strict.chains.size(), 21u);

  std::filesystem::create_directory(dir.path() / "d");
  dir.write("d/a.yaml", kGoodChain);
  ::chmod((dir.path() / "d").c_str(), 0777);
  ChainSet strict_dir = load_chain_set({dir.path() / "d"}, {.require_trusted_files = true});
  // A directory open to all is refused as a whole: the single entry carries the path of the
  // directory, and a.yaml inside it is not listed.
  ASSERT_EQ(strict_dir.files.size(), 1u);
  EXPECT_TRUE(strict_dir.files[0].refused);
  EXPECT_EQ(strict_dir.files[0].path, (dir.path() / "d").string());

  // The same file, still with mode 0666, loads when the option is not given, so the check is off
  // by default.
  ChainSet lax = load_chain_set({file});
  EXPECT_TRUE(lax.all_loaded());
  EXPECT_EQ(lax.chains.size(), 22u);
}

// ---- New predicates and known_good through the engine ------------------------

TEST(ChainFileTest, NegativePredicatesAndKnownGoodInTheEngine) {
  ParsedChainFile parsed = parse_chain_file(
      "version: 1\n"
      "chains:\n"
      "  - id: odd_exec\n"
      "    name: n\n"
      "    description: d\n"
      "    severity: high\n"
      "    attack: [T1059]\n"
      "    known_good:\n"
      "      ancestors: [ansible]\n"
      "      strong_ancestors: [dpkg]\n"
      "    steps:\n"
      "      - event_type: PROCESS_SPAWN\n"
      "        process_match: {names: [odd]}\n"
      "        cmdline_not_match: '--safe'\n"
      "        parent_name_not_match: {names: [cron]}\n"
      "        extra_not_match: {exe_state: '^memfd$'}\n",
      "k.yaml");
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
  // The engine gets the parsed chain alone and none of the built-in ones, so whatever ingest
  // returns comes from odd_exec.
  ChainEngine engine(parsed.chains);
  double t = 1000;
  auto spawn = [&](std::string cmd, std::string parent, std::string exe_state) {
    OSEvent e;
    e.event_type = EventType::PROCESS_SPAWN;
    // The lambda advances the shared clock before each event, so the first one has both timestamp
    // and pid 1001 and the next 1002. No two cases share a process.
    e.timestamp = t += 1;
    e.pid = static_cast<std::int64_t>(t);
    e.process_name = "odd";
    e.process_cmdline = std::move(cmd);
    e.extra.set("parent_name", std::move(parent));
    // An empty state leaves the key out altogether. The first case then shows that a missing value
    // does not trip extra_not_match.
    if (!exe_state.empty()) e.extra.set("exe_state", std::move(exe_state));
    return engine.ingest(std::move(e));
  };
  struct Case {
    std::string cmd, parent, exe_state;
    std::optional<std::string> verdict;  // nullopt: no match returned
    std::vector<std::string> signals;
  };
  // The process name fits in every case, so one other value decides the result. The parent
  // "ansible-playbook" satisfies the ancestor entry "ansible" although the names differ, and the
  // signal reports the entry, not the process. Such an ordinary ancestor softens the verdict but
  // still returns the match, while a strong one withholds it.
  const Case cases[] = {
      {"odd --run", "bash", "", "PASS", {}},
      {"odd --safe", "bash", "", std::nullopt, {}},      // cmdline_not_match
      {"odd --run", "cron", "", std::nullopt, {}},       // parent_name_not_match
      {"odd --run", "bash", "memfd", std::nullopt, {}},  // extra_not_match
      {"odd --run", "bash", "deleted", "PASS", {}},
      {"odd --run", "ansible-playbook", "", "SOFT_SUPPRESS", {"ancestor:ansible"}},
      {"odd --run", "dpkg", "", std::nullopt, {}},  // strong: HARD_SUPPRESS, not returned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " / " + c.parent + " / " + c.exe_state);
    auto out = spawn(c.cmd, c.parent, c.exe_state);
    // Leaves the iteration before out[0] is read, as the vector is expected to be empty here.
    if (!c.verdict) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_string(out[0].defensive_context->verdict), *c.verdict);
    EXPECT_EQ(out[0].defensive_context->signals, c.signals);
    // The chain sets no enforcement, so the match carries the user default, even for a verdict of
    // PASS.
    EXPECT_EQ(out[0].enforcement, EnforcementClass::NEVER);
  }
}

}  // namespace
}  // namespace bastrel::detector
