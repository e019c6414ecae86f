#!/bin/bash
# T1547.013: an XDG autostart entry in root's home.
set -eu
mkdir -p /root/.config/autostart
f=/root/.config/autostart/varnel-technique-$$.desktop
trap 'rm -f "$f"' EXIT
printf '[Desktop Entry]\nType=Application\nExec=/bin/true\n' > "$f"
