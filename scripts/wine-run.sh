#!/usr/bin/env bash
# Runs a Windows test program under Wine, headless and quiet: ctest's
# cross-compiling emulator for the Windows build (cmake/i686-w64-mingw32.cmake).
# WINEPREFIX: the prefix to use; scripts/test.sh creates a throwaway one per
# run. Without it a prefix under the build's temporary folder is used.
# OANOCACHE=1 turns off the system's cache of freed BSTRs, so every string
# is allocated from and freed to the task allocator (the allocation-failure
# tests count its blocks).
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export OANOCACHE=${OANOCACHE:-1}
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=${TMPDIR:-/tmp}/qrk-wine-prefix-$(id -u)
fi
unset DISPLAY
# A program that crashes inside Windows code ends with an exit code (an
# access violation gives 5). Wine's own loader dying from a Linux signal is a
# host-side fault, seen now and then under load, that says nothing about the
# program: run the program again then, at most twice, and say so.
rc=0
for attempt in 1 2 3; do
  set +e
  wine "$@"
  rc=$?
  set -e
  if [ "$rc" -le 128 ] || [ "$rc" -gt 160 ]; then exit "$rc"; fi
  echo "wine-run: wine itself ended by signal $((rc - 128)) (attempt $attempt of 3)" >&2
done
exit "$rc"
