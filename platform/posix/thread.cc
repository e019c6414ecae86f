#include "platform/thread.h"

#include <pthread.h>

#include <string>

namespace bastrel::platform {

void set_current_thread_name(std::string_view name) {
#if defined(__APPLE__)
  constexpr std::size_t kLongest = 63;
  const std::string kept(name.substr(0, kLongest));
  (void)pthread_setname_np(kept.c_str());
#else
  // The limit is 16 bytes with the terminating NUL; a longer name is refused
  // whole, so it is cut here.
  constexpr std::size_t kLongest = 15;
  const std::string kept(name.substr(0, kLongest));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
#endif
}

}  // namespace bastrel::platform
