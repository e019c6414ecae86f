#pragma once
// The menu-bar toolkit the status client draws on: a status item with a text
// title, a menu of text items with click callbacks and separators, the
// application loop, hand-off of work to the UI thread, and opening a URL in
// the default browser.
//
// Every member except post() must be called on the UI thread (or before
// run()). post() may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bastrel::menubar {

struct MenuEntry {
  std::string text;
  std::function<void()> on_click;  // empty: clicking does nothing
  bool separator = false;

  static MenuEntry item(std::string text, std::function<void()> on_click = {}) {
    return MenuEntry{std::move(text), std::move(on_click), false};
  }
  static MenuEntry divider() { return MenuEntry{{}, {}, true}; }
};

class MenuBarToolkit {
 public:
  virtual ~MenuBarToolkit() = default;

  virtual void set_title(const std::string& title) = 0;
  virtual void set_menu(std::vector<MenuEntry> entries) = 0;
  // `index` counts every entry of the menu, separators included.
  virtual void set_item_text(std::size_t index, const std::string& text) = 0;
  // Runs `task` on the UI thread, in the order posted. Thread-safe.
  virtual void post(std::function<void()> task) = 0;
  // The application loop; returns when the application quits.
  virtual void run() = 0;
  virtual void quit() = 0;
  virtual void open_url(const std::string& url) = 0;
};

// The toolkit of this platform's desktop, or null when there is none (no
// desktop session, or none built in).
std::unique_ptr<MenuBarToolkit> make_native_toolkit();

}  // namespace bastrel::menubar
