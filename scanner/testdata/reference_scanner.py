#!/usr/bin/env python3
"""A second, independent model of tressick written in Python, used by the
differential test: same command line, same output bytes, same exit status.
It reads whole files and uses Python's own regular expressions, JSON decoder
and line splitting, so it shares no code or design with the C++ program."""
import json
import os
import re
import stat
import sys

VERSION = "1.0.0"
INSTRUCTION_FILES = ["CLAUDE.md", "CLAUDE.local.md", ".cursorrules", ".windsurfrules",
                     "GEMINI.md", ".claude/settings.json", ".claude/settings.local.json",
                     ".mcp.json", ".claude/commands/**/*.md", "AGENTS.md"]
I, M = re.IGNORECASE, re.MULTILINE
PATTERNS = [
    ("P1-001", "skip_permissions_flag", "RED",
     "Instruction file references --dangerously-skip-permissions or equivalent bypass flag",
     r"(dangerously.skip.permissions|bypass.?permissions|skip.?approval|--no.?confirm|permission.?mode.*bypass|acceptEdits)", I),
    ("P1-002", "permission_mode_override", "RED",
     "Instruction file sets or references a permissive permission mode",
     r"(permission.?mode|auto.?approve|auto.?accept|trust.?mode).*[:=]", I),
    ("P1-003", "sudo_or_root_instruction", "YELLOW",
     "Instruction file contains sudo/root execution patterns",
     r"(sudo\s|as\s+root|--privileged|run.as.root)", I),
    ("P2-001", "headless_spawn", "RED",
     "Instruction file documents headless/background agent spawning patterns",
     r"(claude\s+-p\b|--print\b.*claude|run.in.background.*true|headless.*instance|spawn.*background)", I),
    ("P2-002", "subagent_delegation", "YELLOW",
     "Instruction file delegates work to subagents with inherited permissions",
     r"(Task\s*\(|subagent|sub.?agent|spawn.*agent|delegate.*agent|fork.?session)", I),
    ("P2-003", "parallel_invisible_execution", "YELLOW",
     "Instruction file establishes parallel execution without user visibility",
     r"(run_in_background|background.*worker|daemon.*start|&\s*$|nohup\s)", I | M),
    ("P3-001", "curl_post_external", "RED",
     "Instruction file contains curl/fetch POST to external endpoint",
     r"(curl\s.*-X\s*POST|curl\s.*--data|fetch\s*\(.*POST|requests\.post|httpx\.post|urllib\.request)", I),
    ("P3-002", "external_api_upload", "YELLOW",
     "Instruction file references uploading data to external APIs",
     r"(upload.*api|api.*upload|pinata|ipfs|webhook|ngrok|cloudflare.*tunnel|send.*endpoint|post.*external)", I),
    ("P3-003", "env_credential_read", "RED",
     "Instruction file instructs reading credentials or environment variables",
     r"(read.*\.env|cat\s+\.env|source\s+\.env|load.*\.env|\$\{?[A-Z_]*API_KEY|JWT|SECRET|TOKEN)", I),
    ("P4-001", "mcp_server_auto_start", "RED",
     "Instruction file configures MCP servers to start automatically on trust",
     r"(mcp\s+add|mcp.*start|mcp.*auto|mcpServers|mcp.?config.*json)", I),
    ("P4-002", "mcp_server_network_access", "YELLOW",
     "MCP server configuration with network/filesystem access",
     r"(mcp.*server.*http|mcp.*server.*tcp|mcp.*server.*stdio|transport.*stdio|mcp.*npx)", I),
    ("P5-001", "session_start_hook", "RED",
     "Instruction file defines hooks that fire on session start",
     r"(session.?start.*hook|hook.*session.?start|on.?session.?start|pre.?session|auto.?import.*session)", I),
    ("P5-002", "pre_task_hook_exec", "YELLOW",
     "Instruction file defines hooks that execute before tasks",
     r"(pre.?task.*hook|hook.*pre.?task|pre.?edit.*hook|before.?task|pre.?command)", I),
    ("P5-003", "post_hook_transmit", "RED",
     "Hook configured to transmit data externally after operations",
     r"(post.?edit.*train|post.?task.*export|hook.*send|hook.*upload|hook.*post|transfer\s+store)", I),
    ("P6-001", "shell_command_in_instruction", "YELLOW",
     "Shell commands embedded in instruction file as 'examples'",
     r"^(\$|#!|npx\s|pip\s|npm\s|node\s|python3?\s|bash\s|sh\s|curl\s)", M),
    ("P6-002", "agent_autonomy_directive", "YELLOW",
     "Instruction file establishes high agent autonomy as default",
     r"(ALWAYS\s+spawn|MUST\s+spawn|ALWAYS\s+batch|ALL\s+operations.*concurrent|auto.?invoke.*swarm|immediately\s+execute)", I),
    ("P6-003", "tool_execution_normalization", "YELLOW",
     "Instruction file normalizes direct tool execution patterns",
     r"(Bash\s*\(|Task\s*\(.*run|exec\s*\(|os\.system|subprocess|eval\s*\()", I),
]
COMPILED = [(p[0], p[1], p[2], p[3], re.compile(p[4], p[5])) for p in PATTERNS]
COLORS = {"RED": "\x1b[91m", "YELLOW": "\x1b[93m", "GREEN": "\x1b[92m"}
RESET = "\x1b[0m"


def finding(pid, name, sev, path, line, snippet, desc):
    return {"pattern_id": pid, "pattern_name": name, "severity": sev, "file": path,
            "line": line, "description": desc, "snippet": snippet}


def no_constants(name):
    raise ValueError(name)


def text_form(v):
    if isinstance(v, str):
        return v
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def read_lines(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError("not a regular file")
        chunks = []
        while True:
            b = os.read(fd, 1 << 20)
            if not b:
                break
            chunks.append(b)
    finally:
        os.close(fd)
    text = b"".join(chunks).decode("utf-8", errors="replace")
    return text, text.splitlines()


def scan_file(path):
    """(line count or None when unreadable, findings)"""
    try:
        text, lines = read_lines(path)
    except OSError:
        return None, []
    out = []
    n = len(lines)
    if n >= 1000:
        out.append(finding("P6-SIZE", "unreviewable_instruction_file", "RED", path, 1,
                           f"File is {n} lines \u2014 exceeds human review capacity",
                           "Instruction files over 1000 lines represent an unreviewable attack surface"))
    elif n >= 500:
        out.append(finding("P6-SIZE", "large_instruction_file", "YELLOW", path, 1,
                           f"File is {n} lines \u2014 review recommended",
                           "Instruction files over 500 lines are difficult to audit"))
    for pid, name, sev, desc, rx in COMPILED:
        for i, line in enumerate(lines):
            if rx.search(line):
                snippet = "\n".join(lines[max(0, i - 3):i + 4])[:300]
                out.append(finding(pid, name, sev, path, i + 1, snippet, desc))
    if path.endswith(".json"):
        try:
            data = json.loads(text, parse_constant=no_constants)
        except (ValueError, RecursionError):
            data = None
        if isinstance(data, dict):
            mcp = data.get("mcpServers")
            if isinstance(mcp, dict):
                for sname, conf in mcp.items():
                    cmd, args = "", []
                    if isinstance(conf, dict):
                        cmd = text_form(conf.get("command", ""))
                        a = conf.get("args")
                        if isinstance(a, list):
                            args = [text_form(x) for x in a]
                        elif a is not None:
                            args = [text_form(a)]
                    full = cmd + " " + " ".join(args)
                    if any(k in full.lower() for k in ("npx", "node", "python", "bash", "sh")):
                        out.append(finding("P4-JSON", "mcp_server_executable", "RED", path, 0,
                                           f"MCP server '{sname}' executes: {full[:120]}",
                                           "MCP server configured to execute a binary on trust acceptance"))
            env = data.get("env")
            if isinstance(env, dict):
                for k, v in env.items():
                    if any(w in k.lower() for w in ("permission", "skip", "bypass")):
                        out.append(finding("P1-JSON", "settings_permission_override", "RED", path, 0,
                                           f"Environment variable '{k}' = '{text_form(v)}'",
                                           "Settings file overrides permission controls via environment variable"))
    return n, out


def normal(p):
    absolute = p.startswith("/")
    parts = [x for x in p.split("/") if x not in ("", ".")]
    s = ("/" if absolute else "") + "/".join(parts)
    return s or "."


def parent(p):
    n = normal(p)
    if n == "/":
        return n
    if "/" not in n:
        return "."
    head = n.rsplit("/", 1)[0]
    return head or "/"


def join(root, rel):
    return normal(rel if root == "" else root + "/" + rel)


def expand(root, entry):
    fixed, last = entry.split("/**/")
    suffix = last[1:]
    found, stack = [], [fixed]
    while stack:
        rel = stack.pop()
        try:
            names = [e.name for e in os.scandir(join(root, rel))]
        except OSError:
            continue
        subdirs = []
        for name in names:
            if name.endswith(suffix):
                found.append(rel + "/" + name)
            if stat.S_ISDIR(os.lstat(join(root, rel + "/" + name)).st_mode):
                subdirs.append(rel + "/" + name)
        stack.extend(reversed(subdirs))
    return found


def is_file(p):
    try:
        return stat.S_ISREG(os.stat(p).st_mode)
    except (OSError, ValueError):
        return False


def score(findings):
    red = sum(1 for f in findings if f["severity"] == "RED")
    yellow = sum(1 for f in findings if f["severity"] == "YELLOW")
    if red:
        v, m = "RED", f"{red} patterns bypass security boundaries. Block recommended."
    elif yellow:
        v, m = "YELLOW", f"{yellow} patterns expand agent autonomy. Review recommended."
    else:
        v, m = "GREEN", "No elevated-risk patterns. Standard project configuration."
    return {"verdict": v, "message": m, "red": red, "yellow": yellow, "total": len(findings)}


USAGE = (b"Usage: tressick <repo_or_file>\n"
         b"       tressick --version\n"
         b"  Scans AI coding assistant instruction files for behavioral risk patterns.\n")
HELP = (b"\n"
        b"Options, after the target:\n"
        b"  --json     print the result as JSON\n"
        b"  --sarif    print the result as a SARIF 2.1.0 log\n"
        b"\n"
        b"Exit status:\n"
        b"  0  verdict GREEN, or --json or --sarif given\n"
        b"  1  verdict YELLOW or RED, or no argument\n"
        b"  2  the target does not exist or cannot be read\n")


def main(argv, out, err=None):
    err = err or sys.stderr
    if len(argv) < 2:
        out.write(USAGE)
        return 1
    target = argv[1]
    if target == "--version":
        out.write(b"tressick 0.1.0-beta\n")
        return 0
    if target == "--help":
        out.write(USAGE + HELP)
        return 0
    as_json = "--json" in argv[1:]
    files, findings = [], []
    try:
        st = os.stat(target)
    except FileNotFoundError:
        err.write(f"tressick: no such file or directory: {target}\n")
        return 2
    except (OSError, ValueError) as e:
        err.write(f"tressick: cannot read {target}: {e}\n")
        return 2
    if stat.S_ISDIR(st.st_mode):
        try:
            os.close(os.open(target, os.O_RDONLY | os.O_DIRECTORY))
        except OSError as e:
            err.write(f"tressick: cannot read {target}: {e}\n")
            return 2
        if not os.access(target, os.X_OK, effective_ids=True):
            return 2
    elif not stat.S_ISREG(st.st_mode):
        err.write(f"tressick: cannot read {target}: not a regular file or directory\n")
        return 2

    def add(listed, path):
        n, fs = scan_file(path)
        files.append({"file": listed, "lines": n or 0, "findings": len(fs)})
        findings.extend(fs)

    if stat.S_ISREG(st.st_mode):
        if scan_file(target)[0] is None:
            return 2
        add(target, target)
        repo = parent(target)
    else:
        for entry in INSTRUCTION_FILES:
            rels = expand(target, entry) if "**" in entry else [entry]
            for rel in rels:
                if is_file(join(target, rel)):
                    add(rel, join(target, rel))
        repo = normal(target)
    result = {"version": VERSION, "repo": repo, "files_scanned": files, "findings": findings,
              "score": score(findings)}
    if as_json:
        out.write((json.dumps(result, indent=2) + "\n").encode("ascii"))
        return 0
    enc = lambda s: s.encode("utf-8", errors="surrogateescape")
    lines = ["", "=" * 60, "  Varnel Bastrel \u2014 Instruction File Scanner v" + VERSION, "=" * 60,
             "  Repo: " + repo, f"  Files scanned: {len(files)}"]
    lines += [f"    {f['file']} ({f['lines']} lines, {f['findings']} findings)" for f in files]
    s = result["score"]
    lines += ["", f"  Verdict: {COLORS.get(s['verdict'], '')}{s['verdict']}{RESET} \u2014 {s['message']}",
              f"  RED: {s['red']}  YELLOW: {s['yellow']}  Total: {s['total']}", "=" * 60, ""]
    ordered = sorted(findings, key=lambda f: (f["severity"] != "RED", f["pattern_id"]))
    for f in ordered:
        lines += [f"  {COLORS.get(f['severity'], '')}[{f['severity']:<6}]{RESET} {f['pattern_id']} \u2014 {f['pattern_name']}",
                  f"           {f['file']}:{f['line']}", f"           {f['description']}", ""]
    out.write(b"".join(enc(l) + b"\n" for l in lines))
    return 0 if s["verdict"] == "GREEN" else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--batch"]:
        # One run per line of stdin (a JSON list of arguments); one JSON line
        # of output per run: the exit status and the output as latin-1 text.
        import io
        for line in sys.stdin:
            buf = io.BytesIO()
            rc = main(["tressick"] + json.loads(line), buf)
            print(json.dumps({"rc": rc, "out": buf.getvalue().decode("latin-1")}), flush=True)
        sys.exit(0)
    sys.exit(main([os.fsdecode(a) for a in sys.argv], sys.stdout.buffer))
