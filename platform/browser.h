#pragma once
// Opens a URL in the user's default web browser without waiting for it.
// Failures are ignored: there may be no browser at all.

#include <string>

namespace bastrel::platform {

void open_in_browser(const std::string& url);

}  // namespace bastrel::platform
