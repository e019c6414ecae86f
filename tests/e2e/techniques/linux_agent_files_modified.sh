#!/bin/bash
# T1562.001: a shell writes into the agent's settings directory.
set -eu
d=/etc/varnel-bastrel
mkdir -p "$d"
f=$d/varnel-technique-$$
trap 'rm -f "$f"' EXIT
echo '{}' > "$f"
