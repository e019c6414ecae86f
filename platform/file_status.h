#pragma once
// What kind of entry a path names, asked of the file system directly, and
// whether a program can be found on the search path. Thread-safe.

#include <string>
#include <string_view>

namespace bastrel::platform {

enum class FileKind {
  kMissing,  // nothing there: no such entry, or a parent is not a directory
  kRegular,
  kDirectory,
  kSymlink,  // only from entry_kind(): file_kind() follows links
  kOther,    // device, pipe, socket
  kUnknown,  // could not be told (permission denied, link loop, ...)
};

// The kind of what `path` leads to, symbolic links followed (stat).
FileKind file_kind(const std::string& path);

// The kind of the entry `path` names itself, a symbolic link not followed
// (lstat).
FileKind entry_kind(const std::string& path);

// Something can be looked at through `path` (links followed).
inline bool path_exists(const std::string& path) {
  const FileKind kind = file_kind(path);
  return kind != FileKind::kMissing && kind != FileKind::kUnknown;
}

// `path` leads to a directory (links followed).
inline bool is_directory(const std::string& path) {
  return file_kind(path) == FileKind::kDirectory;
}

// `path` leads to a regular file (links followed).
inline bool is_regular_file(const std::string& path) {
  return file_kind(path) == FileKind::kRegular;
}

// `path` is itself a directory, not a link to one.
inline bool is_real_directory(const std::string& path) {
  return entry_kind(path) == FileKind::kDirectory;
}

// Why a user other than root and this process's own user could change the
// file `path` leads to (symbolic links followed), with the commands that take
// that right away, for example "it is writable by its group (mode 0664); fix
// it with: chmod go-w '/etc/x/config.json'". Empty when nobody else can, and
// when the file cannot be looked at (reading it will say why).
std::string foreign_write_access(const std::string& path);

// True when a regular file called `name` that this process may execute is in
// one of the directories of PATH (an empty entry is the working directory;
// without PATH, "/bin:/usr/bin").
bool executable_on_search_path(std::string_view name);

}  // namespace bastrel::platform
