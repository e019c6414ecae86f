#pragma once
// HTTPS requests over libcurl: standard certificate verification always; a CA
// bundle named by SSL_CERT_FILE or CURL_CA_BUNDLE is honoured. No User-Agent
// is sent unless the caller sets one. Thread-safe: each call is independent.
//
// A request carries a stop token: once a stop is requested, a request under
// way ends within milliseconds (whatever it waits for: the connection, the
// TLS handshake, the reply) and one not yet begun is not sent.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bastrel::platform {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                          // POST only
  std::chrono::milliseconds timeout{10'000};                 // whole request
  std::stop_token cancel;                                    // a stop cuts the request short
};

// The error of a request cut short by its stop token.
inline constexpr std::string_view HTTP_CANCELLED = "cancelled (stopping)";

struct HttpResponse {
  // Empty when a response arrived (whatever its status); else the reason,
  // which never contains request headers (so never a key).
  std::string error;
  long status = 0;
  std::string body;
  // Cut short by the request's stop token; error is then HTTP_CANCELLED.
  bool cancelled = false;

  bool transport_ok() const { return error.empty(); }
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

HttpResponse http_request(const HttpRequest& request);

}  // namespace bastrel::platform
