#pragma once
// Test support: a real HTTPS server on 127.0.0.1 (testing/https_server.py)
// with a certificate made when it starts. Each path answers as its route
// says; routes can be changed between requests. Every request received is
// recorded. The server process (its whole process group) is killed and
// reaped when the object goes. Header-only so that tests of several folders
// can use it without it entering a library.

#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::testing {

struct HttpsServerOptions {
  // The certificate's subjectAltName.
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
  // The reporting server's paths answer as a quiet server does until a
  // route is set; otherwise every path without a route is a 404.
  bool reporting_routes = false;
};

class HttpsServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    // "answer"; "hang": accept and never answer; "cut": announce the whole
    // body, send half of it and close the connection.
    std::string mode = "answer";
    // When not empty, these bodies are served in turn instead of `body`.
    std::vector<std::string> cycle;
  };
  struct Received {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
      }
      return std::nullopt;
    }
  };

  explicit HttpsServer(const HttpsServerOptions& options = {}) {
    const auto& d = dir_.path();
    std::vector<std::string> argv = {"python3",
                                     (source_dir() / "testing" / "https_server.py").string(),
                                     d.string(), "--alt-names", options.alt_names};
    if (options.reporting_routes) argv.emplace_back("--reporting-routes");
    // The server's standard output is the test's; its errors go to a file
    // that the failure below quotes.
    server_ = std::make_unique<ProgramChild>(argv, ProgramOptions{.err = d / "server.err"});
    // Ready once it has written its port; given up when it ended first.
    wait_until([&] {
      std::ifstream in(d / "port");
      int port = 0;
      if (in >> port && port > 0) {
        port_ = port;
        return true;
      }
      return server_->wait_exit(std::chrono::milliseconds(0)).has_value();
    });
    if (port_ > 0) return;
    stop();
    std::ifstream in(d / "server.err");
    throw std::runtime_error("HTTPS stand-in did not start: " +
                             std::string(std::istreambuf_iterator<char>(in), {}));
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The certificate to trust (SSL_CERT_FILE) to reach this server.
  std::filesystem::path cert_file() const { return dir_.path() / "cert.pem"; }

  void set_route(const std::string& path, const Route& route) {
    nlohmann::json cycle = nlohmann::json::array();
    for (const auto& b : route.cycle) cycle.push_back(latin1(b));
    routes_[path] = {{"status", route.status},
                     {"body", latin1(route.body)},
                     {"mode", route.mode},
                     {"cycle", cycle}};
    dir_.write("routes.json.tmp", routes_.dump());
    std::filesystem::rename(dir_.path() / "routes.json.tmp", dir_.path() / "routes.json");
  }

  std::vector<Received> requests() const {
    std::vector<Received> out;
    std::ifstream in(dir_.path() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json j;
      try {
        j = nlohmann::json::parse(line);
      } catch (const std::exception&) {
        continue;  // a line still being written
      }
      Received r;
      r.method = j["method"];
      r.path = j["path"];
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      r.body = unlatin1(j["body"]);
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Received> requests_to(const std::string& path_prefix) const {
    std::vector<Received> out;
    for (auto& r : requests()) {
      if (r.path.rfind(path_prefix, 0) == 0) out.push_back(std::move(r));
    }
    return out;
  }

  // Kills the server (its whole process group) and reaps it.
  void stop() { server_.reset(); }

 private:
  // Bodies travel through JSON as Latin-1 text so that any bytes survive.
  static std::string latin1(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  static std::string unlatin1(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0xC0 && i + 1 < text.size()) {
        out += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  TempDir dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  std::unique_ptr<ProgramChild> server_;
  int port_ = 0;
};

// The stand-in reporting server: the agent's paths answer as a quiet
// reporting server does until a test sets their routes.
class ReportingServer : public HttpsServer {
 public:
  ReportingServer() : HttpsServer({.reporting_routes = true}) {}
};

}  // namespace bastrel::testing
