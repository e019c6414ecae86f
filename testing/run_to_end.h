#pragma once
// Test support: runs a program in a child of the test, its output discarded,
// and returns the child's pid once it has ended and been reaped (so the
// process is gone by then, as the live-source tests need).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bastrel::testing {

inline int run_to_end(std::vector<std::string> argv) {
  const int pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace bastrel::testing
