#!/bin/bash
# T1003.008 + T1041: one process reads /etc/shadow, then connects out.
set -eu
/usr/bin/python3 - "${TECHNIQUE_EGRESS:?}" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
open("/etc/shadow", "rb").read(64)
time.sleep(0.3)
s = socket.create_connection((host, int(port)), timeout=3)
s.close()
PY
