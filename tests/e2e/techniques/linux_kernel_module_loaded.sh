#!/bin/bash
# T1547.006: modprobe asked to load a module by hand. The module does not
# exist, so nothing is loaded; the request is what is detected.
set -u
command -v modprobe >/dev/null || { echo "skip: modprobe missing"; exit 77; }
modprobe varnel_technique_no_such_module 2>/dev/null
exit 0
