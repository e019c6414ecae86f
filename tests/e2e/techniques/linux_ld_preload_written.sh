#!/bin/bash
# T1574.006: /etc/ld.so.preload opened for writing. Nothing is written to it:
# a library named there would be loaded into every program on the machine.
# A file that did not exist is removed again.
set -eu
f=/etc/ld.so.preload
if [ ! -e "$f" ]; then trap 'rm -f "$f"' EXIT; fi
: >> "$f"
