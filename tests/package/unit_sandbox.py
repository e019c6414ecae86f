#!/usr/bin/env python3
"""Runs a program under the restrictions of a systemd unit file, on a host
where systemd is not init, for the tests that show the agent's sources work
under them:

  unit_sandbox.py --unit korvane.service --writable DIR -- PROGRAM ARGS...

What the unit sets and this applies, in a mount namespace of its own:
  CapabilityBoundingSet   the bounding set (root gets only these at exec)
  NoNewPrivileges         no_new_privs
  ProtectSystem=strict,   every mount read-only, /dev, /proc and /sys aside,
  ProtectHome=read-only   but DIR, which stands for ReadWritePaths
  SystemCallFilter,       a seccomp filter of the allowed calls (groups
  SystemCallErrorNumber   expanded by systemd-analyze), others failing
  RestrictAddressFamilies socket() of the listed families only
  MemoryDenyWriteExecute  no mapping both writable and executable, no
                          mprotect() that makes memory executable
  UMask                   the umask
The rest of the unit's settings (the kernel and device protections among
them) need systemd; the booted package test covers those.

Needs root, util-linux's unshare and mount, systemd-analyze, and libseccomp's
Python module in Debian's python3 (package python3-seccomp). Exit status 77,
with the reason, when one of them is missing."""

import ctypes
import errno
import os
import re
import shutil
import subprocess
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
SKIP_STATUS = 77
STAGE_ENV = "BASTREL_UNIT_SANDBOX_STAGE"

PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38
PROT_WRITE = 0x2
PROT_EXEC = 0x4
FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}
CAPABILITY_NUMBERS = {
    "CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_FOWNER": 3,
    "CAP_FSETID": 4, "CAP_KILL": 5, "CAP_SETGID": 6, "CAP_SETUID": 7, "CAP_SETPCAP": 8,
    "CAP_LINUX_IMMUTABLE": 9, "CAP_NET_BIND_SERVICE": 10, "CAP_NET_BROADCAST": 11,
    "CAP_NET_ADMIN": 12, "CAP_NET_RAW": 13, "CAP_IPC_LOCK": 14, "CAP_IPC_OWNER": 15,
    "CAP_SYS_MODULE": 16, "CAP_SYS_RAWIO": 17, "CAP_SYS_CHROOT": 18, "CAP_SYS_PTRACE": 19,
    "CAP_SYS_PACCT": 20, "CAP_SYS_ADMIN": 21, "CAP_SYS_BOOT": 22, "CAP_SYS_NICE": 23,
    "CAP_SYS_RESOURCE": 24, "CAP_SYS_TIME": 25, "CAP_SYS_TTY_CONFIG": 26, "CAP_MKNOD": 27,
    "CAP_LEASE": 28, "CAP_AUDIT_WRITE": 29, "CAP_AUDIT_CONTROL": 30, "CAP_SETFCAP": 31,
    "CAP_MAC_OVERRIDE": 32, "CAP_MAC_ADMIN": 33, "CAP_SYSLOG": 34, "CAP_WAKE_ALARM": 35,
    "CAP_BLOCK_SUSPEND": 36, "CAP_AUDIT_READ": 37, "CAP_PERFMON": 38, "CAP_BPF": 39,
    "CAP_CHECKPOINT_RESTORE": 40,
}


def unit_settings(path):
    """The [Service] settings of a unit file: name -> list of values, in
    order (a setting given twice has two)."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def missing_requirements():
    """Why this host cannot run the sandbox, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("unshare", "mount", "systemd-analyze"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run([DEBIAN_PYTHON, "-c", "import seccomp"], capture_output=True)
    if probe.returncode != 0:
        return f"{DEBIAN_PYTHON} has no seccomp module (package python3-seccomp)"
    return None


def syscall_group(name, seen=None):
    """The system calls of a systemd group such as @system-service, nested
    groups expanded."""
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                             capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        if word.startswith("@"):
            calls |= syscall_group(word, seen)
        else:
            calls.add(word)
    return calls


def allowed_syscalls(filters):
    """The calls SystemCallFilter= lines allow (an allow list; "~" lines take
    calls away)."""
    allowed = set()
    for value in filters:
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        calls = set()
        for name in names:
            calls |= syscall_group(name) if name.startswith("@") else {name}
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def mount_points():
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    # mountinfo escapes blanks and the like as octal.
    return [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), p) for p in points]


def make_read_only(writable):
    """ProtectSystem=strict and ProtectHome=read-only, in this namespace:
    every mount read-only, the API file systems and `writable` aside."""
    subprocess.run(["mount", "--bind", writable, writable], check=True)
    api = ("/proc", "/sys", "/dev")
    for point in mount_points():
        if point == writable or any(point == a or point.startswith(a + "/") for a in api):
            continue
        result = subprocess.run(["mount", "-o", "remount,bind,ro", point], capture_output=True,
                                text=True)
        if result.returncode != 0 and point in ("/", "/home", "/root", "/opt", "/etc", "/usr"):
            raise SystemExit(f"unit_sandbox: cannot make {point} read-only: {result.stderr}")


def restrict_capabilities(keep):
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/sys/kernel/cap_last_cap") as f:
        last = int(f.read())
    numbers = {CAPABILITY_NUMBERS[name] for name in keep}
    for cap in range(last + 1):
        if cap not in numbers and libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise SystemExit(f"unit_sandbox: cannot drop capability {cap}: "
                             f"{os.strerror(ctypes.get_errno())}")


def no_new_privileges():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise SystemExit("unit_sandbox: cannot set no_new_privs")


def load_syscall_filter(settings):
    import seccomp  # Debian's python3-seccomp

    error = settings.get("SystemCallErrorNumber", ["EPERM"])[-1]
    default = seccomp.ERRNO(getattr(errno, error))
    flt = seccomp.SyscallFilter(defaction=default)
    allowed = allowed_syscalls(settings.get("SystemCallFilter", []))
    families = [FAMILIES[f] for v in settings.get("RestrictAddressFamilies", []) for f in v.split()]
    mdwe = settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes"
    special = set()
    if families:
        special.add("socket")
    if mdwe:
        special |= {"mmap", "mprotect", "pkey_mprotect"}
    for name in sorted(allowed - special):
        try:
            flt.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError, OSError):
            pass  # a call this architecture does not have
    if "socket" in allowed:
        if families:
            for family in families:
                flt.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
        else:
            flt.add_rule(seccomp.ALLOW, "socket")
    if mdwe:
        wx = PROT_WRITE | PROT_EXEC
        for name in ("mmap",):
            if name in allowed:
                for value in (0, PROT_WRITE, PROT_EXEC):
                    flt.add_rule(seccomp.ALLOW, name, seccomp.Arg(2, seccomp.MASKED_EQ, wx, value))
        for name in ("mprotect", "pkey_mprotect"):
            if name in allowed:
                flt.add_rule(seccomp.ALLOW, name,
                             seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0))
    flt.load()


def stage_two(unit, writable, argv):
    settings = unit_settings(unit)
    if settings.get("ProtectSystem", ["no"])[-1] == "strict":
        make_read_only(writable)
    if "UMask" in settings:
        os.umask(int(settings["UMask"][-1], 8))
    caps = [c for v in settings.get("CapabilityBoundingSet", []) for c in v.split()]
    if caps:
        restrict_capabilities(caps)
    if settings.get("NoNewPrivileges", ["no"])[-1] == "yes":
        no_new_privileges()
    if settings.get("SystemCallFilter"):
        load_syscall_filter(settings)
    os.execv(argv[0], argv)


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit("usage: unit_sandbox.py --unit FILE --writable DIR -- PROGRAM [ARGS...]")
    split = args.index("--")
    options, argv = args[:split], args[split + 1:]
    opts = dict(zip(options[::2], options[1::2]))
    unit, writable = os.path.abspath(opts["--unit"]), os.path.realpath(opts["--writable"])
    if os.environ.get(STAGE_ENV) == "2":
        del os.environ[STAGE_ENV]
        stage_two(unit, writable, argv)
        return
    reason = missing_requirements()
    if reason:
        print(f"unit_sandbox: {reason}", file=sys.stderr)
        sys.exit(SKIP_STATUS)
    env = dict(os.environ, **{STAGE_ENV: "2"})
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                           DEBIAN_PYTHON, os.path.abspath(__file__), "--unit", unit,
                           "--writable", writable, "--"] + argv, env)


if __name__ == "__main__":
    main()
