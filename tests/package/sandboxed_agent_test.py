#!/usr/bin/env python3
"""The agent under its unit's restrictions on this host (where systemd is
not init, unit_sandbox.py applies what can be applied without it): every
event source that starts for the agent as plain root starts the same way
under the restrictions; it writes its heartbeat to a private events.log in
its program directory (the only writable place), and stops on SIGTERM within
the limit, removing its audit rules. The unit's ExecStopPost command, run
under the same restrictions, still deletes audit rules."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest  # noqa: E402
import unit_sandbox  # noqa: E402
from pkgtest import run  # noqa: E402

ARGS = None
STOP_LIMIT = 2.0
# The agent's start-up lines that say whether each source runs, and why not.
SOURCE_LINE = re.compile(r"(Kernel event source: .*|File event source: .*|auditd_watcher.*)$")
SOURCE_KINDS = ("Kernel event source:", "File event source:")


def source_lines(output):
    """The start-up lines about the sources, numbers blanked (rule counts)."""
    lines = []
    for line in output.splitlines():
        m = SOURCE_LINE.search(line)
        if m:
            lines.append(re.sub(r"\d+", "N", m.group(1)))
    return sorted(set(lines))


class SandboxedAgentTest(unittest.TestCase):
    def setUp(self):
        reason = unit_sandbox.missing_requirements()
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="bastrel-sandbox-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.agents = []
        self.addCleanup(self.kill_agents)

    def kill_agents(self):
        for agent in self.agents:
            if agent.poll() is None:
                agent.kill()
                agent.wait(timeout=10)

    def program_dir(self, name):
        """A program directory as the package makes it: root's, with the
        agent and an empty registry directory."""
        directory = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(directory, "registry"))
        os.chmod(directory, 0o755)
        shutil.copy2(ARGS.korvane, os.path.join(directory, "korvane"))
        return directory

    def run_agent(self, name, sandboxed):
        """Starts the agent, waits for its sources' start-up lines and its
        first heartbeat, stops it with SIGTERM; returns (output, seconds the
        stop took, exit status, program directory)."""
        directory = self.program_dir(name)
        argv = [os.path.join(directory, "korvane"), "--local-only"]
        if sandboxed:
            argv = [sys.executable, unit_sandbox.__file__, "--unit", os.path.abspath(ARGS.unit), "--writable",
                    directory, "--"] + argv
        out_path = os.path.join(self.tmp, name + ".out")
        with open(out_path, "w") as out:
            agent = subprocess.Popen(argv, cwd=directory, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.agents.append(agent)
        events = os.path.join(directory, "events.log")
        deadline = time.monotonic() + 60
        while True:
            with open(out_path) as f:
                output = f.read()
            kinds = [k for k in SOURCE_KINDS if k in output]
            if len(kinds) == len(SOURCE_KINDS) and os.path.exists(events) and "Sweep" in output:
                break
            self.assertIsNone(agent.poll(), f"the agent ({name}) ended:\n{output}")
            self.assertLess(time.monotonic(), deadline,
                            f"the agent ({name}) did not start its sources:\n{output}")
            time.sleep(0.2)
        # The unsandboxed stage is unshare and python in front of the agent:
        # the signal goes to the agent itself, as systemd would send it.
        pid = self.agent_pid(agent.pid, directory)
        began = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        try:
            status = agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - began
        with open(out_path) as f:
            output = f.read()
        self.assertIsNotNone(status, f"the agent ({name}) did not end within 30 s:\n{output}")
        return output, took, status, directory

    @staticmethod
    def agent_pid(leader, directory):
        """The agent's own process: the leader or one of its descendants
        running the program directory's korvane."""
        exe = os.path.join(directory, "korvane")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for pid in [p for p in os.listdir("/proc") if p.isdigit()]:
                try:
                    if os.readlink(f"/proc/{pid}/exe") == exe:
                        with open(f"/proc/{pid}/stat") as f:
                            session = int(f.read().rsplit(")", 1)[1].split()[3])
                        if session == leader:
                            return int(pid)
                except (OSError, ValueError, IndexError):
                    pass
            time.sleep(0.1)
        raise AssertionError(f"no korvane process below {leader}")

    def test_every_source_starts_as_without_the_restrictions(self):
        plain, _, plain_status, _ = self.run_agent("plain", sandboxed=False)
        sandboxed, took, status, directory = self.run_agent("sandboxed", sandboxed=True)
        print("sources without the restrictions:\n  " + "\n  ".join(source_lines(plain)))
        print("sources under the unit's restrictions:\n  " + "\n  ".join(source_lines(sandboxed)))
        self.assertEqual(plain_status, 0, plain)
        self.assertEqual(source_lines(sandboxed), source_lines(plain), sandboxed)
        # Nothing was refused to it on the way.
        for refused in ("Operation not permitted", "Permission denied", "Read-only file system"):
            if refused not in plain:
                self.assertNotIn(refused, sandboxed)
        self.assertEqual(status, 0, sandboxed)
        self.assertLess(took, STOP_LIMIT, f"the stop took {took:.2f} s")
        self.assertIn("Beta agent stopped", sandboxed)
        events = os.path.join(directory, "events.log")
        self.assertIn('"event_type": "heartbeat"', open(events).read())
        self.assertEqual(os.stat(events).st_mode & 0o7777, 0o600)

    def test_stop_post_command_deletes_audit_rules_under_the_restrictions(self):
        settings = unit_sandbox.unit_settings(ARGS.unit)
        argv = settings["ExecStopPost"][0].lstrip("-").split()
        if not os.access(argv[0], os.X_OK):
            self.skipTest(f"{argv[0]} is not installed here (package auditd)")
        # A key of this test's own: the agent's key may be in use by agents
        # of other tests on this host.
        key = "bastrel_sandbox_" + os.urandom(4).hex()
        watched = tempfile.mkdtemp(prefix="watched-", dir=self.tmp)
        probe = run([argv[0], "-l"], timeout=30, check=False)
        if probe.returncode != 0:
            self.skipTest("the audit rules of this host cannot be listed: " + probe.stderr.strip())
        self.addCleanup(run, [argv[0], "-D", "-k", key], timeout=30, check=False)
        sandbox = [sys.executable, unit_sandbox.__file__, "--unit", os.path.abspath(ARGS.unit),
                   "--writable", self.tmp, "--"]
        # The agent's own auditctl child adds its rules under the same
        # restrictions.
        added = run(sandbox + [argv[0], "-w", watched, "-p", "r", "-k", key], timeout=60,
                    check=False)
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        self.assertIn(key, run([argv[0], "-l"], timeout=30).stdout)
        self.assertEqual(argv[-1], "varnel_cred")
        run(sandbox + argv[:-1] + [key], timeout=60)
        self.assertNotIn(key, run([argv[0], "-l"], timeout=30).stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane", required=True)
    parser.add_argument("--unit", required=True)
    pkgtest.main(parser)
