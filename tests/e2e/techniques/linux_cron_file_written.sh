#!/bin/bash
# T1053.003: a shell writes a system cron file.
set -eu
f=/etc/cron.d/varnel-technique-$$
trap 'rm -f "$f"' EXIT
echo '# technique test: never runs' > "$f"
