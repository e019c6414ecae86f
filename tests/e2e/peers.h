#pragma once
// Test support: the real peers the agent talks to, and the built korvane run
// as a child process from a program directory of its own. Header-only so that
// the agent's unit tests and the end-to-end tests share it without it
// entering a library. Every process started here is killed (its whole process
// group) and reaped when its object goes.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "platform/child_process.h"
#include "testing/files.h"
#include "testing/https_server.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace bastrel::e2e {

using testing::read_file;
using testing::read_lines;
using testing::wait_until;

inline std::filesystem::path source_dir() { return testing::source_dir(); }

inline std::filesystem::path binary_dir() { return testing::binary_dir(); }

// A child process in a process group of its own, output to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out,
        const std::filesystem::path& err, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args_s = argv;
    std::vector<char*> args;
    for (auto& a : args_s) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_s;
    // `extra_env` entries ("NAME=value") replace inherited ones of the same name.
    auto overridden = [&](std::string_view entry) {
      for (const auto& e : extra_env) {
        if (entry.substr(0, entry.find('=') + 1) == e.substr(0, e.find('=') + 1)) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      if (!overridden(*e)) env_s.emplace_back(*e);
    }
    for (const auto& e : extra_env) env_s.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGINT);
    sigaddset(&deflt, SIGTERM);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
  }
  // The wait status once the child has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
          return exit_status_.has_value();
        },
        timeout);
    return exit_status_;
  }
  // Kills the whole process group and reaps the child.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!exit_status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = status;
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The stand-in reporting server: the agent's paths answer as a quiet
// reporting server does until a test sets their routes.
class ReportingServer : public testing::HttpsServer {
 public:
  ReportingServer() : HttpsServer({.reporting_routes = true}) {}
};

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

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes the
// handshake) and never answers: requests to it hang until their time-out.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1024) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BlackHole() { close(); }
  // Stops listening: pending connections are reset, so waiting requests end.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago (SOCK_STREAM or SOCK_DGRAM).
inline int free_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A loopback URL where nothing listens: connections are refused.
inline std::string refused_url() { return "https://127.0.0.1:" + std::to_string(free_port()); }

// A real ZeroMQ PULL socket bound on a loopback port.
class ZmqSink {
 public:
  ZmqSink() : socket_(context_, zmq::socket_type::pull) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("tcp://127.0.0.1:*");
    auto endpoint = socket_.get(zmq::sockopt::last_endpoint);
    address_ = endpoint.substr(endpoint.find("//") + 2);
  }
  // "127.0.0.1:PORT", as given to the agent.
  const std::string& address() const { return address_; }
  // The next message, or nullopt after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    zmq::message_t msg;
    if (!socket_.recv(msg)) return std::nullopt;
    return msg.to_string();
  }

 private:
  zmq::context_t context_{1};
  zmq::socket_t socket_;
  std::string address_;
};

}  // namespace bastrel::e2e
