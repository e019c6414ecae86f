#!/bin/bash
# T1562.012: auditctl -D. It is given a key that no rule carries, so no rule
# is actually removed; the command line is what is detected.
set -u
command -v auditctl >/dev/null || { echo "skip: auditctl missing"; exit 77; }
auditctl -D -k varnel_technique_no_such_key >/dev/null 2>&1
exit 0
