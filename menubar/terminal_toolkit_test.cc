#include "menubar/terminal_toolkit.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

// The toolkit over two pipes: it reads in_[0] and writes out_[1]; the test
// holds the other ends. Every end still open is closed when the test ends.
class TerminalToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
  }
  void TearDown() override {
    for (int* fd : {&in_[0], &in_[1], &out_[0], &out_[1]}) close_end(*fd);
  }
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

// Texts can come from the agent's and the server's replies: a terminal
// escape or a line break in them is shown, never acted on.
TEST_F(TerminalToolkitTest, ShowsControlCharactersAsEscapes) {
  {
    TerminalToolkit toolkit(in_[0], out_[1]);
    toolkit.set_title("Agent \x1b]0;owned\x07");
    toolkit.set_menu({MenuEntry::item("Server: up\n  2) Restart"), MenuEntry::divider(),
                      MenuEntry::item("\xC2\x9B"
                                      "2J")});
    close_end(in_[1]);  // end of input: the loop shows the menu once and quits
    toolkit.run();
  }
  close_end(out_[1]);
  EXPECT_EQ(read_all(out_[0]),
            "[Agent \\x1b]0;owned\\x07]\n"
            "  1) Server: up\\x0a  2) Restart\n"
            "  ----\n"
            "  2) \\u009b2J\n"
            "\n");
}

TEST_F(TerminalToolkitTest, PostWakesTheLoopFromAnotherThread) {
  TerminalToolkit toolkit(in_[0], out_[1]);
  toolkit.set_title("start");
  std::atomic<bool> ran{false};
  std::jthread poster([&] {
    toolkit.post([&] {
      ran = true;
      toolkit.quit();
    });
    // Should the wake-up be lost, ending the input still ends the loop, and
    // the test fails instead of waiting for ever.
    for (int i = 0; i < 500 && !ran; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ran) close_end(in_[1]);
  });
  toolkit.run();
  poster.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace bastrel::menubar
