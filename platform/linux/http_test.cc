/*
 * Drives http_request against a local HTTPS server and checks what comes back, what the server saw
 * and how long failures took. One server serves the whole suite, so its routes and its log of
 * requests carry over from test to test, and checks on the log look at its growth or its last
 * entry. The fixture points SSL_CERT_FILE at the server's certificate before each test; the
 * certificate test overrides that within inner scopes.
 */
#include "platform/http.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/https_server.h"
#include "testing/net.h"
#include "testing/scoped_env.h"

namespace bastrel::platform {
namespace {

using testing::HttpsServer;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Sent as the bearer token by get(), so the failure cases can search the error text for a leaked
// header value.
constexpr const char* kSecret = "sekret-key-4711";

HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  return {.method = "GET",
          .url = url,
          .headers = {{"Authorization", std::string("Bearer ") + kSecret}},
          .timeout = timeout};
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new HttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // http_request reads these variables on each call, SSL_CERT_FILE first. Clearing
    // CURL_CA_BUNDLE keeps a value from the outer environment from deciding a test that removes
    // SSL_CERT_FILE.
    cert_env_.emplace("SSL_CERT_FILE", server_->cert_file().string());
    bundle_env_.emplace("CURL_CA_BUNDLE", std::nullopt);
  }
  void TearDown() override {
    cert_env_.reset();
    bundle_env_.reset();
  }

  static HttpsServer* server_;
  std::optional<ScopedEnv> cert_env_;
  std::optional<ScopedEnv> bundle_env_;
};
HttpsServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, ReportsStatusAndBodyWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // transport_ok() holds for all five, as each is a complete answer; ok() holds for 200 and 204
  // but not for 401, 404 or 500. An empty body must come back empty, not as a failure.
  const Case cases[] = {
      {200, R"({"patterns": []})", true},
      {204, "", true},
      {401, "unauthorised", false},
      {404, "", false},
      {500, "boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/status/" + std::to_string(c.status);
    server_->set_route(path, {.status = c.status, .body = c.body});
    HttpResponse r = http_request(get(server_->url() + path));
    EXPECT_TRUE(r.transport_ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.ok(), c.ok);
  }
}

TEST_F(HttpTest, BodyArrivesByteForByte) {
  std::string bytes;
  // 768 bytes: each value from 0 to 255 three times over, so a zero byte that ended a string or a
  // converted line ending would show as a difference.
  for (int i = 0; i < 3 * 256; ++i) bytes += static_cast<char>(i % 256);
  server_->set_route("/bytes", {.body = bytes});
  HttpResponse r = http_request(get(server_->url() + "/bytes"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, bytes);
}

TEST_F(HttpTest, PostSendsBodyAndHeadersAndNoUserAgent) {
  server_->set_route("/api/event", {.status = 200, .body = "{}"});
  // Larger than the size at which clients usually ask "Expect: 100-continue".
  std::string body = R"({"event_type": "heartbeat", "pad": ")" + std::string(4000, 'x') + "\"}";
  size_t before = server_->requests().size();
  HttpResponse r = http_request({.method = "POST",
                                 .url = server_->url() + "/api/event",
                                 .headers = {{"Content-Type", "application/json"},
                                             {"Authorization", std::string("Bearer ") + kSecret}},
                                 .body = body,
                                 .timeout = 5s});
  ASSERT_TRUE(r.ok()) << r.error;
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), before + 1);
  const auto& req = seen.back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/event");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kSecret);
  // libcurl sends no User-Agent unless told to, and http_request drops Expect by passing curl that
  // header with no value.
  EXPECT_FALSE(req.header("User-Agent"));
  EXPECT_FALSE(req.header("Expect"));

  // A caller's own User-Agent is sent as given.
  r = http_request({.method = "GET",
                    .url = server_->url() + "/api/event",
                    .headers = {{"User-Agent", "varnel-bastrel-menubar"}},
                    .timeout = 5s});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(server_->requests().back().header("User-Agent"), "varnel-bastrel-menubar");
}

TEST_F(HttpTest, QueryStringReachesTheServer) {
  server_->set_route("/api/arm-state", {.body = R"({"level": "all"})"});
  // The route is set without the query, yet it must answer this request, and the log must keep the
  // query intact.
  HttpResponse r = http_request(get(server_->url() + "/api/arm-state?host_id=abc_900150"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(server_->requests().back().path, "/api/arm-state?host_id=abc_900150");
}

TEST_F(HttpTest, FailuresAreErrorsThatNeverShowTheHeaders) {
  server_->set_route("/hang", {.mode = "hang"});
  server_->set_route("/cut", {.body = std::string(10000, 'a'), .mode = "cut"});
  struct Case {
    std::string name;
    HttpRequest request;
  };
  // The last two fail in http_request's own checks, before a curl handle exists; the file URL is
  // turned down by the http,https protocol list. For the header case the error carries only the
  // header's name, which keeps the secret in its value out.
  std::vector<Case> cases = {
      {"refused", get("https://127.0.0.1:" + std::to_string(testing::free_port()) + "/x")},
      {"time-out", get(server_->url() + "/hang", 700ms)},
      {"cut short", get(server_->url() + "/cut")},
      {"not https", get("file:///etc/hostname")},
      {"bad URL", get("https://")},
      {"unsupported method", {.method = "DELETE", .url = server_->url() + "/x"}},
      {"header with line break",
       {.url = server_->url() + "/x",
        .headers = {{"Authorization", std::string("Bearer ") + kSecret + "\r\nX-Evil: 1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    HttpResponse r = http_request(c.request);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.transport_ok());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
    // Part of an answer may arrive before the transfer fails; http_request clears the body then,
    // so no caller sees a truncated one.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.error.find(kSecret), std::string::npos) << r.error;
    EXPECT_LT(took, 5s) << "the whole request is bounded by its time-out";
  }
}

TEST_F(HttpTest, TimeOutCoversTheWholeRequest) {
  server_->set_route("/hang", {.mode = "hang"});
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = http_request(get(server_->url() + "/hang", 1s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.transport_ok());
  // The lower bound shows that the request waited out its 1s rather than failing early, with 100ms
  // of slack.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(HttpTest, CertificatesAreVerified) {
  server_->set_route("/x", {.body = "fine"});
  {
    // The test server's certificate is in no system bundle.
    ScopedEnv no_cert("SSL_CERT_FILE", std::nullopt);
    HttpResponse r = http_request(get(server_->url() + "/x"));
    EXPECT_FALSE(r.transport_ok());
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
  }
  {
    // CURL_CA_BUNDLE is honoured when SSL_CERT_FILE is not set.
    ScopedEnv no_cert("SSL_CERT_FILE", std::nullopt);
    ScopedEnv bundle("CURL_CA_BUNDLE", server_->cert_file().string());
    HttpResponse r = http_request(get(server_->url() + "/x"));
    EXPECT_TRUE(r.ok()) << r.error;
  }
  {
    // Trusted, but made out to another name.
    HttpsServer other({.alt_names = "DNS:other.invalid"});
    other.set_route("/x", {.body = "fine"});
    ScopedEnv cert("SSL_CERT_FILE", other.cert_file().string());
    HttpResponse r = http_request(get(other.url() + "/x"));
    EXPECT_FALSE(r.transport_ok());
    // The issuer is accepted here, so what fails is the host check: the certificate is made out to
    // other.invalid, and the error names the address that was asked for.
    EXPECT_NE(r.error.find("127.0.0.1"), std::string::npos) << r.error;
  }
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  server_->set_route("/many", {.body = "ok"});
  server_->set_route("/hang", {.mode = "hang"});
  constexpr int kThreads = 12;
  std::vector<HttpResponse> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // A few hang, so the rest run while those wait out their time-outs.
        std::string path = i % 4 == 0 ? "/hang" : "/many";
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed. Threads 0, 4 and 8 wait out their 1500ms; the other nine must succeed.
        results[i] = http_request(get(server_->url() + path, 1500ms));
      });
    }
  }
  // The jthreads joined when the inner block ended, so every result is complete before it is read.
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (i % 4 == 0) {
      EXPECT_FALSE(results[i].transport_ok());
    } else {
      EXPECT_TRUE(results[i].ok()) << results[i].error;
      EXPECT_EQ(results[i].body, "ok");
    }
  }
}

}  // namespace
}  // namespace bastrel::platform
