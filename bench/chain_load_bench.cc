// How long loading chain files takes: 100 generated user chains (one file of
// 100, and a directory of 100 one-chain files), each with a few patterns of
// every form, loaded as the agent loads them, after the built-in library.
// Prints the best and the median of 20 loads.
//
//   build/release/bench/chain_load_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chain_detector/chain_file.h"
#include "chain_detector/chains.h"

namespace fs = std::filesystem;
using bastrel::detector::ChainSet;
using bastrel::detector::load_chain_set;

namespace {

// Builds one YAML list item, indented to sit under the "chains:" line that main() writes first.
// The number goes into the id, the process names, the path prefixes and the host pattern, so no
// two chains of a file share an id or those patterns: chain(7) gives generated_chain_7,
// /etc/cron.d/gen7/ and gen7\.example\.(com|net)$.
std::string chain(int i) {
  const std::string n = std::to_string(i);
  return "  - id: generated_chain_" + n +
         "\n"
         "    name: \"Generated chain " +
         n +
         "\"\n"
         "    description: A generated chain for the load benchmark.\n"
         "    severity: high\n"
         "    window: 300\n"
         "    attack: [T1053.003, T1041]\n"
         "    known_good:\n"
         "      ancestors: [apt-get, dpkg]\n"
         "      paths: [/var/lib/dpkg/]\n"
         "    steps:\n"
         "      - event_type: FILE_WRITE\n"
         "        process_match: {any: [{ref: SHELL_INTERPRETERS}, {names: [tool" +
         n + ", helper" + n +
         "]}]}\n"
         "        path_match: {prefixes: [/etc/cron.d/gen" +
         n + "/, /var/spool/cron/gen" + n +
         "/]}\n"
         "        path_not_match: '\\.dpkg-(new|old|tmp)$'\n"
         "        extra_not_match: {source: '^auditd$'}\n"
         "        must_be_same_lineage: false\n"
         "      - event_type: NETWORK_CONNECT\n"
         "        remote_ip_not_match: {ref: INTERNAL_NETWORK_HOSTS}\n"
         "        dns_host_match: 'gen" +
         n +
         "\\.example\\.(com|net)$'\n"
         "        lineage_must_match_step: 0\n"
         "        max_delay_seconds: 120\n";
}

// Times a single load. The result is checked after the second clock reading, and the set is
// destroyed later still, so neither counts towards the figure. want_chains includes the built-in
// chains, because the loaded set holds them next to those from `paths`.
double load_ms(const std::vector<fs::path>& paths, std::size_t want_chains) {
  const auto t0 = std::chrono::steady_clock::now();
  ChainSet set = load_chain_set(paths, {.require_trusted_files = true});
  const auto t1 = std::chrono::steady_clock::now();
  // A load that failed or came up short would look fast, so it ends the program instead of
  // entering the statistics.
  if (!set.all_loaded() || set.chains.size() != want_chains) {
    std::fprintf(stderr, "chain_load_bench: loaded %zu chains, %s\n", set.chains.size(),
                 set.all_loaded() ? "all files" : set.files.back().errors.front().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void report(const char* what, const std::vector<fs::path>& paths, std::size_t want_chains) {
  std::vector<double> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(load_ms(paths, want_chains));
  std::sort(runs.begin(), runs.end());
  // After the sort the front is the fastest run; with 20 runs the index is 10, the upper of the
  // two middle values.
  std::printf("%-44s best %7.2f ms  median %7.2f ms\n", what, runs.front(), runs[runs.size() / 2]);
}

}  // namespace

int main() {
  const std::size_t builtin = bastrel::detector::chain_library().size();
  // The process id keeps runs going on at the same time out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("chain_load_bench." + std::to_string(::getpid()));
  // Creates both levels at once; an ofstream does not create missing directories.
  fs::create_directories(dir / "many");
  {
    // The enclosing block closes the stream, so the whole text is on disk before report() loads
    // it.
    std::ofstream one(dir / "one.yaml");
    one << "version: 1\nchains:\n";
    for (int i = 0; i < 100; ++i) one << chain(i);
  }
  // These chains repeat the ids in one.yaml; the two sources are never passed to the same load.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d.yaml", i);
    std::ofstream f(dir / "many" / name);
    f << "version: 1\nchains:\n" << chain(i);
  }
  {
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // Parses text already in memory, so this row has no file access in it.
      auto parsed = bastrel::detector::parse_chain_file(bastrel::detector::builtin_chain_text(),
                                                        "builtin.yaml", true);
      runs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (parsed.chains.size() != builtin) return 1;
    }
    std::sort(runs.begin(), runs.end());
    std::printf("%-44s best %7.2f ms  median %7.2f ms\n",
                "reading the built-in library (21 chains)", runs.front(), runs[runs.size() / 2]);
  }
  report("built-in library only", {}, builtin);
  report("100 user chains in one file", {dir / "one.yaml"}, builtin + 100);
  report("100 user chains in 100 files of a directory", {dir / "many"}, builtin + 100);
  // Has to come after the last report(), since each of its 20 loads is given the paths anew.
  fs::remove_all(dir);
  return 0;
}
