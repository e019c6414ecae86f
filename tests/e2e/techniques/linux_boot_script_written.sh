#!/bin/bash
# T1037.004: a shell writes a message-of-the-day script (run at every login).
set -eu
[ -d /etc/update-motd.d ] || { echo "skip: no /etc/update-motd.d on this host"; exit 77; }
f=/etc/update-motd.d/99-varnel-technique-$$
trap 'rm -f "$f"' EXIT
printf '#!/bin/sh\n# technique test\n' > "$f"
