#!/usr/bin/env python3
"""Figures for the running agent, measured on this host.

  agent_figures.py KORVANE latency [RUNS]      detection latency: a program named
                                               nginx starts a shell; time from the
                                               shell's start to its chain_match
                                               line in events.log (median, worst)
  agent_figures.py KORVANE idle [SECONDS]      the agent's CPU and resident memory
                                               while the host is left alone
  agent_figures.py KORVANE spawns [RATE] [SECONDS] [LIFETIME]
                                               the same under RATE process spawns
                                               per second, each living LIFETIME
                                               seconds (default 0: /bin/true,
                                               mostly gone before a poll sees it)

Each run starts KORVANE --local-only from a fresh program directory beside
KORVANE (outside the drop directories) and stops it at the end. The agent's CPU is read from /proc/PID/stat (user + system
ticks), its memory from VmRSS and VmHWM of /proc/PID/status.
"""

import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kb(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


class Agent:
    def __init__(self, korvane):
        # Beside the built binary: outside every drop directory, so that the
        # programs started from here are not executions from a drop directory.
        self.dir = tempfile.mkdtemp(prefix="figures-", dir=os.path.dirname(korvane))
        self.binary = os.path.join(self.dir, "korvane")
        shutil.copy2(korvane, self.binary)
        self.log = open(os.path.join(self.dir, "korvane.out"), "w+")
        self.proc = subprocess.Popen([self.binary, "--local-only"], cwd=self.dir,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_for_log("Chain detector running", 60)
        self.events_path = os.path.join(self.dir, "events.log")
        self.events_offset = 0

    def wait_for_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.log.seek(0)
            if text in self.log.read():
                return
            if self.proc.poll() is not None:
                sys.exit("korvane ended early:\n" + open(self.log.name).read())
            time.sleep(0.05)
        sys.exit(f"korvane never logged {text!r}")

    def new_events(self):
        try:
            with open(self.events_path) as f:
                f.seek(self.events_offset)
                data = f.read()
        except FileNotFoundError:
            return []
        complete = data[: data.rfind("\n") + 1]
        self.events_offset += len(complete.encode())
        return [json.loads(line) for line in complete.splitlines() if line]

    def stop(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def latency(korvane, runs=20):
    agent = Agent(korvane)
    nginx = os.path.join(agent.dir, "nginx")
    shutil.copy2(shutil.which("bash"), nginx)
    figures = []
    try:
        for _ in range(runs):
            family = subprocess.Popen(
                [nginx, "-c", "sh -c 'echo $$; sleep 60; true'; true"],
                stdout=subprocess.PIPE, start_new_session=True, text=True)
            shell_pid = int(family.stdout.readline())
            with open(f"/proc/{shell_pid}/stat") as f:
                start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
            with open("/proc/uptime") as f:
                uptime = float(f.read().split()[0])
            started = time.monotonic() - (uptime - start_ticks / TICKS)
            found = None
            deadline = time.monotonic() + 30
            while found is None and time.monotonic() < deadline:
                for event in agent.new_events():
                    data = event.get("data", {})
                    if (event.get("event_type") == "chain_match"
                            and data.get("chain_id") == "web_server_spawns_shell"
                            and any(e.get("pid") == shell_pid
                                    for e in data.get("matched_events", []))):
                        found = time.monotonic()
                time.sleep(0.01)
            os.killpg(family.pid, signal.SIGKILL)
            family.wait()
            if found is None:
                agent.log.seek(0)
                sys.exit(f"no chain_match for shell {shell_pid} within 30 s:\n{agent.log.read()}")
            figures.append(found - started)
            # A random pause, so that the starts fall at every phase of the
            # agent's poll rather than at one.
            time.sleep(random.uniform(0.5, 2.5))
    finally:
        agent.stop()
    figures.sort()
    print(f"detection latency over {runs} runs: median {statistics.median(figures):.2f} s, "
          f"best {figures[0]:.2f} s, worst {figures[-1]:.2f} s")


def load(korvane, seconds, rate=0, lifetime=0.0):
    command = ["sleep", str(lifetime)] if lifetime > 0 else ["/bin/true"]
    agent = Agent(korvane)
    try:
        time.sleep(5)  # past the start-up sweep and first snapshots
        cpu0, t0 = cpu_seconds(agent.proc.pid), time.monotonic()
        samples, spawned = [], 0
        next_spawn = t0
        children = []
        while time.monotonic() - t0 < seconds:
            now = time.monotonic()
            if rate:
                while next_spawn <= now:
                    children.append(subprocess.Popen(command))
                    spawned += 1
                    next_spawn += 1.0 / rate
                children = [c for c in children if c.poll() is None]
            if not samples or now - samples[-1][0] >= 1.0:
                samples.append((now, memory_kb(agent.proc.pid)[0]))
            time.sleep(0.001 if rate else 0.5)
        for c in children:
            c.wait()
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(agent.proc.pid) - cpu0
        rss, hwm = memory_kb(agent.proc.pid)
        rss_values = [kb for _, kb in samples]
    finally:
        agent.stop()
    what = "idle"
    if rate:
        what = f"{spawned} spawns ({spawned / elapsed:.0f}/s) of {' '.join(command)}"
    print(f"{what} for {elapsed:.0f} s: agent CPU {cpu:.2f} s "
          f"({100 * cpu / elapsed:.2f}% of one core); resident memory "
          f"min {min(rss_values) / 1024:.1f} MB, max {max(rss_values) / 1024:.1f} MB, "
          f"at end {rss / 1024:.1f} MB, peak {hwm / 1024:.1f} MB")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    korvane, mode, rest = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if mode == "latency":
        latency(korvane, int(rest[0]) if rest else 20)
    elif mode == "idle":
        load(korvane, float(rest[0]) if rest else 600)
    elif mode == "spawns":
        load(korvane, float(rest[1]) if len(rest) > 1 else 60,
             rate=int(rest[0]) if rest else 200,
             lifetime=float(rest[2]) if len(rest) > 2 else 0.0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
