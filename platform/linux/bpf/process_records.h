/* The records the kernel-side programs put on the ring buffer, shared by the
 * programs and their reader. Plain C, fixed-size types only: the same bytes
 * are read on both sides. */
#ifndef BASTREL_PROCESS_RECORDS_H
#define BASTREL_PROCESS_RECORDS_H

#define REC_COMM_LEN 16
/* The program's path, written as its components from the file up to the
 * root, each ended by a NUL; the reader puts them back in order. */
#define REC_EXE_LEN 512
#define REC_EXE_SLACK 256 /* room for one more component past the bound */
/* The argument area of the new program, as the process table would show it:
 * the arguments, each ended by a NUL. */
#define REC_ARGS_LEN 4096

enum rec_type {
  REC_FORK = 1,
  REC_EXEC = 2,
  REC_EXIT = 3,
  REC_CONNECT = 4,
  REC_SIGNAL = 5,
};

/* Indexes of the per-program loss counters. */
enum rec_program {
  PROG_FORK = 0,
  PROG_EXEC = 1,
  PROG_EXIT = 2,
  PROG_CONNECT = 3,
  PROG_SIGNAL = 4,
  PROG_COUNT = 5,
};

enum rec_exec_flags {
  EXEC_ARGS_TRUNCATED = 1, /* the argument area was longer than REC_ARGS_LEN */
  EXEC_EXE_COMPLETE = 2,   /* the path walk reached the root */
  EXEC_EXE_UNLINKED = 4,   /* the program's file had no link left (deleted, memfd) */
};

struct rec_header {
  __u32 type;
  __u32 pid;      /* thread-group id */
  __u32 ppid;     /* the parent's thread-group id */
  __u32 uid;      /* real user id */
  __u64 start_ns; /* start time since boot, boot-time clock, nanoseconds */
  char comm[REC_COMM_LEN];
};

struct rec_process {
  struct rec_header h;
};

/* An exec record is sent only as long as what it holds: the header, then
 * exe_len bytes of the path, then args_len bytes of arguments. */
#define REC_EXEC_DATA_LEN (1024 + REC_ARGS_LEN)

struct rec_exec {
  struct rec_header h;
  __u32 flags;
  __u32 exe_len;  /* bytes of the path at the start of data */
  __u32 args_len; /* bytes of arguments after them */
  __u32 pad;
  char data[REC_EXEC_DATA_LEN];
};

struct rec_connect {
  struct rec_header h;
  __s32 result;    /* 0, or the negative errno of the call */
  __u16 family;    /* AF_INET or AF_INET6 */
  __u16 port;      /* host byte order */
  __u16 sock_type; /* SOCK_STREAM, SOCK_DGRAM, SOCK_RAW; 0 unknown */
  __u16 pad;
  __u8 addr[16]; /* 4 bytes for AF_INET */
};

/* A signal sent to a watched process; the header is the sender's. */
struct rec_signal {
  struct rec_header h;
  __s32 sig;
  __s32 code;       /* si_code: SI_USER, SI_QUEUE, SI_TKILL */
  __u32 target_pid; /* thread-group id of the receiver */
  __u32 pad;
  char target_comm[REC_COMM_LEN];
};

#endif
