#!/bin/bash
# T1556.003: a PAM service file written (for a service that does not exist).
set -eu
[ -d /etc/pam.d ] || { echo "skip: no /etc/pam.d on this host"; exit 77; }
f=/etc/pam.d/varnel-technique-$$
trap 'rm -f "$f"' EXIT
echo '# technique test' > "$f"
