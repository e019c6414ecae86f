#pragma once
// The agent's requests to the reporting server. A ServerClient holds the
// server's base URL and the API key as configured and turns a path into a
// request: the URL is the base URL (trailing "/" removed) followed by the
// path, and the key, when one is set, goes in "Authorization: Bearer <key>".
// A POST carries "Content-Type: application/json" ahead of it. Nothing else
// is added: no User-Agent, no other header.
//
// Each caller keeps its own rules about when to ask at all (the arm-state
// poll asks without a key, the registry pull and the event posts only with
// one) and its own time-out.
//
// A stop token given at construction cuts every request short once a stop
// is requested (the reply then says cancelled()).
//
// Thread-safe: a ServerClient is not changed after construction, and each
// request is independent.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace bastrel::agent {

// base_url with every trailing "/" removed, followed by `path`.
std::string server_endpoint(std::string_view base_url, std::string_view path);

class ServerClient {
 public:
  ServerClient() = default;
  // Either may be unset or empty; an empty value counts as unset.
  ServerClient(std::optional<std::string> base_url, std::optional<std::string> api_key,
               std::stop_token cancel = {});

  const std::optional<std::string>& base_url() const { return base_url_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  bool has_url() const { return base_url_ && !base_url_->empty(); }
  bool has_key() const { return api_key_ && !api_key_->empty(); }

  // A GET of `path` (which may carry a query); the reply whatever its
  // status. Without a base URL no request is made and the reply carries an
  // error.
  platform::HttpResponse get(std::string_view path, std::chrono::milliseconds timeout) const;
  // A POST of a JSON text to `path`, likewise.
  platform::HttpResponse post_json(std::string_view path, std::string body,
                                   std::chrono::milliseconds timeout) const;

 private:
  // A request of `method` to `path` with the Authorization header, when a
  // key is set, after `headers`.
  platform::HttpResponse send(std::string method, std::string_view path,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string body, std::chrono::milliseconds timeout) const;

  std::optional<std::string> base_url_;
  std::optional<std::string> api_key_;
  std::stop_token cancel_;
};

}  // namespace bastrel::agent
