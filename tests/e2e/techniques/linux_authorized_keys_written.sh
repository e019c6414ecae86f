#!/bin/bash
# T1098.004: a key appended to root's authorized_keys (the file is restored).
set -eu
d=/root/.ssh f=/root/.ssh/authorized_keys
mkdir -p "$d"
if [ -e "$f" ]; then
  cp -p "$f" "$f.varnel-technique"
  trap 'mv -f "$f.varnel-technique" "$f"' EXIT
else
  trap 'rm -f "$f"' EXIT
fi
echo '# technique test: not a key' >> "$f"
