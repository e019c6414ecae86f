#pragma once
// Test support for the end-to-end tests: what only they need (the audit rules
// the agents they start leave behind), and the shared test helpers of
// testing/ brought into their namespace. The peers themselves (the reporting
// server, the ZeroMQ sink, the loopback ports, the child processes) live in
// testing/, where unit tests use them too.

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/https_server.h"
#include "testing/net.h"
#include "testing/paths.h"
#include "testing/wait.h"
#include "testing/zmq_sink.h"

namespace bastrel::e2e {

using testing::binary_dir;
using testing::BlackHole;
using testing::free_port;
using testing::ProgramChild;
using testing::read_file;
using testing::read_lines;
using testing::refused_url;
using testing::ReportingServer;
using testing::source_dir;
using testing::wait_until;
using testing::ZmqSink;

// The audit rules of the system, one per line as auditctl -l lists them.
inline std::vector<std::string> audit_rules() {
  std::vector<std::string> lines;
  std::istringstream out(platform::run_child({"auditctl", "-l"}).out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Deletes, when it goes, the agent's audit rules on this host's homes that
// appeared while it lived: agents started by the tests install them and are
// killed without removing them. Rules on other paths (the temporary homes of
// tests that may run meanwhile) are left alone.
class AuditRulesGuard {
 public:
  AuditRulesGuard() {
    for (auto& r : audit_rules()) before_.insert(std::move(r));
  }
  ~AuditRulesGuard() {
    for (const auto& line : audit_rules()) {
      if (before_.contains(line) || line.find("varnel_cred") == std::string::npos) continue;
      if (line.find(" /root/") == std::string::npos && line.find(" /home/") == std::string::npos &&
          line.find("=/root/") == std::string::npos && line.find("=/home/") == std::string::npos) {
        continue;
      }
      std::istringstream in(line);
      std::vector<std::string> args{"auditctl"};
      std::string w;
      while (in >> w) args.push_back(w);
      if (args.size() < 2) continue;
      if (args[1] == "-a")
        args[1] = "-d";
      else if (args[1] == "-w")
        args[1] = "-W";
      else
        continue;
      platform::run_child(args);
    }
  }
  AuditRulesGuard(const AuditRulesGuard&) = delete;
  AuditRulesGuard& operator=(const AuditRulesGuard&) = delete;

 private:
  std::set<std::string> before_;
};

}  // namespace bastrel::e2e
