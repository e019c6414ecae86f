// The macOS menu bar: an NSStatusItem whose title is the status title and
// whose NSMenu holds the entries. Only glue; every decision lives in the
// portable code.

#import <AppKit/AppKit.h>

#include <functional>
#include <memory>

#include "menubar/toolkit.h"

@interface LumbrelTarget : NSObject
@property(nonatomic) std::function<void()> action;
- (void)fire:(id)sender;
@end

@implementation LumbrelTarget
- (void)fire:(id)sender {
  if (self.action) {
    auto action = self.action;
    action();
  }
}
@end

namespace bastrel::menubar {
namespace {

class AppKitToolkit final : public MenuBarToolkit {
 public:
  AppKitToolkit() {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    menu_ = [[NSMenu alloc] init];
    [menu_ setAutoenablesItems:NO];
    item_.menu = menu_;
  }

  void set_title(const std::string& title) override {
    item_.button.title = [NSString stringWithUTF8String:title.c_str()];
  }

  void set_menu(std::vector<MenuEntry> entries) override {
    [menu_ removeAllItems];
    targets_ = [NSMutableArray array];
    for (const MenuEntry& e : entries) {
      if (e.separator) {
        [menu_ addItem:[NSMenuItem separatorItem]];
        continue;
      }
      NSMenuItem* mi =
          [[NSMenuItem alloc] initWithTitle:[NSString stringWithUTF8String:e.text.c_str()]
                                     action:nil
                              keyEquivalent:@""];
      if (e.on_click) {
        LumbrelTarget* t = [[LumbrelTarget alloc] init];
        t.action = e.on_click;
        mi.target = t;
        mi.action = @selector(fire:);
        [targets_ addObject:t];
      }
      [menu_ addItem:mi];
    }
    [menu_ addItem:[NSMenuItem separatorItem]];
    [menu_ addItem:[[NSMenuItem alloc] initWithTitle:@"Quit"
                                              action:@selector(terminate:)
                                       keyEquivalent:@"q"]];
  }

  void set_item_text(std::size_t index, const std::string& text) override {
    if (index >= static_cast<std::size_t>(menu_.numberOfItems)) return;
    [menu_ itemAtIndex:static_cast<NSInteger>(index)].title =
        [NSString stringWithUTF8String:text.c_str()];
  }

  void post(std::function<void()> task) override {
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    dispatch_async(dispatch_get_main_queue(), ^{
      (*shared)();
    });
  }

  void run() override { [NSApp run]; }
  void quit() override { [NSApp terminate:nil]; }

  void open_url(const std::string& url) override {
    NSURL* u = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
    if (u) [[NSWorkspace sharedWorkspace] openURL:u];
  }

 private:
  NSStatusItem* item_;
  NSMenu* menu_;
  NSMutableArray* targets_;
};

}  // namespace

std::unique_ptr<MenuBarToolkit> make_native_toolkit() { return std::make_unique<AppKitToolkit>(); }

}  // namespace bastrel::menubar
