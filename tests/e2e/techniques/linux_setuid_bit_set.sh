#!/bin/bash
# T1548.001: chmod u+s on a copy of a harmless program.
set -eu
work=${TECHNIQUE_WORK:?}
cp /bin/true "$work/suid-true"
trap 'rm -f "$work/suid-true"' EXIT
chmod u+s "$work/suid-true"
