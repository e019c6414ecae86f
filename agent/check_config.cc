/*
 * Prints what the agent would take from its config, its pattern registry and any chain files, and
 * sums the result up in an exit status. check_config reads config.json first, since the server and
 * API key lines depend on it, then the registry, and hands over to check_chains when chain paths
 * were given. Findings go to out and the reasons for failures to err. The status starts at 0 and
 * becomes 2 once a file that is present proves unusable or a chain file is refused.
 */
#include "agent/check_config.h"

#include <algorithm>
#include <string_view>

#include "agent/registry.h"
#include "agent/transport.h"
#include "base/text.h"
#include "chain_detector/chain_file.h"

namespace bastrel::agent {

namespace {

// An empty value counts as missing, so {"api_key": ""} is reported as not set.
bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// One line of text, whatever the reason holds: a parser's message can quote
// the file's bytes, control characters included.
std::string one_line(std::string text) {
  // Line breaks turn into spaces first, so "a\nb" is already "a b" when escape_controls sees it.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return base::escape_controls(text);
}

// Declared ahead because check_config calls it; the unnamed namespace further down is the same
// one, so this matches the definition there.
int check_chains(const std::vector<std::filesystem::path>& chain_paths, std::ostream& out,
                 std::ostream& err);

void report_unusable(std::ostream& err, const std::filesystem::path& file,
                     const std::string& reason) {
  err << "korvane: error: cannot use " << file.string() << ": " << one_line(reason) << '\n';
}

}  // namespace

int check_config(const std::filesystem::path& program_dir,
                 const std::optional<std::string>& aggregator, std::ostream& out, std::ostream& err,
                 const std::vector<std::filesystem::path>& chain_paths) {
  int status = 0;

  const std::filesystem::path config_path = program_dir / "config.json";
  const ConfigFile config = read_config_file(config_path);
  // Both stay empty unless the config is usable, so an absent or broken config reaches the checks
  // below just like one without these keys.
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  if (!config.found) {
    out << "config: " << config_path.string() << " (not found)\n";
  } else if (!config.object) {
    out << "config: " << config_path.string() << " (cannot be used; the agent ignores it)\n";
    report_unusable(err, config_path, config.error);
    status = 2;
  } else {
    out << "config: " << config_path.string() << '\n';
    server_url = config_value(*config.object, "server_url");
    api_key = config_value(*config.object, "api_key");
  }
  // The config's URL wins; the aggregator matters only when the config gives none, and then brings
  // in the default server.
  if (is_set(server_url)) {
    out << "server URL: " << base::escape_controls(*server_url) << '\n';
  } else if (is_set(aggregator)) {
    out << "server URL: " << DEFAULT_SERVER_URL << " (the default, with an aggregator)\n";
  } else {
    out << "server URL: none\n";
  }
  out << "API key: " << (is_set(api_key) ? "set" : "not set") << '\n';

  const std::filesystem::path registry_path = program_dir / "registry" / "patterns.json";
  const RegistryFile registry = read_registry_file(registry_path);
  if (!registry.found) {
    out << "registry: " << registry_path.string()
        << " (not found; the agent runs without detection until it pulls one)\n";
  } else if (registry.error) {
    out << "registry: " << registry_path.string() << " (cannot be used to its end)\n";
    report_unusable(err, registry_path, *registry.error);
    status = 2;
  } else {
    out << "registry: " << registry_path.string() << ": " << registry.command_patterns.size()
        << " command + " << registry.function_patterns.size() << " function patterns\n";
  }

  // std::max keeps an earlier 2 when the chain files turn out fine: max(2, 0) is 2.
  if (!chain_paths.empty()) status = std::max(status, check_chains(chain_paths, out, err));
  out.flush();
  err.flush();
  return status;
}

namespace {

int check_chains(const std::vector<std::filesystem::path>& chain_paths, std::ostream& out,
                 std::ostream& err) {
  int status = 0;
  // start_chain_detector passes the same option, so both apply the same rule on who may change a
  // chain file.
  const detector::ChainSet chains =
      detector::load_chain_set(chain_paths, {.require_trusted_files = true});
  std::size_t from_files = 0;
  for (const detector::ChainFileReport& f : chains.files) {
    from_files += f.chains;
    if (f.refused) {
      out << "chain file: " << one_line(f.path) << " (refused; the agent leaves it out)\n";
      for (const std::string& e : f.errors) err << "korvane: error: " << one_line(e) << '\n';
      status = 2;
    } else if (f.chains > 0 || f.warnings.empty()) {
      // A file with no chains but with warnings gets no line here; its warnings below are all that
      // is shown of it.
      out << "chain file: " << one_line(f.path) << ": " << f.chains << " chains\n";
    }
    // Warnings are printed for refused files too, and leave the status as it is.
    for (const std::string& w : f.warnings) err << "korvane: warning: " << one_line(w) << '\n';
  }
  for (const detector::DisabledChain& d : chains.disabled) {
    out << "chain disabled: " << d.chain_id << " (by " << one_line(d.file) << ")\n";
  }
  // The built-in and file counts are taken before disabling, the running count after it: 21 built
  // in, 1 from files and 1 disabled leave 21 running.
  out << "chains: " << chains.chains.size() << " running (" << chains.builtin_chains
      << " built in, " << from_files << " from files, " << chains.disabled.size() << " disabled)\n";
  return status;
}

}  // namespace

}  // namespace bastrel::agent
