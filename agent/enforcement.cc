/*
 * Turns a completed chain match into a report and, where the level and the chain's class allow it,
 * a SIGKILL to the root process. Both on_chain_match overloads end in handle, which sends the
 * "chain_match" event, then reads the level and passes the class and context checks before it
 * calls kill_root. That method converts the pid, refuses pids that must not be signalled and pins
 * the process, and then compares start times and looks up the name. A successful kill or a
 * permission refusal goes out through the same transport as a "quarantine_action" event.
 */
#include "agent/enforcement.h"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "agent/protected_processes.h"
#include "base/log.h"
#include "base/pyjson.h"
#include "base/text.h"
#include "platform/process_table.h"
#include "platform/signals.h"

namespace bastrel::agent {

namespace {

// The text of a record value as the report carries it: strings as they are,
// anything else in its JSON form; absent or null gives `fallback`.
std::string text_of(const base::Json& record, const char* key, std::string_view fallback = "") {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The record value under `key`, or `fallback` when absent.
base::Json value_of(const base::Json& record, const char* key, base::Json fallback) {
  // A key that is present with null yields null, not the fallback; text_of treats that case the
  // other way.
  auto it = record.find(key);
  return it == record.end() ? std::move(fallback) : *it;
}

// A whole number from an integer, a float without fraction, or text holding
// one (blanks around it allowed, as a sign); nullopt otherwise.
std::optional<long long> whole_number(const base::Json& v) {
  // True becomes 1 and false 0, so as a root pid either one ends in the pid <= 1 refusal of
  // kill_root.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Compared as unsigned, because a value above the long long maximum would turn negative in the
    // conversion below.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The self-comparison fails for NaN. The bounds lie just inside the long long range, since
    // converting a double outside it is undefined behaviour.
    if (!(d == d) || d > 9.2e18 || d < -9.2e18) return std::nullopt;
    return static_cast<long long>(d);  // truncation, as an integer conversion does
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    // Underscores pass as separators, so "1_000" gives 1000. Text of underscores alone gets
    // through this loop too, but leaves no digits and makes stoll throw.
    if (!std::isdigit(static_cast<unsigned char>(s[k])) && s[k] != '_') return std::nullopt;
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  try {
    return std::stoll(digits);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Pids of 0 are stored as they are; kill_root resolves them at each call, so a changed parent is
// noticed.
Enforcer::Enforcer(EventTransport& transport, LevelSource level, EnforcerOptions options)
    : transport_(transport),
      level_(std::move(level)),
      process_table_(options.process_table ? options.process_table
                                           : platform::system_process_table()),
      self_pid_(options.self_pid),
      parent_pid_(options.parent_pid) {}

std::uint64_t root_start_ticks(const detector::ChainMatch& match) {
  if (match.matched_events.empty() || !match.matched_events.front()) return 0;
  const detector::OSEvent& root = *match.matched_events.front();
  return root.pid == match.root_pid ? root.proc_start_ticks : 0;
}

void Enforcer::on_chain_match(const detector::ChainMatch& match) noexcept {
  base::Json record;
  try {
    record = match.to_dict();
  } catch (...) {
    // An empty record is still reported, and its root pid falls back to 0, which kill_root
    // refuses.
    record = base::Json::object();
  }
  on_chain_match(record, root_start_ticks(match), match.enforcement);
}

detector::EnforcementClass enforcement_class(std::string_view chain_id,
                                             std::optional<detector::EnforcementClass> stated) {
  if (stated) return *stated;
  return is_annihilation_chain(chain_id) ? detector::EnforcementClass::ANNIHILATION
                                         : detector::EnforcementClass::ALL;
}

void Enforcer::on_chain_match(const base::Json& record, std::uint64_t root_start_ticks,
                              std::optional<detector::EnforcementClass> enforcement) noexcept {
  try {
    handle(record.is_object() ? record : base::Json::object(), root_start_ticks, enforcement);
  } catch (const std::exception& e) {
    // Logging may throw as well, and an exception leaving a noexcept function would end the whole
    // agent.
    try {
      base::agent_logger().error("Chain match handling failed: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      base::agent_logger().error("Chain match handling failed: unknown error");
    } catch (...) {
    }
  }
}

void Enforcer::handle(const base::Json& record, std::uint64_t root_start_ticks,
                      std::optional<detector::EnforcementClass> enforcement) {
  const std::string chain_id = text_of(record, "chain_id");
  const std::string severity = base::ascii_lower(text_of(record, "severity"));
  // Kept in its JSON form so that the report shows what the record held, for example the text
  // "12"; kill_root does the conversion.
  const base::Json root_pid = value_of(record, "root_pid", 0);

  base::Json data = base::Json::object();
  data["chain_id"] = chain_id;
  data["chain_name"] = value_of(record, "chain_name", "");
  data["physics_violation"] = value_of(record, "physics_violation", "");
  data["root_pid"] = root_pid;
  base::Json events = base::Json::array();
  if (auto it = record.find("matched_events"); it != record.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size() && i < REPORTED_MATCHED_EVENTS; ++i) {
      events.push_back((*it)[i]);
    }
  }
  data["matched_events"] = std::move(events);
  // A failed local append ends the handling here, before any kill decision.
  transport_.send("chain_match", severity.empty() ? "high" : severity, std::move(data));

  auto& log = base::agent_logger();
  log.warn("CHAIN MATCH: {} (sev={}, root_pid={})", chain_id, severity,
           root_pid.is_string() ? root_pid.get<std::string>() : root_pid.dump());

  // Read once, so that the checks below judge by one level even if the main thread changes it
  // meanwhile. Without a level source nothing is killed.
  const Level level = level_ ? level_() : Level::kMonitor;
  if (level == Level::kMonitor) return;
  const detector::EnforcementClass cls = enforcement_class(chain_id, enforcement);
  if (cls == detector::EnforcementClass::NEVER) {
    log.info("Level={}; {} is a report-only chain \u2014 detect only", level_text(level), chain_id);
    return;
  }
  if (level == Level::kAnnihilation && cls != detector::EnforcementClass::ANNIHILATION) {
    log.info("Level=annihilation; {} not annihilation-class \u2014 detect only", chain_id);
    return;
  }
  // Just an explicit boolean false withholds the kill; a missing or null context, or a value of
  // another type, lets it go on.
  if (auto dc = record.find("defensive_context"); dc != record.end() && dc->is_object()) {
    if (auto safe = dc->find("enforce_safe");
        safe != dc->end() && safe->is_boolean() && !safe->get<bool>()) {
      return;  // the engine has logged the soft suppression
    }
  }
  kill_root(root_pid, chain_id, record, root_start_ticks);
}

void Enforcer::kill_root(const base::Json& root_pid, std::string_view chain_id,
                         const base::Json& match_detail, std::uint64_t root_start_ticks) {
  auto& log = base::agent_logger();
  std::optional<long long> number = whole_number(root_pid);
  if (!number) return;
  const long long pid = *number;
  const long long self = self_pid_ > 0 ? self_pid_ : ::getpid();
  const long long parent = parent_pid_ > 0 ? parent_pid_ : ::getppid();
  // To kill(2), 0 and negative pids mean process groups, and pid 1 is init.
  if (pid <= 1 || pid == self || pid == parent) {
    log.warn("ENFORCE skip (self/init): pid={}", pid);
    return;
  }
  // Without this check the casts to int below would wrap: 4294967298 would become pid 2.
  if (pid > std::numeric_limits<int>::max()) return;  // no such process can exist

  // Pin the process first: whatever is looked up and signalled below is this
  // one process, even if it ends and its pid is given to another meanwhile.
  platform::ProcessStatus opened;
  platform::ProcessHandle handle = platform::ProcessHandle::open(static_cast<int>(pid), &opened);
  // Other failures to open go on with the reason kept in `opened`, which then takes the place of
  // the kill's result.
  if (!handle.valid() && opened.no_such_process()) return;  // it has already ended

  if (handle.valid() && root_start_ticks != 0) {
    platform::ProcessStatus st;
    std::optional<std::uint64_t> live = platform::process_start_ticks(static_cast<int>(pid), &st);
    // The start time read through /proc names the pinned process only if
    // that process is still alive after the read.
    if (handle.send_signal(0).no_such_process()) return;
    // The process lives but its start time is unreadable, so its identity is unproven and the kill
    // is withheld.
    if (!live) {
      log.error("ENFORCE error pid={}: {}", pid, st.message);
      return;
    }
    if (*live != root_start_ticks) {
      log.warn("ENFORCE skip (pid reused): pid={}", pid);
      return;
    }
  }

  std::string name;
  if (process_table_) {
    auto brief = process_table_->process(static_cast<int>(pid));
    if (brief.ok()) name = brief.value.name;
  }
  if (is_excluded_process(name)) {
    log.warn("ENFORCE skip (protected): {} pid={}", name, pid);
    return;
  }

  // Without a valid handle no signal is sent; a permission error from opening is then reported
  // like one from the kill.
  platform::ProcessStatus killed = handle.valid() ? handle.send_signal(SIGKILL) : std::move(opened);
  if (killed.ok()) {
    // The process is already dead here, so a failed report is logged and not passed on to the
    // caller.
    try {
      log.warn("ENFORCE: killed root_pid={} ({}) chain={}", pid, name, chain_id);
      base::Json data = base::Json::object();
      data["action"] = "process_killed";
      data["pid"] = pid;
      data["process"] = name;
      data["chain_id"] = std::string(chain_id);
      data["physics_violation"] = value_of(match_detail, "physics_violation", "");
      transport_.send("quarantine_action", "critical", std::move(data));
    } catch (const std::exception& e) {
      log.error("ENFORCE error pid={}: {}", pid, e.what());
    }
    return;
  }
  // It ended between the pinning and the signal, which is as silent as finding it gone at the
  // start.
  if (killed.no_such_process()) return;
  if (killed.access_denied()) {
    log.error("ENFORCE failed (permission): pid={} {}", pid, name);
    base::Json data = base::Json::object();
    data["action"] = "kill_failed_permission";
    data["pid"] = pid;
    data["process"] = name;
    data["chain_id"] = std::string(chain_id);
    // Not caught here: a failed append reaches the caller, and on_chain_match turns it into its
    // ERROR line.
    transport_.send("quarantine_action", "high", std::move(data));
    return;
  }
  log.error("ENFORCE error pid={}: {}", pid, killed.message);
}

}  // namespace bastrel::agent
