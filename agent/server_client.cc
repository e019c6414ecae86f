/*
 * Turns a path into one HTTP request to the configured server and hands back the platform layer's
 * reply as it came. Both public verbs funnel into send(), which checks for a base URL, joins the
 * address, adds the key and passes on the time-out and the stop token.
 */
#include "agent/server_client.h"

#include <utility>

namespace bastrel::agent {

// `path` is appended as it stands and needs its own leading "/": "host//" and "/api/x" give
// "host/api/x", while "api/x" would give "hostapi/x".
std::string server_endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out += path;
  return out;
}

ServerClient::ServerClient(std::optional<std::string> base_url, std::optional<std::string> api_key,
                           std::stop_token cancel)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), cancel_(std::move(cancel)) {}

platform::HttpResponse ServerClient::get(std::string_view path,
                                         std::chrono::milliseconds timeout) const {
  return send("GET", path, {}, {}, timeout);
}

platform::HttpResponse ServerClient::post_json(std::string_view path, std::string body,
                                               std::chrono::milliseconds timeout) const {
  return send("POST", path, {{"Content-Type", "application/json"}}, std::move(body), timeout);
}

platform::HttpResponse ServerClient::send(std::string method, std::string_view path,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::string body,
                                          std::chrono::milliseconds timeout) const {
  // This check is also what makes dereferencing base_url_ below valid.
  if (!has_url()) return {.error = "no reporting server URL is configured"};
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = server_endpoint(*base_url_, path);
  request.headers = std::move(headers);
  // Appended last, so the key follows the caller's headers.
  if (has_key()) request.headers.emplace_back("Authorization", "Bearer " + *api_key_);
  request.body = std::move(body);
  request.timeout = timeout;
  request.cancel = cancel_;
  return platform::http_request(request);
}

}  // namespace bastrel::agent
