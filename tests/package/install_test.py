#!/usr/bin/env python3
"""Installs the package into a fresh Debian root and runs it there.

The root is made once with debootstrap (the host's Debian release, from the
host's configured mirror) together with the package's dependencies, and
kept in /var/cache/bastrel-test-root (BASTREL_TEST_ROOT_CACHE overrides);
every run works on a throw-away overlay of it, so the cache stays pristine.

Booted with systemd-nspawn, the container shows the service's whole life:
installed, enabled and started; heartbeats in events.log; restarted by an
upgrade that keeps the administrator's settings; stopped by systemctl within
two seconds with "Beta agent stopped" in its journal; no audit rule of the
agent's left; purged without a trace. On the way: no desktop library comes
with the agent's package, the desktop package installs and goes on its own,
the agent's files are private, the unit's exposure is rated, and the
sources' start-up lines say which run under the unit's restrictions. With
BASTREL_OLD_PACKAGE naming the single package of 0.1.0~beta, a third case
upgrades from it. Where the container cannot boot (or
BASTREL_PACKAGE_TEST_NO_BOOT=1), that case skips with the reason and a
second case does as much as a chroot allows: the package installed with
apt, the unit's own commands run by hand, the agent stopped by SIGTERM, the
package purged."""

import argparse
import fcntl
import glob
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest  # noqa: E402
from pkgtest import run  # noqa: E402

ARGS = None
CACHE = os.environ.get("BASTREL_TEST_ROOT_CACHE", "/var/cache/bastrel-test-root")
PROGRAM_DIR = "/opt/varnel-bastrel"
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ROOT_ENV = {"PATH": ROOT_PATH, "LANG": "C.UTF-8", "HOME": "/root",
            "DEBIAN_FRONTEND": "noninteractive"}
# What the root needs besides the package's own dependencies.
BASE_PACKAGES = ["systemd", "systemd-sysv", "procps"]
CORE = "varnel-bastrel"
DESKTOP = "varnel-bastrel-desktop"
# What only a desktop needs; the agent's package pulls none of it.
DESKTOP_LIBRARIES = re.compile(r"^lib(gtk|gdk|ayatana|appindicator|cairo|pango|x11|wayland)")
INSTALLED_PATHS = [
    PROGRAM_DIR, "/etc/varnel-bastrel", "/etc/default/korvane", "/etc/logrotate.d/korvane",
    "/etc/xdg/autostart/lumbrel.desktop", "/lib/systemd/system/korvane.service",
    "/usr/bin/tressick", "/usr/bin/lumbrel", "/usr/bin/korvane-events",
    "/usr/bin/korvane-replay", "/usr/share/man/man8/korvane.8.gz",
    "/usr/share/doc/varnel-bastrel",
]
STOP_LIMIT = 2.0


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def debian_release():
    """The host's Debian codename, or None on another system."""
    fields = {}
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if "=" in line:
                    key, value = line.rstrip("\n").split("=", 1)
                    fields[key] = value.strip('"')
    except OSError:
        return None
    if fields.get("ID") != "debian":
        return None
    return fields.get("VERSION_CODENAME") or None


def host_apt_entries(codename):
    """(uri, suite, components) of the host's Debian sources for the release,
    its updates and its security suite, from one-line and deb822 files."""
    wanted = {codename, f"{codename}-updates", f"{codename}-security"}
    entries = []
    files = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*"))
    for path in files:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line:
                        continue
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
                if "deb" not in fields.get("types", []):
                    continue
                if fields.get("enabled", ["yes"])[0].lower() == "no":
                    continue
                for uri in fields.get("uris", [])[:1]:
                    for suite in fields.get("suites", []):
                        if suite in wanted:
                            entries.append((uri, suite, fields.get("components", ["main"])))
        elif path.endswith(".list") or path == "/etc/apt/sources.list":
            for line in text.splitlines():
                line = re.sub(r"\[[^\]]*\]", "", line.split("#", 1)[0]).split()
                if len(line) >= 3 and line[0] == "deb" and line[2] in wanted:
                    entries.append((line[1], line[2], line[3:] or ["main"]))
    return entries


def chroot_env_command(root, argv):
    """argv run as root inside `root` by chroot, in new mount and PID
    namespaces with their own /proc, so nothing stays mounted afterwards."""
    return ["unshare", "--mount", "--pid", "--fork", "--kill-child=SIGKILL",
            f"--mount-proc={os.path.join(root, 'proc')}", "chroot", root,
            "/usr/bin/env", "-i"] + [f"{k}={v}" for k, v in ROOT_ENV.items()] + argv


def chroot_run(root, argv, timeout, check=True):
    return run(chroot_env_command(root, argv), timeout=timeout, check=check)


def package_dependencies(deb, leave_out=()):
    """The names in the package's Depends (first alternative of each), less
    those in leave_out."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"], timeout=30).stdout
    names = []
    for clause in depends.split(","):
        name = clause.split("|")[0].strip().split(" ")[0]
        if name and name not in leave_out:
            names.append(name)
    return names


class CachedRoot:
    """The cached Debian root with the given packages installed, and the
    packages named in `downloads` fetched into apt's cache but not installed
    (so that a test installs them without the network). Held with a shared
    lock while in use; changed only under the exclusive lock."""

    def __init__(self, packages, downloads=()):
        self.codename = debian_release()
        self.dir = os.path.join(CACHE, self.codename)
        self.root = os.path.join(self.dir, "root")
        self.stamp = os.path.join(self.dir, "stamp.json")
        os.makedirs(self.dir, exist_ok=True)
        self.lock = open(os.path.join(CACHE, "lock"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            self._prepare(packages, downloads)
        except BaseException:
            self.lock.close()
            raise
        # Readers may share it from here on.
        fcntl.flock(self.lock, fcntl.LOCK_SH)

    def close(self):
        self.lock.close()

    def _read_stamp(self):
        try:
            with open(self.stamp) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def _mirror(self, entries):
        return os.environ.get("BASTREL_TEST_MIRROR") or next(
            (uri for uri, suite, _ in entries if suite == self.codename), None)

    def _require_mirror(self, mirror):
        """Skips the test when the mirror cannot be reached: the root cannot
        be made or completed without it."""
        if mirror is None:
            raise unittest.SkipTest(f"no Debian mirror for {self.codename} in the apt sources")
        url = f"{mirror.rstrip('/')}/dists/{self.codename}/Release"
        deadline = time.monotonic() + 90
        while True:
            try:
                with urllib.request.urlopen(url, timeout=20) as reply:
                    reply.read(1)
                return
            except (OSError, ValueError) as e:
                if time.monotonic() > deadline:
                    raise unittest.SkipTest(
                        f"the Debian mirror is out of reach ({url}: {e})") from None
                log(f"the mirror does not answer ({e}); trying again")
                time.sleep(10)

    def _write_stamp(self, stamp):
        with open(self.stamp + ".tmp", "w") as f:
            json.dump(stamp, f)
        os.replace(self.stamp + ".tmp", self.stamp)

    def _prepare(self, packages, downloads):
        stamp = self._read_stamp()
        entries = host_apt_entries(self.codename)
        mirror = self._mirror(entries)
        if stamp is None or not os.path.isdir(self.root):
            self._require_mirror(mirror)
            self._bootstrap(entries, mirror)
            stamp = {"packages": sorted(BASE_PACKAGES)}
            self._write_stamp(stamp)
        missing = sorted(set(packages) - set(stamp["packages"]))
        if missing:
            self._require_mirror(mirror)
            start = time.monotonic()
            log(f"installing into the cached root: {' '.join(missing)}")
            retries = ["-o", "Acquire::Retries=5"]
            chroot_run(self.root, ["apt-get", "update", "-q"] + retries, timeout=600)
            chroot_run(self.root, ["apt-get", "install", "-y", "-q", "--no-install-recommends"]
                       + retries + missing, timeout=1200)
            chroot_run(self.root, ["apt-get", "clean"], timeout=120)
            stamp["packages"] = sorted(set(stamp["packages"]) | set(missing))
            stamp.pop("downloads", None)  # the clean above emptied apt's cache
            self._write_stamp(stamp)
            log(f"cached root ready in {time.monotonic() - start:.0f} s")
        missing = sorted(set(downloads) - set(stamp.get("downloads", [])))
        if missing:
            self._require_mirror(mirror)
            log(f"fetching into the cached root: {' '.join(missing)}")
            retries = ["-o", "Acquire::Retries=5"]
            chroot_run(self.root, ["apt-get", "update", "-q"] + retries, timeout=600)
            chroot_run(self.root, ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                                   "--download-only"] + retries + missing, timeout=1200)
            stamp["downloads"] = sorted(set(stamp.get("downloads", [])) | set(missing))
            self._write_stamp(stamp)

    def _bootstrap(self, entries, mirror):
        for stale in (self.root, self.stamp):
            if os.path.isdir(stale):
                shutil.rmtree(stale)
            elif os.path.exists(stale):
                os.remove(stale)
        building = self.root + ".new"
        shutil.rmtree(building, ignore_errors=True)
        start = time.monotonic()
        log(f"debootstrap {self.codename} from {mirror} into {building}")
        for attempt in (1, 2):
            result = run(["debootstrap", "--variant=minbase",
                          "--include=" + ",".join(BASE_PACKAGES), self.codename, building, mirror],
                         timeout=1200, check=False)
            if result.returncode == 0:
                break
            shutil.rmtree(building, ignore_errors=True)
            failure = "debootstrap failed:\n" + result.stdout[-4000:] + result.stderr
            if attempt == 2:
                raise AssertionError(failure)
            log(failure + "\ntrying once more")
            self._require_mirror(mirror)
        with open(os.path.join(building, "etc/apt/sources.list"), "w") as f:
            for uri, suite, components in entries or [(mirror, self.codename, ["main"])]:
                f.write(f"deb {uri} {suite} {' '.join(components)}\n")
        # No services start while packages are installed into the cache.
        policy = os.path.join(building, "usr/sbin/policy-rc.d")
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
        os.rename(building, self.root)
        log(f"debootstrap done in {time.monotonic() - start:.0f} s")


class Workspace:
    """A throw-away root: an overlay over the cached one (or, where overlays
    cannot be mounted, a copy), under CACHE/runs, removed at the end. A run
    that was killed leaves its directory; the next run clears it."""

    def __init__(self, cached):
        runs = os.path.join(CACHE, "runs")
        os.makedirs(runs, exist_ok=True)
        self._clear_stale(runs)
        self.dir = tempfile.mkdtemp(prefix=f"{os.getpid()}-", dir=runs)
        self.root = os.path.join(self.dir, "merged")
        self.mounted = False
        for sub in ("upper", "work", "merged"):
            os.mkdir(os.path.join(self.dir, sub))
        result = run(["mount", "-t", "overlay", "overlay", "-o",
                      f"lowerdir={cached.root},upperdir={self.dir}/upper,workdir={self.dir}/work",
                      self.root], timeout=60, check=False)
        if result.returncode == 0:
            self.mounted = True
        else:
            log("overlay mount failed, copying the root instead: " + result.stderr.strip())
            os.rmdir(self.root)
            run(["cp", "-a", "--reflink=auto", cached.root, self.root], timeout=600)
        # The policy that kept services from starting in the cache goes.
        policy = os.path.join(self.root, "usr/sbin/policy-rc.d")
        if os.path.exists(policy):
            os.remove(policy)

    @staticmethod
    def _clear_stale(runs):
        for entry in os.listdir(runs):
            pid = entry.split("-", 1)[0]
            if pid.isdigit() and os.path.exists(f"/proc/{pid}"):
                continue
            path = os.path.join(runs, entry)
            merged = os.path.join(path, "merged")
            if os.path.ismount(merged):
                run(["umount", "-l", merged], timeout=60, check=False)
            shutil.rmtree(path, ignore_errors=True)

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def close(self):
        if self.mounted:
            result = run(["umount", self.root], timeout=60, check=False)
            if result.returncode != 0:
                run(["umount", "-l", self.root], timeout=60, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


class Container:
    """systemd-nspawn booting the workspace, in the background. Commands run
    inside through nsenter into its init."""

    def __init__(self, root, log_path):
        self.log = open(log_path, "w")
        # `timeout` ends the container even if this test is killed first.
        self.process = subprocess.Popen(
            ["timeout", "-k", "15", "1500", "systemd-nspawn", "--register=no", "--keep-unit",
             "-q", "-b", "-D", root, "--machine", "bastrel-pkgtest"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.init_pid = None

    def boot(self, limit=90):
        """Waits for the container's systemd to finish starting up. Returns
        None, or the reason it could not boot."""
        deadline = time.monotonic() + limit
        while self.init_pid is None:
            if self.process.poll() is not None:
                return f"systemd-nspawn exited with {self.process.returncode}: {self.output()}"
            if time.monotonic() > deadline:
                return f"no systemd in the container after {limit} s: {self.output()}"
            self.init_pid = self._find_init()
            time.sleep(0.2)
        while True:
            state = self.sh("systemctl is-system-running", timeout=20, check=False).stdout.strip()
            if state in ("running", "degraded"):
                return None
            if self.process.poll() is not None or time.monotonic() > deadline:
                return f"the container did not finish booting (state {state!r}): {self.output()}"
            time.sleep(0.3)

    @staticmethod
    def _children(pid):
        children = []
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    children += [int(c) for c in f.read().split()]
        except OSError:
            pass
        return children

    def _find_init(self):
        """The first systemd process below nspawn: the container's PID 1."""
        level = [self.process.pid]
        while level:
            for pid in level:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "systemd":
                            return pid
                except OSError:
                    pass
            level = [child for pid in level for child in self._children(pid)]
        return None

    def output(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()[-3000:]

    def exec(self, argv, timeout, check=True):
        return run(["nsenter", "-t", str(self.init_pid), "-a", "--wd=/", "/usr/bin/env", "-i"]
                   + [f"{k}={v}" for k, v in ROOT_ENV.items()] + argv,
                   timeout=timeout, check=check)

    def sh(self, script, timeout=60, check=True):
        return self.exec(["/bin/sh", "-c", script], timeout=timeout, check=check)

    def _descendants(self):
        found, todo = [], [self.process.pid]
        while todo:
            children = self._children(todo.pop())
            found += children
            todo += children
        return found

    def close(self):
        """Powers the container off; if it lingers, asks nspawn to end it
        (through timeout, which passes SIGTERM on); at last kills the
        container's init (and with it every process inside) and nspawn."""
        if self.process.poll() is None and self.init_pid is not None:
            run(["nsenter", "-t", str(self.init_pid), "-a", "systemctl", "poweroff"],
                timeout=20, check=False)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                for pid in ([self.init_pid] if self.init_pid else []) + self._descendants():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.process.kill()
                self.process.wait(timeout=10)
        self.log.close()


def upgraded_copy(deb, workdir):
    """The same package with a higher version, for the upgrade step."""
    tree = os.path.join(workdir, "upgrade-tree")
    run(["dpkg-deb", "-R", deb, tree], timeout=120)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    version = re.search(r"(?m)^Version: (.*)$", text).group(1)
    new_version = version + "+upgradetest1"
    with open(control, "w") as f:
        f.write(text.replace(f"Version: {version}", f"Version: {new_version}"))
    out = os.path.join(workdir, "varnel-bastrel-upgrade.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, out], timeout=300)
    shutil.rmtree(tree)
    return out, new_version


def heartbeats(path):
    """The heartbeat events in an events.log (complete lines only: the agent
    may be writing the last one)."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []
    events = [json.loads(line) for line in lines]
    return [e for e in events if e.get("event_type") == "heartbeat"]


def host_rules_naming(marker):
    """The host's audit rules of the agent's key that name `marker`, or None
    when the host's audit rules cannot be listed."""
    if pkgtest.missing_tools("auditctl"):
        return None
    result = run(["auditctl", "-l"], timeout=30, check=False)
    if result.returncode != 0:
        return None
    return [line for line in result.stdout.splitlines() if "varnel_cred" in line and marker in line]


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


def installed_desktop_libraries(container):
    listed = container.sh("dpkg-query -W -f='${Package} ${Status}\\n'").stdout
    return sorted(line.split()[0] for line in listed.splitlines()
                  if line.endswith("install ok installed") and DESKTOP_LIBRARIES.match(line))


def source_lines(journal):
    """The agent's start-up lines about its event sources: the kernel event
    source, the file event source, and the audit watcher's."""
    wanted = ("Kernel event source:", "File event source:", "auditd_watcher")
    return [line for line in journal.splitlines() if any(w in line for w in wanted)]


class InstallTest(unittest.TestCase):
    boot_worked = False

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (debootstrap, mounts, containers)")
        if debian_release() is None:
            raise unittest.SkipTest("needs a Debian host (the root is made from its release)")
        missing = pkgtest.missing_tools("debootstrap", "dpkg-deb", "unshare", "chroot", "mount")
        if missing:
            raise unittest.SkipTest("not installed: " + ", ".join(missing)
                                    + " (scripts/install-deps installs them)")
        cls.deb = pkgtest.find_deb(ARGS.deb_dir, CORE)
        cls.desktop_deb = pkgtest.find_deb(ARGS.deb_dir, DESKTOP)
        start = time.monotonic()
        # The root holds what the agent's package needs, so that a desktop
        # library found installed after it can only have come with it;
        # lumbrel's libraries are fetched, not installed.
        cls.cached = CachedRoot(BASE_PACKAGES + package_dependencies(cls.deb),
                                downloads=package_dependencies(cls.desktop_deb, leave_out=(CORE,)))
        log(f"cached root {cls.cached.root} ready after {time.monotonic() - start:.1f} s")

    @classmethod
    def tearDownClass(cls):
        cls.cached.close()

    def setUp(self):
        self.start = time.monotonic()
        self.tmp = tempfile.mkdtemp(prefix="bastrel-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.workspace = Workspace(self.cached)
        self.addCleanup(self.workspace.close)
        # A home with a credential directory no other machine has: an audit
        # rule naming it can only come from this test's agent.
        self.marker = "/home/bastrel-pkgtest-" + secrets.token_hex(4)
        os.makedirs(self.workspace.path(self.marker + "/.ssh"))
        with open(self.workspace.path(self.marker + "/.ssh/id_ed25519"), "w") as f:
            f.write("not a key\n")
        self.deb_inside = "/root/" + os.path.basename(self.deb)
        shutil.copy(self.deb, self.workspace.path(self.deb_inside))
        self.desktop_deb_inside = "/root/" + os.path.basename(self.desktop_deb)
        shutil.copy(self.desktop_deb, self.workspace.path(self.desktop_deb_inside))

    def step(self, what):
        log(f"{time.monotonic() - self.start:6.1f} s  {what}")

    def source_lines_of(self, container, unit):
        """The start-up lines of a service's sources, from its journal (the
        kernel and the file event source's; the audit watcher's if it has
        one), without their time stamps."""
        deadline = time.monotonic() + 60
        while True:
            journal = container.sh(f"journalctl -u {unit} -o cat --no-pager").stdout
            lines = sorted({re.sub(r"^.*?\[(INFO|WARNING|ERROR)\] ", "", line)
                            for line in source_lines(journal)})
            if (any("Kernel event source:" in l for l in lines)
                    and any("File event source:" in l for l in lines)):
                return lines
            self.assertLess(time.monotonic(), deadline,
                            f"{unit} did not say which sources run:\n{journal}")
            time.sleep(0.5)

    def assert_purged(self):
        for path in INSTALLED_PATHS:
            self.assertFalse(os.path.lexists(self.workspace.path(path)), f"{path} left by purge")
        for pattern in ("etc/systemd/system/*.wants/korvane.service",
                        "etc/systemd/system/korvane.service",
                        "var/lib/systemd/deb-systemd-helper-enabled/**/*korvane*",
                        "var/lib/systemd/deb-systemd-helper-masked/*korvane*"):
            left = glob.glob(self.workspace.path(pattern), recursive=True)
            self.assertEqual(left, [], f"left by purge: {left}")

    # -- booted -----------------------------------------------------------

    def test_a_service_in_a_booted_container(self):
        if os.environ.get("BASTREL_PACKAGE_TEST_NO_BOOT") == "1":
            self.skipTest("booting turned off by BASTREL_PACKAGE_TEST_NO_BOOT=1")
        missing = pkgtest.missing_tools("systemd-nspawn", "nsenter", "timeout")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing) + " (package systemd-container)")
        container = Container(self.workspace.root, os.path.join(self.tmp, "nspawn.log"))
        self.addCleanup(container.close)
        reason = container.boot()
        if reason:
            self.skipTest("the container cannot boot here: " + reason)
        type(self).boot_worked = True
        self.step("booted")

        # Installed, enabled, started.
        container.exec(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        self.deb_inside], timeout=900)
        self.step("installed")
        self.assertEqual(container.sh("systemctl is-enabled korvane", check=False).stdout.strip(),
                         "enabled")
        self.assertEqual(container.sh("systemctl is-active korvane", check=False).stdout.strip(),
                         "active")
        conffiles = container.sh("dpkg-query -W -f='${Conffiles}' varnel-bastrel").stdout
        for conffile in ("/etc/varnel-bastrel/config.json", "/etc/default/korvane",
                         "/etc/logrotate.d/korvane"):
            self.assertIn(conffile, conffiles)
        # A server gets no desktop toolkit with the agent.
        self.assertEqual(installed_desktop_libraries(container), [])
        # The API key's file is root's alone.
        self.assertEqual(mode_of(self.workspace.path("/etc/varnel-bastrel/config.json")), 0o600)
        exposure = container.sh("systemd-analyze security --no-pager korvane.service",
                                check=False).stdout
        level = re.search(r"Overall exposure level for korvane\.service: ([0-9.]+)", exposure)
        self.assertIsNotNone(level, exposure)
        self.step(f"systemd-analyze security: exposure {level.group(1)}")
        self.assertLessEqual(float(level.group(1)), 4.5, exposure)
        check = container.exec([PROGRAM_DIR + "/korvane", "--check-config"], timeout=30,
                               check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn(f"config: {PROGRAM_DIR}/config.json", check.stdout)
        self.assertIn("server URL: none", check.stdout)
        # A config.json its group could write is refused, and the fix names
        # the file in /etc that the program directory's link leads to.
        container.sh("chmod 0660 /etc/varnel-bastrel/config.json")
        refused = container.exec([PROGRAM_DIR + "/korvane", "--check-config"], timeout=30,
                                 check=False)
        container.sh("chmod 0600 /etc/varnel-bastrel/config.json")
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertIn("refused because it is writable by its group (mode 0660); fix it with: "
                      "chmod go-w '/etc/varnel-bastrel/config.json'", refused.stderr)
        verify = container.sh("systemd-analyze verify --man=no /lib/systemd/system/korvane.service 2>&1", check=False)
        self.assertEqual(verify.returncode, 0, verify.stdout)

        # Heartbeat in the program directory's events.log.
        events = self.workspace.path(PROGRAM_DIR + "/events.log")
        deadline = time.monotonic() + 60
        while not heartbeats(events):
            self.assertLess(time.monotonic(), deadline, "no heartbeat in events.log after 60 s:\n"
                            + container.sh("journalctl -u korvane -o cat", check=False).stdout)
            time.sleep(0.3)
        beat = heartbeats(events)[0]
        self.assertEqual(beat["source_component"], "korvane")
        self.assertEqual(beat["data"]["version"], "0.1.0-beta")
        self.step("heartbeat written")
        journal = container.sh("journalctl -u korvane -o cat --no-pager").stdout
        self.assertIn("Aggregator: local-only", journal)
        self.assertEqual(mode_of(events), 0o600)

        # Under the unit's restrictions every source says at start whether it
        # runs and, if not, why. What a source cannot do in this container
        # (load eBPF programs, bind the process connector, set up fanotify:
        # systemd-nspawn withholds those) it cannot do either when the agent
        # runs as a plain service of the container, without the unit's
        # restrictions: the two say the same.
        restricted = self.source_lines_of(container, "korvane")
        container.sh("systemd-run --unit=korvane-plain --collect --property="
                     f"WorkingDirectory={PROGRAM_DIR} {PROGRAM_DIR}/korvane --local-only")
        try:
            plain = self.source_lines_of(container, "korvane-plain")
        finally:
            container.sh("systemctl stop korvane-plain", check=False)
        log("the sources in the container, under the unit:\n  " + "\n  ".join(restricted)
            + "\nand as a plain service:\n  " + "\n  ".join(plain))
        self.assertEqual(restricted, plain)
        if not any("auditd_watcher" in line for line in restricted):
            # The watcher says nothing without auditctl (auditd is only
            # recommended, and not installed here).
            self.assertNotEqual(container.sh("command -v auditctl", check=False).returncode, 0)
            log("audit: no auditctl in the container (auditd is only recommended)")

        # The desktop package: lumbrel and its toolkit, its autostart entry;
        # removed again without touching the agent.
        container.exec(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        self.desktop_deb_inside], timeout=900)
        self.step("desktop package installed")
        self.assertTrue(installed_desktop_libraries(container))
        self.assertEqual(container.sh("dpkg-query -S /etc/xdg/autostart/lumbrel.desktop"
                                      " /usr/bin/lumbrel | cut -d: -f1 | sort -u").stdout.strip(),
                         DESKTOP)
        self.assertEqual(container.exec(["lumbrel", "--version"], timeout=30).stdout.strip(),
                         "lumbrel 0.1.0-beta")
        container.exec(["apt-get", "purge", "-y", "-q", DESKTOP], timeout=300)
        self.assertFalse(os.path.lexists(self.workspace.path("/etc/xdg/autostart/lumbrel.desktop")))
        self.assertEqual(container.sh("systemctl is-active korvane", check=False).stdout.strip(),
                         "active")

        # An upgrade restarts the agent and keeps the administrator's files.
        container.sh(f"printf '%s\\n' '{{\"x_configured\": true}}' > /etc/varnel-bastrel/config.json"
                     " && echo 'KORVANE_ARGS=\"--poll-only\"' > /etc/default/korvane")
        before = container.sh("systemctl show korvane -p MainPID --value").stdout.strip()
        upgrade, new_version = upgraded_copy(self.deb, self.tmp)
        shutil.copy(upgrade, self.workspace.path("/root/upgrade.deb"))
        container.exec(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        "/root/upgrade.deb"], timeout=600)
        self.step("upgraded")
        self.assertEqual(container.sh("dpkg-query -W -f='${Version}' varnel-bastrel").stdout,
                         new_version)
        after = container.sh("systemctl show korvane -p MainPID --value").stdout.strip()
        self.assertEqual(container.sh("systemctl is-active korvane", check=False).stdout.strip(),
                         "active")
        self.assertNotEqual(after, before, "the upgrade did not restart the agent")
        with open(self.workspace.path("/etc/varnel-bastrel/config.json")) as f:
            self.assertEqual(json.load(f), {"x_configured": True})
        with open(self.workspace.path("/etc/default/korvane")) as f:
            self.assertEqual(f.read(), 'KORVANE_ARGS="--poll-only"\n')
        self.assertFalse(glob.glob(self.workspace.path("/etc/varnel-bastrel/*.dpkg-*")))
        self.assertIn("--poll-only", container.sh(f"cat /proc/{after}/cmdline | tr '\\0' ' '").stdout)

        # systemctl stop: quick, clean, logged.
        rules_while_running = host_rules_naming(self.marker)
        began = time.monotonic()
        container.sh("systemctl stop korvane", timeout=60)
        took = time.monotonic() - began
        self.step(f"stopped in {took:.2f} s")
        self.assertLess(took, STOP_LIMIT, f"systemctl stop took {took:.2f} s")
        state = dict(line.split("=", 1) for line in container.sh(
            "systemctl show korvane -p ActiveState -p Result -p ExecMainCode -p ExecMainStatus"
        ).stdout.split())
        # ExecMainCode 1 is CLD_EXITED: the agent ended on its own, not by a signal.
        self.assertEqual(state, {"ActiveState": "inactive", "Result": "success",
                                 "ExecMainCode": "1", "ExecMainStatus": "0"})
        # Two runs ended: the one the upgrade restarted and the one stopped.
        deadline = time.monotonic() + 10
        while True:
            journal = container.sh("journalctl -u korvane -o cat --no-pager").stdout
            stopped = journal.count("Beta agent stopped")
            if stopped >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        self.assertEqual(stopped, 2, "expected two 'Beta agent stopped' lines:\n" + journal)

        # No audit rule of the agent's stays: none inside the container (the
        # audit tools are absent there, or list none) and none on the host
        # that names this container's credential directory.
        if container.sh("command -v auditctl", check=False).returncode == 0:
            listed = container.sh("auditctl -l", check=False)
            if listed.returncode == 0:
                self.assertNotIn("varnel_cred", listed.stdout)
        after_stop = host_rules_naming(self.marker)
        log(f"host rules naming the container's home: while running {rules_while_running}, "
            f"after the stop {after_stop}")
        if after_stop is not None:
            self.assertEqual(after_stop, [])

        # Purge: every installed file, the agent's own files and the
        # enablement gone.
        container.exec(["apt-get", "purge", "-y", "-q", "varnel-bastrel"], timeout=300)
        self.step("purged")
        self.assert_purged()
        self.assertNotEqual(container.sh("dpkg-query -W -f='${Status}' varnel-bastrel",
                                         check=False).stdout, "install ok installed")
        self.assertEqual(container.sh("pgrep -x korvane", check=False).returncode, 1)

    # -- upgrade from the single package ---------------------------------

    def test_c_upgrade_from_the_single_package(self):
        """The single package of 0.1.0~beta (named by BASTREL_OLD_PACKAGE),
        installed and configured, upgraded to the agent's package alone: the
        settings stay, become private, lumbrel and its autostart entry go;
        the desktop package then brings them back."""
        old_deb = os.environ.get("BASTREL_OLD_PACKAGE")
        if not old_deb:
            self.skipTest("BASTREL_OLD_PACKAGE names no single varnel-bastrel 0.1.0~beta package")
        if os.environ.get("BASTREL_PACKAGE_TEST_NO_BOOT") == "1":
            self.skipTest("booting turned off by BASTREL_PACKAGE_TEST_NO_BOOT=1")
        self.assertEqual(run(["dpkg-deb", "-f", old_deb, "Package", "Version"],
                             timeout=30).stdout.split(), ["Package:", CORE, "Version:", "0.1.0~beta"])
        shutil.copy(old_deb, self.workspace.path("/root/old.deb"))
        container = Container(self.workspace.root, os.path.join(self.tmp, "nspawn.log"))
        self.addCleanup(container.close)
        reason = container.boot()
        if reason:
            self.skipTest("the container cannot boot here: " + reason)
        container.exec(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        "/root/old.deb"], timeout=900)
        self.step("single package installed")
        events = self.workspace.path(PROGRAM_DIR + "/events.log")
        deadline = time.monotonic() + 60
        while not heartbeats(events):
            self.assertLess(time.monotonic(), deadline, "no heartbeat from the old agent")
            time.sleep(0.3)
        container.sh(f"printf '%s\\n' '{{\"x_configured\": true}}' > /etc/varnel-bastrel/config.json"
                     " && chmod 0644 /etc/varnel-bastrel/config.json"
                     " && echo 'KORVANE_ARGS=\"--poll-only\"' > /etc/default/korvane")
        self.assertNotEqual(mode_of(events) & 0o077, 0, "the old agent's log was private already")

        container.exec(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        self.deb_inside], timeout=900)
        self.step("upgraded to the agent's package alone")
        version = container.sh(f"dpkg-query -W -f='${{Version}}' {CORE}").stdout
        self.assertNotEqual(version, "0.1.0~beta")
        with open(self.workspace.path("/etc/varnel-bastrel/config.json")) as f:
            self.assertEqual(json.load(f), {"x_configured": True})
        with open(self.workspace.path("/etc/default/korvane")) as f:
            self.assertEqual(f.read(), 'KORVANE_ARGS="--poll-only"\n')
        self.assertFalse(glob.glob(self.workspace.path("/etc/varnel-bastrel/*.dpkg-*")))
        # Made private by the upgrade.
        self.assertEqual(mode_of(self.workspace.path("/etc/varnel-bastrel/config.json")), 0o600)
        self.assertEqual(mode_of(events), 0o600)
        # lumbrel went, and with it its autostart entry: nothing would start.
        for gone in ("/usr/bin/lumbrel", "/etc/xdg/autostart/lumbrel.desktop"):
            self.assertFalse(os.path.lexists(self.workspace.path(gone)), gone)
        self.assertEqual(container.sh("systemctl is-active korvane", check=False).stdout.strip(),
                         "active")
        check = container.exec([PROGRAM_DIR + "/korvane", "--check-config"], timeout=30,
                               check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        container.exec(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        self.desktop_deb_inside], timeout=900)
        self.step("desktop package installed")
        self.assertEqual(container.sh("dpkg-query -S /etc/xdg/autostart/lumbrel.desktop"
                                      " | cut -d: -f1").stdout.strip(), DESKTOP)
        self.assertTrue(os.path.exists(self.workspace.path("/usr/bin/lumbrel")))

    # -- chroot, where booting is impossible -----------------------------

    def test_b_unit_by_hand_in_a_chroot(self):
        if self.boot_worked:
            self.skipTest("the booted container covered the service")
        root = self.workspace.root
        chroot_run(root, ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                          self.deb_inside], timeout=900)
        self.step("installed")
        wants = self.workspace.path("/etc/systemd/system/multi-user.target.wants/korvane.service")
        self.assertEqual(os.readlink(wants), "/lib/systemd/system/korvane.service")

        # The unit's commands, as systemd would run them.
        unit = {}
        with open(self.workspace.path("/lib/systemd/system/korvane.service")) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    unit[key] = value
        env_file = unit["EnvironmentFile"].lstrip("-")
        args = chroot_run(root, ["/bin/sh", "-c", f'. {env_file}; printf %s "$KORVANE_ARGS"'],
                          timeout=30).stdout
        argv = [word if word != "$KORVANE_ARGS" else None for word in unit["ExecStart"].split()]
        argv = [w for w in argv if w] + shlex.split(args)
        command = f"cd {shlex.quote(unit['WorkingDirectory'])} && exec " + shlex.join(argv)
        output_path = os.path.join(self.tmp, "agent.out")
        with open(output_path, "w") as output:
            agent = subprocess.Popen(chroot_env_command(root, ["/bin/sh", "-c", command]),
                                     stdin=subprocess.DEVNULL, stdout=output,
                                     stderr=subprocess.STDOUT)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait(10)))
        events = self.workspace.path(PROGRAM_DIR + "/events.log")
        deadline = time.monotonic() + 60
        while not heartbeats(events):
            self.assertIsNone(agent.poll(), "the agent ended:\n" + open(output_path).read())
            self.assertLess(time.monotonic(), deadline, "no heartbeat in events.log after 60 s")
            time.sleep(0.3)
        self.step("heartbeat written")

        # SIGTERM (systemd's KillSignal) to the agent itself, below unshare.
        self.assertEqual(unit["KillSignal"], "SIGTERM")
        agent_pid = None
        deadline = time.monotonic() + 10
        while agent_pid is None:
            self.assertLess(time.monotonic(), deadline, "the agent's process was not found")
            for pid in [p for p in os.listdir("/proc") if p.isdigit()]:
                try:
                    if os.readlink(f"/proc/{pid}/exe") == self.workspace.path(argv[0]):
                        agent_pid = int(pid)
                except OSError:
                    pass
            time.sleep(0.1)
        began = time.monotonic()
        os.kill(agent_pid, signal.SIGTERM)
        try:
            status = agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        self.assertIsNotNone(status, "the agent did not end within 30 s of SIGTERM")
        took = time.monotonic() - began
        self.step(f"stopped in {took:.2f} s")
        self.assertLess(took, STOP_LIMIT)
        self.assertEqual(status, 0)
        with open(output_path) as f:
            self.assertIn("Beta agent stopped", f.read())
        post = unit["ExecStopPost"]
        self.assertTrue(post.startswith("-"))
        if os.path.exists(self.workspace.path(post[1:].split()[0])):
            chroot_run(root, post[1:].split(), timeout=30, check=False)
        after_stop = host_rules_naming(self.marker)
        if after_stop is not None:
            self.assertEqual(after_stop, [])

        chroot_run(root, ["apt-get", "purge", "-y", "-q", "varnel-bastrel"], timeout=300)
        self.step("purged")
        self.assert_purged()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb-dir", required=True)
    pkgtest.main(parser)
