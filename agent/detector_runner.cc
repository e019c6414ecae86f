#include "agent/detector_runner.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "chain_detector/chain_file.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"

namespace bastrel::agent {

namespace {

// Whether the poll thread of a started detector has left run_forever, for the
// stop to wait on. Shared by the thread and the table below.
struct PollThread {
  base::Mutex mu;
  std::condition_variable cv;
  bool ended GUARDED_BY(mu) = false;

  void end() {
    base::MutexLock lock(mu);
    ended = true;
    cv.notify_all();
  }
};

// The poll threads of the detectors started here, by collector. Never
// destroyed: detached threads refer to its entries until the process ends.
struct PollThreads {
  base::Mutex mu;
  std::map<const detector::OSEventCollector*, std::shared_ptr<PollThread>> by_collector
      GUARDED_BY(mu);

  void add(const detector::OSEventCollector* collector, std::shared_ptr<PollThread> thread) {
    base::MutexLock lock(mu);
    by_collector[collector] = std::move(thread);
  }
  std::shared_ptr<PollThread> find(const detector::OSEventCollector* collector) {
    base::MutexLock lock(mu);
    auto it = by_collector.find(collector);
    return it == by_collector.end() ? nullptr : it->second;
  }
};

PollThreads& poll_threads() {
  static auto* threads = new PollThreads();
  return *threads;
}

}  // namespace

detector::OSEventCollector* start_chain_detector(
    detector::MatchCallback on_match, detector::CollectorOptions options,
    const std::vector<std::filesystem::path>& chain_paths) {
  auto& log = base::agent_logger();
  detector::ChainSet set;
  try {
    set = detector::load_chain_set(chain_paths, {.require_trusted_files = true});
  } catch (const std::exception& e) {
    log.warn("Chain detector unavailable ({}) \u2014 running detection-only, no enforcement",
             e.what());
    return nullptr;
  }
  detector::log_chain_set(set, log);
  const std::vector<detector::ChainDefinition>* chains = &set.chains;
  try {
    // Both live until the process ends: the poll thread is never joined, so
    // nothing it uses may be destroyed before the process is gone.
    auto* engine = new detector::ChainEngine(*chains);
    options.match_callback = std::move(on_match);
    detector::OSEventCollector* collector = nullptr;
    try {
      collector = new detector::OSEventCollector(*engine, std::move(options));
    } catch (...) {
      delete engine;
      throw;
    }
    auto poll_thread = std::make_shared<PollThread>();
    poll_threads().add(collector, poll_thread);
    std::thread([collector, poll_thread] {
      try {
        collector->run_forever();
      } catch (const std::exception& e) {
        base::agent_logger().error("Chain detector stopped: {}", e.what());
      } catch (...) {
        base::agent_logger().error("Chain detector stopped: unknown error");
      }
      poll_thread->end();
    }).detach();
    log.info("{}", collector->live_source_status());
    log.info("{}", collector->file_source_status());
    log.info("Chain detector running ({} chains)", chains->size());
    return collector;
  } catch (const std::exception& e) {
    log.warn("Chain detector failed to start: {}", e.what());
    return nullptr;
  }
}

bool stop_chain_detector(detector::OSEventCollector* collector,
                         std::chrono::milliseconds start_wait,
                         std::chrono::milliseconds exit_wait) {
  if (collector == nullptr) return true;
  std::shared_ptr<PollThread> poll_thread = poll_threads().find(collector);
  if (!poll_thread) {
    collector->interrupt();
    return false;
  }
  PollThread& thread = *poll_thread;
  // run_forever starts the sources after its first snapshot and, starting,
  // clears any stop that came before it: a stop made earlier would leave
  // sources running. So the stop waits for the start first, looking every few
  // milliseconds, as the collector does not announce it.
  const auto start_deadline = std::chrono::steady_clock::now() + start_wait;
  base::MutexLock lock(thread.mu);
  auto ended = [&]() REQUIRES(thread.mu) { return thread.ended; };
  while (!collector->baseline_taken() && !thread.ended &&
         std::chrono::steady_clock::now() < start_deadline) {
    lock.wait_for(thread.cv, std::chrono::milliseconds(5), ended);
  }
  // An interrupt, not a plain stop: the loop leaves without one more poll,
  // so no match is reported after the agent's last line.
  lock.unlock();
  collector->interrupt();
  lock.lock();
  return lock.wait_for(thread.cv, exit_wait, ended);
}

}  // namespace bastrel::agent
