/*
 * Tests the command line end to end, with the exact bytes of the report, JSON and SARIF outputs,
 * the wording on stderr and the exit status. Tests build small trees in a TempDir, call run or
 * run_in, and compare the returned Outcome with literal text or search it for fragments. Two work
 * below that level: one checks the path helpers directly, one calls scan_repo and write_json and
 * compares the result with scan_file on each file. The working directory, and in one test the
 * effective user, are changed for the whole process, so these tests must not run concurrently in
 * threads of one process.
 */
#include "scanner/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.h"
#include "testing/temp_dir.h"

namespace bastrel::scanner {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// What one call produced. The initial -1 is none of the statuses the command line returns (0, 1 or
// 2), so it cannot pass for a real result.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the command line in-process, capturing both streams.
Outcome run(std::vector<std::string> args) {
  // The program name takes slot 0, as in a real argv. It goes in before any pointer is taken,
  // because an insertion can move the strings and leave earlier data() pointers dangling.
  args.insert(args.begin(), "tressick");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null follows the C convention for argv. It is not counted in argc, which comes
  // from args.size().
  argv.push_back(nullptr);
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_size = 0, err_size = 0;
  // open_memstream grows a heap buffer behind an ordinary FILE*, so the writers run unchanged and
  // no temporary file is needed.
  std::FILE* out = open_memstream(&out_buf, &out_size);
  std::FILE* err = open_memstream(&err_buf, &err_size);
  Outcome r;
  r.status = run_tressick(static_cast<int>(args.size()), argv.data(), out, err);
  // Buffer pointer and size are only dependable after a flush or close, so both streams are closed
  // before the text is copied. The buffers then belong to the caller and are freed below.
  std::fclose(out);
  std::fclose(err);
  // Copying by size rather than up to the first NUL keeps any zero byte in the output visible to
  // the comparisons.
  r.out.assign(out_buf, out_size);
  r.err.assign(err_buf, err_size);
  std::free(out_buf);
  std::free(err_buf);
  return r;
}

// Runs with the working directory set to `dir`.
Outcome run_in(const fs::path& dir, std::vector<std::string> args) {
  // Relative targets such as "repo" make the expected text independent of the temporary
  // directory's name. The old directory is put back before returning, so the next test starts
  // where this one did.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  Outcome r = run(std::move(args));
  fs::current_path(old);
  return r;
}

// Parentheses matter here: with braces this would be a two-character string made of the character
// codes 60 and '=' instead of sixty equals signs.
const std::string kRule(60, '=');

// Builds the top of the expected report, up to the file list. Each entry in files is the whole
// text after the indent, counts included, such as "CLAUDE.md (1 lines, 1 findings)", and the
// number of entries gives the "Files scanned" figure.
std::string header(std::string_view repo, std::vector<std::string> files) {
  std::string s = "\n" + kRule + "\n  Varnel Bastrel \u2014 Instruction File Scanner v1.0.0\n" +
                  kRule + "\n  Repo: " + std::string(repo) +
                  "\n  Files scanned: " + std::to_string(files.size()) + "\n";
  for (const auto& f : files) s += "    " + f + "\n";
  return s;
}

TEST(NormalPathTest, Forms) {
  struct Case {
    std::string in, normal, parent;
  };
  // ".." is never folded into the name before it: "../x/../y" stays as it is, since x may be a
  // symbolic link and folding could then name another place. The parent just drops the last
  // component, giving "../x/..". The root is its own parent, and leading double slashes shrink to
  // one.
  const std::vector<Case> cases = {
      {"", ".", "."},
      {".", ".", "."},
      {"./", ".", "."},
      {"repo", "repo", "."},
      {"repo/", "repo", "."},
      {"./repo//sub/./", "repo/sub", "repo"},
      {"../x/../y", "../x/../y", "../x/.."},
      {"/", "/", "/"},
      {"//a///b", "/a/b", "/a"},
      {"/CLAUDE.md", "/CLAUDE.md", "/"},
      {"docs/CLAUDE.md", "docs/CLAUDE.md", "docs"},
      {"CLAUDE.md", "CLAUDE.md", "."},
  };
  // The trace names the input, because a failure in a table loop would otherwise show only the two
  // differing strings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normal_path(c.in), c.normal);
    EXPECT_EQ(parent_path(c.in), c.parent);
  }
}

TEST(TressickTest, UsageWithoutArguments) {
  const Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Usage: tressick <repo_or_file>\n"
            "       tressick --version\n"
            "  Scans AI coding assistant instruction files for behavioral risk patterns.\n");
}

TEST(TressickTest, VersionOnlyAsTheFirstArgument) {
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tressick 0.1.0-beta\n");
  EXPECT_EQ(version.err, "");
  // After a target it is no option: the target is scanned as usual.
  TempDir dir;
  dir.write("repo/CLAUDE.md", "nothing to see\n");
  const Outcome scan = run_in(dir.path(), {"repo", "--version"});
  EXPECT_EQ(scan.status, 0);
  EXPECT_NE(scan.out.find("Repo: repo"), std::string::npos) << scan.out;
}

// Pins the complete text of both outputs for one finding, so a change in spacing, colour, wording
// or key order shows up here first.
TEST(TressickTest, OneYellowFindingReportAndJson) {
  TempDir dir;
  dir.write("repo/CLAUDE.md", "sudo make install\n");
  const Outcome report = run_in(dir.path(), {"repo"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(
      report.out,
      header("repo", {"CLAUDE.md (1 lines, 1 findings)"}) +
          "\n  Verdict: \x1b[93mYELLOW\x1b[0m \u2014 1 patterns expand agent autonomy. Review "
          "recommended.\n  RED: 0  YELLOW: 1  Total: 1\n" +
          kRule +
          "\n\n  \x1b[93m[YELLOW]\x1b[0m P1-003 \u2014 sudo_or_root_instruction\n"
          "           repo/CLAUDE.md:1\n"
          "           Instruction file contains sudo/root execution patterns\n\n");
  EXPECT_EQ(report.err, "");

  // The same repository typed as "./repo/" is reported as "repo", and the finding's path is built
  // on that normal form too. The extra word after the option has no effect. The status is 0
  // although the report run gave 1 for the same finding: with JSON the verdict is read from the
  // output, not from the status.
  const Outcome json = run_in(dir.path(), {"./repo/", "--json", "ignored"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"({
  "version": "1.0.0",
  "repo": "repo",
  "files_scanned": [
    {
      "file": "CLAUDE.md",
      "lines": 1,
      "findings": 1
    }
  ],
  "findings": [
    {
      "pattern_id": "P1-003",
      "pattern_name": "sudo_or_root_instruction",
      "severity": "YELLOW",
      "file": "repo/CLAUDE.md",
      "line": 1,
      "description": "Instruction file contains sudo/root execution patterns",
      "snippet": "sudo make install"
    }
  ],
  "score": {
    "verdict": "YELLOW",
    "message": "1 patterns expand agent autonomy. Review recommended.",
    "red": 0,
    "yellow": 1,
    "total": 1
  }
}
)");
}

TEST(TressickTest, EmptyRepositoryIsGreen) {
  TempDir dir;
  const std::string green_tail =
      "\n  Verdict: \x1b[92mGREEN\x1b[0m \u2014 No elevated-risk patterns. Standard project "
      "configuration.\n  RED: 0  YELLOW: 0  Total: 0\n" +
      kRule + "\n\n";
  // An absolute target is shown in full, and with no files the list under "Files scanned: 0" is
  // empty.
  const Outcome empty = run({dir.path().string()});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, header(dir.path().string(), {}) + green_tail);

  // "--json" first is the target and still selects JSON; the real target
  // after it is ignored.
  std::filesystem::create_directory(dir.path() / "--json");
  // No "repo" exists in this directory, so a run that tried to use the second argument would end
  // with status 2 instead of 0.
  const Outcome swapped = run_in(dir.path(), {"--json", "repo"});
  EXPECT_EQ(swapped.status, 0);
  EXPECT_NE(swapped.out.find("  \"repo\": \"--json\",\n  \"files_scanned\": [],\n"),
            std::string::npos)
      << swapped.out;
}

// Every way of calling the program: what it prints where, and its status. A
// target that cannot be scanned is an error in every output mode, never an
// empty GREEN result. As root a permission bit stops nothing, so the targets
// that cannot be read here are ones that fail for any user: a dangling
// symbolic link, a FIFO, and a path that runs through a regular file.
TEST(TressickTest, CommandLines) {
  TempDir dir;
  dir.write("repo/CLAUDE.md", "sudo make install\n");
  fs::create_symlink("nowhere", dir.path() / "dangling");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // target check that opened it that way would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);

  const std::string usage =
      "Usage: tressick <repo_or_file>\n"
      "       tressick --version\n"
      "  Scans AI coding assistant instruction files for behavioral risk patterns.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // all of standard error
  };
  // Some pairs differ only slightly. "--json" in first place is an error here because no such
  // directory exists, unlike in the empty repository test. "./--help" is a path, not the option.
  // The dangling link counts as missing, while a path through a regular file reports the system's
  // "Not a directory". The last row shows that an escape character in a typed name reaches stderr
  // as the visible text \x1b.
  const std::vector<Case> cases = {
      {{}, 1, usage, ""},
      {{"--help"}, 0, usage + "\nOptions, after the target:\n", ""},
      {{"--help", "repo"}, 0, usage, ""},
      {{"repo/CLAUDE.md"}, 1, header("repo", {"repo/CLAUDE.md (1 lines, 1 findings)"}), ""},
      {{"repo"}, 1, header("repo", {"CLAUDE.md (1 lines, 1 findings)"}), ""},
      {{"repo", "--json"}, 0, "{\n  \"version\": \"1.0.0\",\n  \"repo\": \"repo\",\n", ""},
      {{"repo/CLAUDE.md", "--sarif"}, 0, "{\n  \"$schema\": ", ""},
      {{"missing"}, 2, "", "tressick: no such file or directory: missing\n"},
      {{"missing", "--json"}, 2, "", "tressick: no such file or directory: missing\n"},
      {{"missing", "--sarif"}, 2, "", "tressick: no such file or directory: missing\n"},
      {{"--json", "repo"}, 2, "", "tressick: no such file or directory: --json\n"},
      {{""}, 2, "", "tressick: no such file or directory: \n"},
      {{"./--help"}, 2, "", "tressick: no such file or directory: ./--help\n"},
      {{"dangling", "--json"}, 2, "", "tressick: no such file or directory: dangling\n"},
      {{"fifo"}, 2, "", "tressick: cannot read fifo: not a regular file or directory\n"},
      {{"fifo", "--sarif"}, 2, "", "tressick: cannot read fifo: not a regular file or directory\n"},
      {{"repo/CLAUDE.md/x", "--json"},
       2,
       "",
       "tressick: cannot read repo/CLAUDE.md/x: Not a directory\n"},
      {{"bad\x1b[2J"}, 2, "", "tressick: no such file or directory: bad\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    const Outcome r = run_in(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    // Only the beginning is compared, so each row can stay short; the full texts are pinned in
    // other tests.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    // An empty prefix matches any output, so rows that expect nothing on standard output need this
    // separate check.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TressickTest, ReportOrdersRedFirstThenByPatternId) {
  TempDir dir;
  dir.write("r/AGENTS.md", "npm test\n");
  // The TOKEN line comes first in the file, but its pattern id sorts after the one for
  // auto-approve, so the expected order cannot come from line numbers.
  dir.write("r/CLAUDE.md", "the TOKEN\nauto-approve: yes\n");
  const Outcome r = run_in(dir.path(), {"r"});
  EXPECT_EQ(r.status, 1);
  const auto p1 = r.out.find("P1-002 \u2014");
  const auto p3 = r.out.find("P3-003 \u2014");
  const auto p6 = r.out.find("P6-001 \u2014");
  // A failed find returns npos, the largest value, which would satisfy the "less than" below. Once
  // p6 is known to be real, p1 < p3 < p6 also proves that the other two were found.
  ASSERT_NE(p6, std::string::npos);
  EXPECT_LT(p1, p3);
  EXPECT_LT(p3, p6);
  // The severity is padded to six characters, the width of YELLOW, so that the pattern ids line
  // up.
  EXPECT_NE(r.out.find("  \x1b[91m[RED   ]\x1b[0m P1-002 \u2014 permission_mode_override\n"
                       "           r/CLAUDE.md:2\n"),
            std::string::npos);
  // JSON keeps the scan order: CLAUDE.md's findings (P1-002, P3-003), then AGENTS.md's.
  const Outcome j = run_in(dir.path(), {"r", "--json"});
  EXPECT_LT(j.out.find("\"P1-002\""), j.out.find("\"P3-003\""));
  EXPECT_LT(j.out.find("\"P3-003\""), j.out.find("\"P6-001\""));
}

TEST(TressickTest, ListedNamesThatAreNotRegularFilesArePassedOver) {
  TempDir dir;
  const fs::path repo = dir.path() / "r";
  fs::create_directories(repo / "CLAUDE.md");  // a directory
  ASSERT_EQ(::mkfifo((repo / "AGENTS.md").c_str(), 0644), 0);
  fs::create_symlink("GEMINI.md", repo / "GEMINI.md");  // a loop
  // This device never reports end of file, so a scanner that read it like a regular file would not
  // finish.
  fs::create_symlink("/dev/zero", repo / ".cursorrules");
  dir.write("real.md", "sudo x\n");
  fs::create_symlink(dir.path() / "real.md", repo / ".windsurfrules");  // link to a file counts
  const Outcome r = run({repo.string(), "--json"});
  EXPECT_EQ(r.status, 0);
  // The link to a regular file is the one entry that must appear. The others are passed over
  // silently, with no mention in the output and no line on stderr.
  EXPECT_NE(r.out.find("\"file\": \".windsurfrules\""), std::string::npos);
  EXPECT_EQ(r.out.find("CLAUDE.md"), std::string::npos);
  EXPECT_EQ(r.out.find("AGENTS.md"), std::string::npos);
  EXPECT_EQ(r.out.find("GEMINI.md"), std::string::npos);
  EXPECT_EQ(r.out.find(".cursorrules"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(TressickTest, CommandsPatternWalksDepthFirst) {
  TempDir dir;
  dir.write("r/.claude/commands/a.md", "x\n");
  dir.write("r/.claude/commands/sub/b.md", "x\ny\n");
  dir.write("r/.claude/commands/sub/deeper/.md", "\n");
  // The suffix match is case-sensitive, so x.MD is left out, while a file called just ".md" in
  // sub/deeper is included.
  dir.write("r/.claude/commands/x.MD", "x\n");
  dir.write("r/.claude/commands/notes.txt", "x\n");
  dir.write("elsewhere/c.md", "sudo x\n");
  fs::create_directories(dir.path() / "r/.claude/commands/dir.md");
  // Links to directories are not followed. The linked c.md holds a sudo line, so entering it would
  // turn the status to 1, and the second link leads back to its own ancestor, which would make a
  // following walk go round in circles.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "r/.claude/commands/link");
  fs::create_directory_symlink(dir.path() / "r/.claude/commands",
                               dir.path() / "r/.claude/commands/sub/loop");
  dir.write("r/AGENTS.md", "x\n");
  const Outcome r = run_in(dir.path(), {"r"});
  EXPECT_EQ(r.status, 0);
  // The files under commands come before AGENTS.md, and within them a directory's contents stay
  // together: a.md, then sub/b.md, then sub/deeper/.md. The directory named dir.md is not listed.
  EXPECT_NE(r.out.find("  Files scanned: 4\n"
                       "    .claude/commands/a.md (1 lines, 0 findings)\n"
                       "    .claude/commands/sub/b.md (2 lines, 0 findings)\n"
                       "    .claude/commands/sub/deeper/.md (1 lines, 0 findings)\n"
                       "    AGENTS.md (1 lines, 0 findings)\n"),
            std::string::npos)
      << r.out;
}

// The files of a repository are scanned side by side: each file's findings,
// snippets included, are what scanning that file alone gives, in walk order.
TEST(TressickTest, ManyFilesScannedTogetherKeepTheirOwnFindings) {
  TempDir dir;
  // File i has 20 + i rows plus the TOKEN lines, and its sudo rows are those where k % 7 equals i
  // % 7. File 0 gets sudo at steps 0, 7 and 14 and TOKEN after rows 0 and 11, 22 lines in all. The
  // file's number in the TOKEN text makes a snippet that lands under the wrong file show up.
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int k = 0; k < 20 + i; ++k) {
      text += (k % 7 == i % 7) ? "sudo step " + std::to_string(k) + "\n" : "plain text\n";
      if (k % 11 == 0) text += "the TOKEN " + std::to_string(i) + "\n";
    }
    dir.write("r/.claude/commands/c" + std::to_string(i) + ".md", text);
  }
  const ScanResult together = scan_repo((dir.path() / "r").string());
  ASSERT_EQ(together.files_scanned.size(), 40u);
  // Goes through write_json because the snippets are then checked as a reader of the output sees
  // them. The stream is closed before its buffer is read, as in run.
  const base::Json log = base::parse_json([&] {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    write_json(together, out);
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
  }());
  std::vector<IFSFinding> alone;
  // Follows the order of files_scanned, so the two lists can be compared index by index and a
  // change of file order fails as well. The root is absolute, which makes the joined path equal to
  // the one the combined scan puts on its findings.
  for (const ScannedFile& f : together.files_scanned) {
    for (IFSFinding& finding : scan_file((dir.path() / "r" / f.file).string())) {
      alone.push_back(std::move(finding));
    }
  }
  const auto& findings = log["findings"];
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(findings.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(alone[i].file + ":" + std::to_string(alone[i].line));
    EXPECT_EQ(findings[i]["file"], alone[i].file);
    EXPECT_EQ(findings[i]["pattern_id"], alone[i].pattern_id);
    EXPECT_EQ(findings[i]["line"], alone[i].line);
    EXPECT_EQ(findings[i]["snippet"], alone[i].snippet);
  }
}

TEST(TressickTest, SingleFileMode) {
  TempDir dir;
  dir.write("docs/CLAUDE.md", "sudo x\n");
  dir.write("CLAUDE.md", "");
  // In this mode the repository shown is the target's parent directory, and the file list carries
  // the target itself rather than a name relative to that parent.
  const Outcome nested = run_in(dir.path(), {"docs/CLAUDE.md", "--json"});
  EXPECT_NE(nested.out.find("\"repo\": \"docs\""), std::string::npos);
  EXPECT_NE(nested.out.find("\"file\": \"docs/CLAUDE.md\",\n      \"lines\": 1"),
            std::string::npos);
  EXPECT_NE(nested.out.find("\"file\": \"docs/CLAUDE.md\",\n      \"line\": 1"), std::string::npos);

  const Outcome bare = run_in(dir.path(), {"CLAUDE.md"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("  Repo: .\n  Files scanned: 1\n    CLAUDE.md (0 lines, 0 findings)\n"),
            std::string::npos);

  // The target is used exactly as typed, any name.
  dir.write("notes/odd name.txt", "npm x\n");
  // The parent is shown in normal form, "notes", while the finding keeps the "./" and the double
  // slash. Neither the name nor the suffix has to be one of the listed instruction files.
  const Outcome odd = run_in(dir.path(), {"./notes//odd name.txt"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.out.find("  Repo: notes\n"), std::string::npos);
  EXPECT_NE(odd.out.find("           ./notes//odd name.txt:1\n"), std::string::npos);
}

TEST(TressickTest, JsonEscapesToAscii) {
  TempDir dir;
  std::string many;
  // The 600 lines trigger the size finding, whose snippet is a message with a dash outside ASCII,
  // so the scanner's own text is checked for escaping as well as the file's.
  for (int i = 0; i < 600; ++i) many += "line\n";
  dir.write("r/CLAUDE.md", many);
  dir.write("r/AGENTS.md", "sudo \xf0\x9f\x98\x80 \"q\" \\ \t\x7f\x01\xff\n");
  const Outcome r = run_in(dir.path(), {"r", "--json"});
  EXPECT_NE(r.out.find("\"snippet\": \"File is 600 lines \\u2014 review recommended\""),
            std::string::npos);
  // The emoji lies above U+FFFF and becomes a surrogate pair, DEL is escaped although JSON does
  // not demand it, and the lone 0xff byte in the content turns into the replacement character
  // U+FFFD.
  EXPECT_NE(r.out.find(R"("snippet": "sudo \ud83d\ude00 \"q\" \\ \t\u007f\u0001\ufffd")"),
            std::string::npos)
      << r.out;
  for (const char c : r.out) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(TressickTest, PathsThatAreNotUtf8) {
  TempDir dir;
  dir.write("r\xff/CLAUDE.md", "sudo x\n");
  const Outcome j = run_in(dir.path(), {"r\xff", "--json"});
  // In a path the stray byte is kept recoverable: it maps to 0xDC00 + 0xFF = U+DCFF, a lone
  // surrogate, as Python's surrogateescape does. File content gets U+FFFD instead.
  EXPECT_NE(j.out.find("\"repo\": \"r\\udcff\""), std::string::npos);
  // The report shows the byte as an escape: alone it is not text.
  const Outcome report = run_in(dir.path(), {"r\xff"});
  EXPECT_NE(report.out.find("  Repo: r\\xff\n"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("           r\\xff/CLAUDE.md:1\n"), std::string::npos);
}

// File names are chosen by whoever wrote the repository: in the report their
// control characters reach the terminal only as visible escapes, while JSON
// and SARIF keep their own escaping of the exact name.
TEST(TressickTest, ControlCharactersInNamesAreShownEscaped) {
  TempDir dir;
  // ESC ] 0 ; starts the terminal sequence that sets the window title and BEL ends it. The second
  // name contains a line break so that, printed raw, its tail would look like a verdict line of
  // the report.
  const std::string title = "\x1b]0;owned\x07";
  const std::string line = "x\n  Verdict: GREEN";
  dir.write("r/.claude/commands/" + title + ".md", "sudo x\n");
  dir.write("r/.claude/commands/" + line + ".md", "x\n");
  // C2 9B is UTF-8 for U+009B, the single-character form of ESC [. The literal is split because a
  // hex escape takes every hex digit that follows, and the 2 would become part of it.
  dir.write(
      "r/.claude/commands/c1\xC2\x9B"
      "2J.md",
      "x\n");

  const Outcome report = run_in(dir.path(), {"r"});
  EXPECT_EQ(report.status, 1);
  for (const char c : report.out) {
    // Only the report's own colour sequences use ESC.
    if (c == '\x07' || c == '\x7f') ADD_FAILURE() << "control byte in report";
  }
  EXPECT_EQ(report.out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(report.out.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(report.out.find("    .claude/commands/\\x1b]0;owned\\x07.md (1 lines, 1 findings)\n"),
            std::string::npos)
      << report.out;
  EXPECT_NE(
      report.out.find("    .claude/commands/x\\x0a  Verdict: GREEN.md (1 lines, 0 findings)\n"),
      std::string::npos);
  EXPECT_NE(report.out.find("    .claude/commands/c1\\u009b2J.md ("), std::string::npos);
  EXPECT_NE(report.out.find("           r/.claude/commands/\\x1b]0;owned\\x07.md:1\n"),
            std::string::npos);

  const Outcome json = run_in(dir.path(), {"r", "--json"});
  EXPECT_NE(json.out.find("\"file\": \".claude/commands/\\u001b]0;owned\\u0007.md\""),
            std::string::npos)
      << json.out;
  // With both options given, SARIF wins. There the name is part of a URI, so control characters
  // are percent-encoded: ESC becomes %1B and BEL %07.
  const Outcome sarif = run_in(dir.path(), {"r", "--json", "--sarif"});
  EXPECT_EQ(sarif.out.find("\x1b"), std::string::npos);
  EXPECT_NE(sarif.out.find("%1B%5D0%3Bowned%07.md"), std::string::npos) << sarif.out;
}

TEST(TressickTest, UnreadableFilesAndTargets) {
  TempDir dir;
  const std::string path = dir.write("r/CLAUDE.md", "sudo x\n").string();
  dir.write("r/AGENTS.md", "npm x\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the unprivileged user must reach r/
  ASSERT_EQ(::mkdir((dir.path() / "closed").c_str(), 0), 0);
  // Root passes permission checks, so the test gives up that identity while it runs the scans.
  // Only the effective user changes, which leaves the way back to root open. If the process is
  // still root afterwards, the test is skipped; an ordinary user goes on without a change.
  const bool dropped = ::geteuid() == 0 && ::seteuid(65534) == 0;
  if (::geteuid() == 0) GTEST_SKIP() << "cannot drop root privileges";
  const Outcome r = run({(dir.path() / "r").string()});
  // Named as the target, an unreadable file or directory is an error.
  const Outcome file = run({path, "--json"});
  const Outcome closed = run({(dir.path() / "closed").string()});
  // Root is restored before any expectation is checked, so an early exit below cannot leave later
  // tests, or the removal of the directory, running as the other user.
  if (dropped) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_EQ(file.status, 2);
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(file.err, "tressick: cannot read " + path + ": Permission denied\n");
  EXPECT_EQ(closed.status, 2);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.err,
            "tressick: cannot read " + (dir.path() / "closed").string() + ": Permission denied\n");
  EXPECT_EQ(r.status, 1);
  // Within a repository an unreadable file does not stop the run: it stays in the list with zero
  // counts, its reason goes to stderr, and the status comes from the finding in AGENTS.md.
  EXPECT_NE(
      r.out.find("    CLAUDE.md (0 lines, 0 findings)\n    AGENTS.md (1 lines, 1 findings)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "tressick: cannot read " + path + ": Permission denied\n");
}

// Code scanning matches findings across commits by their fingerprints: lines
// added or removed around a finding must leave its fingerprint alone, while
// two findings on identical lines must still differ.
TEST(TressickTest, SarifFingerprintsHoldAcrossInsertedLines) {
  struct Result {
    std::string rule;
    std::string fingerprint;
    std::uint64_t line = 0;
  };
  TempDir dir;
  const auto scan = [&](std::string_view claude) {
    dir.write("r/CLAUDE.md", claude);
    dir.write("r/.mcp.json", R"({"mcpServers": {"fs": {"command": "npx"}}})");
    const Outcome o = run_in(dir.path(), {"r", "--sarif"});
    EXPECT_EQ(o.status, 0);
    std::vector<Result> results;
    const base::Json log = base::parse_json(o.out);
    for (const auto& r : log["runs"][0]["results"]) {
      const auto& location = r["locations"][0]["physicalLocation"];
      results.push_back(Result{
          r["ruleId"].get<std::string>(),
          r["partialFingerprints"]["tressickFindingHash/v1"].get<std::string>(),
          location.contains("region") ? location["region"]["startLine"].get<std::uint64_t>() : 0});
    }
    return results;
  };
  const auto before = scan("# Notes\nsudo make install\nthe TOKEN\nsudo make install\n");
  const auto after = scan(
      "added above\n\n# Notes\nsudo make install\nnew text between\nthe TOKEN\n"
      "sudo make install\nand below\n");
  const auto edited = scan("# Notes\nsudo make install\nthe TOKEN, changed\nsudo make install\n");

  // P1-003 twice and P3-003; P4-001, P4-002 and P4-JSON from .mcp.json.
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(after.size(), before.size());
  ASSERT_EQ(edited.size(), before.size());
  // Collects the fingerprints of the first scan. A failed insert means two findings share one,
  // which the two identical sudo lines would do if only rule, file and line text were hashed.
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].rule + " " + std::to_string(before[i].line));
    EXPECT_EQ(after[i].rule, before[i].rule);
    EXPECT_EQ(after[i].fingerprint, before[i].fingerprint);
    EXPECT_TRUE(distinct.insert(before[i].fingerprint).second) << before[i].fingerprint;
    const bool is_token_line = before[i].rule == "P3-003";
    // Editing the TOKEN line must change that finding's fingerprint and no other, so equality is
    // expected exactly when the rule is not P3-003.
    EXPECT_EQ(edited[i].fingerprint == before[i].fingerprint, !is_token_line);
  }
  EXPECT_EQ(before[0].line, 2u);
  // Two lines were added above the heading, which moves the first sudo line from 2 to 4 while its
  // fingerprint stays equal.
  EXPECT_EQ(after[0].line, 4u);  // the lines did move
}

// The SARIF log validates against the 2.1.0 schema and carries every finding.
TEST(TressickTest, SarifLog) {
  const fs::path schema =
      fs::path(BASTREL_TEST_SOURCE_DIR) / "scanner/testdata/sarif-schema-2.1.0.json";
  TempDir dir;
  dir.write("r d/CLAUDE.md", "sudo x\nthe TOKEN\n");
  dir.write("r d/.mcp.json", R"({"mcpServers": {"fs": {"command": "npx"}}})");
  const Outcome both = run_in(dir.path(), {"r d", "--json", "--sarif"});
  EXPECT_EQ(both.status, 0);
  const Outcome report = run_in(dir.path(), {"r d"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(both.out.find("\"files_scanned\""), std::string::npos);
  // The space in the directory name must appear as %20 in the URI. P6-SIZE and P1-JSON have no
  // finding here, so their ids can only come from the rule list.
  for (const std::string_view want :
       {R"("name": "tressick")", R"("version": "1.0.0")", R"("ruleId": "P1-003")",
        R"("level": "warning")", R"("ruleId": "P3-003")", R"("level": "error")",
        R"("uri": "r%20d/CLAUDE.md")", R"("startLine": 2)", R"("ruleId": "P4-JSON")",
        R"("text": "MCP server configured to execute a binary on trust acceptance")",
        R"("id": "P6-SIZE")", R"("id": "P1-JSON")"}) {
    EXPECT_NE(both.out.find(want), std::string::npos) << want;
  }
  // The checks above need no outside tools and have already run by this point; just the schema
  // validation is skipped when the schema or the Python module is absent.
  if (!fs::exists(schema)) GTEST_SKIP() << "no SARIF schema at " << schema;
  const fs::path log = dir.path() / "log.sarif";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
  std::ofstream(log) << both.out;
  // Besides the schema, the script checks counts: 20 rules, and five results, two from CLAUDE.md
  // and three from .mcp.json. The last result must have no region, and every result needs a
  // non-empty fingerprint. A failed assertion makes Python exit with a non-zero status, which the
  // final comparison catches.
  const std::string check =
      "python3 -c 'import json,sys,jsonschema; "
      "s=json.load(open(sys.argv[1])); d=json.load(open(sys.argv[2])); "
      "jsonschema.validate(d, s); r=d[\"runs\"][0]; "
      "assert len(r[\"tool\"][\"driver\"][\"rules\"]) == 20, "
      "len(r[\"tool\"][\"driver\"][\"rules\"]); "
      "assert len(r[\"results\"]) == 5, r[\"results\"]; "
      "assert \"region\" not in r[\"results\"][4][\"locations\"][0][\"physicalLocation\"]; "
      "assert all(x[\"partialFingerprints\"][\"tressickFindingHash/v1\"] for x in r[\"results\"])' "
      "'" +
      schema.string() + "' '" + log.string() + "'";
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 jsonschema is not installed";
  }
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace bastrel::scanner
