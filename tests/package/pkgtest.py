"""Helpers shared by the package tests: commands with deadlines, skips, and
the runner that turns a unittest run into CTest's exit statuses (0 passed,
1 failed, 77 every case skipped)."""

import glob
import os
import shutil
import subprocess
import sys
import unittest

SKIP_STATUS = 77

# Root's tools (debootstrap, auditctl, ...) live in the sbin directories,
# which an ordinary user's search path may lack.
for _dir in ("/usr/local/sbin", "/usr/sbin", "/sbin"):
    if _dir not in os.environ.get("PATH", "").split(":"):
        os.environ["PATH"] = os.environ.get("PATH", "") + ":" + _dir


def run(cmd, timeout, check=True, **kwargs):
    """Runs cmd (a list) with a deadline; returns the CompletedProcess with
    text output. A non-zero status raises when check is set, with the output
    in the message."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    try:
        result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{cmd!r} did not end within {timeout} s; output so far:\n"
                             f"{e.stdout or ''}{e.stderr or ''}") from None
    if check and result.returncode != 0:
        raise AssertionError(f"{cmd!r} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def missing_tools(*names):
    """The names of the programs that are not on the search path."""
    return [n for n in names if shutil.which(n) is None]


def require_tools(case, *names):
    missing = missing_tools(*names)
    if missing:
        case.skipTest("not installed: " + ", ".join(missing) + " (scripts/install-deps installs them)")


def require_root(case):
    if os.geteuid() != 0:
        case.skipTest("needs root")


def find_deb(deb_dir, package="varnel-bastrel"):
    """The one .deb of `package` that build_package.py left in deb_dir."""
    debs = sorted(glob.glob(os.path.join(deb_dir, f"{package}_*.deb")))
    if not debs:
        raise unittest.SkipTest(f"no {package} package in {deb_dir}: the package_build test made none")
    if len(debs) != 1:
        raise AssertionError(f"expected one {package} package in {deb_dir}, found {debs}")
    return debs[0]


def main(argv_parser=None):
    """Runs the test cases of the calling module. argv_parser, when given,
    parses the script's own options first (they are not unittest's)."""
    if argv_parser is not None:
        args, rest = argv_parser.parse_known_args()
        sys.modules["__main__"].ARGS = args
        sys.argv = sys.argv[:1] + rest
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    # Every case skipped, or the whole class (a skip in setUpClass runs none).
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(SKIP_STATUS)
    sys.exit(0)
