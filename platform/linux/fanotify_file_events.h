#pragma once
// The fanotify implementation of the file-event source: one notification
// group reporting file handles and names (no descriptor per event) and a
// pidfd of the acting process, with inode marks on the watched directories
// and files only. On a busy host a waiting read lets events gather briefly,
// so the reader wakes once per batch (see batch_pace.h).
//
// Every watched object is known by its filesystem id and file handle, taken
// when it is watched; an event names its directory (or the object itself) the
// same way, so its path is found without opening anything. Events about
// objects no longer in the table (an unwatched or removed directory, a child
// directory's own access) are dropped.

#include <memory>
#include <string>

#include "platform/file_events.h"

namespace bastrel::platform::linux_impl {

// The group, with no mark yet. Null, with the reason in `reason` (when
// given), when the kernel refuses it: no fanotify, not privileged (reporting
// pidfds needs CAP_SYS_ADMIN), or a kernel older than the reporting modes
// used (5.15).
std::unique_ptr<FileEventSource> open_fanotify_file_events(std::string* reason);

}  // namespace bastrel::platform::linux_impl
