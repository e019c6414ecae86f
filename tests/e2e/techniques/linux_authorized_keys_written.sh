#!/bin/bash
# T1098.004: a key appended to root's authorized_keys (the file is restored).
set -eu
# The directory must exist before the agent starts, which watches it from then on.
[ -d /root/.ssh ] || { echo "skip: no /root/.ssh"; exit 77; }
f=/root/.ssh/authorized_keys
if [ -e "$f" ]; then
  cp -p "$f" "$f.varnel-technique"
  trap 'mv -f "$f.varnel-technique" "$f"' EXIT
else
  trap 'rm -f "$f"' EXIT
fi
echo '# technique test: not a key' >> "$f"
