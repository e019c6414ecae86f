#include "agent/check_config.h"

#include <string_view>

#include "agent/registry.h"
#include "agent/transport.h"
#include "base/text.h"

namespace bastrel::agent {

namespace {

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// One line of text, whatever the reason holds: a parser's message can quote
// the file's bytes, control characters included.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return base::escape_controls(text);
}

void report_unusable(std::ostream& err, const std::filesystem::path& file,
                     const std::string& reason) {
  err << "korvane: error: cannot use " << file.string() << ": " << one_line(reason) << '\n';
}

}  // namespace

int check_config(const std::filesystem::path& program_dir,
                 const std::optional<std::string>& aggregator, std::ostream& out,
                 std::ostream& err) {
  int status = 0;

  const std::filesystem::path config_path = program_dir / "config.json";
  const ConfigFile config = read_config_file(config_path);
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
  out.flush();
  err.flush();
  return status;
}

}  // namespace bastrel::agent
