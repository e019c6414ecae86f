#!/usr/bin/env python3
"""The other installation files: the macOS launchd job (a property list that
a plist tool converts to binary and back unchanged, with the label lumbrel
asks launchctl about and the agent's program directory) and the desktop
autostart entry for lumbrel (accepted by desktop-file-validate)."""

import argparse
import configparser
import os
import plistlib
import re
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest  # noqa: E402
from pkgtest import run  # noqa: E402

ARGS = None
PROGRAM_DIR = "/opt/varnel-bastrel"


def source(*parts):
    return os.path.join(ARGS.source_dir, *parts)


def cpp_constant(path, name):
    with open(path) as f:
        m = re.search(rf'\b{name}\s*=\s*"([^"]*)"', f.read())
    if not m:
        raise AssertionError(f"{name} not found in {path}")
    return m.group(1)


class LaunchdJobTest(unittest.TestCase):
    def setUp(self):
        self.plist = source("packaging", "macos", "io.varnel.bastrel.beta.plist")
        self.tmp = tempfile.mkdtemp(prefix="bastrel-plist-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_round_trip_through_binary_form(self):
        pkgtest.require_tools(self, "plistutil")
        binary = os.path.join(self.tmp, "job.bplist")
        back = os.path.join(self.tmp, "job.xml")
        # plistutil exits 0 even when it cannot convert: its message and the
        # output file tell.
        out = run(["plistutil", "-i", self.plist, "-o", binary, "-f", "bin"], timeout=30)
        self.assertNotIn("ERROR", out.stdout + out.stderr)
        self.assertTrue(os.path.exists(binary), out.stdout + out.stderr)
        with open(binary, "rb") as f:
            self.assertEqual(f.read(8), b"bplist00")
        run(["plistutil", "-i", binary, "-o", back, "-f", "xml"], timeout=30)
        with open(self.plist, "rb") as f:
            original = plistlib.load(f)
        with open(back, "rb") as f:
            self.assertEqual(plistlib.load(f), original)
        with open(binary, "rb") as f:
            self.assertEqual(plistlib.load(f, fmt=plistlib.FMT_BINARY), original)

    def test_job_runs_the_agent_from_its_program_directory(self):
        with open(self.plist, "rb") as f:
            job = plistlib.load(f)
        label = cpp_constant(source("menubar", "service_manager.h"), "AGENT_LABEL")
        self.assertEqual(job["Label"], label)
        self.assertEqual(os.path.basename(self.plist), label + ".plist")
        self.assertEqual(job["ProgramArguments"][0], PROGRAM_DIR + "/korvane")
        self.assertEqual(job["WorkingDirectory"], PROGRAM_DIR)
        self.assertIs(job["RunAtLoad"], True)
        self.assertIs(job["KeepAlive"], True)
        for key in ("StandardOutPath", "StandardErrorPath"):
            self.assertTrue(job[key].startswith("/"), job[key])


class AutostartEntryTest(unittest.TestCase):
    def setUp(self):
        self.entry = source("packaging", "lumbrel.desktop")

    def test_desktop_file_validate_accepts_it(self):
        pkgtest.require_tools(self, "desktop-file-validate")
        result = run(["desktop-file-validate", self.entry], timeout=30, check=False)
        output = result.stdout + result.stderr
        print(output)
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("error:", output)

    def test_entry_starts_lumbrel(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.entry)
        entry = parser["Desktop Entry"]
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Exec"].split()[0], "lumbrel")
        self.assertEqual(entry.get("Terminal", "false"), "false")
        self.assertNotEqual(entry.get("Hidden", "false"), "true")
        self.assertNotEqual(entry.get("X-GNOME-Autostart-enabled", "true"), "false")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    pkgtest.main(parser)
