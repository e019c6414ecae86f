#!/bin/bash
# T1562.001: a shell writes a unit file for the agent's service in
# /etc/systemd/system/, which takes precedence over the package's unit: the
# way to change how, or whether, the agent starts. The file holds the
# package's own unit when there is one, and whatever was there before is put
# back.
set -eu
d=/etc/systemd/system
[ -d $d ] || { echo "skip: no $d on this host"; exit 77; }
f=$d/korvane.service
if [ -e "$f" ]; then
  cp -p "$f" "$f.varnel-technique"
  trap 'mv -f "$f.varnel-technique" "$f"' EXIT
else
  trap 'rm -f "$f"' EXIT
fi
if [ -f /lib/systemd/system/korvane.service ]; then
  cat /lib/systemd/system/korvane.service > "$f"
else
  echo '# technique test' > "$f"
fi
