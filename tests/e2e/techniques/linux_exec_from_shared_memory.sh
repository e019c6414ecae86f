#!/bin/bash
# T1059, T1036.005: a program copied to /dev/shm and run from there, with no
# download before it.
set -eu
if awk '$2 == "/dev/shm" && $4 ~ /(^|,)noexec(,|$)/ { found = 1 } END { exit !found }' /proc/mounts; then
  echo "skip: /dev/shm is mounted noexec"; exit 77
fi
f=/dev/shm/varnel-technique-$$
trap 'rm -f "$f"' EXIT
cp /bin/sleep "$f"
"$f" 0.3
