#pragma once
// Live fork, exec and exit records from the kernel's netlink process
// connector, the source for hosts where no eBPF program can be loaded.
//
// The connector says only which pids forked, exec'd or exited. Everything
// else a record carries (name, start time, user, program, arguments) is read
// from /proc the moment the record is taken off the socket. A process that
// has already gone by then is still delivered, with what the kernel's message
// held (pids, and the parent of a fork or an exit) and the rest left empty.
// Read late, /proc can also show a later state than the record's: a fork of a
// process that has exec'd since carries the new program's name, an exec
// followed at once by another the second program. The connector cannot do
// better, which is why the eBPF source comes first where it loads.
//
// Thread-safety: as ProcessEventSource says. read() and stop() from one
// reader thread; wake() and losses() from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/process_events.h"

namespace bastrel::platform::linux_impl {

class ProcConnectorEvents final : public ProcessEventSource {
 public:
  // The socket is created and bound to the connector's process group; nothing
  // is asked of the kernel until start(). Null, with the reason in `reason`
  // (when given), when this host or user cannot have it.
  static std::unique_ptr<ProcConnectorEvents> open(std::string* reason);

  ~ProcConnectorEvents() override;
  ProcConnectorEvents(const ProcConnectorEvents&) = delete;
  ProcConnectorEvents& operator=(const ProcConnectorEvents&) = delete;

  std::string kind() const override { return "proc_connector"; }
  std::string coverage() const override { return "exec, fork, exit"; }
  bool delivers_connects() const override { return false; }

  // Asks the kernel to send process events and waits for its answer, which
  // is how a refusal shows (the request itself always "succeeds").
  void start() override;
  void stop() override;
  std::size_t read(std::chrono::milliseconds timeout, const RecordSink& sink) override;
  void wake() override;

  // One entry, "netlink": the connector's messages the kernel dropped for
  // want of room in our socket since start(). Each message would have been at
  // most one record (thread starts and ends are messages that make none), so
  // this is an upper bound on records lost. Where the kernel does not report
  // its drop count (before Linux 4.x's SO_MEMINFO drop field) it counts
  // overruns instead: one per ENOBUFS, however many messages each cost.
  std::vector<RecordLoss> losses() override;

 private:
  ProcConnectorEvents(Fd socket, Fd wake_fd);

  // Whether our listen request has been answered, and how.
  struct ListenAnswer {
    bool seen = false;
    std::uint32_t err = 0;
  };

  // Sends PROC_CN_MCAST_LISTEN or PROC_CN_MCAST_IGNORE. Returns 0 or the errno.
  int send_op(std::uint32_t op);
  // Takes datagrams off the socket until it is empty (or `max_datagrams` were
  // taken), turning each into records appended to `out`. Losses are counted.
  void drain(std::vector<ProcessRecord>& out, std::size_t max_datagrams,
             ListenAnswer* answer = nullptr);
  // Turns one datagram into records appended to `out`.
  void decode(const char* data, std::size_t size, std::vector<ProcessRecord>& out,
              ListenAnswer* answer);
  // Waits on the socket (when `with_socket`) and the wake descriptor until
  // one is ready or `timeout` passes. Returns true when woken.
  bool wait(std::chrono::milliseconds timeout, bool with_socket);
  // The socket's drop count as the kernel keeps it, if it tells.
  std::optional<std::uint32_t> kernel_drops() const;
  // Brings lost_ up to date with the kernel's drop count.
  void update_lost();

  Fd socket_;
  // Lives as long as the object, so that wake() from another thread never
  // writes to a descriptor stop() has closed.
  const Fd wake_fd_;
  // Identifies our listen request among the answers the kernel multicasts to
  // every listener: the socket's port id, unique among netlink sockets.
  std::uint32_t request_tag_ = 0;
  bool started_ = false;  // reader thread only
  bool stopped_ = false;  // reader thread only
  // Records taken off the socket by start() while it waited for the answer,
  // handed out by the first read().
  std::vector<ProcessRecord> pending_;
  std::string scratch_;  // reader thread only: file text, reused between records

  // Loss accounting, reader thread only. An overrun (ENOBUFS) says the kernel
  // began dropping; it keeps dropping, without another ENOBUFS, until the
  // queue has been read empty, and only then is the drop count final.
  std::uint64_t overruns_ = 0;
  bool drops_known_ = false;      // the kernel reports its drop count
  std::uint32_t drops_seen_ = 0;  // its drop count when last read
  std::uint64_t drops_since_start_ = 0;
  bool drop_count_stale_ = false;  // an overrun since the count was last read
  // What losses() reports; written by the reader, read by any thread.
  std::atomic<std::uint64_t> lost_{0};
};

// The process connector as a ProcessEventSource, opened (not started); null
// with the reason when it cannot be opened here.
std::unique_ptr<ProcessEventSource> open_proc_connector_events(std::string* reason);

}  // namespace bastrel::platform::linux_impl
