#pragma once
// Test support: a real ZeroMQ PULL socket bound on a loopback port, for tests
// of what the agent pushes. Header-only; its users link libzmq.

#include <chrono>
#include <optional>
#include <string>

#include <zmq.hpp>

namespace bastrel::testing {

class ZmqSink {
 public:
  ZmqSink() : socket_(context_, zmq::socket_type::pull) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("tcp://127.0.0.1:*");
    auto endpoint = socket_.get(zmq::sockopt::last_endpoint);
    address_ = endpoint.substr(endpoint.find("//") + 2);
  }
  // "127.0.0.1:PORT", as given to the agent.
  const std::string& address() const { return address_; }
  // The next message, or nullopt after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    zmq::message_t msg;
    if (!socket_.recv(msg)) return std::nullopt;
    return msg.to_string();
  }

 private:
  zmq::context_t context_{1};
  zmq::socket_t socket_;
  std::string address_;
};

}  // namespace bastrel::testing
