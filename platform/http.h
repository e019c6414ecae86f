#pragma once
// HTTPS requests over libcurl: standard certificate verification always; a CA
// bundle named by SSL_CERT_FILE or CURL_CA_BUNDLE is honoured. No User-Agent
// is sent unless the caller sets one. Thread-safe: each call is independent.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bastrel::platform {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                          // POST only
  std::chrono::milliseconds timeout{10'000};                 // whole request
};

struct HttpResponse {
  // Empty when a response arrived (whatever its status); else the reason,
  // which never contains request headers (so never a key).
  std::string error;
  long status = 0;
  std::string body;

  bool transport_ok() const { return error.empty(); }
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

HttpResponse http_request(const HttpRequest& request);

}  // namespace bastrel::platform
