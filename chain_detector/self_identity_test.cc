#include "chain_detector/self_identity.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies of real programs in a folder of the test's, each its own file: one
// stands for our program, one for a helper ours start, one is a stranger's
// that merely has our program's name.
struct Programs {
  testing::TempDir dir;
  fs::path ours;      // a shell: it can start a helper as its child
  fs::path helper;    // sleep
  fs::path stranger;  // another copy of the shell, named like ours

  Programs() {
    fs::create_directories(dir.path() / "install");
    fs::create_directories(dir.path() / "elsewhere");
    ours = dir.path() / "install" / "korvane";
    helper = dir.path() / "install" / "auditctl";
    stranger = dir.path() / "elsewhere" / "korvane";
    fs::copy_file("/bin/sh", ours);
    fs::copy_file("/bin/sleep", helper);
    fs::copy_file("/bin/sh", stranger);
  }

  SelfIdentity identity() const {
    return SelfIdentity(SelfIdentityOptions{.program_paths = std::vector{ours.string()},
                                            .helper_programs = std::vector{helper.string()}});
  }
};

std::uint64_t start_ticks(int pid) {
  platform::ProcessStatus status;
  return platform::process_start_ticks(pid, &status).value_or(0);
}

// The pid of the one child of `parent`, once it has one that runs `program`.
int child_running(int parent, const fs::path& program) {
  int found = 0;
  testing::wait_until(
      [&] {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                               std::to_string(parent) + "/children");
        int pid = 0;
        while (children >> pid) {
          std::error_code ec;
          if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) {
            found = pid;
            return true;
          }
        }
        return false;
      },
      10s, 5ms);
  return found;
}

TEST(SelfIdentityTest, OursByTheFileItRunsNeverByItsName) {
  Programs p;
  SelfIdentity self = p.identity();
  ASSERT_EQ(self.programs().size(), 1u);
  ASSERT_EQ(self.helpers().size(), 1u);

  // Ours, and a helper it starts (sleep, started by our shell, stays its child).
  testing::ProgramChild ours({"korvane", "-c", p.helper.string() + " 30; :"}, {.program = p.ours});
  // A stranger's process with our program's name, and the same helper
  // started by the stranger, and by the test itself.
  testing::ProgramChild stranger({"korvane", "-c", p.helper.string() + " 30; :"},
                                 {.program = p.stranger});
  testing::ProgramChild helper_of_test({"auditctl", "30"}, {.program = p.helper});
  const int our_helper = child_running(ours.pid(), p.helper);
  const int strangers_helper = child_running(stranger.pid(), p.helper);
  ASSERT_NE(our_helper, 0);
  ASSERT_NE(strangers_helper, 0);

  struct Case {
    const char* name;
    int pid;
    bool ours;
  };
  const Case cases[] = {
      {"our program", ours.pid(), true},
      {"the helper our program started", our_helper, true},
      {"a stranger named like our program", stranger.pid(), false},
      {"the helper a stranger started", strangers_helper, false},
      {"the helper the test started", helper_of_test.pid(), false},
      {"no process", 0, false},
      {"this test process (this program itself)", ::getpid(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(self.is_ours(c.pid), c.ours);
    if (c.pid > 0) {
      EXPECT_EQ(self.is_ours(c.pid, start_ticks(c.pid)), c.ours);
    }
  }
  // A start time that is not the process's: the pid names another process
  // than the one meant, which tells nothing.
  EXPECT_FALSE(self.is_ours(ours.pid(), start_ticks(ours.pid()) + 1));
}

TEST(SelfIdentityTest, AProgramOfOursSeenStartingIsKnownAfterItEnded) {
  Programs p;
  SelfIdentity self = p.identity();
  int pid = 0;
  std::uint64_t ticks = 0;
  int stranger_pid = 0;
  std::uint64_t stranger_ticks = 0;
  {
    testing::ProgramChild ours({"korvane", "-c", "sleep 30"}, {.program = p.ours});
    testing::ProgramChild stranger({"korvane", "-c", "sleep 30"}, {.program = p.stranger});
    pid = ours.pid();
    ticks = start_ticks(pid);
    stranger_pid = stranger.pid();
    stranger_ticks = start_ticks(stranger_pid);
    ASSERT_NE(ticks, 0u);
    self.program_started(pid, ticks, p.ours.string());
    self.program_started(stranger_pid, stranger_ticks, p.stranger.string());
  }  // both killed and reaped here
  ASSERT_TRUE(testing::process_ended(pid));
  EXPECT_TRUE(self.is_ours(pid, ticks));
  EXPECT_FALSE(self.is_ours(stranger_pid, stranger_ticks));
  // Never seen alive: nothing is known of it.
  EXPECT_FALSE(p.identity().is_ours(pid, ticks));
}

TEST(SelfIdentityTest, DefaultsCoverThisProgramAndItsSiblings) {
  SelfIdentity self;
  EXPECT_TRUE(self.is_ours(::getpid()));
  EXPECT_GE(self.programs().size(), 1u);
  const auto own = platform::file_identity("/proc/self/exe");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(self.programs().front(), *own);
}

}  // namespace
}  // namespace bastrel::detector
