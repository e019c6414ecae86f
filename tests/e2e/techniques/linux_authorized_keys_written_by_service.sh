#!/bin/bash
# T1098.004: a "web server" starts a program that appends to authorized_keys.
# The server is a copy of bash named nginx, outside the drop directories.
set -eu
# The directory must exist before the agent starts, which watches it from then on.
[ -d /root/.ssh ] || { echo "skip: no /root/.ssh"; exit 77; }
work=${TECHNIQUE_WORK:?}
f=/root/.ssh/authorized_keys
if [ -e "$f" ]; then
  cp -p "$f" "$f.varnel-technique"
  trap 'mv -f "$f.varnel-technique" "$f"' EXIT
else
  trap 'rm -f "$f"' EXIT
fi
cp /bin/bash "$work/nginx"
# The server runs tee, not a shell: a host's armed agent kills a web server's
# shell at once, which would end the technique before its write.
"$work/nginx" -c "echo '# technique test' | /usr/bin/tee -a $f >/dev/null; sleep 0.3"
