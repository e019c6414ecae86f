// Process records from the netlink process connector.
//
// One netlink socket bound to the connector's process group. The kernel
// multicasts one small message per fork, exec, exit (and a few other kinds we
// ignore) to every socket in the group once anyone has asked it to; each
// message holds the pids involved and little else, so the rest of a record is
// read from /proc as soon as the message is taken off the socket.

#include "platform/linux/proc_connector_events.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/linux/proc_files.h"

namespace bastrel::platform::linux_impl {
namespace {

// The kernel doubles the size asked for and charges about 800 bytes per
// message: room for a burst of some ten thousand.
constexpr int kReceiveBufferBytes = 4 << 20;
// One read() hands out at most this many datagrams, so that a host forking
// faster than we read cannot keep the reader in one call for ever; the next
// read() takes the rest at once.
constexpr std::size_t kMaxDatagramsPerRead = 4096;
// The kernel answers a listen request at once; no answer at all means it
// ignored the request (a caller outside the initial pid or user namespace).
constexpr std::chrono::milliseconds kListenAnswerWait{2000};

std::string failure_text(const char* what, int err) {
  return std::string("process connector: ") + what + ": " + std::strerror(err);
}

// --- /proc ------------------------------------------------------------------
// A record needs the kernel's own 15-byte name and the real user id, which
// the process table's brief lookup does not give: the files are read here,
// with the parsers the table uses (platform/linux/proc_files.h).

// The whole file dirfd/name, or false when it cannot be read.
bool read_file_at(int dirfd, const char* name, std::string& out) {
  out.clear();
  Fd fd(open_at(dirfd, name, O_RDONLY));
  if (!fd.ok()) return false;
  std::size_t len = 0;
  for (;;) {
    if (out.size() - len < 4096) out.resize(len + (len < 4096 ? 8192 : len));
    ssize_t r = ::read(fd.get(), out.data() + len, out.size() - len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.clear();
      return false;
    }
    if (r == 0) break;
    len += static_cast<std::size_t>(r);
  }
  out.resize(len);
  return true;
}

// argv from /proc/PID/cmdline, read right after the exec: one NUL after each
// argument. Empty for a process that has already ended (no memory left).
std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> argv;
  if (raw.empty()) return argv;
  if (raw.back() == '\0') raw.remove_suffix(1);
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) {
      argv.emplace_back(raw.substr(pos));
      return argv;
    }
    argv.emplace_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
}

// /proc/PID, held open so that every file read below is of the one process
// (a pid reused meanwhile makes the reads fail rather than read another).
Fd open_pid_dir(int pid) {
  if (pid <= 0) return Fd();
  std::string path = "/proc/" + std::to_string(pid);
  return Fd(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
}

// What /proc/PID/stat and status say about a process.
struct ProcView {
  bool read = false;  // stat was read; the fields below are valid
  char state = 0;
  int ppid = 0;
  std::uint64_t start_ticks = 0;
  std::string comm;
  std::uint32_t uid = 0;
  bool uid_read = false;
};

ProcView read_view(int dirfd, std::string& scratch) {
  ProcView view;
  if (!read_file_at(dirfd, "stat", scratch)) return view;
  StatFields fields;
  if (parse_stat(scratch, fields) < 22) return view;
  view.read = true;
  view.state = fields.state;
  view.ppid = fields.ppid;
  view.start_ticks = fields.start_ticks;
  view.comm = std::string(fields.comm);
  if (read_file_at(dirfd, "status", scratch)) view.uid_read = parse_real_uid(scratch, view.uid);
  return view;
}

// Fills what the kernel's message did not say from the view. The parent from
// the message, when it gave one, is kept.
void fill_from(const ProcView& view, RecordProcess& p) {
  if (!view.read) return;
  if (p.ppid == 0) p.ppid = view.ppid;
  p.start_ticks = view.start_ticks;
  p.comm = view.comm;
  if (view.uid_read) p.uid = view.uid;
}

// --- connector messages -----------------------------------------------------

// The part of struct proc_event before its union.
constexpr std::size_t kEventHeaderSize = offsetof(proc_event, event_data);
using ExitData = decltype(std::declval<proc_event>().event_data.exit);

// Whether `len` bytes of event hold the union member ending at `member_end`
// (an offset within the union).
constexpr bool holds(std::size_t len, std::size_t member_end) {
  return len >= kEventHeaderSize + member_end;
}

ForkRecord fork_record(const proc_event& ev, std::string& scratch) {
  ForkRecord r;
  r.process.pid = ev.event_data.fork.child_tgid;
  r.process.ppid = ev.event_data.fork.parent_tgid;
  Fd dir = open_pid_dir(r.process.pid);
  if (dir.ok()) fill_from(read_view(dir.get(), scratch), r.process);
  return r;
}

ExecRecord exec_record(const proc_event& ev, std::string& scratch) {
  ExecRecord r;
  r.process.pid = ev.event_data.exec.process_tgid;
  Fd dir = open_pid_dir(r.process.pid);
  if (!dir.ok()) return r;
  fill_from(read_view(dir.get(), scratch), r.process);
  r.exe = read_exe(dir.get(), &r.exe_state);
  if (read_file_at(dir.get(), "cmdline", scratch)) r.argv = split_cmdline(scratch);
  return r;
}

ExitRecord exit_record(const proc_event& ev, std::size_t len, std::string& scratch) {
  ExitRecord r;
  r.process.pid = ev.event_data.exit.process_tgid;
  Fd dir = open_pid_dir(r.process.pid);
  ProcView view;
  if (dir.ok()) view = read_view(dir.get(), scratch);
  // The kernel sends the exit after the process became a zombie, so until its
  // parent reaps it /proc still names it; a zombie or dead state proves the
  // view is of the process that ended and not of a newcomer under its pid.
  // The message's parent is the tracer while the process is traced, so the
  // real parent from /proc is preferred.
  if (view.read && (view.state == 'Z' || view.state == 'X')) {
    fill_from(view, r.process);
  } else if (holds(len, offsetof(ExitData, parent_tgid) + sizeof(__kernel_pid_t))) {
    r.process.ppid = ev.event_data.exit.parent_tgid;
  }
  return r;
}

}  // namespace

std::unique_ptr<ProcConnectorEvents> ProcConnectorEvents::open(std::string* reason) {
  auto fail = [reason](std::string text) -> std::unique_ptr<ProcConnectorEvents> {
    if (reason != nullptr) *reason = std::move(text);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("process connector: not root");

  Fd sock(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!sock.ok()) return fail(failure_text("socket", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;  // the kernel picks a unique port id
  addr.nl_groups = CN_IDX_PROC;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(failure_text("bind", errno));
  }
  // A bigger buffer rides out bursts (a build forking thousands of compilers).
  // The forced size passes the system's rmem_max as root; a smaller buffer
  // still works, it only overflows sooner.
  int size = kReceiveBufferBytes;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.ok()) return fail(failure_text("eventfd", errno));
  return std::unique_ptr<ProcConnectorEvents>(
      new ProcConnectorEvents(std::move(sock), std::move(wake_fd)));
}

ProcConnectorEvents::ProcConnectorEvents(Fd socket, Fd wake_fd)
    : socket_(std::move(socket)), wake_fd_(std::move(wake_fd)) {
  // The port id the kernel gave the socket is unique among netlink sockets,
  // so it tells our request's answer from other listeners'.
  sockaddr_nl self{};
  socklen_t len = sizeof self;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    request_tag_ = self.nl_pid;
  }
}

ProcConnectorEvents::~ProcConnectorEvents() { stop(); }

int ProcConnectorEvents::send_op(std::uint32_t op) {
  constexpr std::size_t kPayload = sizeof(cn_msg) + sizeof(std::uint32_t);
  alignas(nlmsghdr) char buf[NLMSG_SPACE(kPayload)] = {};
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  nlh->nlmsg_len = NLMSG_LENGTH(kPayload);
  nlh->nlmsg_type = NLMSG_DONE;
  nlh->nlmsg_pid = request_tag_;
  cn_msg msg{};
  msg.id.idx = CN_IDX_PROC;
  msg.id.val = CN_VAL_PROC;
  // Recent kernels overwrite the sequence number of every message they send,
  // the answer included, with their own per-CPU count; the acknowledgement
  // comes back as ours plus one on every kernel, so that carries the tag.
  msg.seq = 0;
  msg.ack = request_tag_;
  msg.len = sizeof(std::uint32_t);
  char* payload = static_cast<char*>(NLMSG_DATA(nlh));
  std::memcpy(payload, &msg, sizeof msg);
  std::memcpy(payload + sizeof msg, &op, sizeof op);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;  // nl_pid 0: the kernel
  ssize_t n;
  do {
    n = ::sendto(socket_.get(), buf, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

void ProcConnectorEvents::start() {
  if (stopped_) throw std::runtime_error("process connector: already stopped");
  if (started_) return;

  // Whatever other listeners made the kernel send before now was not asked
  // for; records, and losses, begin with our own request.
  {
    // Read to empty, which also ends any congestion (see drain()).
    alignas(nlmsghdr) char buf[8192];
    while (::recv(socket_.get(), buf, sizeof buf, 0) >= 0 || errno == EINTR || errno == ENOBUFS) {
    }
    std::optional<std::uint32_t> drops = kernel_drops();
    drops_known_ = drops.has_value();
    drops_seen_ = drops.value_or(0);
    drops_since_start_ = 0;
    overruns_ = 0;
    drop_count_stale_ = false;
    lost_.store(0, std::memory_order_relaxed);
  }

  if (int err = send_op(PROC_CN_MCAST_LISTEN); err != 0) {
    throw std::runtime_error(failure_text("listen request", err));
  }
  started_ = true;

  // The answer comes to the group like any event, so events may come before
  // it; they are kept for the first read().
  ListenAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + kListenAnswerWait;
  const std::uint64_t overruns_before = overruns_;
  for (;;) {
    drain(pending_, SIZE_MAX, &answer);
    if (answer.seen) break;
    // An overrun may have cost the answer itself: the request may well have
    // been taken, and the records will tell.
    if (overruns_ != overruns_before) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      stop();
      throw std::runtime_error(
          "process connector: the kernel did not answer the listen request "
          "(not in the initial pid and user namespaces?)");
    }
    pollfd pfd{socket_.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) {
      int err = errno;
      stop();
      throw std::runtime_error(failure_text("poll", err));
    }
  }
  if (answer.err != 0) {
    stop();
    throw std::runtime_error(failure_text("listen request refused", static_cast<int>(answer.err)));
  }
}

void ProcConnectorEvents::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The kernel counts listeners and does its per-event work while any are
  // left, so a listener that goes away says so.
  if (started_ && socket_.ok()) (void)send_op(PROC_CN_MCAST_IGNORE);
  socket_.reset();
  pending_.clear();
}

void ProcConnectorEvents::wake() {
  std::uint64_t one = 1;
  // Fails only when the counter is saturated, which still wakes the reader.
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

std::vector<RecordLoss> ProcConnectorEvents::losses() {
  return {{"netlink", lost_.load(std::memory_order_relaxed)}};
}

std::optional<std::uint32_t> ProcConnectorEvents::kernel_drops() const {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (::getsockopt(socket_.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0) return std::nullopt;
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) return std::nullopt;
  return meminfo[SK_MEMINFO_DROPS];
}

void ProcConnectorEvents::update_lost() {
  drop_count_stale_ = false;
  std::optional<std::uint32_t> drops = drops_known_ ? kernel_drops() : std::nullopt;
  if (!drops.has_value()) {
    lost_.store(overruns_, std::memory_order_relaxed);
    return;
  }
  // The kernel's count is 32 bits wide; the difference survives a wrap.
  drops_since_start_ += static_cast<std::uint32_t>(*drops - drops_seen_);
  drops_seen_ = *drops;
  // Every overrun dropped at least one message.
  lost_.store(drops_since_start_ > overruns_ ? drops_since_start_ : overruns_,
              std::memory_order_relaxed);
}

bool ProcConnectorEvents::wait(std::chrono::milliseconds timeout, bool with_socket) {
  return wait_readable_or_woken(wake_fd_.get(), with_socket ? socket_.get() : -1, timeout) ==
         WaitResult::kWoken;
}

std::size_t ProcConnectorEvents::read(std::chrono::milliseconds timeout, const RecordSink& sink) {
  if (stopped_) return 0;
  if (!started_) {
    // Nothing can come before start(); only a wake() ends the wait early.
    wait(timeout, false);
    return 0;
  }

  std::vector<ProcessRecord> records = std::move(pending_);
  pending_.clear();
  drain(records, kMaxDatagramsPerRead);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Datagrams that yield no record (thread forks and exits, other kinds) do
  // not end the wait; a record, a wake() or the time-out does.
  while (records.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    bool woken = wait(left, true);
    drain(records, kMaxDatagramsPerRead);
    if (woken) break;
  }
  for (const ProcessRecord& record : records) sink(record);
  return records.size();
}

void ProcConnectorEvents::drain(std::vector<ProcessRecord>& out, std::size_t max_datagrams,
                                ListenAnswer* answer) {
  // A connector message is a netlink header, a cn_msg and a proc_event: about
  // a hundred bytes. The buffer leaves room for anything a later kernel adds.
  alignas(nlmsghdr) char buf[8192];
  for (std::size_t taken = 0; taken < max_datagrams;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel began dropping messages for want of room. It drops every
        // one, without another ENOBUFS, until the queue has been read empty.
        ++overruns_;
        drop_count_stale_ = true;
        if (!drops_known_) update_lost();
        continue;
      }
      // EAGAIN: empty, so the kernel has stopped dropping and its count is
      // final. Anything else is not ours to fix here.
      if (drop_count_stale_) update_lost();
      return;
    }
    ++taken;
    // A privileged process can send to our port too; only the kernel's word
    // counts.
    if (from.nl_pid != 0) continue;
    decode(buf, static_cast<std::size_t>(n), out, answer);
  }
}

void ProcConnectorEvents::decode(const char* data, std::size_t size,
                                 std::vector<ProcessRecord>& out, ListenAnswer* answer) {
  std::string& scratch = scratch_;
  std::size_t off = 0;
  while (size - off >= NLMSG_HDRLEN) {
    nlmsghdr nlh;
    std::memcpy(&nlh, data + off, sizeof nlh);
    if (nlh.nlmsg_len < NLMSG_HDRLEN || nlh.nlmsg_len > size - off) return;
    const char* body = data + off + NLMSG_HDRLEN;
    const std::size_t body_len = nlh.nlmsg_len - NLMSG_HDRLEN;
    off += NLMSG_ALIGN(nlh.nlmsg_len);
    if (off > size) off = size;
    if (nlh.nlmsg_type == NLMSG_ERROR || nlh.nlmsg_type == NLMSG_NOOP ||
        nlh.nlmsg_type == NLMSG_OVERRUN || body_len < sizeof(cn_msg)) {
      continue;
    }
    cn_msg msg;
    std::memcpy(&msg, body, sizeof msg);
    if (msg.id.idx != CN_IDX_PROC || msg.id.val != CN_VAL_PROC) continue;
    const std::size_t len = msg.len;
    if (len < kEventHeaderSize || len > body_len - sizeof msg) continue;
    // The event sits 4 bytes off an 8-byte boundary in the datagram, and a
    // kernel may send a shorter or a longer event than our headers describe:
    // copy what there is into a zeroed event, and check each kind's length.
    proc_event ev;
    std::memset(&ev, 0, sizeof ev);
    std::memcpy(&ev, body + sizeof msg, len < sizeof ev ? len : sizeof ev);

    switch (ev.what) {
      case proc_event::PROC_EVENT_NONE:
        // The answer to a listen or ignore request, sent to every listener;
        // ours acknowledges our tag.
        if (answer != nullptr && msg.ack == request_tag_ + 1 &&
            holds(len, sizeof ev.event_data.ack)) {
          answer->seen = true;
          answer->err = ev.event_data.ack.err;
        }
        break;
      case proc_event::PROC_EVENT_FORK:
        if (!holds(len, sizeof ev.event_data.fork)) break;
        // A new thread shares its creator's thread group: not a process.
        if (ev.event_data.fork.child_pid != ev.event_data.fork.child_tgid) break;
        out.emplace_back(fork_record(ev, scratch));
        break;
      case proc_event::PROC_EVENT_EXEC:
        if (!holds(len, sizeof ev.event_data.exec)) break;
        out.emplace_back(exec_record(ev, scratch));
        break;
      case proc_event::PROC_EVENT_EXIT:
        if (!holds(len, offsetof(ExitData, exit_code))) break;
        // Every thread's end is sent; the leader's stands for the process.
        if (ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid) break;
        out.emplace_back(exit_record(ev, len, scratch));
        break;
      default:
        break;
    }
  }
}

std::unique_ptr<ProcessEventSource> open_proc_connector_events(std::string* reason) {
  return ProcConnectorEvents::open(reason);
}

}  // namespace bastrel::platform::linux_impl
