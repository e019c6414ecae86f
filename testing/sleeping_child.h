#pragma once
// Test support: a forked child, optionally renamed and holding a file open,
// that sleeps until it is signalled. The constructor returns once the child
// is renamed and holds the file. Killed and reaped by the destructor if the
// test did not reap it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace bastrel::testing {

class SleepingChild {
 public:
  explicit SleepingChild(const char* name = nullptr, const std::string& open_path = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (name != nullptr) ::prctl(PR_SET_NAME, name, 0, 0, 0);
      if (!open_path.empty() && ::open(open_path.c_str(), O_RDONLY) < 0) ::_exit(3);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~SleepingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  int pid() const { return pid_; }
  // Waits for the child to end; returns its wait status.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  // True while the child has not ended (it is not reaped here).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace bastrel::testing
