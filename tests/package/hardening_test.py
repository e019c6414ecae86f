#!/usr/bin/env python3
"""Reads the built programs' ELF files and checks that each carries the
hardening Debian builds its daemons with: position-independent, a read-only
relocation table resolved at start (RELRO and BIND_NOW), the stack
protector, and the checked (_FORTIFY_SOURCE) forms of the C library calls it
makes. The checker is first shown a small program built without any of it,
which it must reject on every count."""

import argparse
import os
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

# C library calls that _FORTIFY_SOURCE replaces by a checked __NAME_chk form
# where the compiler can see a buffer's size.
FORTIFIABLE = {
    "memcpy", "memmove", "memset", "mempcpy", "stpcpy", "strcpy", "strcat", "strncpy",
    "strncat", "sprintf", "snprintf", "vsprintf", "vsnprintf", "printf", "fprintf", "vfprintf",
    "read", "pread", "pread64", "recv", "recvfrom", "readlink", "readlinkat", "getcwd",
    "fgets", "fread", "realpath", "poll", "ppoll", "wcscpy", "wmemcpy", "mbstowcs",
}

# A program built without any hardening (and lazy binding), for the
# checker's own test. It copies into a stack buffer through calls that
# _FORTIFY_SOURCE would check.
UNHARDENED_SOURCE = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
  char buf[16];
  memcpy(buf, argv[0], argc);
  snprintf(buf, sizeof buf, "%s", argv[argc - 1]);
  ssize_t n = read(0, buf, (size_t)argc);
  return buf[0] + (int)n;
}
"""


def hardening_faults(path):
    """What the ELF file at `path` lacks, as a list of short texts (empty
    when it has everything)."""
    header = run(["readelf", "-h", "-W", path], timeout=30).stdout
    dynamic = run(["readelf", "-d", "-W", path], timeout=30).stdout
    segments = run(["readelf", "-l", "-W", path], timeout=30).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", path], timeout=30).stdout
    imported = set()
    for line in symbols.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name; an import is UND.
        if len(fields) >= 8 and fields[6] == "UND":
            imported.add(fields[7].split("@")[0])

    faults = []
    flags = " ".join(re.findall(r"\((?:FLAGS|FLAGS_1)\)\s+(.*)", dynamic))
    if not re.search(r"Type:\s+DYN", header) or "PIE" not in flags.split():
        faults.append("not PIE")
    if "GNU_RELRO" not in segments:
        faults.append("no RELRO")
    if "BIND_NOW" not in flags.split() and "NOW" not in flags.split():
        faults.append("no BIND_NOW")
    if "__stack_chk_fail" not in imported:
        faults.append("no stack protector (__stack_chk_fail)")
    plain = sorted(imported & FORTIFIABLE)
    checked = sorted(s for s in imported if re.fullmatch(r"__\w+_chk", s))
    if plain and not checked:
        faults.append("no fortified calls (*_chk), though it calls " + ", ".join(plain))
    return faults


class HardeningTest(unittest.TestCase):
    def setUp(self):
        pkgtest.require_tools(self, "readelf")

    def test_checker_rejects_a_program_built_without_hardening(self):
        pkgtest.require_tools(self, "cc")
        tmp = tempfile.mkdtemp(prefix="bastrel-hardening-")
        self.addCleanup(shutil.rmtree, tmp, True)
        source = os.path.join(tmp, "plain.c")
        with open(source, "w") as f:
            f.write(UNHARDENED_SOURCE)
        binary = os.path.join(tmp, "plain")
        run(["cc", "-O2", "-U_FORTIFY_SOURCE", "-fno-stack-protector", "-fno-pie", "-no-pie",
             "-Wl,-z,norelro", "-Wl,-z,lazy", source, "-o", binary], timeout=120)
        faults = hardening_faults(binary)
        self.assertEqual(faults[:4], ["not PIE", "no RELRO", "no BIND_NOW",
                                      "no stack protector (__stack_chk_fail)"], faults)
        self.assertEqual(len(faults), 5, faults)
        self.assertRegex(faults[4], r"^no fortified calls \(\*_chk\), though it calls .*read")

    def test_every_program_is_hardened(self):
        for name, path in ARGS.programs:
            with self.subTest(program=name):
                self.assertTrue(os.path.isfile(path), f"{path} is not built")
                self.assertEqual(hardening_faults(path), [], path)


def program(text):
    name, _, path = text.partition("=")
    if not path:
        raise argparse.ArgumentTypeError("NAME=PATH expected")
    return name, path


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", dest="programs", action="append", type=program, default=[],
                        metavar="NAME=PATH")
    pkgtest.main(parser)
