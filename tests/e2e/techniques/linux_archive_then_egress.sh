#!/bin/bash
# T1560.001 + T1041: root's SSH directory archived, then a connection out.
set -eu
work=${TECHNIQUE_WORK:?}
tar -czf "$work/keys.tgz" -C / root/.ssh 2>/dev/null || true
/usr/bin/python3 - "${TECHNIQUE_EGRESS:?}" <<'PY'
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
socket.create_connection((host, int(port)), timeout=3).close()
PY
rm -f "$work/keys.tgz"
