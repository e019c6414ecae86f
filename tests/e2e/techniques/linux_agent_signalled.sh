#!/bin/bash
# T1562.001: the agent is paused with SIGSTOP and resumed with SIGCONT (also
# when this script is cut short).
set -eu
pid=${TECHNIQUE_AGENT_PID:?}
trap 'kill -CONT "$pid" 2>/dev/null || true' EXIT
kill -STOP "$pid"
sleep 0.2
kill -CONT "$pid"
