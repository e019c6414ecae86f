#!/usr/bin/env python3
"""The Linux baseline pack against real techniques on this host.

The built korvane runs as the package runs it, from a program directory of its
own (/opt/varnel-bastrel-e2e-PID), with --local-only and --chains naming the
pack. Every script in tests/e2e/techniques/ then performs its technique as
root, and events.log must get a chain_match of the chain the script is named
after. Which other chains fired meanwhile is printed beside it.

The scripts get:
  TECHNIQUE_EGRESS     ip:port of a listener on a public-looking address
                       (203.0.113.1, added to the loopback for the run)
  TECHNIQUE_WORK       a scratch directory outside the drop directories
  TECHNIQUE_AGENT_PID  the agent's pid

A script exits 77 (printing why) when the host lacks what it needs; a
technique that needs a facility the agent did not start (fanotify file events,
the eBPF kernel source) is skipped with that reason. Everything made here (the
address, the listener, the program and scratch directories, the watched
directories that had to be made before the agent started) is removed at the
end, however the run ends.

Needs root; skips itself otherwise (exit status 77).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import pkgtest  # noqa: E402

EGRESS_IP = "203.0.113.1"
READY = "Chain detector running ("
# Directories the techniques write in that the agent watches only when they
# exist at its start.
WATCHED_DIRS = ["/root/.ssh", "/root/.config/autostart"]
# What a technique needs from the agent beyond process starts: "file" for the
# fanotify file source, "kernel" for the eBPF kernel source.
NEEDS = {
    "linux_agent_files_modified": "file",
    "linux_authorized_keys_written": "file",
    "linux_authorized_keys_written_by_service": "file",
    "linux_autostart_entry_written": "file",
    "linux_boot_script_written": "file",
    "linux_cron_file_written": "file",
    "linux_ld_preload_written": "file",
    "linux_pam_config_written": "file",
    "linux_shadow_read": "file",
    "linux_shadow_read_then_egress": "file",
    "linux_shell_profile_written": "file",
    "linux_sudoers_written": "file",
    "linux_systemd_unit_written": "file",
    "linux_agent_signalled": "kernel",
    "linux_deleted_binary_exec": "kernel",
    "linux_memfd_exec": "kernel",
}
MATCH_TIMEOUT = 20.0
SCRIPT_TIMEOUT = 60.0

ARGS = None


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Listener:
    """Accepts connections on ip:0 and answers each with an empty HTTP 200."""

    def __init__(self, ip):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.address = f"{ip}:{self.sock.getsockname()[1]}"
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(1.0)
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class Agent:
    """korvane from a program directory of its own; its output beside it, not
    in it (a write there is a technique of its own)."""

    def __init__(self, korvane, program_dir, out_path, chains):
        self.dir = program_dir
        os.makedirs(program_dir)
        binary = os.path.join(program_dir, "korvane")
        shutil.copy2(korvane, binary)
        self.out_path = out_path
        self.out = open(out_path, "w")
        argv = [binary, "--local-only"] + [a for c in chains for a in ("--chains", c)]
        self.proc = subprocess.Popen(argv, cwd=program_dir, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.events_path = os.path.join(program_dir, "events.log")

    def output(self):
        return read(self.out_path)

    def wait_ready(self, timeout=90.0):
        deadline = time.monotonic() + timeout
        while READY not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        # The sources start after that line; the DNS tailer's thread is the last.
        while time.monotonic() < deadline:
            try:
                comms = [read(f"/proc/{self.proc.pid}/task/{t}/comm")
                         for t in os.listdir(f"/proc/{self.proc.pid}/task")]
            except FileNotFoundError:
                return False
            if "dns-log-tailer\n" in comms:
                time.sleep(1.0)
                return True
            time.sleep(0.1)
        return False

    def source_line(self, prefix):
        for line in self.output().splitlines():
            if prefix in line:
                return line.split(prefix, 1)[1].strip()
        return ""

    def matches(self):
        out = []
        for line in read(self.events_path).splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("event_type") == "chain_match":
                out.append(record)
        return out

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


def takes_chains(korvane):
    result = subprocess.run([korvane, "--help"], capture_output=True, text=True, timeout=30)
    return "--chains" in result.stdout + result.stderr


class LinuxPackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (the techniques change system files)")
        missing = pkgtest.missing_tools("ip")
        if missing:
            raise unittest.SkipTest("not installed: " + ", ".join(missing))
        if not takes_chains(ARGS.korvane):
            raise unittest.SkipTest("this korvane takes no --chains")
        cls.cleanups = []
        try:
            cls._set_up()
        except BaseException:
            cls._tear_down()
            raise

    @classmethod
    def _set_up(cls):
        tag = str(os.getpid())
        # Outside /tmp, /var/tmp and /dev/shm, wherever the checkout lives.
        cls.home = f"/var/lib/bst-pack-{tag}"
        os.makedirs(cls.home)
        cls.cleanups.append(lambda: shutil.rmtree(cls.home, ignore_errors=True))
        cls.work = os.path.join(cls.home, "work")
        os.makedirs(cls.work)
        cls.scripts = os.path.join(cls.home, "techniques")
        shutil.copytree(ARGS.techniques, cls.scripts)

        # The agent refuses chain files that anyone but root could change: the
        # checkout may belong to a user.
        chains_dir = os.path.join(cls.home, "chains")
        os.makedirs(chains_dir, mode=0o755)
        cls.chains = []
        for path in ARGS.chains:
            cls.chains.append(os.path.join(chains_dir, os.path.basename(path)))
            shutil.copyfile(path, cls.chains[-1])
            os.chmod(cls.chains[-1], 0o644)

        for d in WATCHED_DIRS:
            if not os.path.exists(d):
                first_missing = d
                while not os.path.exists(os.path.dirname(first_missing)):
                    first_missing = os.path.dirname(first_missing)
                os.makedirs(d, mode=0o700)
                cls.cleanups.append(lambda p=first_missing: shutil.rmtree(p, ignore_errors=True))

        added = subprocess.run(["ip", "addr", "add", f"{EGRESS_IP}/32", "dev", "lo"],
                               capture_output=True, text=True)
        if added.returncode != 0:
            raise unittest.SkipTest(f"cannot add {EGRESS_IP} to the loopback: {added.stderr}")
        cls.cleanups.append(lambda: subprocess.run(
            ["ip", "addr", "del", f"{EGRESS_IP}/32", "dev", "lo"], capture_output=True))
        cls.listener = Listener(EGRESS_IP)
        cls.cleanups.append(cls.listener.close)

        program_dir = f"/opt/varnel-bastrel-e2e-{tag}"
        cls.cleanups.append(lambda: shutil.rmtree(program_dir, ignore_errors=True))
        cls.agent = Agent(ARGS.korvane, program_dir, os.path.join(cls.home, "korvane.out"),
                          cls.chains)
        cls.cleanups.append(cls.agent.stop)
        if not cls.agent.wait_ready():
            raise AssertionError("korvane did not start:\n" + cls.agent.output())
        cls.facilities = {
            "file": "fanotify" in cls.agent.source_line("File event source:"),
            "kernel": "bpf" in cls.agent.source_line("Kernel event source:").lower(),
        }
        cls.report = []

    @classmethod
    def _tear_down(cls):
        for cleanup in reversed(cls.cleanups):
            try:
                cleanup()
            except Exception as e:  # every clean-up runs
                print(f"clean-up failed: {e}", file=sys.stderr)
        cls.cleanups = []

    @classmethod
    def tearDownClass(cls):
        for line in getattr(cls, "report", []):
            print(line)
        cls._tear_down()

    def run_technique(self, name):
        script = os.path.join(self.scripts, name + ".sh")
        need = NEEDS.get(name)
        if need and not self.facilities[need]:
            source = {"file": "File event source:", "kernel": "Kernel event source:"}[need]
            self.skipTest(f"the agent has no {need} source here ({self.agent.source_line(source)})")
        before = len(self.agent.matches())
        env = dict(os.environ, TECHNIQUE_EGRESS=self.listener.address, TECHNIQUE_WORK=self.work,
                   TECHNIQUE_AGENT_PID=str(self.agent.proc.pid))
        try:
            result = subprocess.run(["/bin/bash", script], env=env, cwd=self.work,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=SCRIPT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(f"{name}.sh did not end within {SCRIPT_TIMEOUT} s")
        if result.returncode == pkgtest.SKIP_STATUS:
            self.skipTest(result.stdout.strip() or "the script skipped itself")
        self.assertEqual(result.returncode, 0, f"{name}.sh failed:\n{result.stdout}{result.stderr}")
        deadline = time.monotonic() + MATCH_TIMEOUT
        fired = []
        while time.monotonic() < deadline:
            fired = [m["data"]["chain_id"] for m in self.agent.matches()[before:]]
            if name in fired:
                break
            self.assertIsNone(self.agent.proc.poll(), "korvane ended:\n" + self.agent.output())
            time.sleep(0.2)
        time.sleep(1.0)  # what else the technique fires, for the report
        fired = [m["data"]["chain_id"] for m in self.agent.matches()[before:]]
        others = sorted(set(fired) - {name})
        LinuxPackTest.verdicts = getattr(LinuxPackTest, "verdicts", 0) + 1
        self.report.append(f"{name:45} {'fired' if name in fired else 'MISSED':7} "
                           f"others: {', '.join(others) or '-'}")
        if name not in fired:
            warnings = [line for line in self.agent.output().splitlines()
                        if "[WARNING]" in line or "[ERROR]" in line]
            self.fail(f"no chain_match {name} within {MATCH_TIMEOUT} s; matches meanwhile: "
                      f"{fired}\nscript output:\n{result.stdout}{result.stderr}\n"
                      "agent warnings and errors (last 10):\n" + "\n".join(warnings[-10:]))

    def test_techniques(self):
        names = sorted(f[:-3] for f in os.listdir(self.scripts) if f.endswith(".sh"))
        if ARGS.technique:
            names = [n for n in names if n in ARGS.technique]
        self.assertTrue(names, "no technique scripts")
        for name in names:
            with self.subTest(technique=name):
                self.run_technique(name)


def parser():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--korvane", required=True)
    p.add_argument("--chains", action="append", required=True)
    p.add_argument("--techniques", required=True, help="the directory of technique scripts")
    p.add_argument("--technique", action="append",
                   help="run only this technique (repeatable); default: all")
    return p


def main():
    global ARGS
    ARGS, rest = parser().parse_known_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(LinuxPackTest)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    # 77 only when no technique got as far as a verdict (the class skipped, or
    # every technique skipped itself).
    ran = getattr(LinuxPackTest, "verdicts", 0)
    return pkgtest.SKIP_STATUS if result.skipped and ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
