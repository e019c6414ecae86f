/*
 * Fake time kept as plain seconds: sleeping adds to it and returns at once, and both clock
 * readings share the one value, so set() can move monotonic() backwards.
 */
#include "testing/fake_clock.h"

namespace bastrel::testing {

double FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

double FakeClock::monotonic() { return now(); }

bool FakeClock::sleep_for(std::chrono::duration<double> d, std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    now_ += d.count();
    slept_total_ += d.count();
  }
  ++sleeps_;
  // Runs with mu_ released, so the hook may call now() or advance() without deadlock; a stop it
  // requests makes this sleep return false.
  if (on_sleep) on_sleep(d.count());
  return !stop.stop_requested();
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  now_ += seconds;
}

void FakeClock::set(double t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

double FakeClock::slept_total() const {
  std::lock_guard lock(mu_);
  return slept_total_;
}

}  // namespace bastrel::testing
