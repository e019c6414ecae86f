// event_log_writer DIR TAG MAX_SECONDS: appends events to DIR/events.log
// through the agent's own EventTransport (the path every agent event takes),
// as fast as it can, each event's data {"writer": TAG, "seq": N} with N
// counting from 0, until the file DIR/stop appears or MAX_SECONDS pass.
// Then prints the number of events written and exits 0; a failed append is
// printed on standard error and exits 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "agent/transport.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: event_log_writer DIR TAG MAX_SECONDS\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string tag = argv[2];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  const std::filesystem::path stop_file = dir / "stop";

  bastrel::agent::TransportOptions options;
  options.program_dir = dir;
  bastrel::agent::EventTransport transport(std::nullopt, std::nullopt, std::nullopt, options);
  long seq = 0;
  try {
    for (;; ++seq) {
      if (seq % 32 == 0) {
        std::error_code ec;
        if (std::filesystem::exists(stop_file, ec)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
      bastrel::base::Json data = bastrel::base::Json::object();
      data["writer"] = tag;
      data["seq"] = seq;
      transport.send("heartbeat", "info", std::move(data));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event_log_writer: %s after %ld events\n", e.what(), seq);
    return 1;
  }
  std::printf("%ld\n", seq);
  return 0;
}
