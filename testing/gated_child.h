#pragma once
// Test support: a forked child that does its work (a function run in the
// child), then waits for the test to open its gate, then exits. The test
// opens the gate with open(); the destructor opens it too and reaps the
// child, so a failed assertion never leaves a child blocked behind it.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace bastrel::testing {

class GatedChild {
 public:
  explicit GatedChild(const std::function<void()>& work = {}) {
    int gate[2];
    if (::pipe(gate) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      if (work) work();
      char c;
      (void)!::read(gate[0], &c, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    if (pid_ < 0) {
      ::close(gate[1]);
      return;
    }
    gate_ = gate[1];
  }
  ~GatedChild() { reap(); }
  GatedChild(const GatedChild&) = delete;
  GatedChild& operator=(const GatedChild&) = delete;

  int pid() const { return pid_; }
  // Lets the child end (it exits on its own).
  void open() {
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
  }
  // Opens the gate and waits for the child to end.
  void reap() {
    open();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
  int gate_ = -1;
};

}  // namespace bastrel::testing
