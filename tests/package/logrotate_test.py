#!/usr/bin/env python3
"""The package's logrotate rule, run by the real logrotate against an
events.log that two writers fill through the agent's own transport (open,
append, close for every event) as fast as they can: across several forced
rotations under that load, every event ends up exactly once, whole, in
events.log or one of its rotations, and every one of those files is
readable by its owner only."""

import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest  # noqa: E402
from pkgtest import run  # noqa: E402

ARGS = None
PACKAGED_LOG = "/opt/varnel-bastrel/events.log"
ROTATIONS = 5


class LogrotateTest(unittest.TestCase):
    def setUp(self):
        pkgtest.require_tools(self, "logrotate")
        self.tmp = tempfile.mkdtemp(prefix="bastrel-logrotate-")
        os.chmod(self.tmp, 0o700)  # logrotate refuses world-writable parents
        self.log_dir = os.path.join(self.tmp, "program")
        os.mkdir(self.log_dir)
        self.log = os.path.join(self.log_dir, "events.log")
        with open(ARGS.rule) as f:
            rule = f.read()
        self.assertEqual(rule.count(PACKAGED_LOG), 1, "the rule should name the agent's log once")
        self.config = os.path.join(self.tmp, "logrotate.conf")
        with open(self.config, "w") as f:
            f.write(rule.replace(PACKAGED_LOG, self.log))
        self.state = os.path.join(self.tmp, "state")
        self.writers = []

    def tearDown(self):
        for writer in self.writers:
            if writer.poll() is None:
                writer.kill()
                writer.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def logrotate(self, *extra):
        result = run(["logrotate", *extra, "-s", self.state, self.config], timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout + result.stderr, r"(?i)\berror\b")
        return result

    def test_rule_is_accepted(self):
        out = self.logrotate("-d")
        text = out.stdout + out.stderr
        self.assertIn(self.log, text)
        self.assertNotIn("copytruncate", open(self.config).read())

    def test_no_event_lost_or_doubled_across_rotations(self):
        # A umask that would leave new files readable and writable by all.
        old_umask = os.umask(0)
        self.addCleanup(os.umask, old_umask)
        for tag in ("a", "b"):
            self.writers.append(subprocess.Popen(
                [ARGS.writer, self.log_dir, tag, "60"], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True))
        deadline = time.monotonic() + 20
        while not (os.path.exists(self.log) and os.path.getsize(self.log) > 0):
            self.assertLess(time.monotonic(), deadline, "the writers wrote nothing")
            self.assertTrue(all(w.poll() is None for w in self.writers), "a writer ended early")
            time.sleep(0.05)

        for _ in range(ROTATIONS):
            time.sleep(0.3)
            self.logrotate("-f")
            self.assertTrue(all(w.poll() is None for w in self.writers),
                            "a writer ended while the log was rotated")
        time.sleep(0.3)
        open(os.path.join(self.log_dir, "stop"), "w").close()
        written = {}
        for tag, writer in zip(("a", "b"), self.writers):
            out, err = writer.communicate(timeout=30)
            self.assertEqual(writer.returncode, 0, err)
            written[tag] = int(out.strip())

        names = sorted(os.listdir(self.log_dir))
        rotated = [n for n in names if n.startswith("events.log.")]
        # delaycompress: the newest rotation stays plain, older ones are gzip.
        self.assertEqual(sorted(rotated), sorted(
            ["events.log.1"] + [f"events.log.{i}.gz" for i in range(2, ROTATIONS + 1)]))
        self.assertEqual(set(names) - set(rotated), {"events.log", "stop"})

        # The log holds every user's command lines: root's alone, rotated or
        # not, compressed or not, whatever the writers' umask.
        for name in ["events.log"] + rotated:
            mode = os.stat(os.path.join(self.log_dir, name)).st_mode & 0o7777
            self.assertEqual(mode, 0o600, f"{name} has mode {mode:04o}")

        seen = {"a": [], "b": []}
        for name in ["events.log"] + rotated:
            path = os.path.join(self.log_dir, name)
            opener = gzip.open if name.endswith(".gz") else open
            with opener(path, "rt") as f:
                text = f.read()
            self.assertTrue(text, f"{name} is empty: the rotation met no writes")
            self.assertTrue(text.endswith("\n"), f"{name} ends inside a line")
            for number, line in enumerate(text.splitlines(), 1):
                event = json.loads(line)  # a torn or merged line does not parse
                self.assertEqual(event["event_type"], "heartbeat", f"{name}:{number}")
                seen[event["data"]["writer"]].append(event["data"]["seq"])

        for tag, count in written.items():
            self.assertGreater(count, 0)
            got = sorted(seen[tag])
            self.assertEqual(len(got), count, f"writer {tag}: {count} written, {len(got)} found")
            self.assertEqual(got, list(range(count)), f"writer {tag}: events lost or doubled")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--rule", required=True)
    parser.add_argument("--writer", required=True)
    pkgtest.main(parser)
