#include "platform/reverse_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/net.h"
#include "testing/scoped_env.h"

namespace bastrel::platform {
namespace {

using namespace std::chrono_literals;

// The name a PTR question for an IPv4 address asks.
std::string ptr_name(const std::string& ip) {
  std::string out;
  std::size_t end = ip.size();
  while (true) {
    std::size_t dot = ip.rfind('.', end - 1);
    std::size_t begin = dot == std::string::npos ? 0 : dot + 1;
    out += ip.substr(begin, end - begin) + '.';
    if (dot == std::string::npos) break;
    end = dot;
  }
  return out + "in-addr.arpa";
}

constexpr const char* kV6Ptr =
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A name server on a loopback UDP port that answers PTR questions from a
// table and stays silent for every other name, so that a lookup can only end
// by its time limit. Names in `late` are answered only that long after the
// question came.
class PtrServer {
 public:
  explicit PtrServer(std::map<std::string, std::string> names,
                     std::map<std::string, std::chrono::milliseconds> late = {})
      : names_(std::move(names)), late_(std::move(late)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~PtrServer() {
    thread_.request_stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.port()); }
  int questions() const { return questions_.load(); }
  // How often `name` was asked.
  int questions_for(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Reply {
    Clock::time_point due;
    std::string bytes;
    sockaddr_in to;
  };

  void serve(std::stop_token stop) {
    std::vector<Reply> held;
    while (!stop.stop_requested()) {
      int wait_ms = 50;
      for (const Reply& r : held) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(r.due - Clock::now());
        wait_ms = std::clamp(static_cast<int>(until.count()), 0, wait_ms);
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      std::erase_if(held, [&](const Reply& r) {
        if (r.due > Clock::now()) return false;
        ::sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&r.to),
                 sizeof r.to);
        return true;
      });
      if (ready <= 0) continue;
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
      {
        std::lock_guard lock(mu_);
        ++asked_[name];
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
      if (auto late = late_.find(name); late != late_.end()) {
        held.push_back(Reply{Clock::now() + late->second, std::move(r), from});
        continue;
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, std::string> names_;
  std::map<std::string, std::chrono::milliseconds> late_;
  testing::LoopbackSocket socket_{SOCK_DGRAM};
  const int fd_ = socket_.fd();
  std::atomic<int> questions_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> asked_;
  std::jthread thread_;
};

TEST(CaresReverseDnsTest, AnswersFromTheServer) {
  PtrServer server(std::map<std::string, std::string>{
      {"7.2.0.192.in-addr.arpa", "host.example.test"},
      {kV6Ptr, "v6.example.test"},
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
  PtrServer server(std::map<std::string, std::string>{});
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

TEST(CaresReverseDnsTest, ABatchEndsWithinOneLimitWithWhatWasAnsweredByThen) {
  // Named addresses, addresses never answered and addresses answered only
  // after the limit, interleaved: far more questions than ares_getsock can
  // report sockets for, and enough silent ones that a limit per address
  // would take many times the batch's limit.
  std::map<std::string, std::string> names{{kV6Ptr, "v6.example.test"}};
  std::map<std::string, std::chrono::milliseconds> late;
  std::map<std::string, std::optional<std::string>> want;
  std::vector<std::string> ips;
  for (int i = 1; i <= 40; ++i) {
    const std::string named = "192.0.2." + std::to_string(i);
    names[ptr_name(named)] = "h" + std::to_string(i) + ".example.test";
    want[named] = "h" + std::to_string(i) + ".example.test";
    ips.push_back(named);
    if (i % 2 == 0) {
      const std::string silent = "198.51.100." + std::to_string(i);
      want[silent] = std::nullopt;
      ips.push_back(silent);
    }
    if (i % 8 == 0) {
      const std::string slow = "203.0.113." + std::to_string(i);
      names[ptr_name(slow)] = "late.example.test";
      late[ptr_name(slow)] = 4s;
      want[slow] = std::nullopt;
      ips.push_back(slow);
    }
  }
  // Repeats (one IPv6 address in two spellings) and addresses that are none.
  for (const char* extra :
       {"192.0.2.1", "2001:db8::1", "2001:0db8:0:0:0:0:0:1", "192.0.2.1", "not an address", ""}) {
    ips.push_back(extra);
  }
  want["2001:db8::1"] = want["2001:0db8:0:0:0:0:0:1"] = "v6.example.test";
  want["not an address"] = want[""] = std::nullopt;

  PtrServer server(names, late);
  auto dns = make_reverse_dns(server.address());
  const int threads_before = thread_count();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::optional<std::string>> got = dns->lookup_batch(ips, 1500ms);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(got.size(), ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    SCOPED_TRACE(ips[i]);
    EXPECT_EQ(got[i], want.at(ips[i]));
  }
  // Not a timing target: a limit per address would take about twenty
  // limits, and a wait for the late answers until they came.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server.questions_for(ptr_name("192.0.2.1")), 1);
  EXPECT_EQ(server.questions_for(kV6Ptr), 1);
  EXPECT_EQ(thread_count(), threads_before);

  // No time at all: nothing is asked.
  const int asked = server.questions();
  EXPECT_EQ(dns->lookup_batch({"192.0.2.1", "192.0.2.2"}, 0ms),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(dns->lookup_batch({}, 500ms).size(), 0u);
  EXPECT_EQ(server.questions(), asked);
}

TEST(CaresReverseDnsTest, EveryServerSocketIsHeardWhenTheServersAreTakenInTurn) {
  // c-ares keeps a socket per server. Told to take its servers in turn, a
  // batch over twenty servers waits on twenty sockets at once, more than
  // ares_getsock reports: an answer on any of them must be read.
  testing::ScopedEnv rotate("RES_OPTIONS", "rotate");
  std::map<std::string, std::string> names;
  std::vector<std::string> ips;
  for (int i = 1; i <= 60; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    names[ptr_name(ip)] = "h" + std::to_string(i) + ".example.test";
    ips.push_back(ip);
  }
  std::vector<std::unique_ptr<PtrServer>> servers;
  std::string csv;
  for (int i = 0; i < 20; ++i) {
    servers.push_back(std::make_unique<PtrServer>(names));
    csv += (csv.empty() ? "" : ",") + servers.back()->address();
  }
  auto dns = make_reverse_dns(csv);
  const std::vector<std::optional<std::string>> got = dns->lookup_batch(ips, 2000ms);
  ASSERT_EQ(got.size(), ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    SCOPED_TRACE(ips[i]);
    EXPECT_EQ(got[i], "h" + std::to_string(i + 1) + ".example.test");
  }
  const auto servers_asked = std::count_if(servers.begin(), servers.end(),
                                           [](const auto& s) { return s->questions() > 0; });
  EXPECT_GT(servers_asked, 16) << "the questions did not spread over the servers";
}

}  // namespace
}  // namespace bastrel::platform
