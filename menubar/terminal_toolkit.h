#pragma once
// A menu bar drawn on a terminal, for machines without a desktop and for
// tests. Whenever the display is set (each check sets it) it prints the title as "[<title>]",
// then each menu entry as "  <n>) <text>" (numbered from 1, separators as
// "  ----" and not numbered), then an empty line. It reads choices from its
// input, one per line, as an entry's number or its exact text; "q" or the
// end of input quits.
//
// post() is thread-safe; everything else runs on the thread that calls run().

#include <deque>
#include <mutex>

#include "menubar/toolkit.h"
#include "platform/wake_pipe.h"

namespace bastrel::menubar {

class TerminalToolkit final : public MenuBarToolkit {
 public:
  // Reads choices from `in_fd` and prints to `out_fd`.
  TerminalToolkit(int in_fd, int out_fd);
  ~TerminalToolkit() override;

  void set_title(const std::string& title) override;
  void set_menu(std::vector<MenuEntry> entries) override;
  void set_item_text(std::size_t index, const std::string& text) override;
  void post(std::function<void()> task) override;
  void run() override;
  void quit() override;
  void open_url(const std::string& url) override;

 private:
  void render();
  void choose(const std::string& line);
  void run_posted();

  int in_fd_;
  int out_fd_;
  platform::WakePipe wake_;  // post() wakes run()
  std::string title_;
  std::vector<MenuEntry> entries_;
  bool dirty_ = true;
  bool quitting_ = false;
  std::mutex mu_;  // guards tasks_
  std::deque<std::function<void()>> tasks_;
};

}  // namespace bastrel::menubar
