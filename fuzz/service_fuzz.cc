// lumbrel's reading of `launchctl list <label>` output
// (launchctl_list_shows_running). The systemd manager reads no output of
// systemctl, only its exit status, so it has nothing to fuzz.
//
// Checks beyond "no crash":
// - the output read whole says "running" exactly when one of its lines,
//   read on its own, does;
// - any output that holds "pid" in any ASCII case says "running".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/harness.h"
#include "menubar/service_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bastrel::menubar::launchctl_list_shows_running;
  const std::string_view output = bastrel::fuzz::as_text(data, size);
  const bool running = launchctl_list_shows_running(output);

  bool any_line = false;
  for (std::string_view line : bastrel::fuzz::split_lines(output)) {
    any_line = any_line || launchctl_list_shows_running(line);
  }
  FUZZ_CHECK(running == any_line);
  if (bastrel::base::ascii_lower(output).find("pid") != std::string::npos) FUZZ_CHECK(running);
  return 0;
}
