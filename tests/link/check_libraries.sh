#!/bin/sh
# Fails when the program needs a shared library whose name matches the pattern.
# Usage: check_libraries.sh <program> <extended regex of forbidden library names>
set -eu
libs=$(ldd "$1")
if printf '%s\n' "$libs" | grep -E "$2"; then
  echo "$1 pulls in a forbidden library (above)"
  exit 1
fi
echo "$1: none of /$2/"
