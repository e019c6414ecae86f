#pragma once
// Readers of /proc files that the process table and the process connector
// share: decimal fields, the stat line, the executable link; and the text
// parsers of the process table (command line, socket tables), which take the
// files' bytes and no descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.h"

namespace bastrel::platform::linux_impl {

// openat with O_CLOEXEC, retried when a signal interrupts it.
inline int open_at(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The leading decimal digits of `s` (0 when there are none).
inline std::uint64_t parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// /proc/PID/status: the real user id, the first number on the "Uid:" line.
// False when there is no such line or it holds no number.
inline bool parse_real_uid(std::string_view status, std::uint32_t& uid) {
  constexpr std::string_view kKey = "Uid:";
  std::size_t pos = status.starts_with(kKey) ? 0 : status.find("\nUid:");
  if (pos == std::string_view::npos) return false;
  pos += status[pos] == '\n' ? kKey.size() + 1 : kKey.size();
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  if (pos >= status.size() || status[pos] < '0' || status[pos] > '9') return false;
  uid = static_cast<std::uint32_t>(parse_u64(status.substr(pos)));
  return true;
}

struct StatFields {
  std::string_view comm;
  char state = 0;
  int ppid = 0;
  std::uint64_t start_ticks = 0;
};

// /proc/PID/stat: "pid (comm) state ppid ... starttime(22) ...". The name may
// hold blanks and parentheses, so it runs from the first "(" to the last ")".
// Returns the number of the last field read (22 when the start time was
// there), or 0 when the line has no name.
inline int parse_stat(std::string_view text, StatFields& out) {
  std::size_t lp = text.find('(');
  std::size_t rp = text.rfind(')');
  if (lp == std::string_view::npos || rp == std::string_view::npos || rp < lp) return 0;
  out.comm = text.substr(lp + 1, rp - lp - 1);
  // Fields after the name, numbered from 3 (state).
  std::size_t pos = rp + 1;
  int field = 2;
  while (pos < text.size() && field < 22) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    ++field;
    std::string_view tok = text.substr(pos, end - pos);
    if (field == 3 && !tok.empty()) {
      out.state = tok.front();
    } else if (field == 4) {
      out.ppid = static_cast<int>(parse_u64(tok));
    } else if (field == 22) {
      out.start_ticks = parse_u64(tok);
    }
    pos = end;
  }
  return field;
}

// readlink of /proc/PID/exe. A deleted executable reads as "PATH (deleted)";
// the path is kept without the marker unless a file of that very name exists.
// `state`, when given, receives where the program lives: the link's target
// itself is asked whether any name is left for it.
inline std::string read_exe(int dirfd, ExeState* state = nullptr) {
  if (state != nullptr) *state = ExeState::kOnDisk;
  char buf[4096];
  ssize_t n = ::readlinkat(dirfd, "exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  const bool marked = exe.size() > kDeleted.size() && exe.ends_with(kDeleted);
  if (marked) {
    struct stat st;
    if (::stat(exe.c_str(), &st) != 0) exe.resize(exe.size() - kDeleted.size());
  }
  if (state != nullptr && marked) {
    // The marker alone could be part of a real name: the link count decides.
    struct stat st;
    if (::fstatat(dirfd, "exe", &st, 0) == 0 && st.st_nlink == 0) {
      *state = exe_state_of(true, exe);
    }
  }
  return exe;
}

// argv from /proc/PID/cmdline. A process that rewrote its arguments as one
// blank-separated text (no NUL between them) is split at the blanks.
void split_cmdline(std::string_view raw, std::vector<std::string>& argv);

// One internet socket as a socket table lists it.
struct RawSocket {
  std::uint64_t inode = 0;
  SocketFamily family = SocketFamily::kInet;
  SocketType type = SocketType::kUnknown;
  std::uint16_t remote_port = 0;
  unsigned char remote_addr[16] = {};  // network order; 4 bytes for IPv4
};

// A socket table under /proc/net and what its sockets are.
struct NetTable {
  const char* name;
  SocketFamily family;
  SocketType type;
};

inline constexpr NetTable kNetTables[] = {
    {"tcp", SocketFamily::kInet, SocketType::kStream},
    {"tcp6", SocketFamily::kInet6, SocketType::kStream},
    {"udp", SocketFamily::kInet, SocketType::kDatagram},
    {"udp6", SocketFamily::kInet6, SocketType::kDatagram},
    {"raw", SocketFamily::kInet, SocketType::kRaw},
    {"raw6", SocketFamily::kInet6, SocketType::kRaw},
};

// Appends the sockets with an owner (inode not 0) of one socket table's text
// (its header line first) to `out`; lines that do not parse are skipped.
void parse_net_table(std::string_view text, const NetTable& table, std::vector<RawSocket>& out);

// The socket as the process table reports it: the remote address in text
// form only when the remote port is not 0.
SocketInfo to_socket_info(const RawSocket& raw);

}  // namespace bastrel::platform::linux_impl
