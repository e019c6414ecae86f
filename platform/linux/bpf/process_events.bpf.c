// SPDX-License-Identifier: GPL-2.0
/* Kernel side of the live process source: one record per new process, per
 * program start, per process end and per outbound connect, put on one ring
 * buffer for the agent to read. Everything a record needs is read here, at the
 * moment it happens, because the process may be gone by the time the record is
 * read. */
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "process_records.h"

#define AF_INET 2
#define AF_INET6 10
#define S_IFMT 00170000
#define S_IFSOCK 0140000
/* Enough levels for any real program path; a deeper one is left incomplete
 * and the reader falls back to the process table. */
#define PATH_MAX_DEPTH 32
#define NAME_READ_MAX 256

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 2 * 1024 * 1024);
} records SEC(".maps");

/* Where an exec record is put together before the used part of it is sent. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct rec_exec);
} exec_scratch SEC(".maps");

/* Connects under way, by thread: what the entry saw, for the exit to report
 * with the result. */
struct pending_connect {
  __u16 family;
  __u16 port;
  __u16 sock_type;
  __u16 pad;
  __u8 addr[16];
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 8192);
  __type(key, __u64);
  __type(value, struct pending_connect);
} connects SEC(".maps");

/* The processes whose incoming signals are reported, by thread-group id; set
 * by the agent. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 64);
  __type(key, __u32);
  __type(value, __u8);
} signal_targets SEC(".maps");

/* Records lost because the ring buffer (or the table of connects under way)
 * had no room, per program. Read by the agent. */
__u64 lost[PROG_COUNT] = {};

static __always_inline void count_loss(int program) {
  if (program >= 0 && program < PROG_COUNT) __sync_fetch_and_add(&lost[program], 1);
}

static __always_inline void fill_header(struct rec_header *h, __u32 type,
                                        struct task_struct *task) {
  h->type = type;
  h->pid = BPF_CORE_READ(task, tgid);
  h->ppid = BPF_CORE_READ(task, real_parent, tgid);
  h->uid = BPF_CORE_READ(task, real_cred, uid.val);
  h->start_ns = BPF_CORE_READ(task, start_boottime);
  BPF_CORE_READ_STR_INTO(&h->comm, task, comm);
}

SEC("raw_tracepoint/sched_process_fork")
int handle_fork(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *child = (struct task_struct *)ctx->args[1];
  /* A new thread of an existing process is not a new process. */
  if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
  struct rec_process *r = bpf_ringbuf_reserve(&records, sizeof(*r), 0);
  if (!r) {
    count_loss(PROG_FORK);
    return 0;
  }
  fill_header(&r->h, REC_FORK, child);
  /* Forks and exits do not wake the reader: the exec or connect that
   * matters comes soon after (and wakes it whatever is queued before it), or
   * the reader's own time-out, and a storm of short processes then costs one
   * wake-up instead of three. */
  bpf_ringbuf_submit(r, BPF_RB_NO_WAKEUP);
  return 0;
}

/* Writes the components of the file's path, from the file up to the root,
 * each ended by a NUL. Returns the bytes used; sets *complete when the walk
 * reached the root. */
static __always_inline __u32 read_path(struct file *file, char *buf, int *complete) {
  struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
  struct vfsmount *vfsmnt = BPF_CORE_READ(file, f_path.mnt);
  struct mount *mnt = (struct mount *)((char *)vfsmnt - bpf_core_field_offset(struct mount, mnt));
  __u32 off = 0;
  *complete = 0;
  for (int i = 0; i < PATH_MAX_DEPTH; i++) {
    struct dentry *mnt_root = BPF_CORE_READ(vfsmnt, mnt_root);
    struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
    if (i == 0 && dentry == parent && dentry != mnt_root) {
      /* A file in no directory at all (a memory-only file): its name is
       * all the path it has, as /proc shows it ("/memfd:NAME"). */
      const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
      long n = bpf_probe_read_kernel_str(&buf[0], NAME_READ_MAX, name);
      if (n > 0) {
        off = n;
        *complete = 1;
      }
      break;
    }
    if (dentry == mnt_root || dentry == parent) {
      /* The top of a mount: go on from where it is mounted, or stop at the
       * root of everything. */
      struct mount *mnt_parent = BPF_CORE_READ(mnt, mnt_parent);
      if (mnt_parent == mnt) {
        *complete = 1;
        break;
      }
      dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
      mnt = mnt_parent;
      vfsmnt = (struct vfsmount *)((char *)mnt + bpf_core_field_offset(struct mount, mnt));
      continue;
    }
    if (off >= REC_EXE_LEN) break;
    const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
    long n = bpf_probe_read_kernel_str(&buf[off & (REC_EXE_LEN - 1)], NAME_READ_MAX, name);
    if (n <= 0) break;
    off += n;
    dentry = parent;
  }
  return off;
}

SEC("raw_tracepoint/sched_process_exec")
int handle_exec(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *task = (struct task_struct *)ctx->args[0];
  __u32 zero = 0;
  struct rec_exec *r = bpf_map_lookup_elem(&exec_scratch, &zero);
  if (!r) return 0;
  fill_header(&r->h, REC_EXEC, task);
  r->flags = 0;
  r->exe_len = 0;
  r->args_len = 0;
  r->pad = 0;

  struct mm_struct *mm = BPF_CORE_READ(task, mm);
  struct file *exe = BPF_CORE_READ(mm, exe_file);
  __u32 exe_len = 0;
  if (exe) {
    int complete = 0;
    exe_len = read_path(exe, r->data, &complete);
    if (complete) r->flags |= EXEC_EXE_COMPLETE;
    if (BPF_CORE_READ(exe, f_inode, i_nlink) == 0) r->flags |= EXEC_EXE_UNLINKED;
  }
  exe_len &= 1023; /* at most REC_EXE_LEN + REC_EXE_SLACK - 1 */
  r->exe_len = exe_len;

  unsigned long start = BPF_CORE_READ(mm, arg_start);
  unsigned long end = BPF_CORE_READ(mm, arg_end);
  __u32 args_len = 0;
  if (end > start) {
    unsigned long len = end - start;
    if (len >= REC_ARGS_LEN) {
      len = REC_ARGS_LEN - 1;
      r->flags |= EXEC_ARGS_TRUNCATED;
    }
    len &= (REC_ARGS_LEN - 1);
    if (bpf_probe_read_user(&r->data[exe_len], len, (const void *)start) == 0) args_len = len;
  }
  r->args_len = args_len;

  __u64 size = sizeof(*r) - REC_EXEC_DATA_LEN + exe_len + args_len;
  if (size > sizeof(*r)) size = sizeof(*r);
  if (bpf_ringbuf_output(&records, r, size, BPF_RB_FORCE_WAKEUP) != 0) count_loss(PROG_EXEC);
  return 0;
}

SEC("raw_tracepoint/sched_process_exit")
int handle_exit(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  /* Only the last thread's end is the process's end. */
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  struct rec_process *r = bpf_ringbuf_reserve(&records, sizeof(*r), 0);
  if (!r) {
    count_loss(PROG_EXIT);
    return 0;
  }
  fill_header(&r->h, REC_EXIT, task);
  bpf_ringbuf_submit(r, BPF_RB_NO_WAKEUP);
  return 0;
}

/* The type of the socket behind descriptor `fd` of the current task, or 0 when
 * it is not a socket. */
static __always_inline __u16 socket_type(struct task_struct *task, __u64 fd) {
  struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
  if (!fdt || fd >= BPF_CORE_READ(fdt, max_fds)) return 0;
  struct file **fds = BPF_CORE_READ(fdt, fd);
  struct file *file = 0;
  if (bpf_probe_read_kernel(&file, sizeof(file), &fds[fd]) != 0 || !file) return 0;
  unsigned short mode = BPF_CORE_READ(file, f_inode, i_mode);
  if ((mode & S_IFMT) != S_IFSOCK) return 0;
  struct socket *sock = BPF_CORE_READ(file, private_data);
  if (!sock) return 0;
  return (__u16)BPF_CORE_READ(sock, type);
}

SEC("tracepoint/syscalls/sys_enter_connect")
int handle_connect_enter(struct syscall_enter_connect_args *ctx) {
  struct pending_connect p = {};
  const void *addr = (const void *)ctx->uservaddr;
  if (!addr) return 0;
  if (bpf_probe_read_user(&p.family, sizeof(p.family), addr) != 0) return 0;
  if (p.family == AF_INET && ctx->addrlen >= sizeof(struct sockaddr_in_min)) {
    struct sockaddr_in_min sin = {};
    if (bpf_probe_read_user(&sin, sizeof(sin), addr) != 0) return 0;
    p.port = bpf_ntohs(sin.port);
    __builtin_memcpy(p.addr, &sin.addr, 4);
  } else if (p.family == AF_INET6 && ctx->addrlen >= sizeof(struct sockaddr_in6_min)) {
    struct sockaddr_in6_min sin6 = {};
    if (bpf_probe_read_user(&sin6, sizeof(sin6), addr) != 0) return 0;
    p.port = bpf_ntohs(sin6.port);
    __builtin_memcpy(p.addr, sin6.addr, 16);
  } else {
    return 0; /* not an internet address (local sockets, a disconnect) */
  }
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  p.sock_type = socket_type(task, ctx->fd);
  __u64 id = bpf_get_current_pid_tgid();
  if (bpf_map_update_elem(&connects, &id, &p, BPF_ANY) != 0) count_loss(PROG_CONNECT);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_connect")
int handle_connect_exit(struct syscall_exit_args *ctx) {
  __u64 id = bpf_get_current_pid_tgid();
  struct pending_connect *p = bpf_map_lookup_elem(&connects, &id);
  if (!p) return 0;
  struct rec_connect *r = bpf_ringbuf_reserve(&records, sizeof(*r), 0);
  if (!r) {
    count_loss(PROG_CONNECT);
    bpf_map_delete_elem(&connects, &id);
    return 0;
  }
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  fill_header(&r->h, REC_CONNECT, task);
  r->result = (__s32)ctx->ret;
  r->family = p->family;
  r->port = p->port;
  r->sock_type = p->sock_type;
  r->pad = 0;
  __builtin_memcpy(r->addr, p->addr, 16);
  bpf_map_delete_elem(&connects, &id);
  bpf_ringbuf_submit(r, BPF_RB_FORCE_WAKEUP);
  return 0;
}

#define SI_USER 0
#define SI_QUEUE -1
#define SI_TKILL -6
/* The kernel's stand-ins for a siginfo: none given (a plain kill) and one
 * from the kernel itself. */
#define SEND_SIG_NOINFO 0
#define SEND_SIG_PRIV 1

/* signal_generate(sig, info, task, type, result): runs for every signal
 * generated on the host, in the context of whoever generated it. Everything
 * but a signal to a watched process is dropped at the first lookup. */
SEC("raw_tracepoint/signal_generate")
int handle_signal(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *target = (struct task_struct *)ctx->args[2];
  __u32 target_tgid = BPF_CORE_READ(target, tgid);
  if (!bpf_map_lookup_elem(&signal_targets, &target_tgid)) return 0;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  /* A process's signals to itself (abort, a thread woken) are its own. */
  if (BPF_CORE_READ(task, tgid) == target_tgid) return 0;
  /* Only signals a process sent on purpose: the kernel's own (a child's end,
   * a broken pipe, a timer firing in whatever task runs) name no sender. */
  int code = SI_USER;
  unsigned long info = (unsigned long)ctx->args[1];
  if (info == SEND_SIG_PRIV) return 0;
  if (info != SEND_SIG_NOINFO) {
    code = BPF_CORE_READ((struct kernel_siginfo *)info, si_code);
  }
  if (code != SI_USER && code != SI_QUEUE && code != SI_TKILL) return 0;
  struct rec_signal *r = bpf_ringbuf_reserve(&records, sizeof(*r), 0);
  if (!r) {
    count_loss(PROG_SIGNAL);
    return 0;
  }
  fill_header(&r->h, REC_SIGNAL, task);
  r->sig = (__s32)ctx->args[0];
  r->code = code;
  r->target_pid = target_tgid;
  r->pad = 0;
  BPF_CORE_READ_STR_INTO(&r->target_comm, target, comm);
  bpf_ringbuf_submit(r, BPF_RB_FORCE_WAKEUP);
  return 0;
}
