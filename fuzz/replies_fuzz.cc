// The two server replies the programs read: the health reply lumbrel checks
// (health_reply_ok) and the arm-state reply korvane polls, read as
// poll_arm_state reads it (UTF-8 text, a JSON object, then
// level_from_reply). The same input is tried as both.
//
// Checks beyond "no crash":
// - the health reply is healthy exactly when it is a JSON object whose
//   "status" is the text "ok";
// - the level is the "level" word when that is one of the three, else
//   "annihilation" when "armed" is true in Python's sense, else "monitor";
// - a reply written again with py_dumps, compact or indented, reads the same.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "agent/korvane.h"
#include "base/pyjson.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "menubar/bastrel_bar.h"

namespace {

namespace fuzz = bastrel::fuzz;
using bastrel::agent::Level;
using bastrel::base::Json;

Level expected_level(const Json& reply) {
  auto level = reply.find("level");
  if (level != reply.end() && level->is_string()) {
    const std::string& word = level->get_ref<const std::string&>();
    if (word == "monitor") return Level::kMonitor;
    if (word == "annihilation") return Level::kAnnihilation;
    if (word == "all") return Level::kAll;
  }
  auto armed = reply.find("armed");
  return armed != reply.end() && bastrel::base::py_truthy(*armed) ? Level::kAnnihilation
                                                                  : Level::kMonitor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const std::optional<Json> reply = fuzz::try_parse_json(body);

  const bool healthy = bastrel::menubar::health_reply_ok(body);
  bool want_healthy = false;
  if (reply && reply->is_object()) {
    auto status = reply->find("status");
    want_healthy = status != reply->end() && status->is_string() && *status == "ok";
  }
  FUZZ_CHECK(healthy == want_healthy);
  if (reply) {
    FUZZ_CHECK(bastrel::menubar::health_reply_ok(bastrel::base::py_dumps(*reply)) == healthy);
  }

  // The arm-state poll takes only UTF-8 text that is a JSON object.
  if (!bastrel::base::is_valid_utf8(body) || !reply || !reply->is_object()) return 0;
  const Level level = bastrel::agent::level_from_reply(*reply);
  FUZZ_CHECK(level == expected_level(*reply));
  const std::string_view text = bastrel::agent::level_text(level);
  FUZZ_CHECK(text == "monitor" || text == "annihilation" || text == "all");
  for (const std::string& again :
       {bastrel::base::py_dumps(*reply), bastrel::base::py_dumps_indent(*reply, 4)}) {
    const std::optional<Json> reread = fuzz::try_parse_json(again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(bastrel::agent::level_from_reply(*reread) == level);
  }
  return 0;
}
