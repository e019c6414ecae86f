#!/bin/bash
# T1098.004: a "web server" starts a shell that appends to authorized_keys.
# The server is a copy of bash named nginx, outside the drop directories.
set -eu
work=${TECHNIQUE_WORK:?}
d=/root/.ssh f=/root/.ssh/authorized_keys
mkdir -p "$d"
if [ -e "$f" ]; then
  cp -p "$f" "$f.varnel-technique"
  trap 'mv -f "$f.varnel-technique" "$f"' EXIT
else
  trap 'rm -f "$f"' EXIT
fi
cp /bin/bash "$work/nginx"
"$work/nginx" -c "sleep 0.3; /bin/bash -c 'echo \"# technique test\" >> $f; sleep 0.3'"
