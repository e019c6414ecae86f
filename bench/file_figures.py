#!/usr/bin/env python3
"""Figures for the agent's attributed file events, measured on this host.

  sudo bench/file_figures.py [--runs 50] [--rate 1000] [--phase-seconds 10] [--keep]

Run as root (fanotify needs it), after building the release preset. It prints
a table and, last, one JSON object with every figure:

  1. Latency from a write to its FILE_WRITE event. korvane-events runs with its
     default sources and prints every event it ingests; this script writes a
     new file in /tmp (open, write, close) and takes the wall-clock time just
     before the close; the figure is the event's own timestamp minus that
     time, for the event of that path. Once with the file source on (the
     event names this script's pid), once with --poll-only, where the write
     watcher reports it without a writer, for comparison.
  2. The agent's CPU (user + system time of the korvane process over a phase,
     as a percentage of one core), idle and while a separate writer process
     writes new files into /tmp at a paced rate (1,000 a second by default),
     with the file source on and with --poll-only.

Every program started here runs from a fresh directory under /opt/bst-bench,
removed at the end (also on Ctrl-C or error); --keep leaves it. The files
written into /tmp are named bst-bench-* and removed as the run goes.
"""

import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_figures import cpu_seconds  # noqa: E402
from live_figures import Agent, HostWindow, checked_args, run_in_workdir  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The paced writer: new files in /tmp at RATE a second for SECONDS, each
# removed a moment later (removals are no writes).
WRITER = r"""
import os, sys, time
rate, seconds, prefix = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
start = time.monotonic()
n = 0
pending = []
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    due = start + n / rate
    if due > now:
        time.sleep(due - now)
    path = f"{prefix}-{n}"
    with open(path, "wb") as f:
        f.write(b"x" * 64)
    pending.append(path)
    if len(pending) > 100:
        os.unlink(pending.pop(0))
    n += 1
for path in pending:
    os.unlink(path)
print(n / (time.monotonic() - start))
"""


class EventsReader:
    """korvane-events' standard output, one JSON object per line, kept by
    the path of each FILE_WRITE it reports."""

    def __init__(self, proc):
        self.proc = proc
        self.writes = {}
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for line in self.proc.stdout:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("event_type") != "FILE_WRITE" or not record.get("file_path"):
                continue
            with self.lock:
                self.writes.setdefault(record["file_path"], record)

    def wait(self, path, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if path in self.writes:
                    return self.writes[path]
            time.sleep(0.001)
        return None


def latency_part(children, events_bin, workdir, runs, poll_only):
    err_path = os.path.join(workdir, "events-poll.err" if poll_only else "events.err")
    err = open(err_path, "w")
    argv = [events_bin] + (["--poll-only"] if poll_only else [])
    proc = children.start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=err, text=True, cwd=workdir)
    reader = EventsReader(proc)
    # Ready once a write of ours shows up.
    token = secrets.token_hex(4)
    probe = f"/tmp/bst-bench-probe-{token}"
    deadline = time.monotonic() + 60
    while reader.wait(probe, 0.2) is None:
        with open(probe, "w") as f:
            f.write("probe")
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("korvane-events never reported a write:\n" + open(err_path).read())
    os.unlink(probe)
    delays = []
    named = 0
    for i in range(runs):
        path = f"/tmp/bst-bench-lat-{token}-{i}"
        f = open(path, "w")
        f.write("payload")
        f.flush()
        written = time.time()
        f.close()
        event = reader.wait(path, 10.0)
        os.unlink(path)
        if event is None:
            continue
        delays.append((event["timestamp"] - written) * 1000.0)
        named += 1 if event.get("pid") == os.getpid() else 0
        time.sleep(0.05)
    children.stop(proc)
    err.close()
    source = None
    for line in open(err_path, errors="replace"):
        if "File event source:" in line:
            source = line.split("File event source:", 1)[1].strip()
    delays.sort()
    return {
        "file_source": source,
        "runs": runs,
        "reported": len(delays),
        "named_writer": named,
        "min_ms": round(delays[0], 2) if delays else None,
        "median_ms": round(statistics.median(delays), 2) if delays else None,
        "p90_ms": round(delays[int(len(delays) * 0.9) - 1], 2) if delays else None,
        "max_ms": round(delays[-1], 2) if delays else None,
    }


def cpu_phase(children, agent, writer_script, rate, seconds):
    agent.check_alive()
    window = HostWindow()
    cpu0, t0 = cpu_seconds(agent.proc.pid), time.monotonic()
    achieved = 0.0
    if rate > 0:
        prefix = f"/tmp/bst-bench-w-{secrets.token_hex(4)}"
        out = subprocess.run([sys.executable, writer_script, str(rate), str(seconds), prefix],
                             capture_output=True, text=True, check=True)
        achieved = float(out.stdout.strip() or 0)
    else:
        time.sleep(seconds)
    elapsed = time.monotonic() - t0
    cpu = cpu_seconds(agent.proc.pid) - cpu0
    figures = {"agent_cpu_percent": round(100.0 * cpu / elapsed, 2),
               "writes_per_s": round(achieved, 1)}
    figures.update(window.close())
    return figures


def cpu_part(children, korvane, workdir, rate, seconds):
    writer_script = os.path.join(workdir, "writer.py")
    with open(writer_script, "w") as f:
        f.write(WRITER)
    out = {}
    for name, poll_only in (("file_source", False), ("poll_only", True)):
        agent = Agent(children, korvane, workdir, "agent-" + name, poll_only)
        agent.wait_ready()
        out[name] = {
            "idle": cpu_phase(children, agent, writer_script, 0, seconds),
            f"writes_{rate}_per_s": cpu_phase(children, agent, writer_script, rate, seconds),
        }
        for line in agent.output().splitlines():
            if "File event source:" in line:
                out[name]["source"] = line.split("File event source:", 1)[1].strip()
        agent.stop()
    return out


def print_table(figures):
    print("write -> FILE_WRITE event latency")
    for name in ("file_source", "poll_only"):
        f = figures["latency"][name]
        print(f"  {name:12} {f['reported']}/{f['runs']} reported, named {f['named_writer']}, "
              f"min {f['min_ms']} ms, median {f['median_ms']} ms, p90 {f['p90_ms']} ms, "
              f"max {f['max_ms']} ms  ({f['file_source']})")
    print("agent CPU (% of one core)")
    for name, phases in figures["cpu"].items():
        for phase, f in phases.items():
            if phase == "source":
                continue
            print(f"  {name:12} {phase:22} {f['agent_cpu_percent']:6.2f} %  "
                  f"(writes/s {f['writes_per_s']}, host forks/s {f['host_forks_per_s']}, "
                  f"load {f['host_load_1min']})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvane", default=os.path.join(REPO, "build/release/agent/korvane"))
    parser.add_argument("--korvane-events",
                        default=os.path.join(REPO, "build/release/tools/korvane-events"))
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--rate", type=int, default=1000, help="writes a second into /tmp")
    parser.add_argument("--phase-seconds", type=float, default=10.0)
    args = checked_args(parser, "file_figures.py", "fanotify needs it")

    def body(children, workdir):
        figures = {"host": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
        figures["latency"] = {
            "file_source": latency_part(children, args.korvane_events, workdir, args.runs, False),
            "poll_only": latency_part(children, args.korvane_events, workdir, args.runs, True),
        }
        figures["cpu"] = cpu_part(children, args.korvane, workdir, args.rate, args.phase_seconds)
        print_table(figures)
        print(json.dumps(figures))

    return run_in_workdir("file_figures.py", "file-figures-", args.keep, body)


if __name__ == "__main__":
    sys.exit(main())
