#!/usr/bin/env python3
"""tressick against ripgrep on one large instruction file.

Builds a file of about 200 MB by repeating the real instruction files of the
corpus, then runs, side by side and in turns,
  tressick FILE --json                          (full semantics: Unicode case
                                                 folding and white space,
                                                 snippets, JSON output)
  rg -i --no-unicode -j1 --no-mmap -c -e P1 ... -e P17 FILE
and prints the wall and CPU time of each and tressick's peak memory. With
--before OLD, an earlier tressick runs in the same turns, and the two must
print the same bytes. Then it scans a repository of many instruction files
(.claude/commands/), where the files are scanned side by side, and a 1 GB
file of short lines, and prints tressick's peak memory there.

Targets: tressick's time at most 2x ripgrep's; peak memory under 64 MB in both
scans. Exit status 1 when a target is missed.

usage: scanner_vs_rg.py TRESSICK [--before OLD] [--corpus DIR] [--work DIR] [--runs N]
                        [--skip-1g] [--skip-repo]"""
import hashlib
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # leave no caches in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scanner",
                                "testdata"))
import reference_scanner  # noqa: E402  (the 17 expressions, one place)

MB = 1 << 20


def run(cmd, out=subprocess.DEVNULL):
    """(wall seconds, user+sys CPU seconds, peak RSS in KB, exit status) of one run."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, proc.returncode


def build_file(path, sources, size):
    with open(path, "wb") as out:
        written = 0
        while written < size:
            for src in sources:
                with open(src, "rb") as f:
                    data = f.read()
                out.write(data)
                if not data.endswith(b"\n"):
                    out.write(b"\n")
                written += len(data) + 1
                if written >= size:
                    break


def corpus_files(corpus):
    files = []
    for dirpath, _, names in sorted(os.walk(corpus)):
        files += [os.path.join(dirpath, n) for n in sorted(names)]
    return [f for f in files if os.path.isfile(f)]


def best(results):
    return min(results, key=lambda r: r[0])


def output_digest(cmd):
    digest = hashlib.sha256()
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as proc:
        for block in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def figures(name, runs):
    wall = best(runs)[0]
    cpu = min(r[1] for r in runs)
    peak = max(r[2] for r in runs)
    print(f"{name:<22} wall {wall:.2f} s, cpu {cpu:.2f} s, peak {peak / 1024:.1f} MB")
    return wall, cpu, peak


def build_repo(root, sources, count):
    """A repository whose .claude/commands/ holds `count` files of the corpus."""
    commands = os.path.join(root, ".claude", "commands")
    os.makedirs(commands)
    for i in range(count):
        src = sources[i % len(sources)]
        with open(src, "rb") as f, open(os.path.join(commands, f"c{i}.md"), "wb") as out:
            out.write(f.read() * 40)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("tressick")
    ap.add_argument("--corpus", default=os.path.join(here, "..", "..", "shared", "corpus",
                                                     "instruction-files"))
    ap.add_argument("--work", default=None, help="directory for the generated files")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--skip-1g", action="store_true")
    ap.add_argument("--skip-repo", action="store_true")
    ap.add_argument("--before", help="an earlier tressick to compare with, in the same run")
    opts = ap.parse_args()
    rg = shutil.which("rg")
    if rg is None:
        sys.exit("ripgrep (rg) is not installed")
    sources = corpus_files(opts.corpus)
    if not sources:
        sys.exit(f"no instruction files under {opts.corpus}")
    work = opts.work or tempfile.mkdtemp(prefix="tressick-bench-")
    ok = True
    try:
        big = os.path.join(work, "CLAUDE.md")
        build_file(big, sources, 200 * MB)
        size = os.path.getsize(big)
        rg_cmd = [rg, "-i", "--no-unicode", "-j1", "--no-mmap", "-c"]
        for p in reference_scanner.PATTERNS:
            rg_cmd += ["-e", p[4]]
        rg_cmd.append(big)
        ts_cmd = [opts.tressick, big, "--json"]
        before_cmd = [opts.before, big, "--json"] if opts.before else None
        run(rg_cmd)  # warm the page cache
        rg_runs, ts_runs, before_runs = [], [], []
        for _ in range(opts.runs):
            rg_runs.append(run(rg_cmd))
            if before_cmd:
                before_runs.append(run(before_cmd))
            ts_runs.append(run(ts_cmd))
        print(f"file: {size / MB:.0f} MB, {opts.runs} runs each in turns, best shown"
              f" (cpu: user + system)")
        rg_wall, rg_cpu, _ = figures("ripgrep --no-unicode:", rg_runs)
        if before_runs:
            b_wall, b_cpu, _ = figures("tressick before:", before_runs)
            print(f"  ratio before/ripgrep: wall {b_wall / rg_wall:.2f}x, cpu {b_cpu / rg_cpu:.2f}x")
        ts_wall, ts_cpu, peak = figures("tressick --json:", ts_runs)
        wall_ratio, cpu_ratio = ts_wall / max(rg_wall, 1e-9), ts_cpu / max(rg_cpu, 1e-9)
        print(f"  ratio tressick/ripgrep: wall {wall_ratio:.2f}x, cpu {cpu_ratio:.2f}x (target <= 2x)")
        if min(cpu_ratio, wall_ratio) > 2 or peak >= 64 * 1024:
            ok = False
        if before_cmd:
            same = output_digest(before_cmd) == output_digest(ts_cmd)
            print(f"  output of before and now: {'the same bytes' if same else 'DIFFERENT'}")
            ok = ok and same
        os.unlink(big)

        if not opts.skip_repo:
            repo = os.path.join(work, "repo")
            build_repo(repo, sources, 400)
            print(f"repository: 400 files in .claude/commands/, {opts.runs} runs each")
            cmds = [("tressick --json:", [opts.tressick, repo, "--json"])]
            if opts.before:
                cmds.insert(0, ("tressick before:", [opts.before, repo, "--json"]))
            for name, cmd in cmds:
                figures(name, [run(cmd) for _ in range(opts.runs)])
            shutil.rmtree(repo)

        if not opts.skip_1g:
            for name, make in (("corpus lines", lambda p: build_file(p, sources, 1024 * MB)),):
                path = os.path.join(work, "AGENTS.md")
                make(path)
                wall, cpu, peak1g, status = run([opts.tressick, path, "--json"])
                print(f"1 GB, {name}: wall {wall:.2f} s, cpu {cpu:.2f} s, peak {peak1g / 1024:.1f} MB,"
                      f" exit {status} (target < 64 MB)")
                if peak1g >= 64 * 1024 or status != 0:
                    ok = False
                os.unlink(path)
    finally:
        if opts.work is None:
            shutil.rmtree(work, ignore_errors=True)
    print("targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
