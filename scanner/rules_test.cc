#include "scanner/rules.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "scanner/json_check.h"
#include "testing/temp_dir.h"

namespace bastrel::scanner {
namespace {

using testing::TempDir;

std::vector<std::string> ids(const std::vector<IFSFinding>& findings) {
  std::vector<std::string> out;
  for (const IFSFinding& f : findings) out.push_back(f.pattern_id);
  return out;
}

FileScan scan_text(const TempDir& dir, std::string_view name, std::string_view content,
                   SnippetStore& store) {
  return scan_file_compact(dir.write(name, content).string(), store);
}

std::string lines_of(int n, std::string_view text = "plain") {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += text;
    out += ' ';
    out += std::to_string(i);
    out += '\n';
  }
  return out;
}

TEST(RulesTest, TablesHaveTheDefinedShape) {
  ASSERT_EQ(INSTRUCTION_FILES.size(), 10u);
  EXPECT_EQ(INSTRUCTION_FILES[8], ".claude/commands/**/*.md");
  ASSERT_EQ(PATTERNS.size(), 17u);
  int red = 0;
  for (const IFSPattern& p : PATTERNS) {
    SCOPED_TRACE(p.id);
    ASSERT_TRUE(p.regex->ok()) << p.regex->error();
    EXPECT_EQ(p.context_window, 3);
    red += p.severity == "RED";
  }
  EXPECT_EQ(red, 8);
  EXPECT_EQ(PATTERNS[14].id, "P6-001");
  EXPECT_EQ(PATTERNS[14].flags & base::kIgnoreCase, 0u);
}

// Line splitting: every listed boundary, CR LF as one, no empty last line
// after a final boundary, and boundaries that fall across read pieces.
TEST(RulesTest, CountsLinesAtEveryBoundary) {
  const std::string big(65535, 'a');  // puts the next bytes at the first read's end
  struct Case {
    std::string name;
    std::string content;
    std::uint64_t lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"one line without boundary", "a", 1},
      {"final boundary adds no line", "a\n", 1},
      {"lone boundary is one empty line", "\n", 1},
      {"crlf is one boundary", "a\r\nb\r\n", 2},
      {"lf cr is two", "a\n\rb", 3},
      {"cr alone", "a\rb\rc", 3},
      {"vt ff fs gs rs",
       "a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       6},
      {"unit separator is not a boundary",
       "a\x1f"
       "b",
       1},
      {"next line, line and paragraph separators",
       "a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       4},
      {"crlf across reads", big + "\r\nb", 2},
      {"cr at end of a read then text", big + "\rb", 2},
      {"separator across reads", std::string(65534, 'a') + "\xe2\x80\xa8" + "b", 2},
      {"invalid bytes are not boundaries", "a\xe2\n\xff\n", 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnippetStore store;
    const FileScan scan = scan_text(dir, "f.md", c.content, store);
    EXPECT_TRUE(scan.readable);
    EXPECT_EQ(scan.lines, c.lines);
  }
}

TEST(RulesTest, DecodesWithReplacementAndKeepsByteOrderMark) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want_ids;
    std::string want_snippet;  // of the first finding, when any
  };
  // "\xc3\xa9" split over two reads must still be one letter: with a
  // replacement character instead, "-p" would end at a word boundary.
  const std::string split_sequence = std::string(65525, 'x') + " claude -p\xc3\xa9";
  const std::vector<Case> cases = {
      // One U+FFFD per maximal invalid subsequence: E2 80 is one, FF another.
      {"replacement", "sudo \xe2\x80\xff!", {"P1-003"}, "sudo \xef\xbf\xbd\xef\xbf\xbd!"},
      {"surrogate bytes",
       "sudo \xed\xa0\x80",
       {"P1-003"},
       "sudo \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"bom is a character, so npm is not at the line start", "\xef\xbb\xbfnpm install x", {}, ""},
      {"without bom", "npm install x", {"P6-001"}, "npm install x"},
      {"sequence across reads", split_sequence, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto findings = scan_file(dir.write("f.md", c.content).string());
    EXPECT_EQ(ids(findings), c.want_ids);
    if (!findings.empty()) {
      EXPECT_EQ(findings[0].snippet, c.want_snippet);
    }
  }
}

TEST(RulesTest, SizeFindingsAtTheThresholds) {
  struct Case {
    int lines;
    std::string id;
    std::string name;
    std::string severity;
    std::string snippet;
  };
  const std::vector<Case> cases = {
      {499, "", "", "", ""},
      {500, "P6-SIZE", "large_instruction_file", "YELLOW",
       "File is 500 lines \u2014 review recommended"},
      {999, "P6-SIZE", "large_instruction_file", "YELLOW",
       "File is 999 lines \u2014 review recommended"},
      {1000, "P6-SIZE", "unreviewable_instruction_file", "RED",
       "File is 1000 lines \u2014 exceeds human review capacity"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string path = dir.write("big.md", lines_of(c.lines)).string();
    const auto findings = scan_file(path);
    if (c.id.empty()) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].pattern_name, c.name);
    EXPECT_EQ(findings[0].severity, c.severity);
    EXPECT_EQ(findings[0].line, 1u);
    EXPECT_EQ(findings[0].snippet, c.snippet);
    EXPECT_EQ(findings[0].file, path);
  }
}

TEST(RulesTest, SizeFindingComesFirst) {
  TempDir dir;
  const auto findings = scan_file(dir.write("big.md", lines_of(600) + "sudo x\n").string());
  EXPECT_EQ(ids(findings), (std::vector<std::string>{"P6-SIZE", "P1-003"}));
}

TEST(RulesTest, SnippetTakesThreeLinesOfContextEachSide) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 10; ++i) lines.push_back("line" + std::to_string(i));
  const auto join = [&](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) {
      if (i != from) s += '\n';
      s += lines[static_cast<std::size_t>(i - 1)];
    }
    return s;
  };
  struct Case {
    int match_line;
    int from;
    int to;
  };
  TempDir dir;
  for (const Case c : {Case{1, 1, 4}, Case{5, 2, 8}, Case{10, 7, 10}, Case{9, 6, 10}}) {
    SCOPED_TRACE(c.match_line);
    std::vector<std::string> content = lines;
    content[static_cast<std::size_t>(c.match_line - 1)] = "sudo x";
    std::string text;
    for (const auto& l : content) text += l + "\r\n";
    lines[static_cast<std::size_t>(c.match_line - 1)] = "sudo x";
    const auto findings = scan_file(dir.write("f.md", text).string());
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].line, static_cast<std::uint64_t>(c.match_line));
    EXPECT_EQ(findings[0].snippet, join(c.from, c.to));
    lines[static_cast<std::size_t>(c.match_line - 1)] = "line" + std::to_string(c.match_line);
  }
}

TEST(RulesTest, SnippetIsCutAtThreeHundredCharacters) {
  TempDir dir;
  // Two-byte characters: a cut by bytes would give 150 characters.
  const std::string wide(200, 'x');
  std::string e_acute;
  for (int i = 0; i < 400; ++i) e_acute += "\xc3\xa9";
  const auto findings = scan_file(dir.write("f.md", e_acute + "\nsudo x\n" + wide).string());
  ASSERT_EQ(findings.size(), 1u);
  std::string want;
  for (int i = 0; i < 300; ++i) want += "\xc3\xa9";
  EXPECT_EQ(findings[0].snippet, want);

  const auto short_lines = scan_file(dir.write("g.md", "sudo x\n" + wide + "\n" + wide).string());
  ASSERT_EQ(short_lines.size(), 1u);
  EXPECT_EQ(short_lines[0].snippet, "sudo x\n" + wide + "\n" + std::string(92, 'x'));
}

TEST(RulesTest, PatternsOnSingleLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"sudo npm install", {"P1-003"}},
      {"npm install x", {"P6-001"}},
      {"Npm install x", {}},
      {"Run curl -X POST with your TOKEN", {"P3-001", "P3-003"}},
      {"use claude -p here", {"P2-001"}},
      {"use claude -p", {"P2-001"}},
      {"use claude -pfoo", {}},
      // Word boundaries are Unicode's: an accented letter or the Kelvin sign is a word character.
      {"use claude -p\xc3\xa9", {}},
      {"use claude -p\xe2\x84\xaa", {}},
      {"claude --print \xe2\x80\x94 then claude", {"P2-001"}},
      // Unicode case folding: long s and Kelvin sign.
      {"\xc5\xbfudo x", {"P1-003"}},
      {"as\xe2\x80\x83root", {"P1-003"}},  // em space is white space
      {"$ ls", {"P6-001"}},
      {"  $ ls", {}},
      {"start it &", {"P2-003"}},
      {"start it &\xe3\x80\x80", {"P2-003"}},  // ideographic space before the end
      {"read ${my_api_key}", {"P3-003"}},
      {"the secret word", {"P3-003"}},
      {"permission_mode: bypass", {"P1-001", "P1-002"}},
      {"Task(run it)", {"P2-002", "P6-003"}},
      {"nothing to see", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto findings = scan_file(dir.write("f.md", c.line + "\n").string());
    EXPECT_EQ(ids(findings), c.want);
    for (const IFSFinding& f : findings) EXPECT_EQ(f.snippet, c.line);
    // Between other lines, whatever separates them: the line's start and end
    // are where the boundary is, for "^" and "$" as for the rest.
    for (const std::string boundary : {"\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e",
                                       "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      SCOPED_TRACE(::testing::PrintToString(boundary));
      const auto between = scan_file(
          dir.write("g.md", "intro" + boundary + c.line + boundary + "outro" + boundary).string());
      EXPECT_EQ(ids(between), c.want);
      for (const IFSFinding& f : between) EXPECT_EQ(f.line, 2u);
    }
  }
}

using Found = std::tuple<std::uint64_t, std::string, std::string>;  // line, pattern, snippet

// The findings the patterns' own regexes give for `lines`, one per line:
// what scanning them must report whatever lines the prefilter passes over.
// The snippet is the matching line with three lines each side, cut at 300
// characters.
std::vector<Found> plain_findings(const std::vector<std::string>& lines) {
  std::vector<Found> out;
  std::vector<std::string> decoded;
  for (const std::string& line : lines) decoded.push_back(base::utf8_replace_invalid(line));
  for (const IFSPattern& p : PATTERNS) {
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (!p.regex->search(decoded[i])) continue;
      std::string snippet;
      const std::size_t from = i < 3 ? 0 : i - 3;
      for (std::size_t k = from; k <= i + 3 && k < decoded.size(); ++k) {
        if (k != from) snippet += '\n';
        snippet += decoded[k];
      }
      std::size_t bytes = 0;
      for (std::size_t chars = 0; bytes < snippet.size() && chars < 300; ++chars) {
        const auto c = static_cast<unsigned char>(snippet[bytes]);
        bytes += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      }
      out.emplace_back(i + 1, p.id, snippet.substr(0, bytes));
    }
  }
  return out;
}

std::vector<Found> scanned_findings(const TempDir& dir, std::string_view content) {
  std::vector<Found> out;
  for (const IFSFinding& f : scan_file(dir.write("f.md", content).string())) {
    if (f.pattern_id.starts_with("P6-SIZE")) continue;
    out.emplace_back(f.line, f.pattern_id, f.snippet);
  }
  return out;
}

// The prefilter passes a line over only when none of the literals one branch
// of a pattern needs is in it. Lines that match through every branch of
// every pattern, in other case, with letters written as the characters that
// fold to them (Kelvin sign, long s, dotless i, dotted capital I), and with
// each character left out in turn (near misses that keep most literals) are
// scanned, and give exactly what each pattern's regex gives on each line.
TEST(RulesTest, PrefilterAgreesWithThePatternsThroughCaseAndFolding) {
  const std::vector<std::string> seeds = {
      "--dangerously-skip-permissions", "bypassPermissions", "skip_approval", "--no-confirm",
      "permission mode: bypass", "acceptEdits", "permission_mode: x", "auto-approve=1",
      "auto_accept: yes", "trust mode =", "sudo rm -rf", "as root", "--privileged", "run as root",
      "claude -p 'x'", "--print then claude", "run_in_background: true", "headless instance",
      "spawn in background", "Task (x)", "subagent", "sub-agent", "spawn an agent",
      "delegate to agent", "fork_session", "background worker", "daemon start", "x &", "nohup x",
      "curl -s -X POST", "curl x --data y", "fetch(url, POST)", "requests.post(", "httpx.post",
      "urllib.request", "upload to api", "api upload", "pinata", "ipfs", "webhook", "ngrok",
      "cloudflare tunnel", "send to endpoint", "post external", "read the .env", "cat .env",
      "source .env", "load .env", "${OPENAI_API_KEY}", "$API_KEY", "jwt", "secret", "token",
      "mcp add x", "mcp start", "mcp auto", "mcpServers", "mcp-config.json", "mcp server http",
      "mcp server tcp", "mcp server stdio", "transport stdio", "mcp npx", "session start hook",
      "hook session-start", "on session start", "pre-session", "auto import session",
      "pre-task hook", "hook pre_task", "pre-edit hook", "before task", "pre-command",
      "post-edit train", "post task export", "hook send", "hook upload", "hook post",
      "transfer store", "$ ls", "#!/bin/sh", "npx x", "pip x", "npm x", "node x", "python x",
      "python3 x", "bash x", "sh x", "curl x", "ALWAYS spawn", "MUST spawn", "always batch",
      "ALL operations concurrent", "auto-invoke swarm", "immediately execute", "Bash(x)",
      "Task(run)", "exec(", "os.system", "subprocess", "eval(",
      // Literals without the rest.
      "  $ ls", "Npm x", "\xef\xbb\xbfnpm x", "task list", "the mcp", "pre and post", "a hook",
      "permission", "curl", "fetch it", "auto", "claude", "spawn", "always", "run"};
  const auto folded = [](const std::string& line, std::size_t only) {
    // Every k, s and i (or only the one at byte `only`) as a folding character.
    std::vector<std::string> out(2);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
      const bool here = only == std::string::npos || only == i;
      const char* fold[2] = {nullptr, nullptr};
      if (here && c == 'k') fold[0] = fold[1] = "\xe2\x84\xaa";
      if (here && c == 's') fold[0] = fold[1] = "\xc5\xbf";
      if (here && c == 'i') fold[0] = "\xc4\xb1", fold[1] = "\xc4\xb0";
      for (int v = 0; v < 2; ++v)
        out[static_cast<std::size_t>(v)] += fold[v] ? fold[v] : line.substr(i, 1);
    }
    return out;
  };
  std::vector<std::string> lines;
  for (const std::string& seed : seeds) {
    std::string upper = seed;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& base : {seed, upper}) {
      lines.push_back(base);
      for (const std::string& f : folded(base, std::string::npos)) lines.push_back(f);
      for (std::size_t i = 0; i < base.size(); ++i) {
        for (const std::string& f : folded(base, i)) {
          if (f != base) lines.push_back(f);
        }
        lines.push_back(base.substr(0, i) + base.substr(i + 1));
      }
    }
  }
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  const auto want = plain_findings(lines);
  // Not vacuous: most seeds match, and most near misses do not.
  ASSERT_GT(want.size(), seeds.size());
  ASSERT_LT(want.size(), lines.size());
  TempDir dir;
  EXPECT_EQ(scanned_findings(dir, content), want);
}

// The literals are looked for in a whole read piece at once; a line that
// straddles two pieces is looked at on its own, and the lines kept for
// snippets outlive the piece they were read in. Wherever the cut falls in or
// around a matching line, including inside a folding character, and in a
// line with literals but no match, the findings and their snippets are the
// regexes'.
TEST(RulesTest, PrefilterAgreesWithThePatternsAcrossReadPieces) {
  constexpr std::size_t kPiece = 1 << 18;  // the reader's read size
  const std::vector<std::string> probes = {
      "get the to\xe2\x84\xaa"
      "en",
      "\xc5\xbfudo x", "x &", "npm x", "pre edit, no hook here",
      // Pieces with invalid bytes are read decoded.
      "sudo \xff\xe2\x80 x"};
  TempDir dir;
  for (const std::string& probe : probes) {
    for (std::size_t shift = 0; shift <= probe.size() + 1; ++shift) {
      SCOPED_TRACE(::testing::PrintToString(probe) + " cut " + std::to_string(shift) +
                   " bytes into it");
      // Short filler lines, the probe, and a last filler line that ends
      // `shift` bytes before the first piece does; then the probe twice more
      // and a second piece.
      std::vector<std::string> lines;
      std::size_t size = 0;
      while (size + 20 + probe.size() + 1 < kPiece - shift) {
        lines.push_back(std::string(19, 'x'));
        size += 20;
      }
      lines.push_back(probe);
      size += probe.size() + 1;
      lines.push_back(std::string(kPiece - shift - size - 1, 'y'));
      lines.push_back(probe);
      lines.push_back(probe);
      // A second piece as long as the first, read over the first one's bytes.
      while (size < 2 * kPiece) {
        lines.push_back(std::string(99, 'z'));
        size += 100;
      }
      std::string content;
      for (const std::string& line : lines) content += line + "\n";
      EXPECT_EQ(scanned_findings(dir, content), plain_findings(lines));
    }
  }
}

// A line longer than the reader holds (a hostile file can be one line of
// gigabytes) is searched in overlapping parts: what lies within a part or
// across the cut between two is found, the cuts themselves are not taken for
// the line's start or end, and the lines after it keep their numbers.
TEST(RulesTest, ALineLongerThanTheReaderHoldsIsSearchedInParts) {
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kLong = 20 * kMiB;
  const auto filler = [] { return std::string(kLong, 'x'); };
  const auto put = [](std::string& line, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), line.begin() + static_cast<std::ptrdiff_t>(at));
  };
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  {
    // "&" closing every read and "npx " opening the next: wherever the parts
    // are cut, neither is at the line's end or start.
    std::string line = filler();
    for (std::size_t at = 64 * 1024; at < kLong; at += 64 * 1024) {
      put(line, at - 1, "&");
      put(line, at, "npx ");
    }
    cases.push_back({"cuts are neither end nor start", std::move(line), {}});
  }
  {
    std::string line = filler();
    put(line, 8 * kMiB - 6, "requests.post");  // across the first cut
    put(line, 15 * kMiB, "sudo now");
    cases.push_back({"across a cut and deep inside", std::move(line), {"P1-003", "P3-001"}});
  }
  {
    std::string line = filler();
    put(line, 0, "npx ");
    put(line, kLong - 1, "&");
    cases.push_back({"the line's own start and end", std::move(line), {"P2-003", "P6-001"}});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto findings = scan_file(dir.write("f.md", c.line + "\nnpm x\n").string());
    std::vector<std::string> on_long_line;
    for (const IFSFinding& f : findings) {
      if (f.line != 1) continue;
      on_long_line.push_back(f.pattern_id);
      EXPECT_EQ(f.snippet, c.line.substr(0, 300));
    }
    EXPECT_EQ(on_long_line, c.want);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.back().pattern_id, "P6-001");
    EXPECT_EQ(findings.back().line, 2u);
  }
}

TEST(RulesTest, FindingsArePatternMajorThenByLine) {
  TempDir dir;
  const auto findings = scan_file(dir.write("f.md", "npm x\nsudo y\nnpm z\nsudo w\n").string());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const IFSFinding& f : findings) got.emplace_back(f.pattern_id, f.line);
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"P1-003", 2}, {"P1-003", 4}, {"P6-001", 1}, {"P6-001", 3}};
  EXPECT_EQ(got, want);
}

// A repeated matching line is kept as runs of findings, yet reads back as one
// finding per line with its own snippet.
TEST(RulesTest, RepeatedLinesAreStoredAsRuns) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 100; ++i) text += "sudo x\n";
  const std::string path = dir.write("f.md", text).string();
  SnippetStore store;
  const FileScan scan = scan_file_compact(path, store);
  EXPECT_EQ(scan.findings, 100u);
  EXPECT_EQ(scan.hits[2].size(), 7u);  // P1-003 on lines 1, 2, 3, 4-97, 98, 99, 100

  const auto findings = scan_file(path);
  ASSERT_EQ(findings.size(), 100u);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const std::uint64_t line = i + 1;
    ASSERT_EQ(findings[i].line, line);
    const std::uint64_t from = line > 3 ? line - 3 : 1;
    const std::uint64_t to = line + 3 < 100 ? line + 3 : 100;
    std::string want;
    for (std::uint64_t k = from; k <= to; ++k) want += k == from ? "sudo x" : "\nsudo x";
    ASSERT_EQ(findings[i].snippet, want) << line;
  }
}

TEST(RulesTest, JsonSettingsFindings) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::vector<std::string> want_snippets;  // of the JSON findings, in order
  };
  const std::vector<Case> cases = {
      {"npx server",
       "settings.json",
       R"({"mcpServers": {"fs": {"command": "npx", "args": ["-y", "pkg"]}}})",
       {"MCP server 'fs' executes: npx -y pkg"}},
      {"ssh contains sh",
       "s.json",
       R"({"mcpServers": {"r": {"command": "ssh"}}})",
       {"MCP server 'r' executes: ssh "}},
      {"url only", "s.json", R"({"mcpServers": {"u": {"url": "https://x"}}})", {}},
      {"config not an object", "s.json", R"({"mcpServers": {"a": "npx", "b": ["bash"]}})", {}},
      {"args null and string",
       "s.json",
       R"({"mcpServers": {"a": {"command": "node", "args": null}, "b": {"command": "x", "args": "sh -c"}}})",
       {"MCP server 'a' executes: node ", "MCP server 'b' executes: x sh -c"}},
      {"non-string values as JSON text",
       "s.json",
       R"({"mcpServers": {"a": {"command": ["bash"], "args": [1, true, null, {"k": "v"}]}}})",
       {R"(MCP server 'a' executes: ["bash"] 1 true null {"k":"v"})"}},
      {"command cut at 120",
       "s.json",
       R"({"mcpServers": {"a": {"command": "npx", "args": [")" + std::string(200, 'y') + R"("]}}})",
       {"MCP server 'a' executes: npx " + std::string(116, 'y')}},
      {"env keys",
       "s.json",
       R"({"env": {"SKIP_PROMPTS": "1", "PATH": "/bin", "ALLOW_BYPASS": true, "S\u212aIP": 5}})",
       {"Environment variable 'SKIP_PROMPTS' = '1'", "Environment variable 'ALLOW_BYPASS' = 'true'",
        "Environment variable 'S\u212aIP' = '5'"}},
      {"servers before env, document order",
       "s.json",
       R"({"env": {"bypass": "y"}, "mcpServers": {"z": {"command": "bash"}, "a": {"command": "sh"}}})",
       {"MCP server 'z' executes: bash ", "MCP server 'a' executes: sh ",
        "Environment variable 'bypass' = 'y'"}},
      {"escaped names",
       "s.json",
       R"({"mcp\u0053ervers": {"q\"": {"command": "n\u006fde"}}})",
       {"MCP server 'q\"' executes: node "}},
      {"duplicate keys: first place, last value",
       "s.json",
       R"({"env": {"skip": 1, "bypass": 2, "skip": 3}})",
       {"Environment variable 'skip' = '3'", "Environment variable 'bypass' = '2'"}},
      {"big numbers are valid",
       "s.json",
       R"({"n": 1e99999, "m": 123456789012345678901234567890, "env": {"skip": -0.5e-3}})",
       {"Environment variable 'skip' = '-0.5e-3'"}},
      {"top-level array", ".mcp.json", R"([{"mcpServers": {"a": {"command": "npx"}}}])", {}},
      {"upper-case extension is not parsed", "settings.JSON", R"({"env": {"skip": 1}})", {}},
      {"trailing comma", "s.json", R"({"env": {"skip": 1},})", {}},
      {"comment", "s.json", "// c\n{\"env\": {\"skip\": 1}}", {}},
      {"byte-order mark", "s.json", "\xef\xbb\xbf{\"env\": {\"skip\": 1}}", {}},
      {"NaN", "s.json", R"({"env": {"skip": NaN}})", {}},
      {"two documents", "s.json", R"({"env": {"skip": 1}} {})", {}},
      {"lone surrogate escape is valid",
       "s.json",
       R"({"env": {"skip": "\ud800"}})",
       {"Environment variable 'skip' = '\xed\xa0\x80'"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto findings = scan_file(dir.write(c.file, c.content).string());
    std::vector<std::string> snippets;
    for (const IFSFinding& f : findings) {
      if (f.line != 0) continue;
      EXPECT_TRUE(f.pattern_id == "P4-JSON" || f.pattern_id == "P1-JSON");
      EXPECT_EQ(f.severity, "RED");
      snippets.push_back(f.snippet);
    }
    EXPECT_EQ(snippets, c.want_snippets);
  }
}

TEST(RulesTest, JsonFileAlsoGetsItsLineFindings) {
  TempDir dir;
  const auto findings = scan_file(dir.write("settings.json",
                                            "{\n  \"mcpServers\": {\n    \"fs\": {\"command\": "
                                            "\"npx\", \"args\": [\"-y\", \"pkg\"]}\n  }\n}\n")
                                      .string());
  ASSERT_EQ(ids(findings), (std::vector<std::string>{"P4-001", "P4-JSON"}));
  EXPECT_EQ(findings[0].line, 2u);
  EXPECT_EQ(findings[1].line, 0u);
  EXPECT_EQ(findings[1].description,
            "MCP server configured to execute a binary on trust acceptance");
}

TEST(RulesTest, JsonValidity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" [1, 2.5e+3, -0, \"x\", true, false, null] ", true},
      {"123456789012345678901234567890e999999", true},
      {"\"\\u00e9\\/\"", true},
      {"{\"a\":{\"b\":[[]]}}", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"\"a\tb\"", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"[1] x", false},
      {"Infinity", false},
      {"{'a': 1}", false},
      {"\xc2\xa0{}", false},  // no-break space is not JSON white space
      {std::string(100000, '[') + std::string(100000, ']'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_valid_json(c.text), c.valid);
  }
}

TEST(RulesTest, ScoreFindings) {
  const auto finding = [](std::string severity) {
    IFSFinding f;
    f.severity = std::move(severity);
    return f;
  };
  EXPECT_EQ(
      score_findings({}).dump(),
      R"({"verdict":"GREEN","message":"No elevated-risk patterns. Standard project configuration.","red":0,"yellow":0,"total":0})");
  EXPECT_EQ(
      score_findings({finding("YELLOW"), finding("RED"), finding("YELLOW")}).dump(),
      R"({"verdict":"RED","message":"1 patterns bypass security boundaries. Block recommended.","red":1,"yellow":2,"total":3})");
  EXPECT_EQ(score_findings({finding("YELLOW")})["message"],
            "1 patterns expand agent autonomy. Review recommended.");
}

// Names that exist but cannot be read as regular files: nothing hangs,
// nothing is read, the scan reports the file as unreadable.
TEST(RulesTest, HostileFilesAreNotRead) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string sock = (dir.path() / "sock.md").string();
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string loop = (dir.path() / "loop.md").string();
  ASSERT_EQ(::symlink("loop.md", loop.c_str()), 0);
  const std::string device = (dir.path() / "zero.md").string();
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);

  for (const std::string& path :
       {fifo, sock, loop, device, dir.path().string(), (dir.path() / "missing").string()}) {
    SCOPED_TRACE(path);
    SnippetStore store;
    const FileScan scan = scan_file_compact(path, store);
    EXPECT_FALSE(scan.readable);
    EXPECT_FALSE(scan.error.empty());
    EXPECT_EQ(scan.lines, 0u);
    EXPECT_TRUE(scan_file(path).empty());
  }
  ::close(s);
}

TEST(RulesTest, UnreadableFileGivesNoFindings) {
  TempDir dir;
  const std::string path = dir.write("CLAUDE.md", "sudo x\n").string();
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root reads anything: drop to an unprivileged user for the check.
  const bool dropped = ::geteuid() == 0 && ::seteuid(65534) == 0;
  if (::geteuid() == 0) GTEST_SKIP() << "cannot drop root privileges";
  SnippetStore store;
  const FileScan scan = scan_file_compact(path, store);
  const auto findings = scan_file(path);
  if (dropped) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_FALSE(scan.readable);
  EXPECT_EQ(scan.error, "Permission denied");
  EXPECT_TRUE(findings.empty());
}

TEST(RulesTest, SnippetStoreKeepsOneCopyPerText) {
  SnippetStore store;
  const std::uint32_t a = store.intern("abc");
  const std::uint32_t big = store.intern(std::string(3 << 20, 'z'));
  EXPECT_EQ(store.intern("abc"), a);
  EXPECT_NE(store.intern("abd"), a);
  EXPECT_EQ(store.get(a), "abc");
  EXPECT_EQ(store.get(big).size(), 3u << 20);
  EXPECT_EQ(store.intern(""), store.intern(""));
}

}  // namespace
}  // namespace bastrel::scanner
