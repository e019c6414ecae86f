// Reverse lookups over c-ares. Each call has its own channel whose time-out
// is the call's limit, and every question of the call is sent on that one
// channel at once, so a batch of addresses takes one limit, not one per
// address. The wait for the answers is bounded by the same limit here; the
// channel is destroyed when it ends, which cancels whatever is still in
// flight. No global resolver setting is ever changed and no thread is used.
//
// The sockets to wait on are learnt from c-ares's socket-state callback
// rather than ares_getsock, which reports at most ARES_GETSOCK_MAXNUM of
// them: with many servers a channel may hold more, and none may be missed.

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
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bastrel::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One call's answers and the sockets its channel waits on.
struct Batch {
  std::vector<std::optional<std::string>> names;  // one per distinct address
  std::size_t pending = 0;                        // questions not yet ended
  std::map<ares_socket_t, short> sockets;         // poll events per socket
};

// What one question's callback needs: the batch and the answer's slot.
struct Question {
  Batch* batch;
  std::size_t index;
};

void on_host(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* question = static_cast<Question*>(arg);
  Batch& batch = *question->batch;
  --batch.pending;
  if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr &&
      host->h_name[0] != '\0') {
    batch.names[question->index] = host->h_name;
  }
}

void on_socket_state(void* data, ares_socket_t socket, int readable, int writable) {
  auto* batch = static_cast<Batch*>(data);
  short events = 0;
  if (readable) events |= POLLIN;
  if (writable) events |= POLLOUT;
  if (events == 0) {
    batch->sockets.erase(socket);
  } else {
    batch->sockets[socket] = events;
  }
}

bool library_ready() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

// An address in the form ares_gethostbyaddr takes.
struct Address {
  unsigned char bytes[16];
  int family = 0;
  int length = 0;
};

std::optional<Address> parse_address(const std::string& ip) {
  Address a;
  if (::inet_pton(AF_INET, ip.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    a.length = 4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    a.length = 16;
  } else {
    return std::nullopt;
  }
  return a;
}

// Drives the channel until every question has ended or the deadline comes.
void wait_for_answers(ares_channel channel, Batch& batch, SteadyClock::time_point deadline) {
  std::vector<pollfd> fds;
  while (batch.pending > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return;
    // Copied: processing may open and close sockets, changing the map.
    fds.clear();
    for (const auto& [socket, events] : batch.sockets) fds.push_back(pollfd{socket, events, 0});
    // Wake for c-ares's own retry timer too, never later than the deadline.
    timeval max_tv{static_cast<time_t>(left.count() / 1000),
                   static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval buf;
    // Returns either &max_tv or &buf, filled.
    const timeval* tv = ares_timeout(channel, &max_tv, &buf);
    long long wait_ms = tv->tv_sec * 1000LL + (tv->tv_usec + 999) / 1000;
    wait_ms = std::clamp<long long>(wait_ms, 1, left.count());
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      // Only timers are due: let c-ares end or retry the questions they bound.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      if (batch.pending == 0) break;
      if (p.revents == 0) continue;
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      if (!readable && !writable) continue;
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
}

class CaresReverseDns final : public ReverseDns {
 public:
  explicit CaresReverseDns(std::string servers) : servers_(std::move(servers)) {}

  std::vector<std::optional<std::string>> lookup_batch(const std::vector<std::string>& ips,
                                                       std::chrono::milliseconds limit) override {
    const auto deadline = SteadyClock::now() + limit;
    std::vector<std::optional<std::string>> out(ips.size());

    // Each distinct address once (by its bytes, so that two spellings of
    // one IPv6 address share a question); invalid ones are never asked.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<Address> addresses;
    std::vector<std::size_t> slot_of(ips.size(), kNone);
    std::unordered_map<std::string, std::size_t> slot_by_bytes;
    for (std::size_t i = 0; i < ips.size(); ++i) {
      std::optional<Address> a = parse_address(ips[i]);
      if (!a) continue;
      std::string key(reinterpret_cast<const char*>(a->bytes), static_cast<std::size_t>(a->length));
      auto [it, inserted] = slot_by_bytes.try_emplace(std::move(key), addresses.size());
      if (inserted) addresses.push_back(*a);
      slot_of[i] = it->second;
    }
    if (addresses.empty() || !library_ready() || limit.count() <= 0) return out;

    Batch batch;
    batch.names.resize(addresses.size());
    ares_options options;
    std::memset(&options, 0, sizeof options);
    options.timeout = static_cast<int>(std::min<long long>(limit.count(), 1 << 30));
    options.tries = 1;
    options.sock_state_cb = on_socket_state;
    options.sock_state_cb_data = &batch;
    ares_channel channel;
    if (ares_init_options(&channel, &options,
                          ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB) !=
        ARES_SUCCESS) {
      return out;
    }
    if (!servers_.empty() &&
        ares_set_servers_ports_csv(channel, servers_.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel);
      return out;
    }

    // Sized before the first question: the callbacks keep pointers into it.
    std::vector<Question> questions(addresses.size());
    for (std::size_t k = 0; k < addresses.size(); ++k) {
      questions[k] = Question{&batch, k};
      ++batch.pending;
      ares_gethostbyaddr(channel, addresses[k].bytes, addresses[k].length, addresses[k].family,
                         on_host, &questions[k]);
    }
    wait_for_answers(channel, batch, deadline);
    // Cancels the questions still in flight; their callbacks and the socket
    // callback see the batch, still alive here.
    ares_destroy(channel);

    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (slot_of[i] != kNone) out[i] = batch.names[slot_of[i]];
    }
    return out;
  }

 private:
  std::string servers_;
};

}  // namespace

std::unique_ptr<ReverseDns> make_reverse_dns(const std::string& servers) {
  return std::make_unique<CaresReverseDns>(servers);
}

}  // namespace bastrel::platform
