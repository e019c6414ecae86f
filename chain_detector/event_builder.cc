/*
 * Builds the process and network events from a process snapshot, plus the text helpers that
 * prepare their fields. Every event starts in process_event, which copies the acting process and
 * cuts its command line; the start and connect methods then add their own fields and hand the
 * result out as a shared const event. Cutting counts characters, not bytes, through one UTF-8
 * stepper that the tokenizer also uses. The builder keeps only a length limit and a compiled
 * pattern, both set at construction, so its const methods need no order of calls.
 */
#include "chain_detector/event_builder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/pyjson.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chains.h"

namespace bastrel::detector {
namespace {

// Decodes one code point of UTF-8 at s[i]; an invalid byte counts as one
// character of its own (as a surrogate-escaping decoder treats it) and
// yields nullopt.
std::optional<char32_t> next_char(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t len = base::utf8_decode(s, i, &cp);
  // The index moves on even for a bad byte; without this step the loops over a string would never
  // end.
  if (len == 0) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// The first `n` characters of `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;  // fewer bytes than n: fewer characters too
  std::size_t i = 0;
  // Stepping by whole characters keeps a multi-byte one from being split: with n = 2, the four
  // bytes of "aéb" give i = 1, then 3, so the result is "aé".
  for (std::size_t count = 0; count < n && i < s.size(); ++count) next_char(s, i);
  return s.substr(0, i);
}

// Python's str.split(): runs of white space separate the tokens.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // next_char moves i past the character, so its start is saved here: a token begins at this
    // position and ends just before the white space found at it.
    std::size_t at = i;
    auto cp = next_char(s, i);
    // An invalid byte has no code point and therefore counts as part of a token.
    bool space = cp.has_value() && base::py_isspace(*cp);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // The last token has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Quotes of either kind are removed from each end, matched or not; a token made only of quotes
// becomes empty.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

ExtraMap process_extra(const std::string& parent_name, const ProcSnapshot& p) {
  std::vector<ExtraMap::Entry> entries{{"parent_name", parent_name}, {"exe", p.exe}};
  // Only a program without a file on disk says so.
  if (!p.exe_state.empty()) entries.emplace_back("exe_state", p.exe_state);
  return ExtraMap(std::move(entries));
}

}  // namespace

std::string_view socket_kind(platform::SocketType type) {
  switch (type) {
    case platform::SocketType::kRaw:
      return "raw";
    case platform::SocketType::kDatagram:
      return "udp";
    case platform::SocketType::kStream:
    // An unknown type is reported as tcp, by the return after the switch.
    case platform::SocketType::kUnknown:
      break;
  }
  return "tcp";
}

std::string_view socket_kind(const platform::SocketInfo& socket) {
  return socket_kind(socket.type);
}

std::string_view plain_ip(std::string_view ip) {
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.substr(0, kMapped.size()) == kMapped &&
      ip.find('.') != std::string_view::npos) {
    return ip.substr(kMapped.size());
  }
  return ip;
}

std::string base_name(std::string_view path) {
  // Without a slash the whole path is the name; a path that ends in a slash gives an empty one.
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Joining stops early: nothing past the cut is ever needed.
std::string join_cmdline(const std::vector<std::string>& argv) {
  // A character is at most 4 bytes, so this many bytes always hold the cut.
  constexpr std::size_t kMaxBytes = SNAPSHOT_CMDLINE_MAX * 4;
  std::string out;
  for (std::size_t i = 0; i < argv.size() && out.size() < kMaxBytes; ++i) {
    if (i > 0) out += ' ';
    // The blank just added can bring out to exactly kMaxBytes, and then zero bytes are appended.
    // The min keeps the unsigned subtraction from wrapping.
    out.append(argv[i], 0, kMaxBytes - std::min(out.size(), kMaxBytes));
  }
  std::string_view cut = prefix_chars(out, SNAPSHOT_CMDLINE_MAX);
  out.resize(cut.size());
  return out;
}

EventBuilder::EventBuilder(std::size_t cmdline_truncate)
    : cmdline_truncate_(cmdline_truncate), drop_dirs_re_(base::Regex::compile(DROP_DIRS)) {}

OSEvent EventBuilder::process_event(EventType type, const ProcSnapshot& p,
                                    std::vector<std::int64_t> lineage, double now) const {
  OSEvent e;
  e.event_type = type;
  e.timestamp = now;
  e.pid = p.pid;
  e.ppid = p.ppid;
  e.process_name = p.name;
  // Only the event's copy is shortened; the snapshot keeps its text.
  e.process_cmdline = std::string(prefix_chars(p.cmdline, cmdline_truncate_));
  e.lineage = std::move(lineage);
  e.proc_start_ticks = p.start_ticks;
  return e;
}

std::optional<std::string> EventBuilder::drop_target(std::string_view exe,
                                                     std::string_view cmdline) const {
  // The executable wins over the arguments, and an empty one is never matched.
  if (!exe.empty() && drop_dirs_re_->search(exe)) return std::string(exe);
  for (std::string_view token : split_whitespace(cmdline)) {
    std::string_view candidate = strip_quotes(token);
    if (candidate.starts_with('/') && drop_dirs_re_->search(candidate)) {
      return std::string(candidate);
    }
  }
  return std::nullopt;
}

void EventBuilder::add_start_events(std::vector<OSEventPtr>& out, const ProcSnapshot& p,
                                    std::vector<std::int64_t> lineage,
                                    const std::string& parent_name, double now) const {
  OSEvent spawn = process_event(EventType::PROCESS_SPAWN, p, std::move(lineage), now);
  spawn.extra = process_extra(parent_name, p);

  // The search sees the snapshot's command line, so a path beyond the event's cut is still found.
  if (std::optional<std::string> target = drop_target(p.exe, p.cmdline)) {
    // The copy must be made before spawn is moved from. It shares the spawn's time, lineage and
    // extra, and is added after it, so the start precedes the execution.
    OSEvent exec = spawn;
    exec.event_type = EventType::FILE_EXECUTE;
    exec.file_path = std::move(target);
    out.push_back(std::make_shared<const OSEvent>(std::move(spawn)));
    out.push_back(std::make_shared<const OSEvent>(std::move(exec)));
  } else {
    out.push_back(std::make_shared<const OSEvent>(std::move(spawn)));
  }
}

OSEventPtr EventBuilder::connect_event(const ProcSnapshot& p, std::vector<std::int64_t> lineage,
                                       const std::string& parent_name, const Connection& c,
                                       std::optional<std::string> dns_host, double now) const {
  OSEvent connect = process_event(EventType::NETWORK_CONNECT, p, std::move(lineage), now);
  connect.remote_ip = c.ip;
  connect.remote_port = c.port;
  connect.dns_host = std::move(dns_host);
  // Unlike the start events, this extra carries no executable path.
  connect.extra = ExtraMap{{"socket_kind", std::string(c.kind)}, {"parent_name", parent_name}};
  return std::make_shared<const OSEvent>(std::move(connect));
}

}  // namespace bastrel::detector
