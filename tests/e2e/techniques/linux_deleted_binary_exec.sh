#!/bin/bash
# T1070.004: a program whose file is deleted before it is started.
set -eu
work=${TECHNIQUE_WORK:?}
cp /bin/sleep "$work/self-deleting"
/usr/bin/python3 - "$work/self-deleting" <<'PY'
import os, sys
path = sys.argv[1]
fd = os.open(path, os.O_RDONLY)
os.unlink(path)
pid = os.fork()
if pid == 0:
    os.execve(fd, ["self-deleting", "0.3"], {})
os.waitpid(pid, 0)
PY
