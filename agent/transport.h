#pragma once
// The agent's only reporting channel: every event goes through
// EventTransport::send, which appends its envelope to events.log, pushes it to
// the ZeroMQ aggregator when one is configured, and posts it to the reporting
// server when a server URL and an API key are configured.
//
// Thread-safe: send() may be called from any thread. The local append and the
// push of one event happen under one lock, so lines never interleave. Posts
// run on a small pool of detached workers fed by a bounded queue; when the
// queue is full the post is dropped, so the caller never waits for the network
// and a burst of events can never exhaust threads.
//
// The transport also settles which reporting server the agent talks to (the
// caller's URL and key, else config.json's, else the default URL when an
// aggregator is set) and hands it out as a ServerClient for the agent's other
// requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/server_client.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/pyjson.h"

namespace bastrel::agent {

#ifndef BASTREL_SERVER_URL
#define BASTREL_SERVER_URL "https://127.0.0.1:8443"
#endif

// The reporting server used when an aggregator is configured and neither the
// caller nor config.json names one.
inline constexpr std::string_view DEFAULT_SERVER_URL = BASTREL_SERVER_URL;

// The failure of the local append to events.log, the one failure send()
// raises. Its text names the file and the system's reason.
class LocalLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TransportOptions {
  // Where config.json and events.log lie; empty means the directory of the
  // running executable.
  std::filesystem::path program_dir;
  std::string default_server_url{DEFAULT_SERVER_URL};
  // Time of the envelopes; null means the system clock.
  base::Clock* clock = nullptr;
  // Source of the host name for the host id; null means the system's.
  std::string (*host_name)() = nullptr;
  std::size_t post_workers = 2;
  std::size_t post_queue_capacity = 256;
  // Once requested, requests to the reporting server under way are cut short
  // and no further one is sent.
  std::stop_token stop;
};

// What a config.json holds, read as the agent reads it. The agent uses the
// object when there is one and otherwise runs as if there were no file.
struct ConfigFile {
  bool found = false;                // something exists at the path
  std::optional<base::Json> object;  // the content, when it is a JSON object
  // Why a file that exists cannot be used ("cannot read: …", "invalid JSON:
  // …", "not a JSON object", "refused because …"); empty otherwise. Never
  // quotes the file's text.
  std::string error;
  // Another user could change the file, so it was not read: whoever can write
  // it could send the agent's reports and API key to a server of their own.
  bool refused = false;
};
ConfigFile read_config_file(const std::filesystem::path& file);

// A config value as the agent takes it: the text, or none when absent or
// null. Other types are taken as their JSON text, which can never be a usable
// URL or key but keeps "set" meaning "present".
std::optional<std::string> config_value(const base::Json& config, const char* key);

// Lower-case hexadecimal MD5 of `bytes`.
std::string md5_hex(std::string_view bytes);

// host name + "_" + first 6 hex digits of the MD5 of its UTF-8 bytes.
std::string host_id_for(std::string_view host_name);

// UTC "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the fraction is left out when the
// microseconds are 0.
std::string iso_timestamp(double epoch_seconds);

// "beta_" + whole milliseconds since the epoch (truncated) + "_" + pid.
std::string event_id(double epoch_seconds, long pid);

class EventTransport {
 public:
  // Reads config.json when no server URL was passed, falls back to the
  // default server URL when an aggregator is configured, connects the
  // aggregator socket without waiting for a peer, and logs what it set up.
  explicit EventTransport(std::optional<std::string> aggregator = std::nullopt,
                          std::optional<std::string> server_url = std::nullopt,
                          std::optional<std::string> api_key = std::nullopt,
                          TransportOptions options = {});
  // Drops queued posts and closes the socket (queued pushes get at most the
  // 500 ms linger). Posts already running are abandoned: their workers hold
  // only shared state and end on their own.
  ~EventTransport();
  EventTransport(const EventTransport&) = delete;
  EventTransport& operator=(const EventTransport&) = delete;

  // Reports one event. Throws LocalLogError when events.log cannot be opened
  // or written; the event then goes nowhere. Never waits for the network.
  void send(std::string_view event_type, std::string_view severity, base::Json data);

  // The host id, computed anew from the current host name.
  std::string host_id() const;

  const std::optional<std::string>& aggregator() const { return aggregator_; }
  // The reporting server as settled at construction; its URL or key may be
  // unset.
  const ServerClient& server() const { return server_; }
  const std::filesystem::path& local_log() const { return local_log_; }
  bool connected() const;
  bool posting() const { return posts_ != nullptr; }

  // For a quick process exit: drops queued posts and closes the aggregator
  // socket, waiting at most the linger period for queued pushes. Later sends
  // still append to events.log. Idempotent.
  void close();

  // Test and benchmark support.
  // Waits until no post is queued or running; false on time-out.
  bool wait_posts_idle(std::chrono::milliseconds timeout) const;
  std::uint64_t dropped_posts() const;

 private:
  struct PostQueue;
  struct Zmq;

  // Appends one line to events.log; under send_mu_, so that lines of
  // concurrent sends never interleave.
  void append_local(const std::string& line) REQUIRES(send_mu_);

  std::optional<std::string> aggregator_;
  ServerClient server_;
  std::filesystem::path local_log_;
  base::Clock* clock_;
  std::string (*host_name_)();
  long pid_;

  // Held for the events.log append and the push of one event.
  mutable base::Mutex send_mu_;
  // Null without an aggregator, when connecting failed, or after close().
  std::unique_ptr<Zmq> socket_ GUARDED_BY(send_mu_);
  std::shared_ptr<PostQueue> posts_;  // null when posting is not configured
};

}  // namespace bastrel::agent
