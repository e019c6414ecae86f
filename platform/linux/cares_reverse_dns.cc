// Reverse lookups over c-ares. Each lookup has its own channel whose time-out
// is the lookup's limit, and the wait for the answer is bounded by the same
// limit here, so no global resolver setting is ever changed and no thread is
// left behind.

#include "platform/reverse_dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace bastrel::platform {
namespace {

struct LookupState {
  bool done = false;
  std::optional<std::string> name;
};

void on_host(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr &&
      host->h_name[0] != '\0') {
    state->name = host->h_name;
  }
}

bool library_ready() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

class CaresReverseDns final : public ReverseDns {
 public:
  explicit CaresReverseDns(std::string servers) : servers_(std::move(servers)) {}

  std::optional<std::string> lookup(const std::string& ip,
                                    std::chrono::milliseconds limit) override {
    unsigned char addr[16];
    int family;
    int addr_len;
    if (::inet_pton(AF_INET, ip.c_str(), addr) == 1) {
      family = AF_INET;
      addr_len = 4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), addr) == 1) {
      family = AF_INET6;
      addr_len = 16;
    } else {
      return std::nullopt;
    }
    if (!library_ready() || limit.count() <= 0) return std::nullopt;

    ares_options options;
    std::memset(&options, 0, sizeof options);
    options.timeout = static_cast<int>(std::min<long long>(limit.count(), 1 << 30));
    options.tries = 1;
    ares_channel channel;
    if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS) {
      return std::nullopt;
    }
    if (!servers_.empty() &&
        ares_set_servers_ports_csv(channel, servers_.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel);
      return std::nullopt;
    }

    LookupState state;
    ares_gethostbyaddr(channel, addr, addr_len, family, on_host, &state);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state.done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t count = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[count++] = pollfd{socks[i], events, 0};
      }
      // Wake for c-ares's own retry timer too, never later than our deadline.
      timeval max_tv{static_cast<time_t>(left.count() / 1000),
                     static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      timeval buf;
      // Returns either &max_tv or &buf, filled.
      const timeval* tv = ares_timeout(channel, &max_tv, &buf);
      int wait_ms = static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);
      int ready = ::poll(fds, count, std::max(wait_ms, 1));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (nfds_t i = 0; i < count && !state.done; ++i) {
        if (fds[i].revents == 0) continue;
        bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        bool writable = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    // Cancels a lookup still in flight; its callback sees the state, still alive here.
    ares_destroy(channel);
    return state.name;
  }

 private:
  std::string servers_;
};

}  // namespace

std::unique_ptr<ReverseDns> make_reverse_dns(const std::string& servers) {
  return std::make_unique<CaresReverseDns>(servers);
}

}  // namespace bastrel::platform
