/*
 * Classifies paths with one stat or lstat call each, reports who besides root and the effective
 * user can write a file, and looks a program up in PATH. The kind functions share kind_of, which
 * turns a failed call into a kind instead of an error. foreign_write_access returns an empty
 * string both for a file nobody else can write and for one that stat cannot examine.
 */
#include "platform/file_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace bastrel::platform {
namespace {

// Reads errno when rc is nonzero, so no other call may come between the stat and this one.
// Failures other than the two tested here, such as a link loop, leave the kind unknown.
FileKind kind_of(int rc, const struct stat& st) {
  if (rc != 0) return errno == ENOENT || errno == ENOTDIR ? FileKind::kMissing : FileKind::kUnknown;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// `text` as one word for a POSIX shell.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string foreign_write_access(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const bool foreign_owner = st.st_uid != 0 && st.st_uid != ::geteuid();
  const bool group_writable = (st.st_mode & S_IWGRP) != 0;
  const bool other_writable = (st.st_mode & S_IWOTH) != 0;
  if (!foreign_owner && !group_writable && !other_writable) return {};

  // The fix names the file itself, not the link that leads to it.
  std::string target = path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  const std::string quoted = shell_quoted(target);

  std::string why;
  std::string fix;
  if (foreign_owner) {
    why = fmt::format("it belongs to another user (uid {})", st.st_uid);
    fix = fmt::format("chown {} {}", ::geteuid(), quoted);
  }
  if (group_writable || other_writable) {
    const char* who = group_writable && other_writable ? "its group and by every user"
                      : group_writable                 ? "its group"
                                                       : "every user";
    why += fmt::format("{}it is writable by {} (mode {:04o})", why.empty() ? "" : " and ", who,
                       st.st_mode & 07777);
    fix += fmt::format("{}chmod go-w {}", fix.empty() ? "" : " && ", quoted);
  }
  return fmt::format("{}; fix it with: {}", why, fix);
}

FileKind file_kind(const std::string& path) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return kind_of(rc, st);
}

FileKind entry_kind(const std::string& path) {
  struct stat st {};
  const int rc = ::lstat(path.c_str(), &st);
  return kind_of(rc, st);
}

bool executable_on_search_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  const std::string_view search = env != nullptr ? env : "/bin:/usr/bin";
  std::size_t start = 0;
  // With <=, a trailing colon still yields its empty entry: for "/bin:" start reaches 5, the size,
  // and dir becomes ".".
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string_view dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.append(dir).append("/").append(name);
    // X_OK also succeeds on a searchable directory, hence the file check.
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace bastrel::platform
