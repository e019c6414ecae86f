#!/usr/bin/env python3
"""Figures for the agent with live kernel events, measured on this host.

  sudo bench/live_figures.py [--runs 20] [--poll-runs 10] [--busy-runs 20]
                             [--busy-rate 400] [--storm 10000]
                             [--phase-seconds 10] [--keep]

Run as root (the live source needs it), after building the release preset.
It prints a table and, last, one JSON object with every figure:

  1. Detection latency of a short-lived web shell. A copy of bash named nginx
     (kept outside the drop directories) runs a shell that runs `id`; the time
     from just before the spawn to the `web_server_spawns_shell` chain_match
     line in events.log whose first matched event has the nginx pid as its
     parent. Starts fall at random phases of the agent's 2-second poll. Once
     with the live source on, once with --poll-only, for comparison. A short
     probe also runs the form in which bash replaces itself with the shell
     (no fork), which that chain does not cover. Once more with the live
     source while /bin/true starts run at --busy-rate a second throughout:
     a busy host is when the kernel readers gather records into batches, so
     this is the latency with batching on.
  2. Exec records from a storm: N starts of `/bin/true <marker>` from two
     workers as fast as the host allows, with korvane-events (live source on)
     printing events; how many PROCESS_SPAWN records carry the marker, and the
     losses korvane-events reports on standard error.
  3. The agent's CPU (user + system ticks of /proc/PID/stat over the phase, as
     a percentage of one core) and resident memory (VmRSS sampled during the
     phase, VmHWM at its end), idle and under paced /bin/true starts at 200/s
     and at 2,000/s (or what the host manages: the achieved rate is shown),
     with the live source on and, idle and at 200/s, with --poll-only.

Every program started here runs from a fresh directory under /opt/bst-bench,
which is removed at the end (also on Ctrl-C or error); --keep leaves it to be
looked at afterwards. The host is shared: its load average and its fork rate over each
phase (from the `processes` counter of /proc/stat) are shown beside the
figures, since other work on the host is in them too.

The spawner is bench/spawn_storm.c: the build's bench/spawn_storm if it is at
least as new as its source, else it is compiled here with cc.
"""

import argparse
import datetime
import json
import os
import random
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The agent's CPU time and memory, read as the poll-only figures read them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_figures import cpu_seconds, memory_kb  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK_BASE = "/opt/bst-bench"  # outside /tmp, /var/tmp and /dev/shm, which the agent watches
CHAIN = "web_server_spawns_shell"
READY = "Chain detector running (21 chains)"
POLL_INTERVAL = 2.0

# The warnings and errors each agent run logged, by run name.
AGENT_LINES = {}

# The web shell: nginx forks a shell, as a server's worker would. The trailing
# builtin keeps bash from replacing itself with the shell.
FORKING_PAYLOAD = "sh -c 'id >/dev/null'; true"
# The same without it: bash execs the shell in its own process, so the shell's
# parent is whatever started nginx.
EXEC_IN_PLACE_PAYLOAD = "sh -c 'id >/dev/null'"


def note(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- /proc reads

def host_forks():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


class HostWindow:
    """The host's fork count and load over one measured stretch."""

    def __init__(self):
        self.forks0 = host_forks()
        self.t0 = time.monotonic()

    def close(self):
        elapsed = time.monotonic() - self.t0
        return {"host_forks_per_s": round((host_forks() - self.forks0) / elapsed, 1),
                "host_load_1min": round(os.getloadavg()[0], 2)}


# ------------------------------------------------------------------ children

class Children:
    """Every process started here, each in a session of its own, so that it
    and whatever it started can be stopped by its process group id."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    @staticmethod
    def _signal_group(proc, signo):
        try:
            os.killpg(proc.pid, signo)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, proc, signo=signal.SIGTERM, grace=2.0):
        if proc.poll() is None:
            self._signal_group(proc, signo)
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        if proc.poll() is None:
            self._signal_group(proc, signal.SIGKILL)
            proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc, grace=1.0)


# --------------------------------------------------------------------- agent

class EventsTail:
    """New complete JSON lines of a file that grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def poll(self):
        try:
            size = os.stat(self.path).st_size
        except FileNotFoundError:
            return []
        if size <= self.offset:
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read(size - self.offset)
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        records = []
        for line in lines:
            if line.strip():
                try:
                    records.append(json.loads(line))
                except ValueError:
                    pass
        return records


class Agent:
    """korvane --local-only from a program directory of its own."""

    def __init__(self, children, korvane, workdir, name, poll_only):
        self.children = children
        self.name = name
        self.dir = os.path.join(workdir, name)
        os.mkdir(self.dir)
        binary = os.path.join(self.dir, "korvane")
        shutil.copy2(korvane, binary)
        self.out_path = os.path.join(self.dir, "korvane.out")
        self.out = open(self.out_path, "w")
        argv = [binary, "--local-only"] + (["--poll-only"] if poll_only else [])
        self.proc = children.start(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=self.out, stderr=subprocess.STDOUT)
        self.events = EventsTail(os.path.join(self.dir, "events.log"))

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_ready(self, timeout=60.0, settle=2.0):
        t0 = time.monotonic()
        while READY not in self.output():
            if self.proc.poll() is not None:
                raise RuntimeError(f"korvane ({self.name}) ended early:\n{self.output()}")
            if time.monotonic() - t0 > timeout:
                raise RuntimeError(f"korvane ({self.name}) never logged {READY!r}:\n"
                                   f"{self.output()}")
            time.sleep(0.02)
        ready = time.monotonic() - t0
        time.sleep(settle)
        return ready

    def check_alive(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"korvane ({self.name}) ended with {self.proc.returncode}:\n"
                               f"{self.output()}")

    def source_line(self):
        for line in self.output().splitlines():
            if "Kernel event source:" in line:
                return line.split("Kernel event source:", 1)[1].strip()
        return None

    def notable_lines(self):
        """Warnings and errors other than chain matches (those are the host's
        other activity, or ours, and are counted elsewhere)."""
        lines = []
        for line in self.output().splitlines():
            if "CHAIN MATCH" in line:
                continue
            if "[WARNING]" in line or "[ERROR]" in line or "lost" in line:
                lines.append(line)
        return lines

    def stop(self):
        # The agent finishes its current sleep (up to 300 s) before it stops,
        # so after a short grace it is killed.
        self.children.stop(self.proc, signal.SIGTERM, grace=2.0)
        self.out.close()


# ------------------------------------------------------------------- latency

def iso_to_epoch(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def shell_latency(agent, nginx, payload, runs, timeout, overlap, children, related):
    """Starts nginx -c PAYLOAD RUNS times and waits for each one's chain_match.
    related(matched_event, nginx_pid) says whether a match is that run's.
    With overlap, the next start does not wait for the previous outcome (the
    poll-only agent mostly misses, and each miss costs the whole timeout)."""
    results = []
    pending = {}
    launched = 0
    next_start = time.monotonic() + random.uniform(0.0, POLL_INTERVAL)
    while launched < runs or pending:
        now = time.monotonic()
        if launched < runs and now >= next_start and (overlap or not pending):
            wall = time.time()
            mono = time.monotonic()
            proc = children.start([nginx, "-c", payload], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pending[proc.pid] = {"pid": proc.pid, "wall": wall, "mono": mono, "proc": proc}
            launched += 1
            if overlap:
                next_start = mono + random.uniform(0.5, 2.5)
        resolved = []
        for record in agent.events.poll():
            if record.get("event_type") != "chain_match":
                continue
            data = record.get("data", {})
            if data.get("chain_id") != CHAIN or not data.get("matched_events"):
                continue
            first = data["matched_events"][0]
            for pid, run in pending.items():
                if "seen" not in run and related(first, pid):
                    run["seen"] = time.monotonic()
                    run["match_stamp"] = iso_to_epoch(record["timestamp"])
                    run["event_stamp"] = float(first.get("timestamp", 0.0))
                    run["matched"] = {k: first.get(k) for k in ("pid", "ppid", "process_name")}
                    resolved.append(pid)
        now = time.monotonic()
        for pid, run in pending.items():
            run["proc"].poll()
            if pid not in resolved and now - run["mono"] > timeout:
                resolved.append(pid)
        for pid in resolved:
            run = pending.pop(pid)
            children.stop(run["proc"], signal.SIGKILL, grace=0.0)
            if "seen" in run:
                results.append({
                    "pid": pid,
                    "observed_ms": (run["seen"] - run["mono"]) * 1000,
                    "match_stamp_ms": (run["match_stamp"] - run["wall"]) * 1000,
                    "event_stamp_ms": (run["event_stamp"] - run["wall"]) * 1000,
                    "matched": run["matched"],
                })
            else:
                results.append({"pid": pid, "observed_ms": None})
            if not overlap:
                # A random phase against the poll before the next start.
                next_start = time.monotonic() + random.uniform(0.0, POLL_INTERVAL)
        agent.check_alive()
        time.sleep(0.001)
    return summarize_latency(results, runs, timeout)


def summarize_latency(results, runs, timeout):
    seen = [r for r in results if r["observed_ms"] is not None]
    summary = {"runs": runs, "detected": len(seen), "missed": runs - len(seen),
               "timeout_s": timeout}
    for key in ("observed_ms", "match_stamp_ms", "event_stamp_ms"):
        values = sorted(r[key] for r in seen)
        if values:
            summary[key] = {"median": round(statistics.median(values), 2),
                            "best": round(values[0], 2), "worst": round(values[-1], 2)}
        else:
            summary[key] = None
    summary["per_run_observed_ms"] = [
        None if r["observed_ms"] is None else round(r["observed_ms"], 2) for r in results]
    if seen:
        summary["example_match"] = seen[0]["matched"]
    return summary


def latency_part(children, korvane, workdir, runs, poll_runs, probe_runs, timeout,
                 spawner=None, busy_runs=0, busy_rate=0):
    nginx = os.path.join(workdir, "nginx")
    shutil.copy2(shutil.which("bash"), nginx)
    out = {}

    def child_of(first, pid):
        return first.get("ppid") == pid

    def same_or_child(first, pid):
        return first.get("pid") == pid or first.get("ppid") == pid

    modes = (("live", False, runs), ("poll_only", True, poll_runs),
             ("live_busy", False, busy_runs if spawner else 0))
    for mode, poll_only, n in modes:
        if n <= 0:
            continue
        agent = Agent(children, korvane, workdir, f"latency-{mode}", poll_only)
        storm = None
        try:
            ready = agent.wait_ready()
            if mode == "live_busy":
                # Starts all through the runs keep the kernel readers busy, so
                # they gather records into batches: the latency paid for them.
                storm = children.start([spawner, "-w", "2", "-r", str(busy_rate), "-t", "3600",
                                        "/bin/true", "busy-" + secrets.token_hex(4)],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                time.sleep(3.0)
            window = HostWindow()
            note(f"latency ({mode}): agent ready in {ready:.2f} s, source: {agent.source_line()}; "
                 f"{n} runs" + (f", {busy_rate} starts/s meanwhile" if storm else ""))
            result = shell_latency(agent, nginx, FORKING_PAYLOAD, n, timeout,
                                   overlap=poll_only, children=children, related=child_of)
            result["agent_source"] = agent.source_line()
            if storm is not None:
                result["busy_rate_per_s"] = busy_rate
            result["payload"] = f"nginx -c \"{FORKING_PAYLOAD}\""
            result.update(window.close())
            if not poll_only and probe_runs > 0:
                note(f"latency ({mode}): {probe_runs} runs of the exec-in-place form")
                probe = shell_latency(agent, nginx, EXEC_IN_PLACE_PAYLOAD, probe_runs, timeout,
                                      overlap=True, children=children, related=same_or_child)
                probe["payload"] = f"nginx -c \"{EXEC_IN_PLACE_PAYLOAD}\""
                out["exec_in_place_probe"] = probe
            out[mode] = result
            AGENT_LINES[agent.name] = agent.notable_lines()
        finally:
            if storm is not None:
                children.stop(storm)
            agent.stop()
    return out


# --------------------------------------------------------------------- storm

LOSS_RE = re.compile(r"Kernel event source lost (\d+) records \(since start: ([^)]*)\)")


def run_spawner(children, spawner, args, timeout):
    proc = children.start([spawner] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # Past the time allowed: stop it; it prints what it did so far.
        os.killpg(proc.pid, signal.SIGTERM)
        stdout, stderr = proc.communicate()
    children.procs.remove(proc)
    if proc.returncode != 0 or not stdout.strip():
        raise RuntimeError(f"spawn_storm {' '.join(args)} failed ({proc.returncode}): {stderr}")
    return json.loads(stdout.strip().splitlines()[-1])


def storm_part(children, events_bin, spawner, workdir, count):
    marker = f"bst-storm-{secrets.token_hex(6)}"
    command = f"/bin/true {marker}"
    binary = os.path.join(workdir, "korvane-events")
    shutil.copy2(events_bin, binary)
    out_path = os.path.join(workdir, "storm-events.jsonl")
    err_path = os.path.join(workdir, "storm-events.err")
    with open(out_path, "wb") as out, open(err_path, "w") as err:
        proc = children.start([binary], cwd=workdir, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err)
    try:
        t0 = time.monotonic()
        while True:
            with open(err_path, errors="replace") as f:
                text = f.read()
            if "Initial snapshot" in text:
                break
            if proc.poll() is not None:
                raise RuntimeError(f"korvane-events ended early:\n{text}")
            if time.monotonic() - t0 > 60:
                raise RuntimeError(f"korvane-events never started its collector:\n{text}")
            time.sleep(0.05)
        time.sleep(1.0)
        note(f"storm: {count} starts of {command!r} from 2 workers")
        window = HostWindow()
        spawned = run_spawner(children, spawner, ["-w", "2", "-n", str(count), "/bin/true",
                                                  marker], timeout=150)
        host = window.close()
        # Time to drain the ring buffer, and for a poll to report any loss.
        time.sleep(2 * POLL_INTERVAL + 0.5)
        if proc.poll() is not None:
            raise RuntimeError("korvane-events ended during the storm")
    finally:
        children.stop(proc, signal.SIGINT, grace=10.0)

    records, pids = 0, set()
    # Every spawn record on the host during the run, by (pid, command line):
    # one process should be reported once, whichever source saw it first.
    all_spawns = {}
    with open(out_path, "rb") as f:
        for line in f:
            if b'"PROCESS_SPAWN"' not in line:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event_type") != "PROCESS_SPAWN":
                continue
            key = (event.get("pid"), event.get("process_cmdline"))
            all_spawns[key] = all_spawns.get(key, 0) + 1
            if event.get("process_cmdline") == command:
                records += 1
                pids.add(event.get("pid"))
    with open(err_path, errors="replace") as f:
        err_text = f.read()
    warnings = LOSS_RE.findall(err_text)
    lost_reported = sum(int(n) for n, _ in warnings)
    since_start = warnings[-1][1] if warnings else ""
    source = None
    for line in err_text.splitlines():
        if line.startswith("Kernel event source:"):
            source = line.split(":", 1)[1].strip()
    return {
        "command": command,
        "spawned": spawned["spawned"],
        "spawn_failed": spawned["failed"],
        "spawn_seconds": spawned["seconds"],
        "spawn_rate_per_s": spawned["rate"],
        "seen_records": records,
        "seen_distinct_pids": len(pids),
        "duplicate_records": records - len(pids),
        "not_seen": spawned["spawned"] - len(pids),
        "lost_reported": lost_reported,
        "loss_warnings": [f"lost {n} records (since start: {d})" for n, d in warnings],
        "loss_since_start": since_start,
        "source": source,
        "host_spawn_records": sum(all_spawns.values()),
        "host_spawn_repeats": sum(n - 1 for n in all_spawns.values()),
        "other_stderr": [line for line in err_text.splitlines()
                         if ("WARN" in line.upper() or "ERROR" in line.upper())
                         and not LOSS_RE.search(line)],
        **host,
    }


# ----------------------------------------------------------------- resources

def measure_phase(agent, children, spawner, name, rate, seconds):
    pid = agent.proc.pid
    marker = f"bst-load-{secrets.token_hex(4)}"
    rss_samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                rss_samples.append(memory_kb(pid)[0])
            except (FileNotFoundError, ProcessLookupError, KeyError):
                return
            done.wait(0.25)

    sampler = threading.Thread(target=sample, daemon=True)
    window = HostWindow()
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    sampler.start()
    spawned = None
    try:
        if rate:
            spawned = run_spawner(children, spawner,
                                  ["-w", "2", "-i", "8", "-r", str(rate), "-t", str(seconds),
                                   "/bin/true", marker], timeout=seconds + 60)
        else:
            time.sleep(seconds)
        agent.check_alive()
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        rss_end, hwm = memory_kb(pid)
    finally:
        done.set()
        sampler.join()
    elapsed = t1 - t0
    result = {
        "phase": name,
        "target_rate_per_s": rate,
        "achieved_rate_per_s": spawned["rate"] if spawned else 0.0,
        "spawned": spawned["spawned"] if spawned else 0,
        "seconds": round(elapsed, 2),
        "cpu_seconds": round(cpu1 - cpu0, 3),
        "cpu_percent_of_core": round(100 * (cpu1 - cpu0) / elapsed, 2),
        "rss_min_mb": round(min(rss_samples + [rss_end]) / 1024, 1),
        "rss_max_mb": round(max(rss_samples + [rss_end]) / 1024, 1),
        "rss_end_mb": round(rss_end / 1024, 1),
        "hwm_mb": round(hwm / 1024, 1),
    }
    result.update(window.close())
    return result


def resources_part(children, korvane, spawner, workdir, seconds, high_rate):
    out = []
    plans = (("live", False, (("idle", 0), ("200/s", 200), (f"{high_rate}/s", high_rate))),
             ("poll_only", True, (("idle", 0), ("200/s", 200))))
    for mode, poll_only, phases in plans:
        agent = Agent(children, korvane, workdir, f"resources-{mode}", poll_only)
        try:
            agent.wait_ready(settle=3.0)  # past the start-up sweep and first polls
            for name, rate in phases:
                note(f"resources ({mode}): {name} for {seconds:g} s")
                result = measure_phase(agent, children, spawner, name, rate, seconds)
                result["agent"] = mode
                result["agent_source"] = agent.source_line()
                out.append(result)
                time.sleep(1.0)  # let the agent catch up before the next phase
            AGENT_LINES[agent.name] = agent.notable_lines()
        finally:
            agent.stop()
    return out


# ------------------------------------------------------------------- setup

def find_spawner(workdir):
    source = os.path.join(REPO, "bench", "spawn_storm.c")
    built = os.path.join(REPO, "build", "release", "bench", "spawn_storm")
    if os.path.exists(built) and os.path.getmtime(built) >= os.path.getmtime(source):
        target = os.path.join(workdir, "spawn_storm")
        shutil.copy2(built, target)
        return target
    target = os.path.join(workdir, "spawn_storm")
    subprocess.run(["cc", "-O2", "-Wall", "-o", target, source], check=True)
    return target


def fmt_ms(stats, key):
    return "-" if stats is None else f"{stats[key]:.1f}"


def print_table(figures):
    lat = figures["latency"]
    print()
    print("1. web shell detection (nginx -> sh), latency from just before the spawn, ms")
    print(f"   {'agent':<22}{'detected':>10}{'median':>9}{'worst':>9}{'best':>9}"
          f"{'med(match ts)':>15}{'med(event ts)':>15}")
    for mode in ("live", "live_busy", "poll_only", "exec_in_place_probe"):
        if mode not in lat:
            continue
        r = lat[mode]
        label = {"live": "live source", "poll_only": "--poll-only",
                 "live_busy": f"live, {r.get('busy_rate_per_s', 0)} starts/s",
                 "exec_in_place_probe": "live, exec-in-place"}[mode]
        obs = r["observed_ms"]
        print(f"   {label:<22}{r['detected']:>5} / {r['runs']:<2}{fmt_ms(obs, 'median'):>9}"
              f"{fmt_ms(obs, 'worst'):>9}{fmt_ms(obs, 'best'):>9}"
              f"{fmt_ms(r['match_stamp_ms'], 'median'):>15}"
              f"{fmt_ms(r['event_stamp_ms'], 'median'):>15}")
    st = figures.get("storm")
    if st:
        print()
        print(f"2. exec storm under korvane-events (source: {st['source']})")
        print(f"   spawned {st['spawned']} in {st['spawn_seconds']:.1f} s "
              f"({st['spawn_rate_per_s']:.0f}/s; host forks {st['host_forks_per_s']:.0f}/s), "
              f"seen {st['seen_distinct_pids']} "
              f"({st['seen_records']} records, {st['duplicate_records']} duplicates), "
              f"not seen {st['not_seen']}, lost reported {st['lost_reported']}"
              + (f" (since start: {st['loss_since_start']})" if st["loss_since_start"] else ""))
        print(f"   all PROCESS_SPAWN records on the host meanwhile: {st['host_spawn_records']}, "
              f"of which repeats of a (pid, command line) already reported: "
              f"{st['host_spawn_repeats']}")
    res = figures.get("resources")
    if res:
        print()
        print("3. agent CPU and memory")
        print(f"   {'agent':<11}{'phase':<9}{'achieved/s':>11}{'CPU %core':>10}"
              f"{'RSS min':>9}{'RSS max':>9}{'HWM':>8}{'host forks/s':>14}{'load1':>7}")
        for r in res:
            print(f"   {r['agent']:<11}{r['phase']:<9}{r['achieved_rate_per_s']:>11.0f}"
                  f"{r['cpu_percent_of_core']:>10.2f}{r['rss_min_mb']:>8.1f}M"
                  f"{r['rss_max_mb']:>8.1f}M{r['hwm_mb']:>7.1f}M"
                  f"{r['host_forks_per_s']:>14.0f}{r['host_load_1min']:>7.2f}")
    # Each distinct message once, without its time stamp.
    messages = sorted({re.sub(r"^\S+ \S+ ", "", line)
                       for lines in figures.get("agent_warnings", {}).values() for line in lines})
    if messages:
        print()
        print("agent warnings and errors (chain matches left out):")
        for message in messages:
            print(f"   {message}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvane", default=os.path.join(REPO, "build/release/agent/korvane"))
    parser.add_argument("--korvane-events",
                        default=os.path.join(REPO, "build/release/tools/korvane-events"))
    parser.add_argument("--runs", type=int, default=20, help="live-source latency runs")
    parser.add_argument("--poll-runs", type=int, default=10, help="--poll-only latency runs")
    parser.add_argument("--probe-runs", type=int, default=3,
                        help="runs of the exec-in-place form (live source)")
    parser.add_argument("--busy-runs", type=int, default=20,
                        help="live-source latency runs while /bin/true starts keep the host busy")
    parser.add_argument("--busy-rate", type=int, default=400,
                        help="starts per second meanwhile (paced; the host may manage fewer)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds per detection")
    parser.add_argument("--storm", type=int, default=10000, help="starts in the exec storm")
    parser.add_argument("--phase-seconds", type=float, default=10.0)
    parser.add_argument("--high-rate", type=int, default=2000)
    args = checked_args(parser, "live_figures.py", "the live kernel source needs it")

    def body(children, workdir):
        started = time.monotonic()
        figures = {
            "host": {"cpus": os.cpu_count(), "kernel": os.uname().release,
                     "load_at_start": [round(x, 2) for x in os.getloadavg()]},
        }
        spawner = find_spawner(workdir)
        figures["latency"] = latency_part(children, args.korvane, workdir, args.runs,
                                          args.poll_runs, args.probe_runs, args.timeout,
                                          spawner, args.busy_runs, args.busy_rate)
        if args.storm > 0:
            figures["storm"] = storm_part(children, args.korvane_events, spawner, workdir,
                                          args.storm)
        if args.phase_seconds > 0:
            figures["resources"] = resources_part(children, args.korvane, spawner, workdir,
                                                  args.phase_seconds, args.high_rate)
        figures["agent_warnings"] = AGENT_LINES
        figures["host"]["load_at_end"] = [round(x, 2) for x in os.getloadavg()]
        figures["run_seconds"] = round(time.monotonic() - started, 1)
        print_table(figures)
        print(json.dumps(figures, indent=None, sort_keys=False))

    return run_in_workdir("live_figures.py", "live-figures-", args.keep, body)


def checked_args(parser, program, why_root):
    """Parses the command line, with the --keep option added, and ends the
    run unless it is root and both programs are built."""
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit(f"{program}: run as root ({why_root})")
    for path in (args.korvane, args.korvane_events):
        if not os.access(path, os.X_OK):
            sys.exit(f"{program}: {path} not built")
    # The programs run from work directories of their own.
    args.korvane = os.path.abspath(args.korvane)
    args.korvane_events = os.path.abspath(args.korvane_events)
    return args


def run_in_workdir(program, prefix, keep, body):
    """Runs body(children, workdir) in a fresh directory under WORK_BASE and
    cleans up whatever way it ends: every child stopped, the directory
    removed (unless kept). Returns the exit status."""
    # Stop signals end the run through the same clean-up as Ctrl-C.
    def on_term(signo, _frame):
        raise SystemExit(128 + signo)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    # Ctrl-C too, even where SIGINT came in ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    made_base = not os.path.isdir(WORK_BASE)
    os.makedirs(WORK_BASE, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix=prefix, dir=WORK_BASE)
    children = Children()
    status = 0
    try:
        body(children, workdir)
    except KeyboardInterrupt:
        note(f"{program}: interrupted")
        status = 130
    except SystemExit as e:
        note(f"{program}: stopped by a signal ({e.code})")
        status = e.code
    except (RuntimeError, subprocess.CalledProcessError) as e:
        note(f"{program}: {e}")
        status = 1
    finally:
        children.stop_all()
        if keep:
            note(f"{program}: work directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
            if made_base:
                try:
                    os.rmdir(WORK_BASE)
                except OSError:
                    pass
    return status


if __name__ == "__main__":
    sys.exit(main())
