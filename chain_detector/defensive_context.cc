#include "chain_detector/defensive_context.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace bastrel::detector {
namespace {

// Command-line markers of the operator's own monitoring and scanning runs,
// tried in this order.
constexpr std::array<std::string_view, 16> VARNEL_CMDLINE_MARKERS = {
    "varnel-nightly-scan",  "varnel_nightly_scan",  "varnelnightlyscan",     "varnel_sentry",
    "varnel_nightly_audit", "varnel/ops/scanners/", "varnel_nightly_rollup", "varnel_scan",
    "varnel_midday_triage", "varnel_bastrel",       "chain_detector",        "varnel_midday_drift",
    "varnel_daily_report",  "varnel_fleet_status",  "varnel_guard",          "varnel_scanners/",
};

// Python modules whose "-m" run or bare-word mention marks ordinary work, in
// the order they are tried.
constexpr std::array<std::string_view, 7> KNOWN_GOOD_MODULES = {
    "chain_detector", "huggingface_hub", "huggingface-cli", "pip", "pip3", "uv", "poetry",
};

constexpr std::array<std::string_view, 3> PRIVATE_PREFIXES = {"10.", "192.168.", "127."};
constexpr std::array<std::string_view, 3> PRIVATE_V6_PREFIXES = {"fe80:", "fc00:", "fd"};

// Names, command lines, paths and hosts are compared lower-cased, with the
// Unicode case mappings every name comparison of the detector uses.
std::string lower(std::string_view s) { return base::unicode_lower(s); }

// A fixed list of ASCII lower-case fragments, searched for in a text in one
// pass: each position of the text is compared only with the fragments that
// begin with the character found there.
class FragmentTable {
 public:
  template <std::size_t N>
  explicit FragmentTable(const std::array<std::string_view, N>& entries) {
    for (std::string_view e : entries) entries_.push_back(lower(e));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].empty()) by_first_[static_cast<unsigned char>(entries_[i][0])].push_back(i);
    }
  }

  // The index of the first entry, in table order, that occurs in `text`.
  std::optional<std::size_t> first_found(std::string_view text) const {
    std::optional<std::size_t> best;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      for (std::size_t i : by_first_[static_cast<unsigned char>(text[pos])]) {
        if ((!best || i < *best) && at(text, pos, i)) {
          best = i;
          if (i == 0) return best;
        }
      }
    }
    return best;
  }

  bool any_found(std::string_view text) const {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      for (std::size_t i : by_first_[static_cast<unsigned char>(text[pos])]) {
        if (at(text, pos, i)) return true;
      }
    }
    return false;
  }

 private:
  // Entry i stands at text[pos] (whose first character is known to match).
  bool at(std::string_view text, std::size_t pos, std::size_t i) const {
    const std::string& e = entries_[i];
    return text.size() - pos >= e.size() && (e.size() < 2 || text[pos + 1] == e[1]) &&
           text.compare(pos, e.size(), e) == 0;
  }

  std::vector<std::string> entries_;
  std::array<std::vector<std::size_t>, 256> by_first_;
};

const FragmentTable& marker_table() {
  static const auto* const t = new FragmentTable(VARNEL_CMDLINE_MARKERS);
  return *t;
}
const FragmentTable& path_table() {
  // The table holds a few capitals ("/Library/"); both sides are compared lower-cased.
  static const auto* const t = new FragmentTable(KNOWN_GOOD_WRITE_PATH_PREFIXES);
  return *t;
}
const FragmentTable& host_table() {
  static const auto* const t = new FragmentTable(KNOWN_GOOD_NETWORK_HOSTS);
  return *t;
}

template <std::size_t N>
std::optional<std::string_view> find_in(const std::array<std::string_view, N>& table,
                                        std::string_view key) {
  for (std::string_view entry : table) {
    if (entry == key) return entry;
  }
  return std::nullopt;
}

// The text after the last "/", then after the last backslash, lower-cased.
std::string normalize_name(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (const auto back = name.rfind('\\'); back != std::string_view::npos) {
    name.remove_prefix(back + 1);
  }
  return lower(name);
}

// The table entry that the process name stands for: the whole normalised
// name, its first word, or the text before its first hyphen.
// `n` is the normalised name.
template <std::size_t N>
std::optional<std::string_view> name_matches_any(const std::string& n,
                                                 const std::array<std::string_view, N>& table) {
  if (n.empty()) return std::nullopt;
  if (auto hit = find_in(table, n)) return hit;
  if (const std::string_view word = base::py_first_word(n); !word.empty()) {
    if (auto hit = find_in(table, word)) return hit;
  }
  if (const auto dash = n.find('-'); dash != std::string::npos && dash > 0) {
    if (auto hit = find_in(table, std::string_view(n).substr(0, dash))) return hit;
  }
  return std::nullopt;
}

std::optional<std::string_view> cmdline_is_varnel(std::string_view cmd_lower) {
  if (auto i = marker_table().first_found(cmd_lower)) return VARNEL_CMDLINE_MARKERS[*i];
  return std::nullopt;
}

// The fields the classifier reads, with the normalised name and the
// lower-cased command line computed once.
struct View {
  std::string name;
  std::string parent;  // normalised extra["parent_name"]
  std::string cmd_lower;
  std::string_view path;
  std::string_view host;
  std::string_view ip;
};

std::string_view or_empty(const base::OptionalText& s) {
  return s ? std::string_view(*s) : std::string_view{};
}

View view_of(const OSEvent& e) {
  return View{normalize_name(e.process_name), normalize_name(e.extra.get("parent_name")),
              lower(e.process_cmdline),       or_empty(e.file_path),
              or_empty(e.dns_host),           or_empty(e.remote_ip)};
}

// "-m " followed directly by `name` somewhere in the lower-cased command line.
bool runs_module(std::string_view cmd_lower, std::string_view name) {
  for (std::size_t pos = cmd_lower.find("-m "); pos != std::string_view::npos;
       pos = cmd_lower.find("-m ", pos + 1)) {
    if (cmd_lower.substr(pos + 3, name.size()) == name) return true;
  }
  return false;
}

std::optional<std::string_view> has_strong_ancestor(const std::vector<View>& events) {
  for (const View& e : events) {
    if (auto hit = name_matches_any(e.name, STRONG_ANCESTORS)) return hit;
    if (auto marker = cmdline_is_varnel(e.cmd_lower)) return marker;
    if (e.cmd_lower.find("-m ") == std::string::npos) continue;
    // With several entries run by "-m" ("-m pip3" also holds "-m pip") the
    // longest, most specific one is named.
    std::optional<std::string_view> module;
    for (std::string_view entry : STRONG_ANCESTORS) {
      if (runs_module(e.cmd_lower, entry) && (!module || entry.size() > module->size())) {
        module = entry;
      }
    }
    if (module) return module;
  }
  return std::nullopt;
}

std::optional<std::string_view> has_known_good_ancestor(const std::vector<View>& events) {
  for (const View& e : events) {
    if (auto hit = name_matches_any(e.name, KNOWN_GOOD_ANCESTORS)) return hit;
    if (e.cmd_lower.empty()) continue;
    // Bit i: module i is run by "-m " or stands as a blank-separated word.
    unsigned found = 0;
    const bool has_dash_m = e.cmd_lower.find("-m ") != std::string::npos;
    std::string_view cmd = e.cmd_lower;
    for (std::size_t begin = 0; begin <= cmd.size();) {
      std::size_t end = cmd.find(' ', begin);
      if (end == std::string_view::npos) end = cmd.size();
      const std::string_view word = cmd.substr(begin, end - begin);
      for (std::size_t i = 0; i < KNOWN_GOOD_MODULES.size(); ++i) {
        if (word == KNOWN_GOOD_MODULES[i]) found |= 1u << i;
      }
      begin = end + 1;
    }
    for (std::size_t i = 0; i < KNOWN_GOOD_MODULES.size(); ++i) {
      if ((found & (1u << i)) || (has_dash_m && runs_module(cmd, KNOWN_GOOD_MODULES[i]))) {
        return KNOWN_GOOD_MODULES[i];
      }
    }
  }
  return std::nullopt;
}

bool path_is_good(std::string_view path) {
  return !path.empty() && path_table().any_found(lower(path));
}

bool is_private_ip(std::string_view ip) {
  if (ip.empty()) return false;
  for (std::string_view prefix : PRIVATE_PREFIXES) {
    if (ip.starts_with(prefix)) return true;
  }
  if (ip.starts_with("172.")) {
    // 172.16. through 172.31.
    const std::string_view rest = ip.substr(4);
    if (rest.size() >= 3 && rest[0] >= '1' && rest[0] <= '3' && rest[1] >= '0' && rest[1] <= '9' &&
        rest[2] == '.') {
      const int second = (rest[0] - '0') * 10 + (rest[1] - '0');
      if (second >= 16 && second <= 31) return true;
    }
  }
  if (ip == "::1") return true;
  for (std::string_view prefix : PRIVATE_V6_PREFIXES) {
    if (ip.starts_with(prefix)) return true;
  }
  return false;
}

bool host_is_good(std::string_view host, std::string_view ip) {
  if (!host.empty() && host_table().any_found(lower(host))) return true;
  return is_private_ip(ip);
}

// A chain's own names, lower-cased, matched against a normalised name as the
// tables' names are: the whole name, its first word, or the text before its
// first hyphen.
std::optional<std::string> name_in(const std::string& n, const std::vector<std::string>& names) {
  if (n.empty()) return std::nullopt;
  const std::string_view word = base::py_first_word(n);
  const auto dash = n.find('-');
  for (const std::string& entry : names) {
    const std::string e = lower(entry);
    if (e.empty()) continue;
    if (n == e || word == e || (dash != std::string::npos && dash > 0 && n.substr(0, dash) == e)) {
      return entry;
    }
  }
  return std::nullopt;
}

// The first of a chain's names that a matched event's process or its parent
// stands for.
std::optional<std::string> chain_ancestor(const std::vector<View>& events,
                                          const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  for (const View& e : events) {
    if (auto hit = name_in(e.name, names)) return hit;
    if (auto hit = name_in(e.parent, names)) return hit;
  }
  return std::nullopt;
}

bool has_fragment(std::string_view text, const std::vector<std::string>& fragments) {
  if (text.empty() || fragments.empty()) return false;
  const std::string t = lower(text);
  for (const std::string& f : fragments) {
    if (!f.empty() && t.find(lower(f)) != std::string::npos) return true;
  }
  return false;
}

DefensiveContext classify_views(const std::vector<View>& events, const KnownGood* extra) {
  static const KnownGood kNone;
  const KnownGood& own = extra ? *extra : kNone;
  DefensiveContext ctx;
  bool strong = false;
  if (auto x = has_strong_ancestor(events)) {
    strong = true;
    ctx.signals.push_back("strong_ancestor:" + std::string(*x));
  } else if (auto xs = chain_ancestor(events, own.strong_ancestors)) {
    strong = true;
    ctx.signals.push_back("strong_ancestor:" + *xs);
  } else if (auto y = has_known_good_ancestor(events)) {
    ctx.signals.push_back("ancestor:" + std::string(*y));
  } else if (auto ys = chain_ancestor(events, own.ancestors)) {
    ctx.signals.push_back("ancestor:" + *ys);
  }
  for (const View& e : events) {
    if (path_is_good(e.path) || has_fragment(e.path, own.paths)) {
      ctx.signals.push_back("path:" + std::string(e.path));
      break;
    }
  }
  for (const View& e : events) {
    if (host_is_good(e.host, e.ip) || has_fragment(e.host, own.hosts)) {
      ctx.signals.push_back("network:" + std::string(e.host.empty() ? e.ip : e.host));
      break;
    }
  }
  if (strong || ctx.signals.size() >= 2) {
    ctx.verdict = DefensiveVerdict::HARD_SUPPRESS;
    ctx.enforce_safe = false;
  } else if (ctx.signals.size() == 1) {
    ctx.verdict = DefensiveVerdict::SOFT_SUPPRESS;
    ctx.enforce_safe = false;
  } else {
    ctx.verdict = DefensiveVerdict::PASS;
    ctx.enforce_safe = true;
  }
  return ctx;
}

}  // namespace

std::string_view to_string(DefensiveVerdict verdict) {
  switch (verdict) {
    case DefensiveVerdict::PASS:
      return "PASS";
    case DefensiveVerdict::SOFT_SUPPRESS:
      return "SOFT_SUPPRESS";
    case DefensiveVerdict::HARD_SUPPRESS:
      return "HARD_SUPPRESS";
  }
  return "PASS";
}

base::Json DefensiveContext::to_dict() const {
  base::Json out = base::Json::object();
  out["verdict"] = std::string(to_string(verdict));
  out["signals"] = signals;
  out["enforce_safe"] = enforce_safe;
  return out;
}

DefensiveContext classify(std::span<const std::shared_ptr<const OSEvent>> events) {
  std::vector<View> views;
  views.reserve(events.size());
  for (const auto& e : events) {
    if (e) views.push_back(view_of(*e));
  }
  return classify_views(views, nullptr);
}

DefensiveContext classify(const std::vector<OSEvent>& events) {
  std::vector<View> views;
  views.reserve(events.size());
  for (const OSEvent& e : events) views.push_back(view_of(e));
  return classify_views(views, nullptr);
}

DefensiveContext classify(std::span<const std::shared_ptr<const OSEvent>> events,
                          const KnownGood& extra) {
  std::vector<View> views;
  views.reserve(events.size());
  for (const auto& e : events) {
    if (e) views.push_back(view_of(*e));
  }
  return classify_views(views, &extra);
}

}  // namespace bastrel::detector
