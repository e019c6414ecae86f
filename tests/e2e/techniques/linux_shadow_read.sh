#!/bin/bash
# T1003.008: a stray program reads /etc/shadow.
set -eu
head -c 64 /etc/shadow > /dev/null
