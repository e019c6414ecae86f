#!/usr/bin/env python3
"""Builds the Debian packages from a build directory with cpack (the DEB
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
    debs = sorted(glob.glob(os.path.join(args.out, "*.deb")))
    names = sorted(os.path.basename(d).split("_", 1)[0] for d in debs)
    if names != ["varnel-bastrel", "varnel-bastrel-desktop"]:
        print(f"expected the packages varnel-bastrel and varnel-bastrel-desktop, found {debs}")
        sys.exit(1)
    # The staging tree is of no further use.
    shutil.rmtree(os.path.join(args.out, "_CPack_Packages"), ignore_errors=True)
    for deb in debs:
        print("package:", deb)


if __name__ == "__main__":
    main()
