/*
 * Everything between the test and the Python server passes through files in one temporary
 * directory. The constructor writes the script, an empty route table and the certificate, starts
 * the server in its own process group and returns once the port file appears. set_route() replaces
 * the route table, which the server reads afresh for each request. The server appends each request
 * to a log that requests() parses from the beginning.
 */
#pragma once
// Test support: a real HTTPS server on 127.0.0.1 with a certificate made when
// it starts (python3's http.server wrapped in ssl, certificate by openssl).
// Each path answers as its route says; routes can be changed between
// requests. Every request received is recorded. The server process is killed
// and reaped when the object goes. Header-only so that tests of several
// folders can use it without it entering a library.

#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "testing/temp_dir.h"

namespace bastrel::testing {

class HttpsStandIn {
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
    // Names compare without regard to case, and the first match wins when a header is repeated. An
    // absent header and an empty one both give an empty string; has_header() tells them apart.
    std::string header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
      }
      return {};
    }
    bool has_header(const std::string& name) const {
      for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
      }
      return false;
    }
  };

  // `alt_names` go into the certificate's subjectAltName.
  explicit HttpsStandIn(const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
    const auto& d = dir_.path();
    dir_.write("server.py", kServerScript);
    dir_.write("routes.json", "{}");
    // The certificate is self-signed, so the same cert.pem that the server presents also works as
    // the trusted root for clients.
    auto cert = platform::run_child(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (d / "key.pem").string(), "-out", (d / "cert.pem").string(), "-days",
         "1", "-subj", "/CN=bastrel test", "-addext", "subjectAltName=" + alt_names},
        {.timeout = std::chrono::seconds(30)});
    if (!cert.succeeded()) throw std::runtime_error("openssl failed: " + cert.error + cert.err);

    std::vector<std::string> argv = {"python3", (d / "server.py").string(), d.string()};
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn. The
    // null pointer ends the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child leader of a new group whose id is its own pid. stop() can then kill
    // the whole group without hitting the test process.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawnp(&pid_, "python3", nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start python3");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(d / "port");
      int port = 0;
      if (in >> port && port > 0) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A constructor that throws gets no destructor call, so the server has to be ended here.
    stop();
    throw std::runtime_error("HTTPS stand-in did not start");
  }
  ~HttpsStandIn() { stop(); }
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The certificate to trust (SSL_CERT_FILE) to reach this server.
  std::filesystem::path cert_file() const { return dir_.path() / "cert.pem"; }

  // Adds the route or replaces the one with the same path; the others stay. The table is written
  // beside the old one and renamed over it, so the server reads either the old or the new table,
  // never half of one. A request that has already loaded its routes keeps them.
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

  // Before the first request there is no log, and the list is empty. The server logs a request
  // before answering it, so a client that has its answer finds the request here.
  std::vector<Received> requests() const {
    std::vector<Received> out;
    std::ifstream in(dir_.path() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      Received r;
      r.method = j["method"];
      r.path = j["path"];
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      r.body = unlatin1(j["body"]);
      out.push_back(std::move(r));
    }
    return out;
  }

  // Resetting the pid makes a second call do nothing, so a test may stop the server early and
  // leave the destructor to run later. Requests already logged can still be read afterwards, as
  // the directory remains.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // Bodies travel through JSON as Latin-1 text so that any bytes survive.
  static std::string latin1(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Bytes from 0x80 up become two UTF-8 bytes, since the JSON library refuses to dump
        // invalid UTF-8. For example 0xE9 becomes 0xC3 0xA9.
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
        // Undoes latin1(): 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. Two low bits of the lead byte
        // are enough because the server's Latin-1 decoding yields no character above 0xFF.
        out += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  // Routes are looked up without the query string, but a cycle is counted per full path, so
  // "/a?x=1" and "/a?x=2" each start at the first body. The counters live as long as the server
  // and carry on across set_route(). In "cut" mode a body of 5 bytes is announced as 5 and 2 are
  // sent. The TLS handshake is left to each connection's own thread, so a stalled client does not
  // block accepting others. The port file is renamed into place once the socket listens, so a port
  // that can be read can be connected to.
  static constexpr const char* kServerScript = R"PY(
import json, os, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

d = sys.argv[1]
lock = threading.Lock()
served = {}

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            with open(os.path.join(d, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": list(self.headers.items()),
                                    "body": body.decode("latin-1")}) + "\n")
        with open(os.path.join(d, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "", "mode": "answer"}
        body = route["body"]
        if route.get("cycle"):
            with lock:
                n = served.get(self.path, 0)
                served[self.path] = n + 1
            body = route["cycle"][n % len(route["cycle"])]
        data = body.encode("latin-1")
        if route["mode"] == "hang":
            time.sleep(3600)
            return
        self.send_response(route["status"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if route["mode"] == "cut":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any

class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are what some tests do

server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
server.serve_forever()
)PY";

  // The destructor's body stops the server before this member is destroyed, so no server is still
  // using the directory then.
  TempDir dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace bastrel::testing
