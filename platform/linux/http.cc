#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace bastrel::platform {
namespace {

// curl_global_init is not thread-safe itself; every other curl call made here
// is, once it has run.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The CA bundle to trust instead of the system's, when the environment names
// one: SSL_CERT_FILE first, then CURL_CA_BUNDLE.
const char* ca_bundle_from_env() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The reason for a failed transfer: curl's detail when it has one (it names
// the host, the certificate problem or the time-out; never a request header),
// else the code's general text.
std::string describe(CURLcode code, const char* detail) {
  std::string_view d(detail);
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
  if (!d.empty()) return std::string(d);
  return curl_easy_strerror(code);
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  HttpResponse response;
  if (request.method != "GET" && request.method != "POST") {
    response.error = "unsupported HTTP method: " + request.method;
    return response;
  }
  if (CURLcode rc = global_init(); rc != CURLE_OK) {
    response.error = std::string("HTTP client unavailable: ") + curl_easy_strerror(rc);
    return response;
  }
  // The error buffer and the header list outlive the handle, which refers to
  // them until it is cleaned up.
  char detail[CURL_ERROR_SIZE] = {};
  // Expect: 100-continue is switched off: the servers we talk to answer
  // whole requests, and the wait would only delay every larger post.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;  // the old list is untouched and still owned
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      // Never echo the value: it may be a key.
      response.error = "invalid HTTP header: " + name;
      return response;
    }
    if (!add_header(name + ": " + value)) {
      response.error = "out of memory building the request";
      return response;
    }
  }
  if (!add_header("Expect:")) {
    response.error = "out of memory building the request";
    return response;
  }

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    response.error = "HTTP client unavailable: cannot create a request handle";
    return response;
  }
  CURL* c = curl.get();
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = ca_bundle_from_env()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  if (request.cancel.stop_requested()) {
    response.cancelled = true;
    response.error = std::string(HTTP_CANCELLED);
    return response;
  }
  CURLcode rc = CURLE_OK;
  if (!request.cancel.stop_possible()) {
    rc = curl_easy_perform(c);
  } else {
    // Driven here rather than by curl_easy_perform, so that a stop wakes the
    // wait at once: an easy transfer looks at its progress callback only
    // about once a second while nothing arrives.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
      response.error = "HTTP client unavailable: cannot create a transfer";
      return response;
    }
    bool cancelled = false;
    {
      std::stop_callback wake(request.cancel, [&] { curl_multi_wakeup(multi.get()); });
      int running = 1;
      while (running > 0) {
        if (request.cancel.stop_requested()) {
          cancelled = true;
          break;
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (running == 0) break;
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
      }
    }
    int left = 0;
    rc = CURLE_FAILED_INIT;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), c);
    if (cancelled) {
      response.cancelled = true;
      response.error = std::string(HTTP_CANCELLED);
      response.body.clear();
      return response;
    }
  }
  if (rc != CURLE_OK) {
    response.error = describe(rc, detail);
    response.body.clear();
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace bastrel::platform
