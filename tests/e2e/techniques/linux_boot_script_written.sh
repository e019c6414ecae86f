#!/bin/bash
# T1037.004: a shell writes a message-of-the-day script (run at every login).
set -eu
mkdir -p /etc/update-motd.d
f=/etc/update-motd.d/99-varnel-technique-$$
trap 'rm -f "$f"' EXIT
printf '#!/bin/sh\n# technique test\n' > "$f"
