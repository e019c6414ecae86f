/* The few kernel types the programs read, declared for compile-once,
 * run-everywhere access: only the members used are named, and the loader
 * moves each access to where the running kernel's type information puts it.
 * So the programs build without this kernel's headers and load on others. */
#ifndef BASTREL_KERNEL_TYPES_H
#define BASTREL_KERNEL_TYPES_H

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef short __s16;
typedef unsigned int __u32;
typedef int __s32;
typedef unsigned long long __u64;
typedef long long __s64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;

enum bpf_map_type {
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_RINGBUF = 27,
};

enum {
  BPF_ANY = 0,
};

enum {
  BPF_RB_NO_WAKEUP = 1,
  BPF_RB_FORCE_WAKEUP = 2,
};

struct bpf_raw_tracepoint_args {
  __u64 args[0];
};

#define PRESERVE __attribute__((preserve_access_index))

typedef struct {
  int counter;
} atomic_t;

typedef struct {
  __u32 val;
} kuid_t;

struct qstr {
  union {
    struct {
      __u32 hash;
      __u32 len;
    };
    __u64 hash_len;
  };
  const unsigned char* name;
} PRESERVE;

struct dentry {
  struct dentry* d_parent;
  struct qstr d_name;
} PRESERVE;

struct vfsmount {
  struct dentry* mnt_root;
} PRESERVE;

struct mount {
  struct mount* mnt_parent;
  struct dentry* mnt_mountpoint;
  struct vfsmount mnt;
} PRESERVE;

struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
} PRESERVE;

struct inode {
  unsigned short i_mode;
  unsigned int i_nlink;
} PRESERVE;

struct file {
  struct path f_path;
  struct inode* f_inode;
  void* private_data;
} PRESERVE;

struct socket {
  short type;
} PRESERVE;

struct fdtable {
  unsigned int max_fds;
  struct file** fd;
} PRESERVE;

struct files_struct {
  struct fdtable* fdt;
} PRESERVE;

struct mm_struct {
  unsigned long arg_start;
  unsigned long arg_end;
  struct file* exe_file;
} PRESERVE;

struct signal_struct {
  atomic_t live;
} PRESERVE;

struct cred {
  kuid_t uid;
} PRESERVE;

struct task_struct {
  int pid;
  int tgid;
  struct task_struct* real_parent;
  __u64 start_boottime;
  char comm[16];
  struct mm_struct* mm;
  struct signal_struct* signal;
  const struct cred* real_cred;
  struct files_struct* files;
} PRESERVE;

/* The first members of the kernel's siginfo (an unnamed struct there; the
 * loader finds the members through it). */
struct kernel_siginfo {
  int si_signo;
  int si_errno;
  int si_code;
} PRESERVE;

/* User-space types, the same everywhere. */
struct sockaddr_in_min {
  __u16 family;
  __be16 port;
  __be32 addr;
};

struct sockaddr_in6_min {
  __u16 family;
  __be16 port;
  __u32 flowinfo;
  __u8 addr[16];
};

/* The context of the connect system call's entry and exit tracepoints. */
struct syscall_enter_connect_args {
  __u64 common;
  __s32 syscall_nr;
  __s32 pad;
  __u64 fd;
  __u64 uservaddr;
  __u64 addrlen;
};

struct syscall_exit_args {
  __u64 common;
  __s32 syscall_nr;
  __s32 pad;
  __s64 ret;
};

#endif
