#include "platform/reverse_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace bastrel::platform {
namespace {

using namespace std::chrono_literals;

// A name server on a loopback UDP port that answers PTR questions from a
// table and stays silent for every other name, so that a lookup can only end
// by its time limit.
class PtrServer {
 public:
  explicit PtrServer(std::map<std::string, std::string> names) : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~PtrServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int questions() const { return questions_.load(); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++questions_;
      // The question name: length-prefixed labels from offset 12.
      std::string name;
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && q[i] != 0) {
        std::size_t l = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q) + i + 1, l);
        i += l + 1;
      }
      std::size_t question_end = i + 5;  // zero label, type, class
      auto it = names_.find(name);
      if (it == names_.end() || question_end > static_cast<std::size_t>(n)) continue;
      std::string r(reinterpret_cast<char*>(q), question_end);
      r[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // response, authoritative, RD copied
      r[3] = 0;
      r[6] = 0, r[7] = 1;  // one answer
      r[8] = r[9] = r[10] = r[11] = 0;
      r += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c",
                       10);  // ptr to name, PTR, IN, ttl 60
      std::string rdata;
      std::size_t start = 0;
      const std::string& target = it->second;
      while (start <= target.size()) {
        std::size_t dot = target.find('.', start);
        if (dot == std::string::npos) dot = target.size();
        rdata += static_cast<char>(dot - start);
        rdata += target.substr(start, dot - start);
        start = dot + 1;
      }
      rdata += '\0';
      r += static_cast<char>(rdata.size() >> 8);
      r += static_cast<char>(rdata.size() & 0xff);
      r += rdata;
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, std::string> names_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> questions_{0};
  std::jthread thread_;
};

TEST(CaresReverseDnsTest, AnswersFromTheServer) {
  PtrServer server({
      {"7.2.0.192.in-addr.arpa", "host.example.test"},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
       "v6.example.test"},
  });
  auto dns = make_reverse_dns(server.address());
  struct Case {
    std::string ip;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"192.0.2.7", "host.example.test"},
      {"2001:db8::1", "v6.example.test"},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(dns->lookup(c.ip, 2000ms), c.want);
  }
}

TEST(CaresReverseDnsTest, ASilentServerEndsTheLookupAtItsLimit) {
  PtrServer server({});
  auto dns = make_reverse_dns(server.address());
  // Twice, so that a limit that leaked into shared state would show on the
  // second lookup too.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dns->lookup("192.0.2.99", 500ms), std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    // Not a timing target: a lookup that ignored its limit would hang for
    // the resolver's default of several seconds per try.
    EXPECT_LT(took, 3s);
  }
  EXPECT_GE(server.questions(), 1);
}

}  // namespace
}  // namespace bastrel::platform
