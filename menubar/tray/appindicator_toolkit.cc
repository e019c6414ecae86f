// The Linux desktop's menu bar: a tray indicator (Ayatana AppIndicator over
// GTK 3) whose label is the title, with the same menu plus a Quit item.

#include <libayatana-appindicator/app-indicator.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "menubar/toolkit.h"
#include "platform/browser.h"

namespace bastrel::menubar {
namespace {

// Clicks and posted tasks both reach the program through the GTK main loop, so they run on the
// thread inside run() and the members need no lock.
class AppIndicatorToolkit final : public MenuBarToolkit {
 public:
  AppIndicatorToolkit() {
    indicator_ =
        app_indicator_new("lumbrel", "security-high", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    menu_ = gtk_menu_new();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }

  void set_title(const std::string& title) override {
    // The last argument is a width guide, a sample text the panel can use to size the label's
    // space.
    app_indicator_set_label(indicator_, title.c_str(), "\xF0\x9F\x94\xB5 Bastrel");
    app_indicator_set_title(indicator_, title.c_str());
  }

  void set_menu(std::vector<MenuEntry> entries) override {
    entries_ = std::move(entries);
    items_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      GtkWidget* w = entries_[i].separator ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(entries_[i].text.c_str());
      if (!entries_[i].separator) {
        g_signal_connect(w, "activate", G_CALLBACK(&AppIndicatorToolkit::on_activate),
                         reinterpret_cast<gpointer>(&entries_[i]));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      // Dividers are stored too, so an index means the same in items_ and entries_. The closing
      // divider and Quit are left out: with three entries, set_item_text() ignores index 3.
      items_.push_back(w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    GtkWidget* quit_item = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit_item, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_main_quit(); }), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_item);
    // GTK 3 menu items start hidden, so the new ones need this to appear.
    gtk_widget_show_all(menu_);
  }

  void set_item_text(std::size_t index, const std::string& text) override {
    if (index >= items_.size() || entries_[index].separator) return;
    entries_[index].text = text;
    gtk_menu_item_set_label(GTK_MENU_ITEM(items_[index]), text.c_str());
  }

  void post(std::function<void()> task) override {
    // A C callback carries a single pointer, so the task moves to the heap; the idle callback
    // takes ownership, runs it once and frees it.
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
          (*fn)();
          return G_SOURCE_REMOVE;
        },
        heap);
  }

  void run() override { gtk_main(); }
  void quit() override { gtk_main_quit(); }
  void open_url(const std::string& url) override { platform::open_in_browser(url); }

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    if (entry->on_click) {
      // The copy keeps the function alive while it runs, even if it calls set_menu() and so
      // replaces entries_.
      auto on_click = entry->on_click;
      on_click();
    }
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<MenuEntry> entries_;
  std::vector<GtkWidget*> items_;
};

}  // namespace

std::unique_ptr<MenuBarToolkit> make_native_toolkit() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // One non-empty variable is enough: an empty DISPLAY with WAYLAND_DISPLAY set to "wayland-0"
  // goes on to GTK.
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return nullptr;
  // Unlike gtk_init(), this reports failure instead of ending the program. It must come before the
  // constructor, which creates widgets.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<AppIndicatorToolkit>();
}

}  // namespace bastrel::menubar
