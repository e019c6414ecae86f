#!/bin/bash
# T1136.001: a local account created by hand, then removed.
set -eu
command -v useradd >/dev/null || { echo "skip: useradd missing"; exit 77; }
u=vbtech$$
trap 'userdel "$u" 2>/dev/null || true' EXIT
useradd -M -s /usr/sbin/nologin "$u"
