#!/bin/bash
# T1070.003: a shell asked to clear its history.
set -eu
/bin/bash -c 'history -c; unset HISTFILE'
