#!/bin/bash
# T1053.003: a shell writes a system cron file.
set -eu
[ -d /etc/cron.d ] || { echo "skip: no /etc/cron.d on this host"; exit 77; }
f=/etc/cron.d/varnel-technique-$$
trap 'rm -f "$f"' EXIT
echo '# technique test: never runs' > "$f"
