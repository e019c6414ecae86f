#include "menubar/terminal_toolkit.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/scope_exit.h"

namespace bastrel::menubar {
namespace {

// Everything the toolkit wrote, read after its loop ended.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Texts can come from the agent's and the server's replies: a terminal
// escape or a line break in them is shown, never acted on.
TEST(TerminalToolkitTest, ShowsControlCharactersAsEscapes) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  testing::ScopeExit close_all([&] {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  });
  {
    TerminalToolkit toolkit(in[0], out[1]);
    toolkit.set_title("Agent \x1b]0;owned\x07");
    toolkit.set_menu({MenuEntry::item("Server: up\n  2) Restart"), MenuEntry::divider(),
                      MenuEntry::item("\xC2\x9B"
                                      "2J")});
    ::close(in[1]);  // end of input: the loop shows the menu once and quits
    in[1] = -1;
    toolkit.run();
  }
  ::close(out[1]);
  out[1] = -1;
  EXPECT_EQ(read_all(out[0]),
            "[Agent \\x1b]0;owned\\x07]\n"
            "  1) Server: up\\x0a  2) Restart\n"
            "  ----\n"
            "  2) \\u009b2J\n"
            "\n");
}

TEST(TerminalToolkitTest, PostWakesTheLoopFromAnotherThread) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  testing::ScopeExit close_all([&] {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  });
  TerminalToolkit toolkit(in[0], out[1]);
  toolkit.set_title("start");
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    toolkit.post([&] {
      ran = true;
      toolkit.quit();
    });
    // Should the wake-up be lost, ending the input still ends the loop, and
    // the test fails instead of waiting for ever.
    for (int i = 0; i < 500 && !ran; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ran) {
      ::close(in[1]);
      in[1] = -1;
    }
  });
  toolkit.run();
  poster.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace bastrel::menubar
