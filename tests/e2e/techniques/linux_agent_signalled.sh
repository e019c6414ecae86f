#!/bin/bash
# T1562.001: the agent is paused with SIGSTOP and resumed with SIGCONT.
set -eu
pid=${TECHNIQUE_AGENT_PID:?}
kill -STOP "$pid"
sleep 0.2
kill -CONT "$pid"
