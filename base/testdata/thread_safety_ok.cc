// The same state as thread_safety_violation.cc, touched correctly: with the
// lock in scope, through a function that requires it, and from a wait
// predicate that declares it holds the lock. Must compile cleanly under
// clang's thread-safety analysis as errors.
#include <condition_variable>

#include "base/mutex.h"

class Counter {
 public:
  void bump() {
    bastrel::base::MutexLock lock(mu_);
    bump_locked();
    cv_.notify_all();
  }
  void wait_for_one() {
    bastrel::base::MutexLock lock(mu_);
    lock.wait(cv_, [&]() REQUIRES(mu_) { return count_ > 0; });
  }

 private:
  void bump_locked() REQUIRES(mu_) { ++count_; }

  bastrel::base::Mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.bump();
  c.wait_for_one();
}
