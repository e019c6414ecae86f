// Builds without a desktop toolkit: the terminal toolkit is the only one.

#include "menubar/toolkit.h"

namespace bastrel::menubar {

std::unique_ptr<MenuBarToolkit> make_native_toolkit() { return nullptr; }

}  // namespace bastrel::menubar
