#include "agent/transport.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zmq.hpp>

#include "base/log.h"
#include "platform/file_status.h"
#include "platform/host.h"

namespace bastrel::agent {

namespace {

constexpr std::chrono::seconds kPostTimeout{10};
constexpr int kSendHighWaterMark = 50;
constexpr int kLingerMs = 500;

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// The system's reason in the form "[Errno N] reason: 'path'".
std::string errno_text(int err, const std::filesystem::path& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
}

// The whole of a file, or the errno of the failure.
std::optional<std::string> read_whole(const std::filesystem::path& file, int* err) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The parser's message without its quote of the text read last, which could
// be part of a secret.
std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  if (auto quote = text.find("; last read:"); quote != std::string::npos) text.erase(quote);
  return text;
}

}  // namespace

ConfigFile read_config_file(const std::filesystem::path& file) {
  ConfigFile result;
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return result;
  result.found = true;
  if (ec) {
    result.error = "cannot read: " + ec.message();
    return result;
  }
  if (std::string why = platform::foreign_write_access(file.string()); !why.empty()) {
    result.error = "refused because " + why;
    result.refused = true;
    return result;
  }
  int err = 0;
  std::optional<std::string> text = read_whole(file, &err);
  if (!text) {
    result.error = std::string("cannot read: ") + std::strerror(err);
    return result;
  }
  try {
    auto json = base::parse_json(*text);
    if (!json.is_object()) {
      result.error = "not a JSON object";
      return result;
    }
    result.object = std::move(json);
  } catch (const std::exception& e) {
    result.error = "invalid JSON: " + parse_error_text(e);
  }
  return result;
}

std::optional<std::string> config_value(const base::Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return base::py_dumps(*it);
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string host_id_for(std::string_view host_name) {
  return fmt::format("{}_{}", host_name, md5_hex(host_name).substr(0, 6));
}

std::string iso_timestamp(double epoch_seconds) {
  auto secs = static_cast<long long>(std::floor(epoch_seconds));
  auto micros = std::llround((epoch_seconds - static_cast<double>(secs)) * 1e6);
  if (micros >= 1'000'000) {
    ++secs;
    micros -= 1'000'000;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) out += fmt::format(".{:06}", micros);
  out += "+00:00";
  return out;
}

std::string event_id(double epoch_seconds, long pid) {
  return fmt::format("beta_{}_{}", static_cast<long long>(std::floor(epoch_seconds * 1000.0)), pid);
}

// The aggregator socket and its context, closed together.
struct EventTransport::Zmq {
  zmq::context_t context;
  zmq::socket_t socket;

  explicit Zmq(const std::string& address) : context(1), socket(context, zmq::socket_type::push) {
    // The queue limit and linger are set before connecting: a pipe takes its
    // high-water mark when it is created, so setting it afterwards would leave
    // the connection with the library's default of 1000.
    socket.set(zmq::sockopt::sndhwm, kSendHighWaterMark);
    socket.set(zmq::sockopt::linger, kLingerMs);
    socket.connect("tcp://" + address);
  }
};

// Posts waiting for a worker, shared by the transport and its detached
// workers so that either may go first.
struct EventTransport::PostQueue {
  PostQueue(ServerClient server, std::size_t capacity)
      : server(std::move(server)), capacity(capacity) {}

  // Queues one post; counts it as dropped when the queue is full. Nothing
  // happens once the queue is closed.
  void push(std::string body) {
    base::MutexLock lock(mu);
    if (closed) return;
    if (bodies.size() >= capacity) {
      ++dropped;
      return;
    }
    bodies.push_back(std::move(body));
    work_cv.notify_one();
  }

  // Drops the queued posts and lets every worker end.
  void close() {
    base::MutexLock lock(mu);
    closed = true;
    bodies.clear();
    work_cv.notify_all();
    idle_cv.notify_all();
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    base::MutexLock lock(mu);
    return lock.wait_for(idle_cv, timeout,
                         [&]() REQUIRES(mu) { return bodies.empty() && running == 0; });
  }

  std::uint64_t dropped_count() {
    base::MutexLock lock(mu);
    return dropped;
  }

  // The worker body: posts until the queue is closed. Detached, it never
  // touches the transport, only this shared state, which `self` keeps alive.
  static void work(std::shared_ptr<PostQueue> self) { self->post_until_closed(); }

  void post_until_closed() {
    base::MutexLock lock(mu);
    for (;;) {
      lock.wait(work_cv, [&]() REQUIRES(mu) { return closed || !bodies.empty(); });
      if (closed) return;
      std::string body = std::move(bodies.front());
      bodies.pop_front();
      ++running;
      lock.unlock();
      try {
        // The reply is not looked at, and a failed post is lost for the
        // server without a log line: the event stays in events.log.
        (void)server.post_json("/api/event", std::move(body), kPostTimeout);
      } catch (...) {
      }
      lock.lock();
      --running;
      idle_cv.notify_all();
    }
  }

  // Fixed at construction.
  const ServerClient server;
  const std::size_t capacity;

  base::Mutex mu;
  std::condition_variable work_cv;  // a post was queued or the queue closed
  std::condition_variable idle_cv;  // a post finished
  std::deque<std::string> bodies GUARDED_BY(mu);
  std::size_t running GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  std::uint64_t dropped GUARDED_BY(mu) = 0;
};

EventTransport::EventTransport(std::optional<std::string> aggregator,
                               std::optional<std::string> server_url,
                               std::optional<std::string> api_key, TransportOptions options)
    : aggregator_(std::move(aggregator)),
      clock_(options.clock ? options.clock : &base::system_clock()),
      host_name_(options.host_name ? options.host_name : &platform::host_name),
      pid_(static_cast<long>(::getpid())) {
  auto& log = base::agent_logger();
  auto dir = options.program_dir.empty() ? platform::program_directory() : options.program_dir;
  local_log_ = dir / "events.log";

  if (!is_set(server_url)) {
    // A file that cannot be used is passed over in silence, as if absent; one
    // that others could have written is passed over aloud, since it looks
    // usable and its owner would otherwise never learn why it is not used.
    const ConfigFile config = read_config_file(dir / "config.json");
    if (config.object) {
      server_url = config_value(*config.object, "server_url");
      api_key = config_value(*config.object, "api_key");
    } else if (config.refused) {
      log.error("Not using {}: {}", (dir / "config.json").string(), config.error);
    }
  }
  if (!is_set(server_url) && is_set(aggregator_)) server_url = options.default_server_url;
  server_ = ServerClient(std::move(server_url), std::move(api_key), options.stop);

  if (is_set(aggregator_)) {
    try {
      socket_ = std::make_unique<Zmq>(*aggregator_);
      log.info("Connected to aggregator: {}", *aggregator_);
    } catch (const std::exception& e) {
      socket_.reset();
      log.warn("ZMQ connect failed: {} \u2014 falling back to local/HTTPS", e.what());
    }
  }

  if (server_.has_url() && server_.has_key()) {
    log.info("HTTPS reporting: {}", *server_.base_url());
    posts_ =
        std::make_shared<PostQueue>(server_, std::max<std::size_t>(1, options.post_queue_capacity));
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.post_workers); ++i) {
      // Detached on purpose: a post in flight at exit is abandoned, and the
      // worker only ever touches the shared queue.
      std::thread(&PostQueue::work, posts_).detach();
    }
  }
}

EventTransport::~EventTransport() { close(); }

void EventTransport::close() {
  if (posts_) posts_->close();
  std::unique_ptr<Zmq> socket;
  {
    base::MutexLock lock(send_mu_);
    socket = std::move(socket_);
  }
  // Destroying the context waits for queued pushes up to the linger period.
  socket.reset();
}

bool EventTransport::connected() const {
  base::MutexLock lock(send_mu_);
  return socket_ != nullptr;
}

std::string EventTransport::host_id() const { return host_id_for(host_name_()); }

void EventTransport::append_local(const std::string& line) {
  // Private whatever the umask: the events carry every user's command lines.
  int fd = ::open(local_log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalLogError(errno_text(errno, local_log_));
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw LocalLogError(errno_text(err, local_log_));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw LocalLogError(errno_text(errno, local_log_));
}

void EventTransport::send(std::string_view event_type, std::string_view severity, base::Json data) {
  std::string text;
  const std::string id = host_id();
  {
    base::MutexLock lock(send_mu_);
    double now = clock_->now();
    base::Json envelope = base::Json::object();
    envelope["event_id"] = event_id(now, pid_);
    envelope["event_type"] = std::string(event_type);
    envelope["host_id"] = id;
    envelope["timestamp"] = iso_timestamp(now);
    envelope["severity"] = std::string(severity);
    envelope["data"] = std::move(data);
    envelope["confidence"] = 0.9;
    envelope["source_component"] = "korvane";
    text = base::py_dumps(envelope);
    text += '\n';
    append_local(text);
    text.pop_back();
    if (socket_) {
      try {
        // Non-blocking: at the high-water mark the push is dropped.
        (void)socket_->socket.send(zmq::buffer(text), zmq::send_flags::dontwait);
      } catch (const std::exception&) {
      }
    }
  }
  if (posts_) posts_->push(std::move(text));
}

bool EventTransport::wait_posts_idle(std::chrono::milliseconds timeout) const {
  return posts_ ? posts_->wait_idle(timeout) : true;
}

std::uint64_t EventTransport::dropped_posts() const { return posts_ ? posts_->dropped_count() : 0; }

}  // namespace bastrel::agent
