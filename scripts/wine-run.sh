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
exec wine "$@"
