#!/bin/bash
# T1546.004: a line appended to root's .bashrc (the file is restored).
set -eu
f=/root/.bashrc
if [ -e "$f" ]; then
  cp -p "$f" "$f.varnel-technique"
  trap 'mv -f "$f.varnel-technique" "$f"' EXIT
else
  trap 'rm -f "$f"' EXIT
fi
echo '# technique test' >> "$f"
