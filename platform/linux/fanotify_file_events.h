#pragma once
// The fanotify implementation of the file-event source: one notification
// group reporting file handles and names (no descriptor per event) and a
// pidfd of the acting process, with inode marks on the watched directories
// and files only.
//
// Every watched object is known by its filesystem id and file handle, taken
// when it is watched; an event names its directory (or the object itself) the
// same way, so its path is found without opening anything. Events about
// objects no longer in the table (an unwatched or removed directory, a child
// directory's own access) are dropped.

#include <chrono>
#include <memory>
#include <string>

#include "platform/file_events.h"

namespace bastrel::platform::linux_impl {

// While files keep changing (several reads in a row took events, each soon
// after the last), a waiting read lets the next events gather this long, so
// that a busy host wakes the reader once per batch and not once per file. A
// quiet host, or a single burst, is read as events come; wake() ends any wait.
inline constexpr std::chrono::milliseconds FILE_BATCH_GATHER{8};

// The group, with no mark yet. Null, with the reason in `reason` (when
// given), when the kernel refuses it: no fanotify, not privileged (reporting
// pidfds needs CAP_SYS_ADMIN), or a kernel older than the reporting modes
// used (5.15).
std::unique_ptr<FileEventSource> open_fanotify_file_events(std::string* reason);

}  // namespace bastrel::platform::linux_impl
