#!/bin/bash
# T1547.013: an XDG autostart entry in root's home.
set -eu
# The directory must exist before the agent starts, which watches it from then on.
[ -d /root/.config/autostart ] || { echo "skip: no /root/.config/autostart"; exit 77; }
f=/root/.config/autostart/varnel-technique-$$.desktop
trap 'rm -f "$f"' EXIT
printf '[Desktop Entry]\nType=Application\nExec=/bin/true\n' > "$f"
