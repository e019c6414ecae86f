#!/bin/bash
# T1620: a program run from an anonymous memory file.
set -eu
/usr/bin/python3 - <<'PY'
import os
data = open("/bin/sleep", "rb").read()
fd = os.memfd_create("varnel-technique", 0)
os.write(fd, data)
pid = os.fork()
if pid == 0:
    os.execve(fd, ["varnel-technique", "0.3"], {})
os.waitpid(pid, 0)
PY
