// The process table read straight from /proc.
//
// One snapshot lists /proc once, reads stat, cmdline, exe and the descriptor
// links of every process, then reads each socket table under /proc/net once
// and joins it to the processes through the socket inodes of their
// descriptors. Buffers live on the stack or in the call; nothing is shared
// between calls.

#include "platform/process_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/linux/proc_files.h"

namespace bastrel::platform {
namespace {

using linux_impl::Fd;
using linux_impl::NetTable;
using linux_impl::open_at;
using linux_impl::parse_net_table;
using linux_impl::parse_stat;
using linux_impl::parse_u64;
using linux_impl::RawSocket;
using linux_impl::read_exe;
using linux_impl::split_cmdline;
using linux_impl::StatFields;
using linux_impl::to_socket_info;

// The kernel's getdents64 record: u64 inode, s64 offset, u16 record length,
// u8 type, then the NUL-terminated name.
constexpr std::size_t kDirentReclenOffset = 16;
constexpr std::size_t kDirentNameOffset = 19;

// Appends the whole file dirfd/name to `out`. Returns 0 or the errno.
int read_file_at(int dirfd, const char* name, std::string& out) {
  Fd fd(open_at(dirfd, name, O_RDONLY));
  if (!fd.ok()) return errno;
  std::size_t start = out.size();
  std::size_t len = start;
  for (;;) {
    if (out.size() - len < 4096) out.resize(out.size() < 8192 ? len + 8192 : out.size() * 2);
    ssize_t r = ::read(fd.get(), out.data() + len, out.size() - len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      out.resize(start);
      return err;
    }
    if (r == 0) break;
    len += static_cast<std::size_t>(r);
  }
  out.resize(len);
  return 0;
}

// Calls f(name) for every entry of the open directory `dirfd`, "." and ".."
// included. Returns 0 or the errno of the listing.
template <typename F>
int for_each_entry(int dirfd, F&& f) {
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + kDirentReclenOffset, sizeof reclen);
      f(static_cast<const char*>(buf + off + kDirentNameOffset));
      off += reclen;
    }
  }
}

bool is_pid_name(const char* s) {
  if (*s < '1' || *s > '9') return false;
  for (++s; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Socket inodes behind the descriptors of one process, appended to `inodes`.
// Returns 0 or the errno of opening the descriptor directory.
int socket_inodes(int piddirfd, std::vector<std::uint64_t>& inodes) {
  Fd fdd(open_at(piddirfd, "fd", O_RDONLY | O_DIRECTORY));
  if (!fdd.ok()) return errno;
  bool denied = false;
  int err = for_each_entry(fdd.get(), [&](const char* name) {
    if (denied || *name < '0' || *name > '9') return;
    char link[64];
    ssize_t n = ::readlinkat(fdd.get(), name, link, sizeof link - 1);
    if (n < 0) {
      // Without the right to one link there is none to the others.
      if (errno == EACCES || errno == EPERM) denied = true;
      return;
    }
    if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) return;
    link[n] = '\0';
    inodes.push_back(parse_u64(std::string_view(link + 8, static_cast<std::size_t>(n) - 8)));
  });
  if (denied) return EACCES;
  return err;
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 0;
}

}  // namespace

namespace linux_impl {

void split_cmdline(std::string_view raw, std::vector<std::string>& argv) {
  argv.clear();
  if (raw.empty()) return;
  if (raw.back() == '\0') raw.remove_suffix(1);
  char sep = '\0';
  if (raw.find('\0') == std::string_view::npos && raw.find(' ') != std::string_view::npos) {
    sep = ' ';
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = raw.find(sep, pos);
    if (end == std::string_view::npos) {
      argv.emplace_back(raw.substr(pos));
      return;
    }
    argv.emplace_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Lines of a socket table:
//   sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
// Each 32-bit word of an address is printed as the hex of its in-memory value,
// so copying the parsed word's bytes gives the address in network order.
void parse_net_table(std::string_view text, const NetTable& table, std::vector<RawSocket>& out) {
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  const int words = table.family == SocketFamily::kInet ? 1 : 4;
  std::size_t pos = nl + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Tokens: 0 sl, 1 local, 2 remote, 3 st, 4 tx:rx, 5 tr:when, 6 retrnsmt, 7 uid, 8 timeout, 9
    // inode
    std::string_view tok[10];
    int count = 0;
    std::size_t p = 0;
    while (count < 10 && p < line.size()) {
      while (p < line.size() && line[p] == ' ') ++p;
      std::size_t e = p;
      while (e < line.size() && line[e] != ' ') ++e;
      if (e > p) tok[count++] = line.substr(p, e - p);
      p = e;
    }
    if (count < 10) continue;
    RawSocket s;
    s.inode = parse_u64(tok[9]);
    if (s.inode == 0) continue;  // time-wait and other sockets without an owner
    s.family = table.family;
    s.type = table.type;
    std::string_view remote = tok[2];
    std::size_t colon = remote.find(':');
    if (colon == std::string_view::npos || colon != static_cast<std::size_t>(8 * words)) continue;
    for (int w = 0; w < words; ++w) {
      std::uint32_t v = 0;
      for (int k = 0; k < 8; ++k)
        v = (v << 4) | hex_value(remote[static_cast<std::size_t>(8 * w + k)]);
      std::memcpy(&s.remote_addr[4 * w], &v, 4);
    }
    unsigned port = 0;
    for (char c : remote.substr(colon + 1)) port = (port << 4) | hex_value(c);
    s.remote_port = static_cast<std::uint16_t>(port);
    out.push_back(s);
  }
}

SocketInfo to_socket_info(const RawSocket& raw) {
  SocketInfo info;
  info.family = raw.family;
  info.type = raw.type;
  if (raw.remote_port != 0) {
    char text[INET6_ADDRSTRLEN];
    int af = raw.family == SocketFamily::kInet ? AF_INET : AF_INET6;
    if (::inet_ntop(af, raw.remote_addr, text, sizeof text) != nullptr) {
      info.remote_ip = text;
      info.remote_port = raw.remote_port;
    }
  }
  return info;
}

}  // namespace linux_impl

namespace {

// Every internet socket of this network namespace, from one read of each table.
std::vector<RawSocket> read_socket_tables() {
  std::vector<RawSocket> sockets;
  Fd net(open_at(AT_FDCWD, "/proc/net", O_RDONLY | O_DIRECTORY));
  if (!net.ok()) return sockets;
  std::string text;
  for (const NetTable& table : linux_impl::kNetTables) {
    text.clear();
    if (read_file_at(net.get(), table.name, text) != 0) continue;
    parse_net_table(text, table, sockets);
  }
  return sockets;
}

// Open-addressing map from socket inode to its index in the socket list.
class InodeIndex {
 public:
  explicit InodeIndex(const std::vector<RawSocket>& sockets) : sockets_(sockets) {
    std::size_t size = 16;
    while (size < 2 * sockets.size()) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      std::size_t h = hash(sockets[i].inode) & mask_;
      while (slots_[h] != 0) h = (h + 1) & mask_;
      slots_[h] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // Index of the socket with `inode`, or -1.
  long find(std::uint64_t inode) const {
    std::size_t h = hash(inode) & mask_;
    while (slots_[h] != 0) {
      if (sockets_[slots_[h] - 1].inode == inode) return static_cast<long>(slots_[h] - 1);
      h = (h + 1) & mask_;
    }
    return -1;
  }

 private:
  static std::size_t hash(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
  const std::vector<RawSocket>& sockets_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

class ProcProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessInfo> snapshot(const SnapshotOptions& options) override;
  ProcessResult<ProcessBrief> process(int pid) override;
  ProcessResult<std::vector<SocketInfo>> sockets(int pid) override;
  ProcessResult<std::vector<std::string>> open_files(int pid) override;
};

std::vector<ProcessInfo> ProcProcessTable::snapshot(const SnapshotOptions& options) {
  std::vector<ProcessInfo> procs;
  Fd proc(open_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  if (!proc.ok()) return procs;

  // The listing is taken whole first, so no directory stays open while the
  // processes are read.
  std::string names;
  for_each_entry(proc.get(), [&](const char* name) {
    if (!is_pid_name(name)) return;
    names.append(name);
    names.push_back('\0');
  });

  // (socket inode, index in procs), grouped by process in order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pending;
  std::vector<std::uint64_t> inodes;
  std::string cmdline;
  char stat_buf[4096];
  for (std::size_t off = 0; off < names.size(); off += std::strlen(names.c_str() + off) + 1) {
    const char* name = names.c_str() + off;
    // /proc/<pid> can vanish at any step below: that is a process exiting, not
    // an error, so it is skipped without a word.
    Fd dir(open_at(proc.get(), name, O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) continue;
    ssize_t n;
    {
      Fd stat(open_at(dir.get(), "stat", O_RDONLY));
      if (!stat.ok()) continue;
      do {
        n = ::read(stat.get(), stat_buf, sizeof stat_buf);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) continue;
    StatFields fields;
    if (parse_stat(std::string_view(stat_buf, static_cast<std::size_t>(n)), fields) < 4) continue;

    ProcessInfo info;
    info.pid = static_cast<int>(parse_u64(name));
    info.ppid = fields.ppid;
    info.start_ticks = fields.start_ticks;
    if (options.argv || fields.comm.size() >= 15) {
      cmdline.clear();
      int err = read_file_at(dir.get(), "cmdline", cmdline);
      if (err == ENOENT || err == ESRCH) continue;
      split_cmdline(cmdline, info.argv);
    }
    info.name = process_name(fields.comm, info.argv);
    if (!options.argv) info.argv.clear();
    if (options.exe) info.exe = read_exe(dir.get(), &info.exe_state);
    if (options.sockets) {
      inodes.clear();
      int err = socket_inodes(dir.get(), inodes);
      if (err == ENOENT || err == ESRCH) continue;
      info.sockets_readable = err == 0;
      for (std::uint64_t inode : inodes) {
        pending.emplace_back(inode, static_cast<std::uint32_t>(procs.size()));
      }
    }
    procs.push_back(std::move(info));
  }

  if (options.sockets && !pending.empty()) {
    std::vector<RawSocket> sockets = read_socket_tables();
    InodeIndex index(sockets);
    // A socket reached through two descriptors of one process counts once.
    std::vector<std::uint32_t> last_owner(sockets.size(), UINT32_MAX);
    for (const auto& [inode, owner] : pending) {
      long i = index.find(inode);
      if (i < 0) continue;  // a local or other non-internet socket
      if (last_owner[static_cast<std::size_t>(i)] == owner) continue;
      last_owner[static_cast<std::size_t>(i)] = owner;
      procs[owner].sockets.push_back(to_socket_info(sockets[static_cast<std::size_t>(i)]));
    }
  }
  return procs;
}

Fd open_pid_dir(int pid, int& err) {
  if (pid <= 0) {
    err = ENOENT;
    return Fd();
  }
  std::string path = "/proc/" + std::to_string(pid);
  Fd dir(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
  err = dir.ok() ? 0 : errno;
  return dir;
}

template <typename T>
ProcessResult<T> failure(int err, int pid) {
  ProcessResult<T> r;
  r.error = linux_impl::process_error_of(err);
  if (r.error == ProcessError::kNone) r.error = ProcessError::kOther;
  r.message = std::string(process_error_text(r.error)) + " (pid=" + std::to_string(pid) + ")";
  if (r.error == ProcessError::kOther) r.message += ": " + std::string(std::strerror(err));
  return r;
}

ProcessResult<ProcessBrief> ProcProcessTable::process(int pid) {
  int err = 0;
  Fd dir = open_pid_dir(pid, err);
  if (!dir.ok()) return failure<ProcessBrief>(err, pid);
  std::string text;
  err = read_file_at(dir.get(), "stat", text);
  if (err != 0) return failure<ProcessBrief>(err, pid);
  StatFields fields;
  if (parse_stat(text, fields) < 4) return failure<ProcessBrief>(EINVAL, pid);
  std::vector<std::string> argv;
  if (fields.comm.size() >= 15) {
    std::string cmdline;
    if (read_file_at(dir.get(), "cmdline", cmdline) == 0) split_cmdline(cmdline, argv);
  }
  ProcessResult<ProcessBrief> r;
  r.value.pid = pid;
  r.value.ppid = fields.ppid;
  r.value.name = process_name(fields.comm, argv);
  r.value.start_ticks = fields.start_ticks;
  return r;
}

ProcessResult<std::vector<SocketInfo>> ProcProcessTable::sockets(int pid) {
  int err = 0;
  Fd dir = open_pid_dir(pid, err);
  if (!dir.ok()) return failure<std::vector<SocketInfo>>(err, pid);
  std::vector<std::uint64_t> inodes;
  err = socket_inodes(dir.get(), inodes);
  if (err != 0) return failure<std::vector<SocketInfo>>(err, pid);
  ProcessResult<std::vector<SocketInfo>> r;
  if (inodes.empty()) return r;
  std::vector<RawSocket> sockets = read_socket_tables();
  InodeIndex index(sockets);
  std::vector<bool> seen(sockets.size(), false);
  for (std::uint64_t inode : inodes) {
    long i = index.find(inode);
    if (i < 0 || seen[static_cast<std::size_t>(i)]) continue;
    seen[static_cast<std::size_t>(i)] = true;
    r.value.push_back(to_socket_info(sockets[static_cast<std::size_t>(i)]));
  }
  return r;
}

ProcessResult<std::vector<std::string>> ProcProcessTable::open_files(int pid) {
  int err = 0;
  Fd dir = open_pid_dir(pid, err);
  if (!dir.ok()) return failure<std::vector<std::string>>(err, pid);
  Fd fdd(open_at(dir.get(), "fd", O_RDONLY | O_DIRECTORY));
  if (!fdd.ok()) return failure<std::vector<std::string>>(errno, pid);
  ProcessResult<std::vector<std::string>> r;
  int link_err = 0;
  err = for_each_entry(fdd.get(), [&](const char* name) {
    if (link_err != 0 || *name < '0' || *name > '9') return;
    char buf[4096];
    ssize_t n = ::readlinkat(fdd.get(), name, buf, sizeof buf);
    if (n < 0) {
      if (errno == EACCES || errno == EPERM) link_err = errno;
      return;  // a descriptor closed meanwhile
    }
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return;
    r.value.emplace_back(buf, static_cast<std::size_t>(n));
  });
  if (link_err != 0) return failure<std::vector<std::string>>(link_err, pid);
  if (err != 0) return failure<std::vector<std::string>>(err, pid);
  return r;
}

}  // namespace

const char* process_error_text(ProcessError error) {
  switch (error) {
    case ProcessError::kNone:
      return "no error";
    case ProcessError::kNoSuchProcess:
      return "no such process";
    case ProcessError::kAccessDenied:
      return "access denied";
    case ProcessError::kOther:
      break;
  }
  return "process lookup failed";
}

ProcessTable* system_process_table() {
  static ProcProcessTable* table =
      new ProcProcessTable();  // never destroyed: used by detached threads
  return table;
}

}  // namespace bastrel::platform
