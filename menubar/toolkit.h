#pragma once
// What lumbrel needs from a desktop: one text in the menu bar, a drop-down
// list of clickable lines and dividers, an event loop to run, a way to hand
// work to that loop from other threads, and a way to open a web page. Each
// desktop has its own implementation; a terminal one serves where there is
// no desktop.
//
// Only post() is safe from any thread; everything else belongs to the loop's
// thread (or runs before run()).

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
