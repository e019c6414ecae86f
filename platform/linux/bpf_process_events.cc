#include "platform/linux/bpf_process_events.h"

#include <arpa/inet.h>
#include <linux/types.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/linux/batch_pace.h"
#include "platform/linux/bpf/process_records.h"
#include "platform/linux/fd.h"
#include "process_events.skel.h"

namespace bastrel::platform::linux_impl {
namespace {

// libbpf reports through a process-wide print hook. Its warnings are kept
// (the last one becomes the reason a load failed) and never printed: a host
// that cannot run the programs gets one line from the caller, not libbpf's
// verifier dump.
std::mutex g_libbpf_mu;
std::string g_libbpf_last;

int keep_libbpf_warning(enum libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0) return 0;
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::lock_guard lock(g_libbpf_mu);
  g_libbpf_last = std::move(text);
  return 0;
}

std::string last_libbpf_warning() {
  std::lock_guard lock(g_libbpf_mu);
  return g_libbpf_last;
}

std::string errno_text(int err) { return std::system_category().message(err < 0 ? -err : err); }

std::uint64_t ns_per_tick() {
  static const std::uint64_t value = [] {
    long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1000000000ull / static_cast<std::uint64_t>(hz) : 10000000ull;
  }();
  return value;
}

std::string fixed_text(const char* data, std::size_t max) {
  return std::string(data, ::strnlen(data, max));
}

RecordProcess process_of(const rec_header& h) {
  RecordProcess p;
  p.pid = static_cast<int>(h.pid);
  p.ppid = static_cast<int>(h.ppid);
  // /proc shows the start time in ticks after boot, cut the same way.
  p.start_ticks = h.start_ns / ns_per_tick();
  p.uid = h.uid;
  p.comm = fixed_text(h.comm, REC_COMM_LEN);
  return p;
}

// The path from components written leaf first, each ended by a NUL.
std::string path_from_components(const char* data, std::size_t len) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < len) {
    std::size_t n = ::strnlen(data + i, len - i);
    parts.emplace_back(data + i, n);
    i += n + 1;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += '/';
    out += *it;
  }
  return out.empty() ? std::string("/") : out;
}

std::string readlink_exe(int pid) {
  std::array<char, 4096> buf{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// An exec record is sent only as long as what it holds; `size` is what came.
ExecRecord exec_of(const rec_exec& r, std::size_t size) {
  ExecRecord out;
  out.process = process_of(r.h);
  const std::size_t head = sizeof(rec_exec) - REC_EXEC_DATA_LEN;
  const std::size_t data_len = size > head ? std::min(size - head, sizeof r.data) : 0;
  const std::size_t exe_len = std::min<std::size_t>(r.exe_len, data_len);
  if ((r.flags & EXEC_EXE_COMPLETE) != 0 && exe_len > 0) {
    out.exe = path_from_components(r.data, exe_len);
  } else {
    // A path too deep for the kernel-side walk: the process table's, if the
    // process is still there.
    out.exe = readlink_exe(out.process.pid);
  }
  out.exe_state = exe_state_of((r.flags & EXEC_EXE_UNLINKED) != 0, out.exe);
  const char* args = r.data + exe_len;
  const std::size_t args_len = std::min<std::size_t>(r.args_len, data_len - exe_len);
  std::size_t i = 0;
  while (i < args_len) {
    std::size_t n = ::strnlen(args + i, args_len - i);
    out.argv.emplace_back(args + i, n);
    i += n + 1;
  }
  out.argv_truncated = (r.flags & EXEC_ARGS_TRUNCATED) != 0;
  return out;
}

// "SIGKILL", "SIGRTMIN+3"; "SIG" and the number for one this system does not
// name.
std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  }
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

SignalRecord signal_of(const rec_signal& r) {
  SignalRecord out;
  out.process = process_of(r.h);
  out.signal = r.sig;
  out.signal_name = signal_name(r.sig);
  out.target_pid = static_cast<int>(r.target_pid);
  out.target_comm = fixed_text(r.target_comm, REC_COMM_LEN);
  return out;
}

SocketType socket_type_of(std::uint16_t type) {
  switch (type) {
    case 1:
      return SocketType::kStream;
    case 2:
      return SocketType::kDatagram;
    case 3:
      return SocketType::kRaw;
    default:
      return SocketType::kUnknown;
  }
}

// An IPv4 address mapped into IPv6 begins with these 12 bytes.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

ConnectRecord connect_of(const rec_connect& r) {
  ConnectRecord out;
  out.process = process_of(r.h);
  out.type = socket_type_of(r.sock_type);
  out.remote_port = r.port;
  out.result = r.result;
  char text[INET6_ADDRSTRLEN] = {};
  if (r.family == AF_INET) {
    ::inet_ntop(AF_INET, r.addr, text, sizeof text);
  } else {
    if (std::memcmp(r.addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      ::inet_ntop(AF_INET, r.addr + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, r.addr, text, sizeof text);
    }
  }
  // The unspecified address (0.0.0.0, ::) reaches this host itself: no
  // remote end, so no address.
  const std::size_t size = r.family == AF_INET ? 4 : 16;
  const bool unspecified =
      std::all_of(r.addr, r.addr + size, [](std::uint8_t b) { return b == 0; }) ||
      (r.family != AF_INET && std::memcmp(r.addr, kMappedPrefix, 12) == 0 &&
       std::all_of(r.addr + 12, r.addr + 16, [](std::uint8_t b) { return b == 0; }));
  if (!unspecified) out.remote_ip = text;
  return out;
}

// The connect tracepoints are found by name under the tracing file system,
// which a minimal host may not have mounted.
void ensure_tracefs() {
  std::error_code ec;
  if (std::filesystem::exists("/sys/kernel/tracing/events", ec) ||
      std::filesystem::exists("/sys/kernel/debug/tracing/events", ec)) {
    return;
  }
  ::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
}

class BpfProcessEvents final : public ProcessEventSource {
 public:
  // The wake descriptor lives as long as the object, so wake() is safe from
  // any thread until then, a stopped source included.
  explicit BpfProcessEvents(process_events_bpf* skel)
      : skel_(skel), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~BpfProcessEvents() override { stop(); }

  std::string kind() const override { return "ebpf"; }
  std::string coverage() const override {
    std::string text = connects_ ? "exec, connect" : "exec";
    if (signals_) text += ", signal";
    return text;
  }
  bool delivers_connects() const override { return connects_; }

  void start() override {
    if (skel_ == nullptr) throw std::runtime_error("ebpf: stopped");
    auto attach = [&](bpf_program* prog, bpf_link** link, const char* what) {
      *link = bpf_program__attach(prog);
      if (*link == nullptr) {
        int err = errno;
        throw std::runtime_error(std::string("ebpf: cannot attach the ") + what +
                                 " program: " + errno_text(err));
      }
    };
    attach(skel_->progs.handle_fork, &skel_->links.handle_fork, "fork");
    attach(skel_->progs.handle_exec, &skel_->links.handle_exec, "exec");
    attach(skel_->progs.handle_exit, &skel_->links.handle_exit, "exit");
    // Connects are a bonus: without them the poll still sees connections.
    ensure_tracefs();
    skel_->links.handle_connect_enter = bpf_program__attach(skel_->progs.handle_connect_enter);
    skel_->links.handle_connect_exit = bpf_program__attach(skel_->progs.handle_connect_exit);
    connects_ =
        skel_->links.handle_connect_enter != nullptr && skel_->links.handle_connect_exit != nullptr;
    if (!connects_) {
      bpf_link__destroy(skel_->links.handle_connect_enter);
      bpf_link__destroy(skel_->links.handle_connect_exit);
      skel_->links.handle_connect_enter = nullptr;
      skel_->links.handle_connect_exit = nullptr;
    }

    // Signals to the agent are a bonus too (and not every kernel lets the
    // program load: see open_bpf_process_events).
    if (skel_->progs.handle_signal != nullptr &&
        bpf_program__autoload(skel_->progs.handle_signal)) {
      skel_->links.handle_signal = bpf_program__attach(skel_->progs.handle_signal);
      signals_ = skel_->links.handle_signal != nullptr;
    }

    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.records), &BpfProcessEvents::on_sample, this,
                             nullptr);
    if (ring_ == nullptr) throw std::runtime_error("ebpf: cannot open the ring buffer");
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake_.ok() || !epoll_.ok()) throw std::runtime_error("ebpf: " + errno_text(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ring_buffer__epoll_fd(ring_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ev.data.fd, &ev);
    ev.data.fd = wake_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ev.data.fd, &ev);
  }

  void stop() override {
    if (ring_ != nullptr) {
      ring_buffer__free(ring_);
      ring_ = nullptr;
    }
    std::lock_guard lock(skel_mu_);
    if (skel_ != nullptr) {
      // Keep the final loss counts readable after the programs are gone.
      for (int i = 0; i < PROG_COUNT; ++i) final_lost_[i] = read_lost_locked(i);
      process_events_bpf__destroy(skel_);
      skel_ = nullptr;
    }
    epoll_.reset();
  }

  std::size_t read(std::chrono::milliseconds timeout, const RecordSink& sink) override {
    if (ring_ == nullptr) return 0;
    if (timeout.count() > 0) {
      if (const auto left = pace_.gather_left(std::chrono::steady_clock::now()); left.count() > 0) {
        // Records came a moment ago: the host is busy. Let the next ones
        // gather instead of waking for the first of them; only wake() ends
        // this wait early.
        wait_readable_or_woken(wake_.get(), -1, std::min(left, timeout));
      } else {
        epoll_event events[2];
        int n = ::epoll_wait(epoll_.get(), events, 2, static_cast<int>(timeout.count()));
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == wake_.get()) drain_wake();
        }
      }
    }
    sink_ = &sink;
    handed_ = 0;
    ring_buffer__consume(ring_);
    sink_ = nullptr;
    if (handed_ > 0) pace_.took(std::chrono::steady_clock::now());
    return handed_;
  }

  void drain_wake() {
    std::uint64_t drained = 0;
    [[maybe_unused]] ssize_t r = ::read(wake_.get(), &drained, sizeof drained);
  }

  void wake() override {
    int fd = wake_.get();
    if (fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
  }

  bool watch_signals_to(const std::vector<int>& pids) override {
    std::lock_guard lock(skel_mu_);
    if (skel_ == nullptr || !signals_) return false;
    const int fd = bpf_map__fd(skel_->maps.signal_targets);
    // Replaced whole: every key there now goes, then the new ones come.
    std::vector<__u32> old;
    __u32 key = 0;
    __u32 next = 0;
    for (const void* prev = nullptr; bpf_map_get_next_key(fd, prev, &next) == 0; prev = &key) {
      old.push_back(next);
      key = next;
    }
    for (__u32 k : old) bpf_map_delete_elem(fd, &k);
    const __u8 yes = 1;
    for (int pid : pids) {
      const __u32 k = static_cast<__u32>(pid);
      if (pid <= 0 || bpf_map_update_elem(fd, &k, &yes, BPF_ANY) != 0) return false;
    }
    return true;
  }

  std::vector<RecordLoss> losses() override {
    static constexpr const char* kNames[PROG_COUNT] = {"fork", "exec", "exit", "connect", "signal"};
    std::vector<RecordLoss> out;
    std::lock_guard lock(skel_mu_);
    for (int i = 0; i < PROG_COUNT; ++i) out.push_back({kNames[i], read_lost_locked(i)});
    return out;
  }

 private:
  std::uint64_t read_lost_locked(int i) const {
    if (skel_ == nullptr || skel_->bss == nullptr) return final_lost_[i];
    return __atomic_load_n(&skel_->bss->lost[i], __ATOMIC_RELAXED);
  }

  static int on_sample(void* ctx, void* data, size_t size) {
    auto* self = static_cast<BpfProcessEvents*>(ctx);
    if (size < sizeof(rec_header) || self->sink_ == nullptr) return 0;
    rec_header header;
    std::memcpy(&header, data, sizeof header);
    try {
      switch (header.type) {
        case REC_FORK:
          (*self->sink_)(ForkRecord{process_of(header)});
          break;
        case REC_EXIT:
          (*self->sink_)(ExitRecord{process_of(header)});
          break;
        case REC_EXEC: {
          if (size < sizeof(rec_exec) - REC_EXEC_DATA_LEN) return 0;
          // A short record is copied into a full-sized one, so that the
          // struct is whole; only its first `size` bytes are read.
          alignas(rec_exec) static thread_local char full[sizeof(rec_exec)];
          std::memcpy(full, data, std::min(size, sizeof full));
          (*self->sink_)(exec_of(*reinterpret_cast<const rec_exec*>(full), size));
          break;
        }
        case REC_CONNECT:
          if (size < sizeof(rec_connect)) return 0;
          (*self->sink_)(connect_of(*static_cast<const rec_connect*>(data)));
          break;
        case REC_SIGNAL: {
          if (size < sizeof(rec_signal)) return 0;
          rec_signal r;
          std::memcpy(&r, data, sizeof r);
          (*self->sink_)(signal_of(r));
          break;
        }
        default:
          return 0;
      }
    } catch (...) {
      // The reader's errors stay with the reader; libbpf must go on.
      return 0;
    }
    ++self->handed_;
    return 0;
  }

  mutable std::mutex skel_mu_;  // guards skel_ against losses() from other threads
  process_events_bpf* skel_ = nullptr;
  ring_buffer* ring_ = nullptr;
  Fd epoll_;
  Fd wake_;
  bool connects_ = false;
  bool signals_ = false;
  std::uint64_t final_lost_[PROG_COUNT] = {};
  const RecordSink* sink_ = nullptr;
  std::size_t handed_ = 0;
  // Whether a waiting read() lets records gather first.
  BatchPace pace_;
};

}  // namespace

std::unique_ptr<ProcessEventSource> open_bpf_process_events(std::string* reason) {
  auto fail = [&](std::string why) -> std::unique_ptr<ProcessEventSource> {
    if (reason) *reason = "ebpf: " + std::move(why);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("not running as root");
  struct stat st {};
  if (::stat("/sys/kernel/btf/vmlinux", &st) != 0) return fail("no kernel type information (BTF)");
  libbpf_set_print(keep_libbpf_warning);
  process_events_bpf* skel = process_events_bpf__open();
  if (skel == nullptr) return fail("cannot open the programs: " + errno_text(errno));
  int err = process_events_bpf__load(skel);
  if (err != 0) {
    // The signal program is the one a kernel is likeliest to refuse (its
    // tracepoint's arguments changed over time); the others run without it.
    process_events_bpf__destroy(skel);
    skel = process_events_bpf__open();
    if (skel == nullptr) return fail("cannot open the programs: " + errno_text(errno));
    bpf_program__set_autoload(skel->progs.handle_signal, false);
    err = process_events_bpf__load(skel);
  }
  if (err != 0) {
    std::string why = "cannot load the programs: " + errno_text(err);
    std::string detail = last_libbpf_warning();
    if (!detail.empty()) why += " (" + detail + ")";
    process_events_bpf__destroy(skel);
    return fail(std::move(why));
  }
  return std::make_unique<BpfProcessEvents>(skel);
}

}  // namespace bastrel::platform::linux_impl
