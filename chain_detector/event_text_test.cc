/*
 * Holds the fast record reader and the two writers to what the general JSON path does, rather than
 * to results written out by hand. Each input text goes through both readers, and the kind of
 * failure, the message and the event must agree. Each written event or match must equal, byte for
 * byte, what py_dumps() makes of its to_dict(). A new case is therefore just another text or
 * event, and the expectations move along when the general path changes.
 */
#include "chain_detector/event_text.h"

#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.h"
#include "testing/paths.h"

namespace bastrel::detector {
namespace {

// What the general path (a JSON document, then the event) makes of a text.
struct Outcome {
  std::optional<OSEvent> event;
  EventTextError kind = EventTextError::kNone;
  std::string error;
};

// The two steps fail separately: an exception from parse_json() gives kNotJson with the
// exception's text, while a nullopt from event_from_dict() gives kNotEvent with the message it
// left in o.error. The text 42, for example, is valid JSON but not an object, so it ends as
// kNotEvent. event_from_dict() sets a message only when it fails, so success leaves the error
// empty.
Outcome through_document(const std::string& text) {
  Outcome o;
  base::Json record;
  try {
    record = base::parse_json(text);
  } catch (const std::exception& e) {
    o.kind = EventTextError::kNotJson;
    o.error = e.what();
    return o;
  }
  o.event = event_from_dict(record, &o.error);
  if (!o.event) o.kind = EventTextError::kNotEvent;
  return o;
}

// The outcome starts as kNone with an empty error, so a reader that leaves both alone on success
// still compares equal to through_document().
Outcome direct(const std::string& text) {
  Outcome o;
  o.event = event_from_json_text(text, &o.kind, &o.error);
  return o;
}

void expect_same(const std::string& text) {
  // All cases fail on the same lines below, so the trace is what tells which text was at fault.
  SCOPED_TRACE(text);
  const Outcome want = through_document(text);
  const Outcome got = direct(text);
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.error, want.error);
  // Fatal because the lines below dereference both events; with a value on one side only, that
  // would be undefined behaviour.
  ASSERT_EQ(got.event.has_value(), want.event.has_value());
  if (want.event) {
    // The defaulted == covers timestamp_is_int too, so a reader that took 1 for 1.0 fails here
    // even though the two times are equal as doubles.
    EXPECT_EQ(*got.event, *want.event);
    // Equal events can still differ in what == ignores: none, but the printed
    // form is what a user sees.
    EXPECT_EQ(base::py_dumps(got.event->to_dict()), base::py_dumps(want.event->to_dict()));
  }
}

// All twelve record keys in the order to_dict() writes them, with null for the absent ones. The
// adjacent literals join into a single line of text.
constexpr char kFull[] =
    R"({"event_type": "PROCESS_SPAWN", "timestamp": 1765799585.04, "pid": 20000, "ppid": 1020, )"
    R"("process_name": "make", "process_cmdline": "make -la /home/dev/project", "lineage": [1020, 520], )"
    R"("file_path": null, "remote_ip": null, "remote_port": null, "dns_host": null, )"
    R"("extra": {"parent_name": "code"}})";

// Refused texts matter as much as accepted ones, since the kind and message are compared as well.
// Several cases sit on both sides of a limit: pid 9223372036854775807 is the largest value
// read_int() accepts, and 9223372036854775808 is one past it.
TEST(EventTextTest, ReadsEveryRecordAsTheDocumentPathDoes) {
  const std::vector<std::string> cases = {
      kFull,
      // Whitespace of every kind JSON allows, and none.
      " \t{\"event_type\":\"FILE_WRITE\",\"timestamp\":1,\"pid\":2}\r\n ",
      R"({ "pid" : 3 , "timestamp" : 2.5 , "event_type" : "NETWORK_CONNECT" , "remote_ip" : "10.0.0.1", "remote_port" : 443 })",
      // Optional fields null, missing, empty.
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "ppid": null, "process_name": null, "process_cmdline": null, "lineage": null, "extra": null})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "lineage": [], "extra": {}})",
      // Numbers: integer and float timestamps, exponents, signs, limits.
      R"({"event_type": "FILE_WRITE", "timestamp": 1765799585, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1.7657995851234567e9, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": -0.0, "pid": -0})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1E-5, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 0.1, "pid": 999999999999999999})",
      R"({"event_type": "FILE_WRITE", "timestamp": 0.1, "pid": 9223372036854775807})",
      R"({"event_type": "FILE_WRITE", "timestamp": 0.1, "pid": 9223372036854775808})",
      R"({"event_type": "FILE_WRITE", "timestamp": 0.1, "pid": -9223372036854775808})",
      R"({"event_type": "FILE_WRITE", "timestamp": 123456789012345678901234567890, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1e400, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1e-400, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1.0})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 01})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1., "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "lineage": [1, 2.5]})",
      // Strings: escapes, \u escapes, UTF-8, bytes that are not UTF-8, controls.
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "process_cmdline": "sh -c \"echo \\\/ \b\f\n\r\t\""})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "process_name": "\u00e9\ud83d\ude00"})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "process_name": "\ud83d"})",
      "{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1, \"pid\": 1, \"file_path\": "
      "\"/tmp/\xc3\xa9\"}",
      "{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1, \"pid\": 1, \"file_path\": "
      "\"/tmp/\xff\"}",
      "{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1, \"pid\": 1, \"file_path\": \"a\tb\"}",
      "{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1, \"pid\": 1, \"file_path\": \"a\x7f\"}",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "file_path": "a\x"})",
      std::string("{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1, \"pid\": 1, "
                  "\"process_name\": \"a\0b\"}",
                  68),
      "\xef\xbb\xbf{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1, \"pid\": 1}",
      // Keys repeated, unknown, or of the wrong type.
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "pid": 2})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "extra": {"a": "1", "b": "2", "a": "3"}})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "note": [1, {"x": null}]})",
      R"({"event_type": "FILE_WRITE", "timestamp": "1", "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "extra": {"a": 1}})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "remote_port": "443"})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "dns_host": true})",
      R"({"event_type": "file_write", "timestamp": 1, "pid": 1})",
      R"({"event_type": null, "timestamp": 1, "pid": 1})",
      R"({"timestamp": 1, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1})",
      // Not an object, or not JSON at all.
      "{}",
      "[]",
      "42",
      "nul",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1} x)",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1,})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1)",
      R"({"event_type": "FILE_WRITE" "timestamp": 1, "pid": 1})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "lineage": [1,]})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "extra": {"a": "b",}})",
      R"({"event_type": "FILE_WRITE", "timestamp": 1, "pid": 1, "file_path": nulL})",
      std::string(600, '[') + std::string(600, ']'),
  };
  // A fatal failure leaves only expect_same(), so the remaining texts are still compared.
  for (const std::string& text : cases) expect_same(text);
}

TEST(EventTextTest, ReadsTheSampleStreamAsTheDocumentPathDoes) {
  std::ifstream in(testing::source_dir() / "samples" / "events.jsonl");
  ASSERT_TRUE(in);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // A blank line is no record, so it is neither compared nor counted.
    if (line.empty()) continue;
    expect_same(line);
    ++lines;
  }
  // Without this count, a sample file that opens but holds no records would pass with nothing
  // compared.
  EXPECT_GT(lines, 0);
}

TEST(EventTextTest, WritesWhatTheDocumentWriterWrites) {
  OSEvent plain{.event_type = EventType::NETWORK_CONNECT, .timestamp = 1765799585.5, .pid = 7};
  plain.ppid = 1;
  plain.process_name = "curl";
  // A quote, a non-ASCII character, a control byte and a byte that is not valid UTF-8, all in one
  // text, so that the writer's escaping has to match in each case.
  plain.process_cmdline = "curl -s \"http://x/\u00e9\" \x01\xff";
  plain.lineage = {1, 0};
  plain.remote_ip = "203.0.113.9";
  plain.remote_port = 443;
  plain.extra.set("parent_name", "sh");
  // The quote sits in the key here, so keys are shown to be escaped as well as values; the value
  // is a four-byte UTF-8 character.
  plain.extra.set("k\"ey", "\xf0\x9f\x98\x80");

  OSEvent whole = plain;
  whole.event_type = EventType::FILE_WRITE;
  // With the flag below, this whole number is written as an integer, while the 1765799585.5 in
  // plain stays a float.
  whole.timestamp = 1765799585;
  whole.timestamp_is_int = true;
  whole.file_path = "/tmp/a b";
  whole.dns_host = "example.org";

  // 1e300 has no fractional part, so only the magnitude limit in timestamp_json() sends it to the
  // float form.
  OSEvent odd{.event_type = EventType::PROCESS_SIGNAL, .timestamp = 1e300, .pid = -1};
  odd.timestamp_is_int = true;  // too large to be written as an integer

  OSEvent empty;
  for (const OSEvent* e : {&plain, &whole, &odd, &empty}) {
    // Declared inside the loop because the writer appends to whatever the string already holds.
    std::string got;
    append_event_json(got, *e);
    EXPECT_EQ(got, base::py_dumps(e->to_dict()));
  }

  ChainMatch match;
  match.chain_id = "c";
  match.chain_name = "Name \u2192 other";
  match.description = "d";
  match.physics_violation = "p";
  match.severity = "high";
  match.completed_at = 1765799585;
  match.completed_at_is_int = true;
  match.root_pid = 7;
  match.matched_events = {std::make_shared<const OSEvent>(plain),
                          std::make_shared<const OSEvent>(whole)};
  // The first round writes the match with no defensive context or precursor events assigned and an
  // integer completion time. The second adds both and switches the time to the float 0.25, keeping
  // the other fields.
  for (int variant = 0; variant < 2; ++variant) {
    if (variant == 1) {
      match.defensive_context =
          DefensiveContext{DefensiveVerdict::SOFT_SUPPRESS, {"ancestor:ssh", "path:/x"}, false};
      match.precursor_events = {std::make_shared<const OSEvent>(odd)};
      match.completed_at = 0.25;
      match.completed_at_is_int = false;
    }
    std::string got;
    append_match_json(got, match);
    EXPECT_EQ(got, base::py_dumps(match.to_dict()));
  }
}

}  // namespace
}  // namespace bastrel::detector
