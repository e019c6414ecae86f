#!/bin/bash
# T1562.001: a shell writes a file into the running agent's program directory.
set -eu
pid=${TECHNIQUE_AGENT_PID:?}
dir=$(dirname "$(readlink "/proc/$pid/exe")")
f=$dir/varnel-technique-$$
trap 'rm -f "$f"' EXIT
echo '{}' > "$f"
