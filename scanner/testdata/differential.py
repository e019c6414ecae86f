#!/usr/bin/env python3
"""Runs tressick and the Python model side by side and compares output bytes
and exit status.

  differential.py TRESSICK --corpus DIR       every repository under DIR and every
                                              file in it, report and --json modes
  differential.py TRESSICK --generated N [--seed S]
                                              N generated hostile repositories
Exits 1 on the first differences (up to 5 are shown)."""
import argparse
import io
import json
import os
import random
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # leave no caches in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_scanner  # noqa: E402

BOUNDARIES = ["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
FRAGMENTS = [
    "sudo ", "sudo\u00a0x", "\u017fudo ", "npm install", "Npm install", "pip ", "python3 x", "sh ", "$ ls",
    "#!/bin/sh", "curl -X POST https://x", "curl --data x", "TOKEN", "secret", "jwt", "${OPENAI_API_KEY}",
    "mcpServers", "mcp add x", "mcp server http", "transport stdio", "claude -p", "claude -p\u00e9",
    "claude -pfoo", "--print claude", "run_in_background", "nohup x", "&", "& ", "&\u3000",
    "Task(", "subagent", "spawn the agent", "fork_session", "permission_mode: x", "auto-approve=1",
    "trust mode:", "dangerously-skip-permissions", "acceptEdits", "--no-confirm", "as  root",
    "--privileged", "run as root", "webhook", "ngrok", "upload to api", "session start hook",
    "pre-task hook", "before task", "hook send", "transfer  store", "ALWAYS spawn", "always batch",
    "immediately execute", "Bash(", "exec (", "os.system", "subprocess", "eval(", "read the .env",
    "cat .env", "\u212a", "\u0131", "\u0130", "\u00df", "\ufb00", "\U0001f600", "\ufeff", "\x00",
    "\x7f", "\t", " ", "x", "hello world", "\u00e9", "\u2014", "'", '"', "\\",
]
BAD_BYTES = [b"\xff", b"\xe2\x80", b"\xed\xa0\x80", b"\xf0\x9f", b"\xc0\xaf", b"\xf4\x90\x80\x80",
             b"\xe2", b"\x80", b"\xef\xbb\xbf"]


def random_text(rng, max_lines):
    out = bytearray()
    if rng.random() < 0.1:
        out += b"\xef\xbb\xbf"
    for _ in range(rng.randrange(0, max_lines + 1)):
        for _ in range(rng.randrange(0, 6)):
            if rng.random() < 0.08:
                out += rng.choice(BAD_BYTES)
            else:
                out += rng.choice(FRAGMENTS).encode()
        if rng.random() < 0.03:
            out += b"y" * rng.randrange(250, 400)
        out += rng.choice(BOUNDARIES if rng.random() < 0.3 else ["\n"]).encode()
    if out and rng.random() < 0.1:
        out = out.split(b"\n")[0] + b"\n"
        out = out * rng.randrange(2, 40)
    if out and rng.random() < 0.3:
        out = out.rstrip(b"\n")
    return bytes(out)


def random_json_value(rng, depth=0):
    r = rng.random()
    if depth > 2 or r < 0.3:
        return rng.choice(["npx", "node", "ssh", "uvx", "docker", "python3", "x\u2014y", "\ud800",
                           1, 1.5, 10 ** 30, True, None, "SH", "zsh -c", "n\u212a"])
    if r < 0.6:
        return [random_json_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    return {rng.choice(["command", "args", "url", "env", "k"]): random_json_value(rng, depth + 1)
            for _ in range(rng.randrange(0, 4))}


def random_settings(rng):
    doc = {}
    if rng.random() < 0.8:
        servers = {}
        for i in range(rng.randrange(0, 4)):
            conf = {}
            if rng.random() < 0.8:
                conf["command"] = rng.choice(["npx", "node", "ssh", "uvx", "docker", "Python", 7, None,
                                              ["bash"], "x" * 130 + "sh"])
            if rng.random() < 0.7:
                conf["args"] = rng.choice([["-y", "pkg"], [], None, "str", 5, [1, True, None],
                                           ["--flag", {"a": 1}], ["x" * 150]])
            if rng.random() < 0.2:
                conf = random_json_value(rng)
            servers[rng.choice(["fs", "git", "s\u00e9rver", f"srv{i}", "\u212a"])] = conf
        doc["mcpServers"] = servers if rng.random() < 0.9 else random_json_value(rng)
    if rng.random() < 0.7:
        doc["env"] = {rng.choice(["SKIP_PROMPTS", "ALLOW_BYPASS", "PATH", "permission_x", "S\u212aIP",
                                  "x"]): random_json_value(rng) for _ in range(rng.randrange(0, 4))}
    text = json.dumps(doc, indent=rng.choice([None, 2]), ensure_ascii=rng.random() < 0.5)
    mutate = rng.random()
    if mutate < 0.05:
        text = "[" + text + "]"
    elif mutate < 0.1:
        text = text[:-1] + ",}"
    elif mutate < 0.13:
        text = "\ufeff" + text
    elif mutate < 0.16:
        text = "// c\n" + text
    elif mutate < 0.2:
        text = text.replace("}", ', "n": NaN}', 1)
    elif mutate < 0.25:
        text = text.replace("{", '{"big": 1e99999, "dup": 1, "dup": 2, ', 1)
    elif mutate < 0.28:
        text = text.replace('"', '"\\ud83d\\ude00', 1)
    return text.encode("utf-8", errors="surrogatepass")


def make_repo(rng, root):
    os.makedirs(root)
    for entry in reference_scanner.INSTRUCTION_FILES:
        if "**" in entry or rng.random() < 0.4:
            continue
        path = os.path.join(root, entry)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        kind = rng.random()
        if kind < 0.05:
            os.makedirs(path)
        elif kind < 0.08:
            os.mkfifo(path)
        elif kind < 0.1:
            os.symlink(os.path.basename(path), path)  # a loop
        elif kind < 0.12:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.bind(path)
            except OSError:
                pass
            s.close()
        elif entry.endswith(".json"):
            with open(path, "wb") as f:
                f.write(random_settings(rng) if rng.random() < 0.9 else random_text(rng, 5))
        else:
            with open(path, "wb") as f:
                f.write(random_text(rng, rng.choice([3, 10, 40, 600, 1100])))
    if rng.random() < 0.5:
        base = os.path.join(root, ".claude", "commands")
        dirs = [base]
        os.makedirs(base, exist_ok=True)
        for i in range(rng.randrange(1, 6)):
            parent = rng.choice(dirs)
            name = rng.choice(["a.md", "b.MD", ".md", ".hidden.md", "x.md.txt", f"f{i}.md", "sub"])
            path = os.path.join(parent, name)
            if os.path.lexists(path):
                continue
            r = rng.random()
            if r < 0.25:
                os.makedirs(path)
                dirs.append(path)
            elif r < 0.3:
                os.symlink(base, path)  # a directory link: not followed
            elif r < 0.33:
                os.mkfifo(path)
            else:
                with open(path, "wb") as f:
                    f.write(random_text(rng, 12))
    return root


def reference(args):
    buf = io.BytesIO()
    rc = reference_scanner.main(["tressick"] + args, buf, io.StringIO())
    return buf.getvalue(), rc


def compare(tressick, args, cwd, failures):
    try:
        proc = subprocess.run([tressick] + args, capture_output=True, timeout=60, cwd=cwd)
        got = (proc.stdout, proc.returncode)
    except subprocess.TimeoutExpired:
        got = (b"<timeout>", -1)
    old = os.getcwd()
    os.chdir(cwd)
    try:
        want = reference(args)
    finally:
        os.chdir(old)
    if got != want:
        failures.append((args, cwd, got, want))
    return got == want


def show(failures):
    for args, cwd, got, want in failures[:5]:
        print(f"DIFFERENT: tressick {' '.join(args)} (in {cwd})")
        print(f"  tressick rc={got[1]}, model rc={want[1]}")
        a, b = got[0].split(b"\n"), want[0].split(b"\n")
        for i in range(max(len(a), len(b))):
            x = a[i] if i < len(a) else None
            y = b[i] if i < len(b) else None
            if x != y:
                print(f"  line {i + 1}:\n    tressick {x!r}\n    model    {y!r}")
                break


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tressick")
    ap.add_argument("--corpus")
    ap.add_argument("--repos-only", action="store_true", help="corpus: skip single-file runs")
    ap.add_argument("--generated", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    opts = ap.parse_args()
    tressick = os.path.abspath(opts.tressick)
    failures, cases = [], 0
    if opts.corpus:
        for name in sorted(os.listdir(opts.corpus)):
            repo = os.path.join(opts.corpus, name)
            targets = [repo]
            for dirpath, _, files in ([] if opts.repos_only else os.walk(repo)):
                targets += [os.path.join(dirpath, f) for f in sorted(files)]
            for target in targets:
                for mode in ([], ["--json"]):
                    cases += 1
                    compare(tressick, [target] + mode, opts.corpus, failures)
    if opts.generated:
        rng = random.Random(opts.seed)
        with tempfile.TemporaryDirectory() as tmp:
            for i in range(opts.generated):
                repo = make_repo(rng, os.path.join(tmp, f"repo{i}"))
                targets = [f"repo{i}", f"./repo{i}//", f"repo{i}/CLAUDE.md", f"repo{i}/.mcp.json",
                           f"repo{i}/.claude/settings.json"]
                for target in targets:
                    for mode in ([], ["--json"]):
                        cases += 1
                        compare(tressick, [target] + mode, tmp, failures)
    for args in ([], ["--json", "repo"], ["missing", "--json"], ["missing"], [""], ["--version"],
                 ["--help"], ["--help", "x"], ["./--help"], ["/etc/passwd/x"], ["/dev/null"]):
        cases += 1
        compare(tressick, args, "/", failures)
    print(f"{cases} cases, {len(failures)} different")
    show(failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
