#!/bin/bash
# T1548.003: a file in /etc/sudoers.d/ (a comment only, removed again).
set -eu
[ -d /etc/sudoers.d ] || { echo "skip: no /etc/sudoers.d on this host"; exit 77; }
f=/etc/sudoers.d/varnel-technique-$$
trap 'rm -f "$f"' EXIT
echo '# technique test' > "$f"
chmod 0440 "$f"
