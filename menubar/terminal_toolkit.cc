#include "menubar/terminal_toolkit.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/browser.h"

namespace bastrel::menubar {
namespace {

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

TerminalToolkit::TerminalToolkit(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

TerminalToolkit::~TerminalToolkit() = default;

// Every check sets the title, so each check's result is shown, even when it
// equals the previous one: a restart's check is visible as such.
void TerminalToolkit::set_title(const std::string& title) {
  dirty_ = true;
  title_ = title;
}

void TerminalToolkit::set_menu(std::vector<MenuEntry> entries) {
  entries_ = std::move(entries);
  dirty_ = true;
}

void TerminalToolkit::set_item_text(std::size_t index, const std::string& text) {
  if (index >= entries_.size() || entries_[index].separator) return;
  if (entries_[index].text != text) dirty_ = true;
  entries_[index].text = text;
}

void TerminalToolkit::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.wake();
}

void TerminalToolkit::quit() { quitting_ = true; }

void TerminalToolkit::open_url(const std::string& url) { platform::open_in_browser(url); }

void TerminalToolkit::render() {
  if (!dirty_) return;
  dirty_ = false;
  // Titles and entries can carry text from the agent's or the server's
  // replies: their control characters are shown, not sent to the terminal.
  std::string out = "[";
  out += base::escape_controls(title_);
  out += "]\n";
  int n = 0;
  for (const MenuEntry& e : entries_) {
    if (e.separator) {
      out += "  ----\n";
    } else {
      out += "  " + std::to_string(++n) + ") ";
      out += base::escape_controls(e.text);
      out += '\n';
    }
  }
  out += "\n";
  write_all(out_fd_, out);
}

void TerminalToolkit::choose(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line == "q") {
    quitting_ = true;
    return;
  }
  int n = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].separator) continue;
    ++n;
    if (line == std::to_string(n) || line == entries_[i].text) {
      // Copy: the callback may change the menu.
      auto on_click = entries_[i].on_click;
      if (on_click) on_click();
      return;
    }
  }
}

void TerminalToolkit::run_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
}

void TerminalToolkit::run() {
  std::string pending;
  bool input_open = true;
  while (!quitting_) {
    render();
    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {input_open ? in_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      wake_.drain();
      run_posted();
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(in_fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of input quits, but a line without its line feed still counts.
        if (!pending.empty()) choose(pending);
        render();
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while (!quitting_ && (nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        choose(line);
        run_posted();
        render();
      }
    }
  }
}

}  // namespace bastrel::menubar
