/*
 * Checks requests as a live HTTPS server on the loopback address received them, not as the client
 * built them. The fixture sets up one route and points SSL_CERT_FILE at the server's certificate;
 * the tests then read the server's list of requests. Whole header lists are compared, so an added,
 * lost or reordered header fails.
 */
#include "agent/server_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/https_server.h"
#include "testing/scoped_env.h"

namespace bastrel::agent {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kTimeout{10};

// What reaches a real HTTPS server is the whole of a request: every header in
// the order it arrived, the path with its query, the body.
class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.set_route("/api/x", {.status = 201, .body = "{\"ok\": 1}"}); }

  testing::HttpsServer server_;
  // Must stay below server_: members are built in declaration order, and this one asks the server
  // for its certificate path.
  testing::ScopedEnv cert_{"SSL_CERT_FILE", server_.cert_file().string()};
};

TEST_F(ServerClientTest, SendsExactlyTheKeyAndTheContentTypeAndNothingElse) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // The doubled backslash leaves a six-character JSON escape in the body, so the text is plain
  // ASCII and body.size() is its Content-Length.
  const std::string body = "{\"event_id\": \"e\\u00e9\", \"n\": 1}";
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool post;
    Headers want;
  };
  const Case cases[] = {
      {"GET with a key",
       "k-1",
       false,
       {{"Host", host}, {"Accept", "*/*"}, {"Authorization", "Bearer k-1"}}},
      {"GET without a key", std::nullopt, false, {{"Host", host}, {"Accept", "*/*"}}},
      {"GET with an empty key", "", false, {{"Host", host}, {"Accept", "*/*"}}},
      {"POST with a key",
       "k-2",
       true,
       {{"Host", host},
        {"Accept", "*/*"},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer k-2"},
        {"Content-Length", std::to_string(body.size())}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through the whole loop and its list keeps growing, so each case checks for
    // one more request than before it.
    const std::size_t before = server_.requests().size();
    // Trailing slashes of the base URL never double the path's.
    ServerClient client(server_.url() + "//", c.key);
    platform::HttpResponse reply = c.post ? client.post_json("/api/x?host_id=h_1", body, kTimeout)
                                          : client.get("/api/x?host_id=h_1", kTimeout);
    EXPECT_TRUE(reply.transport_ok()) << reply.error;
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{\"ok\": 1}");

    // Kept in a local because `got` below refers into it.
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.method, c.post ? "POST" : "GET");
    EXPECT_EQ(got.path, "/api/x?host_id=h_1");
    EXPECT_EQ(got.headers, c.want);
    EXPECT_EQ(got.body, c.post ? body : "");
  }
}

TEST_F(ServerClientTest, WithoutAURLNothingIsSent) {
  for (const std::optional<std::string>& url :
       {std::optional<std::string>(), std::optional(std::string())}) {
    // A key is given, so the missing URL is the only thing that can stop these requests.
    ServerClient client(url, "k");
    EXPECT_FALSE(client.has_url());
    EXPECT_FALSE(client.get("/api/x", kTimeout).transport_ok());
    EXPECT_FALSE(client.post_json("/api/x", "{}", kTimeout).transport_ok());
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace bastrel::agent
