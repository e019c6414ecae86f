#!/usr/bin/env python3
"""Checks the two built Debian packages (the agent's, and the desktop one
with lumbrel) without installing them: their control fields and
dependencies (no desktop toolkit for the agent's), the files each holds (and
nothing else), conffiles, lintian's verdict, the systemd unit as
systemd-analyze sees it in the unpacked tree and the exposure it rates, and
the man pages against the programs' own help."""

import argparse
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest  # noqa: E402
from pkgtest import run  # noqa: E402

ARGS = None

PROGRAM_DIR = "opt/varnel-bastrel"
CORE = "varnel-bastrel"
DESKTOP = "varnel-bastrel-desktop"
# Every file each package holds (directories aside), with its mode; a link
# with its target.
EXPECTED_FILES = {
    CORE: {
        f"{PROGRAM_DIR}/korvane": 0o755,
        f"{PROGRAM_DIR}/config.json": "/etc/varnel-bastrel/config.json",
        # It holds the API key.
        "etc/varnel-bastrel/config.json": 0o600,
        "etc/varnel-bastrel/chains.d/linux-baseline.yaml": 0o644,
        "usr/share/varnel-bastrel/chains/linux-baseline.yaml": 0o644,
        "etc/default/korvane": 0o644,
        "etc/logrotate.d/korvane": 0o644,
        "lib/systemd/system/korvane.service": 0o644,
        "usr/bin/tressick": 0o755,
        "usr/bin/korvane-events": 0o755,
        "usr/bin/korvane-replay": 0o755,
        "usr/share/doc/varnel-bastrel/copyright": 0o644,
        "usr/share/doc/varnel-bastrel/changelog.Debian.gz": 0o644,
        "usr/share/doc/varnel-bastrel/chains.md": 0o644,
        "usr/share/doc/varnel-bastrel/examples/tune-credential-egress.yaml": 0o644,
        "usr/share/lintian/overrides/varnel-bastrel": 0o644,
        "usr/share/man/man8/korvane.8.gz": 0o644,
        "usr/share/man/man1/tressick.1.gz": 0o644,
        "usr/share/man/man1/korvane-events.1.gz": 0o644,
        "usr/share/man/man1/korvane-replay.1.gz": 0o644,
    },
    DESKTOP: {
        "etc/xdg/autostart/lumbrel.desktop": 0o644,
        "usr/bin/lumbrel": 0o755,
        "usr/share/doc/varnel-bastrel-desktop/copyright": 0o644,
        "usr/share/doc/varnel-bastrel-desktop/changelog.Debian.gz": 0o644,
        "usr/share/man/man1/lumbrel.1.gz": 0o644,
    },
}
# The package of each program, where the package puts it, and its man page.
PROGRAMS = {
    "korvane": (CORE, f"{PROGRAM_DIR}/korvane", "usr/share/man/man8/korvane.8.gz"),
    "tressick": (CORE, "usr/bin/tressick", "usr/share/man/man1/tressick.1.gz"),
    "lumbrel": (DESKTOP, "usr/bin/lumbrel", "usr/share/man/man1/lumbrel.1.gz"),
    "korvane-events": (CORE, "usr/bin/korvane-events", "usr/share/man/man1/korvane-events.1.gz"),
    "korvane-replay": (CORE, "usr/bin/korvane-replay", "usr/share/man/man1/korvane-replay.1.gz"),
}
# What only a desktop needs; a server installing the agent gets none of it.
DESKTOP_LIBRARIES = re.compile(r"^lib(gtk|gdk|ayatana|appindicator|cairo|pango|x11|wayland)")


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name], timeout=30).stdout.strip()


def dependency_names(depends):
    """The package names of a Depends value, every alternative included."""
    names = set()
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            name = alternative.strip().split(" ")[0].split(":")[0]
            if name:
                names.add(name)
    return names


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.debs = {pkg: pkgtest.find_deb(ARGS.deb_dir, pkg) for pkg in (CORE, DESKTOP)}
        cls.tmp = tempfile.mkdtemp(prefix="bastrel-package-")
        cls.roots, cls.members = {}, {}
        for pkg, deb in cls.debs.items():
            cls.roots[pkg] = os.path.join(cls.tmp, pkg)
            run(["dpkg-deb", "-R", deb, cls.roots[pkg]], timeout=60)
            fsys = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                                  timeout=60, check=True).stdout
            with tarfile.open(fileobj=io.BytesIO(fsys)) as tar:
                members = {m.name.lstrip("./").rstrip("/"): m for m in tar.getmembers()}
            members.pop("", None)
            cls.members[pkg] = members

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, rel, pkg=CORE):
        return os.path.join(self.roots[pkg], rel)

    def program(self, name):
        pkg, rel, _ = PROGRAMS[name]
        return self.path(rel, pkg)

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"], timeout=30).stdout.strip()
        for pkg, deb in self.debs.items():
            with self.subTest(package=pkg):
                self.assertEqual(field(deb, "Package"), pkg)
                self.assertEqual(field(deb, "Version"), ARGS.version)
                self.assertEqual(field(deb, "Architecture"), arch)
                self.assertEqual(field(deb, "Maintainer"),
                                 "Varnel Bastrel <security@varnel.invalid>")
                self.assertEqual(field(deb, "Section"), "admin")
                description = field(deb, "Description").splitlines()
                self.assertTrue(description and 0 < len(description[0]) <= 80, description)
                self.assertGreaterEqual(len(description), 3, "the long description is missing")
        # The package's version is the Debian form of the programs' release,
        # with a revision of the packaging's own.
        upstream, revision = ARGS.version.rsplit("-", 1)
        self.assertEqual(upstream.replace("~", "-"), "0.1.0-beta")
        self.assertTrue(revision.isdigit(), revision)

    def test_packages_depend_on_each_other_one_way(self):
        core = self.debs[CORE]
        desktop = self.debs[DESKTOP]
        self.assertNotIn(DESKTOP, dependency_names(field(core, "Depends")))
        self.assertIn(DESKTOP, dependency_names(field(core, "Suggests")))
        clauses = [c.strip() for c in field(desktop, "Depends").split(",")]
        self.assertIn(f"{CORE} (= {ARGS.version})", clauses)
        # The desktop package takes over files the single package had.
        for name in ("Replaces", "Breaks"):
            self.assertEqual(field(desktop, name), f"{CORE} (<< {ARGS.version})")
        # A server that installs the agent gets no desktop toolkit.
        desktop_libraries = [d for d in dependency_names(field(core, "Depends"))
                             if DESKTOP_LIBRARIES.match(d)]
        self.assertEqual(desktop_libraries, [])
        self.assertTrue([d for d in dependency_names(field(desktop, "Depends"))
                         if DESKTOP_LIBRARIES.match(d)], "lumbrel's toolkit is not in Depends")

    def test_depends_covers_every_linked_library(self):
        """Each shared library a packaged program needs comes from a package
        named in its package's Depends (found through the libraries this host
        resolves)."""
        pkgtest.require_tools(self, "readelf", "ldd")
        self.assertIn("init-system-helpers", dependency_names(field(self.debs[CORE], "Depends")))
        for program, (pkg, rel, _) in PROGRAMS.items():
            depends = dependency_names(field(self.debs[pkg], "Depends"))
            self.assertFalse({d for d in depends if d.endswith("-dev")}, depends)
            binary = self.path(rel, pkg)
            dynamic = run(["readelf", "-d", binary], timeout=30).stdout
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
            self.assertTrue(needed, program)
            listing = run(["ldd", binary], timeout=30).stdout
            resolved = dict(re.findall(r"(?m)^\s*(\S+) => (/\S+)", listing))
            # The dynamic loader is listed by its path alone.
            for path in re.findall(r"(?m)^\s*(/\S+) \(0x", listing):
                resolved.setdefault(os.path.basename(path), path)
            for soname in needed:
                with self.subTest(program=program, library=soname):
                    self.assertIn(soname, resolved, f"{program} needs {soname}, not found here")
                    owner = None
                    for candidate in (resolved[soname], os.path.realpath(resolved[soname])):
                        found = run(["dpkg", "-S", candidate], timeout=30, check=False)
                        if found.returncode == 0:
                            owner = found.stdout.split(":")[0].strip()
                            break
                    self.assertIsNotNone(owner, f"no package owns {resolved[soname]}")
                    # The dependency may name a virtual package the owner provides.
                    provides = run(["dpkg-query", "-W", "-f=${Provides}", owner], timeout=30).stdout
                    self.assertTrue(({owner} | dependency_names(provides)) & depends,
                                    f"{soname} comes from {owner}, not in {pkg}'s Depends")

    def test_files_and_modes(self):
        for pkg, expected in EXPECTED_FILES.items():
            members = self.members[pkg]
            files = {name: m for name, m in members.items() if not m.isdir()}
            self.assertEqual(sorted(files), sorted(expected), pkg)
            for name, want in expected.items():
                m = files[name]
                with self.subTest(file=name):
                    self.assertEqual((m.uname, m.gname), ("root", "root"))
                    if isinstance(want, str):
                        self.assertTrue(m.issym())
                        self.assertEqual(m.linkname, want)
                    else:
                        self.assertTrue(m.isfile())
                        self.assertEqual(m.mode & 0o7777, want)
            for name, m in members.items():
                if m.isdir():
                    self.assertEqual(m.mode & 0o7777, 0o755, name)
        self.assertTrue(self.members[CORE][f"{PROGRAM_DIR}/registry"].isdir())
        for program in PROGRAMS:
            sections = run(["readelf", "-S", self.program(program)], timeout=30).stdout
            self.assertNotIn(".symtab", sections, f"{program} is not stripped")

    def test_conffiles_are_every_file_in_etc(self):
        for pkg in (CORE, DESKTOP):
            with self.subTest(package=pkg):
                with open(self.path("DEBIAN/conffiles", pkg)) as f:
                    conffiles = sorted(line.strip() for line in f if line.strip())
                in_etc = sorted("/" + n for n, m in self.members[pkg].items()
                                if n.startswith("etc/") and not m.isdir())
                self.assertEqual(conffiles, in_etc)
        for script in ("preinst", "postinst", "prerm", "postrm"):
            mode = os.stat(self.path(f"DEBIAN/{script}")).st_mode & 0o7777
            self.assertEqual(mode, 0o755, script)
            run(["sh", "-n", self.path(f"DEBIAN/{script}")], timeout=30)
        # The desktop package has no service to start or stop.
        self.assertEqual(sorted(os.listdir(self.path("DEBIAN", DESKTOP))),
                         ["conffiles", "control", "md5sums"])

    def test_settings_files(self):
        with open(self.path("etc/varnel-bastrel/config.json")) as f:
            config = json.load(f)
        self.assertIsInstance(config, dict)
        # No server: the agent runs local-only until one is configured.
        self.assertFalse(config.get("server_url"))
        self.assertFalse(config.get("api_key"))
        # The defaults file is shell syntax for systemd and for sh alike.
        args = run(["sh", "-c", '. "$1" && printf "[%s]" "$KORVANE_ARGS"', "sh",
                    self.path("etc/default/korvane")], timeout=30).stdout
        self.assertEqual(args, "[]")
        with open(self.path("etc/logrotate.d/korvane")) as f:
            rule = f.read()
        self.assertIn("/opt/varnel-bastrel/events.log", rule)
        self.assertNotIn("copytruncate", rule)
        for pkg in (CORE, DESKTOP):
            with gzip.open(self.path(f"usr/share/doc/{pkg}/changelog.Debian.gz", pkg), "rt") as f:
                first = f.readline()
            # Both come from the one source, named after the agent's package.
            self.assertTrue(first.startswith(f"{CORE} ({ARGS.version}) "), first)

    def test_lintian_reports_no_errors_and_no_missing_hardening(self):
        pkgtest.require_tools(self, "lintian")
        for pkg, deb in self.debs.items():
            with self.subTest(package=pkg):
                result = run(["lintian", "--pedantic", "--display-info", "--show-overrides", deb], timeout=500,
                             check=False)
                output = result.stdout + result.stderr
                print(f"\nlintian {pkg}:\n" + output)
                errors = [line for line in output.splitlines() if line.startswith("E:")]
                self.assertEqual(errors, [])
                # Not even overridden: every binary carries Debian's hardening
                # (lintian notes its absence at the info level).
                self.assertNotRegex(output, r"hardening-no-")
                # lintian's own failure (not a finding) shows as a status above 1.
                self.assertLessEqual(result.returncode, 2, output)

    def test_unit_exposure_is_at_most_4_5(self):
        """systemd-analyze security rates the shipped unit, offline (systemd
        need not be this host's init)."""
        pkgtest.require_tools(self, "systemd-analyze")
        unit = self.path("lib/systemd/system/korvane.service")
        result = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", unit],
                     timeout=60, check=False)
        output = result.stdout + result.stderr
        if "--offline" in output and "unrecognized" in output:
            self.skipTest("this systemd-analyze cannot rate a unit offline")
        print(output)
        m = re.search(r"Overall exposure level for korvane\.service: ([0-9.]+)", output)
        self.assertIsNotNone(m, output)
        self.assertLessEqual(float(m.group(1)), 4.5, output)

    def test_unit_verifies_in_the_unpacked_tree(self):
        """systemd-analyze verify with the package's files as the root, the
        host's own units beside them (for the targets the unit names) and
        the package's man pages for its Documentation=."""
        pkgtest.require_tools(self, "systemd-analyze", "man")
        host_units = "/usr/lib/systemd/system"
        if not os.path.isdir(host_units):
            self.skipTest(f"no {host_units} on this host")
        root = os.path.join(self.tmp, "verify-root")
        shutil.copytree(self.roots[CORE], root, symlinks=True,
                        ignore=shutil.ignore_patterns("DEBIAN"))
        shutil.copytree(host_units, os.path.join(root, "usr/lib/systemd/system"), symlinks=True,
                        dirs_exist_ok=True)
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        verify = ["systemd-analyze", "verify", f"--root={root}", "korvane.service"]
        result = run(verify, timeout=60, check=False, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("korvane", result.stdout + result.stderr)
        # The check has teeth: without the program the same run fails.
        os.rename(os.path.join(root, PROGRAM_DIR, "korvane"), os.path.join(root, "korvane.moved"))
        result = run(verify, timeout=60, check=False, env=env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("/opt/varnel-bastrel/korvane", result.stdout + result.stderr)

    def test_unit_settings(self):
        with open(self.path("lib/systemd/system/korvane.service")) as f:
            unit = f.read()
        settings = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
        self.assertEqual(
            settings["ExecStart"],
            ["/opt/varnel-bastrel/korvane --chains /etc/varnel-bastrel/chains.d $KORVANE_ARGS"],
        )
        self.assertEqual(settings["EnvironmentFile"], ["-/etc/default/korvane"])
        self.assertEqual(settings["WorkingDirectory"], ["/opt/varnel-bastrel"])
        self.assertLessEqual(int(settings["TimeoutStopSec"][0]), 30)
        # Least privilege, yet the real /tmp (drop directories are watched
        # there) and the capabilities the sources need.
        self.assertNotIn("PrivateTmp", settings)
        self.assertEqual(settings["UMask"], ["0077"])
        self.assertEqual(settings["NoNewPrivileges"], ["yes"])
        self.assertEqual(settings["ProtectSystem"], ["strict"])
        self.assertEqual(settings["ReadWritePaths"], ["/opt/varnel-bastrel"])
        caps = set(" ".join(settings["CapabilityBoundingSet"]).split())
        self.assertTrue({"CAP_BPF", "CAP_PERFMON", "CAP_SYS_ADMIN", "CAP_AUDIT_CONTROL",
                         "CAP_KILL"} <= caps, caps)
        self.assertFalse({"CAP_DAC_OVERRIDE", "CAP_SYS_MODULE", "CAP_SETUID", "CAP_CHOWN"} & caps)
        stop_post = settings["ExecStopPost"][0]
        self.assertTrue(stop_post.startswith("-"), stop_post)
        argv = stop_post[1:].split()
        self.assertEqual(argv[1:], ["-D", "-k", "varnel_cred"])
        # The path is where Debian's audit tools install auditctl.
        owner = run(["dpkg", "-S", argv[0]], timeout=30, check=False)
        if owner.returncode == 0:
            self.assertEqual(owner.stdout.split(":")[0], "auditd")
        else:
            self.skipTest(f"auditd is not installed here to confirm {argv[0]}")

    def test_stop_post_command_drops_only_its_keys_rules(self):
        """The unit's ExecStopPost, run on this host with the agent's key
        swapped for keys of this test's own (the agent's key may be in use
        by agents of other tests), deletes the rules of that key and no
        other."""
        pkgtest.require_root(self)
        with open(self.path("lib/systemd/system/korvane.service")) as f:
            line = next(l for l in f if l.startswith("ExecStopPost="))
        argv = line.split("=", 1)[1].strip().lstrip("-").split()
        if not os.access(argv[0], os.X_OK):
            self.skipTest(f"{argv[0]} is not installed here (package auditd)")
        if run([argv[0], "-l"], timeout=30, check=False).returncode != 0:
            self.skipTest("the audit rules of this host cannot be listed")
        token = os.urandom(4).hex()
        doomed, kept = f"bastrel_pkgtest_{token}_a", f"bastrel_pkgtest_{token}_b"
        watched = tempfile.mkdtemp(prefix="bastrel-audit-", dir=self.tmp)
        for key, perm in ((doomed, "r"), (doomed, "w"), (kept, "r")):
            added = run([argv[0], "-w", watched, "-p", perm, "-k", key], timeout=30, check=False)
            if added.returncode != 0:
                self.skipTest("audit rules cannot be added here: " + added.stderr.strip())
            self.addCleanup(run, [argv[0], "-D", "-k", key], timeout=30, check=False)
        self.assertEqual(argv[-1], "varnel_cred")
        run(argv[:-1] + [doomed], timeout=30)
        rules = run([argv[0], "-l"], timeout=30).stdout
        self.assertNotIn(doomed, rules)
        self.assertIn(kept, rules)

    def test_man_pages_document_each_program(self):
        """Every program's page renders without groff warnings, has the
        usual sections, and names every long option the program's own help
        lists."""
        pkgtest.require_tools(self, "man")
        for program, (pkg, rel, page) in PROGRAMS.items():
            with self.subTest(program=program):
                rendered = run(["man", "--warnings", "-l", "-P", "cat", self.path(page, pkg)],
                               timeout=60, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual(rendered.stderr.strip(), "", rendered.stderr)
                text = rendered.stdout
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"):
                    self.assertRegex(text, rf"(?m)^{section}$")
                self.assertIn("--version", text)
                # lumbrel has no help of its own; the others print it.
                if program == "lumbrel":
                    continue
                out = run([self.path(rel, pkg), "--help"], timeout=20, check=False)
                options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", out.stdout + out.stderr))
                if program in ("korvane", "korvane-events"):
                    self.assertTrue(options, out)
                for option in options:
                    self.assertIn(option, text.replace("\u2010", "-"))

    def test_programs_report_the_packaged_release(self):
        release = ARGS.version.rsplit("-", 1)[0].replace("~", "-")
        for program in PROGRAMS:
            with self.subTest(program=program):
                out = run([self.program(program), "--version"], timeout=20, check=False)
                self.assertEqual((out.returncode, out.stdout.strip()), (0, f"{program} {release}"),
                                 out.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    pkgtest.main(parser)
