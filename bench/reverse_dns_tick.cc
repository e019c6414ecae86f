// reverse_dns_tick: what naming the remote ends of many new connections
// costs one poll of the collector when no name server ever answers.
//
// The resolver is pointed at a UDP socket on the loopback that takes the
// questions and never answers them. A fake process table then shows one
// process with BENCH_ADDRESSES (default 200) connections to distinct public
// addresses, and one collector tick is timed: its addresses are looked up
// in one batch bounded by REVERSE_LOOKUP_LIMIT. For comparison the same
// resolver names BENCH_SINGLE (default 20) other addresses one after another
// with a lookup each, as a poll did per connection before it batched them;
// that figure is also scaled to BENCH_ADDRESSES addresses. Prints
//
//   TICK addresses=.. events=.. wall_ms=.. questions=..
//   SINGLE addresses=.. wall_ms=.. per_address_ms=.. scaled_ms=..
//
// questions being the datagrams the silent server received meanwhile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chain_detector/chains.h"
#include "chain_detector/collector.h"
#include "chain_detector/engine.h"
#include "platform/process_table.h"
#include "platform/reverse_dns.h"
#include "testing/fake_process_table.h"

namespace {

namespace detector = bastrel::detector;
namespace platform = bastrel::platform;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A bound UDP socket that is never read: questions sent to it queue in its
// buffer (or are dropped once that is full) and none is answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("silent server");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Reads away what has queued and says how many datagrams that was.
  int drain() {
    int n = 0;
    char buf[1500];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The i-th of a run of distinct public addresses (198.18.0.0/15).
std::string public_ip(int i) {
  return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  const int addresses = env_int("BENCH_ADDRESSES", 200);
  const int single = env_int("BENCH_SINGLE", 20);

  SilentServer server;
  std::unique_ptr<platform::ReverseDns> dns = platform::make_reverse_dns(server.address());

  bastrel::testing::FakeProcessTable table;
  detector::ChainEngine engine(detector::CHAINS);
  detector::CollectorOptions options;
  options.enable_fs_watch = false;
  options.enable_auditd = false;
  options.enable_dns_names = false;
  options.process_table = &table;
  options.reverse_dns = dns.get();
  detector::OSEventCollector collector(engine, options);

  // One tick meets every connection of one process at once.
  table.set({bastrel::testing::fake_process(1, 0, "init"),
             bastrel::testing::fake_process(40, 1, "fetcher")});
  collector.set_previous_snapshot(collector.take_snapshot());
  std::vector<platform::SocketInfo> sockets;
  for (int i = 0; i < addresses; ++i) {
    platform::SocketInfo s;
    s.type = platform::SocketType::kStream;
    s.remote_ip = public_ip(i);
    s.remote_port = 443;
    sockets.push_back(std::move(s));
  }
  table.put(bastrel::testing::fake_process(40, 1, "fetcher", "/usr/bin/fetcher", {"fetcher"},
                                           std::move(sockets)));
  server.drain();
  auto start = std::chrono::steady_clock::now();
  const std::size_t events = collector.tick().size();
  const double tick_ms = ms_since(start);
  std::printf("TICK addresses=%d events=%zu wall_ms=%.1f questions=%d\n", addresses, events,
              tick_ms, server.drain());
  std::fflush(stdout);

  // One lookup per address, one after another, each with the full limit.
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < single; ++i) {
    (void)dns->lookup(public_ip(addresses + i), detector::REVERSE_LOOKUP_LIMIT);
  }
  const double single_ms = ms_since(start);
  const double per_address = single > 0 ? single_ms / single : 0.0;
  std::printf("SINGLE addresses=%d wall_ms=%.1f per_address_ms=%.1f scaled_ms=%.0f\n", single,
              single_ms, per_address, per_address * addresses);
  return 0;
}
