#!/bin/bash
# A program copied to /dev/shm and run from there, with no download before it.
set -eu
f=/dev/shm/varnel-technique-$$
trap 'rm -f "$f"' EXIT
cp /bin/sleep "$f"
"$f" 0.3
