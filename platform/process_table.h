#pragma once
// The process-information facility: the processes of this machine with their
// parent, name, executable and arguments; their internet sockets; their open
// files; one process's name and parent by pid.
//
// "No such process" and "access denied" are told apart wherever one process is
// asked about. Attributes that cannot be read come back empty (0 for the
// parent pid), never as an error of the whole process.
//
// Thread-safe: every call is independent and keeps no state between calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bastrel::platform {

enum class ProcessError {
  kNone,
  kNoSuchProcess,  // the pid does not exist (or exited while being read)
  kAccessDenied,   // the caller may not inspect it
  kOther,          // anything else; see the message
};

// The text form used in log lines: "no such process", "access denied", ...
const char* process_error_text(ProcessError error);

enum class SocketType { kUnknown, kStream, kDatagram, kRaw };

// Where a process's program lives: a file still linked into a directory, a
// file unlinked since (deleted before or while it ran), or a memory-only file
// (memfd) that never had a directory entry.
enum class ExeState { kOnDisk, kDeleted, kMemfd };

// The state for a program file with no link left (`unlinked`) whose path, as
// the kernel names it, is `exe`: memory-only files are named "/memfd:NAME".
constexpr ExeState exe_state_of(bool unlinked, std::string_view exe) {
  if (!unlinked) return ExeState::kOnDisk;
  return exe.starts_with("/memfd:") ? ExeState::kMemfd : ExeState::kDeleted;
}

// "" for kOnDisk, "deleted", "memfd".
constexpr std::string_view exe_state_name(ExeState state) {
  switch (state) {
    case ExeState::kDeleted:
      return "deleted";
    case ExeState::kMemfd:
      return "memfd";
    case ExeState::kOnDisk:
      break;
  }
  return "";
}
enum class SocketFamily { kInet, kInet6 };

// One internet socket of a process (TCP, UDP or raw, over IPv4 or IPv6).
struct SocketInfo {
  SocketFamily family = SocketFamily::kInet;
  SocketType type = SocketType::kUnknown;
  // The remote end in text form ("192.0.2.7", "2001:db8::1",
  // "::ffff:127.0.0.1") and its port. Both are empty / 0 when the socket has
  // no remote address (listening, unconnected datagram, port 0).
  std::string remote_ip;
  int remote_port = 0;

  bool has_remote_address() const { return !remote_ip.empty() && remote_port != 0; }
};

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;  // 0 when it cannot be read
  // The kernel's short name, except that a name cut at the kernel's limit of 15
  // characters is replaced by the base name of argv[0] when that begins with it.
  std::string name;
  std::string exe;                         // executable path; "" when it cannot be read
  ExeState exe_state = ExeState::kOnDisk;  // read with exe
  std::vector<std::string> argv;           // empty when it cannot be read (kernel threads, zombies)
  // Start time in clock ticks since boot; with the pid it names one process
  // for its whole life (a reused pid has another start time).
  std::uint64_t start_ticks = 0;
  // Filled by snapshot() when asked for. sockets_readable is false when the
  // process's descriptors could not be listed (access denied).
  std::vector<SocketInfo> sockets;
  bool sockets_readable = false;
};

struct SnapshotOptions {
  bool exe = true;
  bool argv = true;
  bool sockets = true;
};

// What one process is, read cheaply by pid.
struct ProcessBrief {
  int pid = 0;
  int ppid = 0;
  std::string name;  // same rule as ProcessInfo::name
  std::uint64_t start_ticks = 0;
};

template <typename T>
struct ProcessResult {
  T value{};
  ProcessError error = ProcessError::kNone;
  std::string message;  // set when error != kNone

  bool ok() const { return error == ProcessError::kNone; }
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process, in the order the system lists them. Processes that exit
  // while being read, or that cannot be read at all, are left out silently.
  // With options.sockets the socket tables are read once for the whole
  // snapshot and joined to the processes through their descriptors.
  virtual std::vector<ProcessInfo> snapshot(const SnapshotOptions& options = {}) = 0;

  // Name, parent and start time of one process.
  virtual ProcessResult<ProcessBrief> process(int pid) = 0;

  // The internet sockets of one process.
  virtual ProcessResult<std::vector<SocketInfo>> sockets(int pid) = 0;

  // The paths that the open descriptors of one process name (absolute paths
  // only: sockets, pipes and anonymous inodes are left out).
  virtual ProcessResult<std::vector<std::string>> open_files(int pid) = 0;
};

// A process's name from the kernel's short name and its arguments: the
// kernel keeps 15 bytes of the name, and the base name of argv[0] gives the
// rest when it begins with those 15.
std::string process_name(std::string_view comm, const std::vector<std::string>& argv);

// This system's process table, or nullptr where the platform has none. The
// object lives for the whole program.
ProcessTable* system_process_table();

}  // namespace bastrel::platform
