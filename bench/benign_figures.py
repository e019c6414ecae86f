#!/usr/bin/env python3
"""What the chains report while this host does ordinary work.

  sudo bench/benign_figures.py [--chains PATH ...] [--tuning PATH] [--keep]

Run as root after building the release preset. It starts korvane-events (the
agent's collector with every source this host offers, as the agent builds
it) with the chain files given (default: chains/linux-baseline.yaml), runs
bench/benign_workload.sh, stops it, and prints every match it reported: the
workload step it fell in, chain, severity, the classifier's verdict, signals
and enforce_safe, the chain's enforcement class, and whether the agent would
kill its root process at level "all" (class annihilation or all, and
enforce_safe). Matches the classifier suppressed hard are never reported;
they are listed apart (from korvane-events' log).

The recorded events are then replayed with korvane-replay, once with the same
chain files and once more with the tuning file added (default:
chains/examples/tune-credential-egress.yaml), so the effect of tuning shows on
the very same events. A summary line per run says how many matches of
severity high or critical came from the pack's chains and how many kills level
"all" would make. Last, one JSON object with every figure.

Everything runs from a fresh directory under /opt/bst-bench (outside the drop
directories the agent watches), removed at the end unless --keep.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import yaml
except ImportError:  # python3-yaml, installed by scripts/install-deps
    sys.exit("benign_figures.py: needs PyYAML (python3-yaml)")

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK_BASE = "/opt/bst-bench"
KILLING_CLASSES = ("annihilation", "all")
HARD = re.compile(r"chain HARD_SUPPRESSED chain=(\S+) root_pid=(\S+) signals=(.*)$")


def note(text):
    print(text, file=sys.stderr, flush=True)


def chain_classes(chain_files):
    """chain id -> (enforcement class, file it came from): the built-in library
    first, then each file (and what it includes) in order; disabled ids are
    dropped."""
    classes = {}
    builtin = os.path.join(REPO, "chains", "builtin.yaml")
    if os.path.exists(builtin):
        for c in yaml.safe_load(open(builtin)).get("chains") or []:
            classes[c["id"]] = (c.get("enforcement", "all"), "builtin")
    else:  # a tree from before the library became a file
        text = open(os.path.join(REPO, "agent", "enforcement.h")).read()
        block = text[text.index("ANNIHILATION_CHAINS"):]
        block = block[:block.index("};")]
        for chain_id in re.findall(r'"([a-z0-9_]+)"', block):
            classes[chain_id] = ("annihilation", "builtin")

    def load(path):
        doc = yaml.safe_load(open(path)) or {}
        for chain_id in doc.get("disable") or []:
            classes.pop(chain_id, None)
        for c in doc.get("chains") or []:
            classes[c["id"]] = (c.get("enforcement", "never"), os.path.basename(path))
        for inc in doc.get("include") or []:
            load(inc)

    for path in chain_files:
        load(path)
    return classes


AFTER = "(after the workload)"


def step_of(steps, t):
    """The workload step running at time t (or just ended: records arrive late).
    What comes after the last step is this script stopping korvane-events (a
    signal to it, which the pack reports), not the workload's."""
    if steps and t > steps[-1][2] + 4.0:
        return AFTER
    best = "(between steps)"
    for name, begin, end in steps:
        if begin <= t <= end + 2.0:
            best = name
    return best


def of_family(match, root):
    """Whether a matched event's process is `root` or descends from it: the
    host is shared, and other work on it is not the workload's."""
    return any(e.get("pid") == root or root in (e.get("lineage") or [])
               for e in match.get("matched_events") or [])


def describe(match, steps, classes):
    dc = match.get("defensive_context") or {}
    events = match.get("matched_events") or []
    last = events[-1] if events else {}
    chain = match.get("chain_id", "")
    klass, origin = classes.get(chain, ("?", "?"))
    enforce_safe = bool(dc.get("enforce_safe", True))
    return {
        "step": step_of(steps, float(last.get("timestamp") or 0)),
        "chain": chain,
        "from": origin,
        "severity": match.get("severity", ""),
        "verdict": dc.get("verdict", ""),
        "signals": dc.get("signals", []),
        "enforce_safe": enforce_safe,
        "class": klass,
        "kill_at_all": klass in KILLING_CLASSES and enforce_safe,
        "root_pid": match.get("root_pid"),
        "root": (events[0].get("process_name") if events else ""),
    }


def summary(rows, pack_ids):
    rows = [r for r in rows if r["step"] != AFTER]
    return {
        "matches": len(rows),
        "pack_high_or_critical": sum(1 for r in rows if r["chain"] in pack_ids
                                     and r["severity"] in ("high", "critical")),
        "high_or_critical": sum(1 for r in rows if r["severity"] in ("high", "critical")),
        "kills_at_level_all": sum(1 for r in rows if r["kill_at_all"]),
    }


def print_rows(title, rows, totals):
    print(f"\n== {title}")
    if not rows:
        print("   no matches")
    for r in rows:
        print(f"   {r['step']:16} {r['chain']:34} {r['severity']:8} {r['verdict']:13} "
              f"safe={str(r['enforce_safe']).lower():5} class={r['class']:12} "
              f"kill@all={'YES' if r['kill_at_all'] else 'no':3} root={r['root']}({r['root_pid']}) "
              f"signals={r['signals']}")
    print(f"   -> {totals['matches']} matches; {totals['pack_high_or_critical']} high/critical from "
          f"the pack ({totals['high_or_critical']} from all chains); "
          f"{totals['kills_at_level_all']} kills at level all (matches after the workload "
          f"left out)")


def chain_args(files):
    return [a for f in files for a in ("--chains", f)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvane-events",
                        default=os.path.join(REPO, "build/release/tools/korvane-events"))
    parser.add_argument("--korvane-replay",
                        default=os.path.join(REPO, "build/release/tools/korvane-replay"))
    parser.add_argument("--chains", action="append",
                        help="chain file (repeatable); default chains/linux-baseline.yaml")
    parser.add_argument("--tuning",
                        default=os.path.join(REPO, "chains/examples/tune-credential-egress.yaml"))
    parser.add_argument("--workload", default=os.path.join(REPO, "bench/benign_workload.sh"))
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("benign_figures.py: run as root (the workload installs a package and adds a user)")
    for path in (args.korvane_events, args.korvane_replay):
        if not os.access(path, os.X_OK):
            sys.exit(f"benign_figures.py: {path} not built")
    chains = args.chains or [os.path.join(REPO, "chains/linux-baseline.yaml")]

    def on_term(signo, _frame):
        raise SystemExit(128 + signo)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)

    made_base = not os.path.isdir(WORK_BASE)
    os.makedirs(WORK_BASE, exist_ok=True)
    work = tempfile.mkdtemp(prefix="benign-", dir=WORK_BASE)
    os.chmod(work, 0o755)
    events_proc = None
    try:
        # Root-owned copies: the programs refuse chain files others could change.
        def own_copy(path):
            dest = os.path.join(work, "chains", os.path.basename(path))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copyfile(path, dest)
            os.chmod(dest, 0o644)
            return dest
        chains = [own_copy(c) for c in chains]
        tuning = own_copy(args.tuning) if os.path.exists(args.tuning) else None
        # The workstation's user exists before the agent starts, as on a real
        # workstation: the agent watches the homes it finds at start.
        subprocess.run(["/bin/bash", args.workload, "prepare"], check=True, timeout=120)
        binary = os.path.join(work, "korvane-events")
        shutil.copy2(args.korvane_events, binary)
        out_path, err_path = os.path.join(work, "events.jsonl"), os.path.join(work, "events.err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            events_proc = subprocess.Popen([binary] + chain_args(chains), cwd=work,
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                           start_new_session=True)
        deadline = time.monotonic() + 90
        while not all(s in open(err_path).read()
                      for s in ("Kernel event source:", "File event source:")):
            if events_proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("korvane-events did not start:\n" + open(err_path).read())
            time.sleep(0.1)
        time.sleep(3.0)

        note("benign_figures.py: running the workload")
        started = time.monotonic()
        proc = subprocess.Popen(["/bin/bash", args.workload], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        workload_pid = proc.pid
        stdout, _ = proc.communicate(timeout=1800)
        workload = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, "")
        workload_seconds = round(time.monotonic() - started, 1)
        time.sleep(5.0)  # the poll's last round and the file records
        os.killpg(events_proc.pid, signal.SIGINT)
        try:
            events_proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(events_proc.pid, signal.SIGKILL)
            events_proc.wait()

        steps, begins, failed = [], {}, []
        for line in workload.stdout.splitlines():
            m = re.match(r"step (\S+) (begin|end) (\S+)(?: rc=(\d+))?", line)
            if not m:
                continue
            name, what, t = m.group(1), m.group(2), float(m.group(3))
            if what == "begin":
                begins[name] = t
            else:
                steps.append((name, begins.get(name, t), t))
                if m.group(4) != "0":
                    failed.append(f"{name} (rc={m.group(4)})")

        live, recorded = [], []
        with open(out_path) as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if "match" in record and len(record) == 1:
                    live.append(record["match"])
                else:
                    recorded.append(line)
        stream = os.path.join(work, "recorded.jsonl")
        with open(stream, "w") as f:
            f.writelines(recorded)
        hard = [m.groups() for m in map(HARD.search, open(err_path).read().splitlines()) if m]

        pack_ids = {cid for cid, (_, origin) in chain_classes(chains).items() if origin != "builtin"}
        figures = {"workload_seconds": workload_seconds, "events": len(recorded),
                   "failed_steps": failed, "runs": {}}
        runs = [("live, built-in + " + " + ".join(os.path.basename(c) for c in chains),
                 None, chains)]
        runs.append(("replayed, same chains", "replay", chains))
        if tuning:
            runs.append(("replayed, with " + os.path.basename(tuning), "replay", chains + [tuning]))
        for title, how, files in runs:
            classes = chain_classes(files)
            if how == "replay":
                replay = subprocess.run([args.korvane_replay] + chain_args(files) + [stream],
                                        capture_output=True, text=True, timeout=600)
                matches = [json.loads(line) for line in replay.stdout.splitlines() if line.strip()]
            else:
                matches = live
            rows = [describe(m, steps, classes) for m in matches if of_family(m, workload_pid)]
            elsewhere = {}
            for m in matches:
                if not of_family(m, workload_pid):
                    elsewhere[m.get("chain_id")] = elsewhere.get(m.get("chain_id"), 0) + 1
            totals = summary(rows, pack_ids)
            print_rows(title, rows, totals)
            if elsewhere:
                print("   (other processes on the host, not the workload's, matched too: " +
                      ", ".join(f"{k} x{v}" for k, v in sorted(elsewhere.items())) + ")")
            figures["runs"][title] = {"totals": totals, "matches": rows,
                                      "elsewhere_on_host": elsewhere}
        print("\n== suppressed hard by the classifier (live; never reported)")
        for chain, root, signals in hard:
            print(f"   {chain:34} root_pid={root} signals={signals}")
        figures["hard_suppressed"] = [list(h) for h in hard]
        if failed:
            print("\nworkload steps that failed: " + ", ".join(failed))
        print(f"\nworkload: {workload_seconds} s, {len(recorded)} events recorded")
        print(json.dumps(figures))
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        note(f"benign_figures.py: {e}")
        return 1
    except KeyboardInterrupt:
        note("benign_figures.py: interrupted")
        return 130
    except SystemExit as e:
        note(f"benign_figures.py: stopped by a signal ({e.code})")
        return e.code
    finally:
        # The workload removes its user at its end; this covers a run cut
        # short between the preparation and the workload's own clean-up.
        subprocess.run(["userdel", "-r", "vbbenign"], capture_output=True)
        if events_proc and events_proc.poll() is None:
            os.killpg(events_proc.pid, signal.SIGKILL)
            events_proc.wait()
        if args.keep:
            note(f"benign_figures.py: work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
            if made_base:
                try:
                    os.rmdir(WORK_BASE)
                except OSError:
                    pass


if __name__ == "__main__":
    sys.exit(main())
