#!/usr/bin/env python3
"""Builds the Debian package from a build directory with cpack (the DEB
generator), into an empty output directory, for the tests that check and
install it. Exit status 77 when the Debian tools it needs are missing."""

import argparse
import glob
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    # Emptied first: the tests that use the package skip when none is there.
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    missing = pkgtest.missing_tools("dpkg", "dpkg-deb", "dpkg-shlibdeps", "file", "strip")
    if missing:
        print("SKIP: not installed: " + ", ".join(missing) + " (scripts/install-deps installs them)")
        sys.exit(pkgtest.SKIP_STATUS)

    result = pkgtest.run(
        [args.cpack, "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
         "-B", args.out], timeout=500, check=False)
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        print(f"cpack failed with status {result.returncode}")
        sys.exit(1)
    debs = glob.glob(os.path.join(args.out, "*.deb"))
    if len(debs) != 1:
        print(f"expected one package, found {debs}")
        sys.exit(1)
    # The staging tree is of no further use.
    shutil.rmtree(os.path.join(args.out, "_CPack_Packages"), ignore_errors=True)
    print("package:", debs[0])


if __name__ == "__main__":
    main()
