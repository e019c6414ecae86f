/*
 * Checks the loggers end to end: what reaches standard output and standard error, and what
 * LogCapture records of the same calls. Each test installs its captures before logging, because
 * earlier records are not kept. The loggers are shared by the whole process, while each LogCapture
 * starts empty.
 */
#include "base/log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace bastrel::base {
namespace {

TEST(LogTest, AgentLoggerSplitsStreamsAndFormats) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  agent_logger().info("hello {}", 1);
  agent_logger().warn("careful");
  agent_logger().error("broken");
  agent_logger().debug("hidden");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message"
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] hello 1\n)")))
      << out;
  EXPECT_NE(out.find("[WARNING] careful\n"), std::string::npos);
  EXPECT_EQ(out.find("broken"), std::string::npos);
  EXPECT_NE(err.find("[ERROR] broken\n"), std::string::npos);
  // Both searches must miss: the unsigned sum then wraps to the same value as 2 * npos, while a
  // hit at offset 0 would give npos.
  EXPECT_EQ(out.find("hidden") + err.find("hidden"), 2 * std::string::npos);
  // ERROR appears once although two sinks receive it, since only one of them records.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"hello 1", "careful", "broken"}));
}

TEST(LogTest, DetectorLoggersShowBareWarnings) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  detector_logger("engine").info("quiet");
  detector_logger("engine").warn("loud \xE2\x80\x94 message");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "loud \xE2\x80\x94 message\n");
  // Stops the test here on a wrong count, as the lines below index the records.
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].logger, "varnel.bastrel.chain_detector.engine");
  EXPECT_EQ(capture.records()[0].level, "INFO");
  EXPECT_EQ(capture.records()[1].level, "WARNING");
}

TEST(LogTest, TextArgumentsCannotForgeALineOrReachTheTerminal) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string name = "x\n2026-01-01 00:00:00,000 [ERROR] forged";
  const std::string_view title = "\x1b]0;owned\x07";
  // Split in two because "\x9B2" would be read as one longer hex escape. The bytes C2 9B are the
  // control character U+009B.
  const char* c1 =
      "\xC2\x9B"
      "2J";
  agent_logger().info("Process {} ({}) pid {}", name, title, 42);
  // Covers a char pointer, a temporary string and a char array, each of which must take the
  // escaping path.
  detector_logger("engine").warn("path {} / {} / {}", c1, std::string("/tmp/a\rb"), "literal\x7f");
  // The format string's own line break stays one (the message, then detail).
  detector_logger("engine").error("failed on read\n{}", std::string("what\x1b[2J"));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[INFO] Process x\\x0a2026-01-01 00:00:00,000 [ERROR] forged "
                     "(\\x1b]0;owned\\x07) pid 42\n"),
            std::string::npos)
      << out;
  // U+009B is written by code point, the ASCII controls as two hex digits.
  EXPECT_EQ(err,
            "path \\u009b2J / /tmp/a\\x0db / literal\\x7f\n"
            "failed on read\nwhat\\x1b[2J\n");
  // Escaping happens before the record reaches spdlog, so the capture holds the escaped text too.
  EXPECT_EQ(capture.messages()[0],
            "Process x\\x0a2026-01-01 00:00:00,000 [ERROR] forged (\\x1b]0;owned\\x07) pid 42");
}

}  // namespace
}  // namespace bastrel::base
