#!/usr/bin/env python3
"""korvane-replay's speed on the engine benchmark's mixed stream.

    bench/replay_speed.py build/release/tools/korvane-replay [--before OLD_BINARY]
                          [--engine-bench build/release/bench/engine_bench]
                          [--events 300000] [--runs 3]

Writes the first N events of the mixed stream (engine_bench --dump-mixed) to a
temporary file, replays it RUNS times with each binary (alternating, so load
changes hit both alike), and prints the best wall time, the CPU time of that
run and events per second of each. With --before, the two outputs must be
byte for byte the same, or the script says so and exits 1.
"""

import argparse
import hashlib
import os
import resource
import subprocess
import sys
import tempfile
import time


def run_once(binary, events_path, out_path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(out_path, "wb") as out:
        subprocess.run([binary, events_path], stdout=out, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--before")
    parser.add_argument("--engine-bench", default="build/release/bench/engine_bench")
    parser.add_argument("--events", type=int, default=300000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="replay-speed-") as tmp:
        events = os.path.join(tmp, "mixed.jsonl")
        with open(events, "wb") as f:
            subprocess.run([args.engine_bench, "--dump-mixed", str(args.events)], stdout=f, check=True)
        size = os.path.getsize(events)
        print(f"stream: {args.events} events, {size / 1e6:.1f} MB; load average {os.getloadavg()[0]:.2f}")

        binaries = [("after", args.binary)]
        if args.before:
            binaries.insert(0, ("before", args.before))
        best = {name: None for name, _ in binaries}
        outputs = {}
        for _ in range(args.runs):
            for name, binary in binaries:
                out = os.path.join(tmp, f"{name}.out")
                wall, cpu = run_once(binary, events, out)
                if best[name] is None or wall < best[name][0]:
                    best[name] = (wall, cpu)
                outputs[name] = out

        for name, _ in binaries:
            wall, cpu = best[name]
            matches = sum(1 for _ in open(outputs[name], "rb"))
            print(f"{name:>6}: {wall:6.3f} s wall, {cpu:6.3f} s CPU, "
                  f"{args.events / wall:10,.0f} events/s wall, "
                  f"{args.events / cpu:10,.0f} events/s per CPU second, {matches} matches")
        if args.before:
            if digest(outputs["before"]) != digest(outputs["after"]):
                print("outputs differ")
                return 1
            print("outputs identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
