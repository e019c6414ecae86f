#!/bin/bash
# T1543.002: a shell writes a systemd service unit.
set -eu
[ -d /etc/systemd/system ] || { echo "skip: no /etc/systemd/system on this host"; exit 77; }
f=/etc/systemd/system/varnel-technique-$$.service
trap 'rm -f "$f"' EXIT
printf '[Service]\nExecStart=/bin/true\n' > "$f"
