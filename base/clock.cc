/*
 * Reads wall and monotonic time from the standard clocks as seconds in a double, and offers a
 * sleep that a stop token can end early.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace bastrel::base {

double SystemClock::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::sleep_for(std::chrono::duration<double> d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local condition variable and the predicate stays false, so the wait ends
  // only at the deadline or on a stop; asking the token afterwards tells which.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // Returns true only when woken by the stop request.
  const bool stopped = cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stopped && !stop.stop_requested();
}

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: threads may outlive main
  return *clock;
}

}  // namespace bastrel::base
