#pragma once
// A mutex the compiler can reason about. With clang and -Wthread-safety,
// members marked GUARDED_BY(mu_) may only be touched with mu_ held, and
// functions marked REQUIRES(mu_) only called with it held; the build fails
// otherwise. Other compilers see plain std::mutex code.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() { base::MutexLock lock(mu_); ++count_; }
//
// Waiting on a condition goes through the lock, so that the analysis knows
// the mutex is held again when the wait returns: lock.wait(cv, pred).

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BASTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BASTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BASTREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BASTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BASTREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BASTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BASTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BASTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BASTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BASTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BASTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BASTREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BASTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace bastrel::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; may be released and taken again inside it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Waits on `cv` until `done()` holds; the mutex is held when it is called
  // and on return.
  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate done) {
    cv.wait(lock_, done);
  }
  // The same, at most `limit`; returns done().
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> limit,
                Predicate done) {
    return cv.wait_for(lock_, limit, done);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate done) {
    return cv.wait_until(lock_, deadline, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace bastrel::base
