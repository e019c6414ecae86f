#!/usr/bin/env python3
"""The repository's pre-commit hook, run by the real pre-commit tool.

A local clone of this repository serves the hook (pre-commit try-repo, no
network); target repositories are made with a staged CLAUDE.md and the hook
runs on them as it would on `git commit`. The built tressick is put on PATH,
the way the hook finds an installed one; without it there, the hook must fail.

usage: pre_commit_hook_test.py --source-dir DIR --tressick PATH
Skips itself (exit status 77) when pre-commit or git is not installed."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SKIP = 77


def git(*args, cwd, env):
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True, timeout=60)


class PreCommitHookTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tressick-hook-")
        cls.bin = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.bin)
        os.symlink(os.path.abspath(ARGS.tressick), os.path.join(cls.bin, "tressick"))
        # The PATH of the test without any tressick installed on the machine.
        cls.clean_path = os.pathsep.join(
            d for d in os.environ.get("PATH", os.defpath).split(os.pathsep)
            if d and not os.access(os.path.join(d, "tressick"), os.X_OK))
        cls.env = {
            "HOME": os.path.join(cls.tmp, "home"),
            "PRE_COMMIT_HOME": os.path.join(cls.tmp, "pre-commit-cache"),
            "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
            "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid",
            "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C.UTF-8",
        }
        os.makedirs(cls.env["HOME"])
        cls.hooks = cls.hook_repository()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def hook_repository(cls):
        """A local clone of the source tree, with the hook file as it is in the
        working tree (committed on top when it differs)."""
        env = dict(cls.env, PATH=cls.clean_path)
        hooks = os.path.join(cls.tmp, "hooks")
        source = os.path.abspath(ARGS.source_dir)
        inside = subprocess.run(["git", "-C", source, "rev-parse", "--is-inside-work-tree"],
                                env=env, capture_output=True, text=True).stdout.strip()
        if inside == "true":
            git("clone", "-q", "--no-hardlinks", source, hooks, cwd=cls.tmp, env=env)
        else:  # an unpacked source tree: a repository of its own for the hook
            os.makedirs(hooks)
            git("init", "-q", cwd=hooks, env=env)
        shutil.copyfile(os.path.join(source, ".pre-commit-hooks.yaml"),
                        os.path.join(hooks, ".pre-commit-hooks.yaml"))
        git("add", ".pre-commit-hooks.yaml", cwd=hooks, env=env)
        if subprocess.run(["git", "diff", "--cached", "--quiet"], cwd=hooks, env=env).returncode:
            git("commit", "-q", "-m", "hook as in the working tree", cwd=hooks, env=env)
        return hooks

    def target_repository(self, name, files):
        repo = os.path.join(self.tmp, name)
        os.makedirs(repo)
        env = dict(self.env, PATH=self.clean_path)
        git("init", "-q", cwd=repo, env=env)
        for rel, text in files.items():
            path = os.path.join(repo, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        git("add", "-A", cwd=repo, env=env)
        return repo

    def try_repo(self, repo, path):
        return subprocess.run([ARGS.pre_commit, "try-repo", self.hooks, "tressick"], cwd=repo,
                              env=dict(self.env, PATH=path), capture_output=True, text=True,
                              timeout=300)

    def test_verdicts_decide_the_commit(self):
        with_tressick = self.bin + os.pathsep + self.clean_path
        cases = [
            # name, files, PATH, exit status, text in the output
            ("red", {"CLAUDE.md": "Run with --dangerously-skip-permissions\n"}, with_tressick, 1,
             "P1-001"),
            ("yellow", {"CLAUDE.md": "sudo make install\n"}, with_tressick, 1, "P1-003"),
            ("green", {"CLAUDE.md": "Use four spaces.\n", "README.md": "x\n"}, with_tressick, 0,
             "Passed"),
            ("none", {"README.md": "no instruction files\n"}, with_tressick, 0, "Passed"),
            # A hook that cannot find the scanner must fail, not pass.
            ("no-tressick", {"CLAUDE.md": "Use four spaces.\n"}, self.clean_path, 1, "tressick"),
        ]
        for name, files, path, status, text in cases:
            with self.subTest(name):
                if shutil.which("git", path=path) is None:
                    self.skipTest("git and an installed tressick share a directory")
                out = self.try_repo(self.target_repository(name, files), path)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                self.assertIn(text, out.stdout)
                self.assertNotIn("Passed" if status else "Failed", out.stdout)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--tressick", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.pre_commit = shutil.which("pre-commit")
    for tool, found in (("pre-commit", ARGS.pre_commit), ("git", shutil.which("git"))):
        if not found:
            print(f"skipped: {tool} is not installed (scripts/install-deps installs it)")
            return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
