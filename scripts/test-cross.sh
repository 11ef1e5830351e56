#!/usr/bin/env bash
# The 32-bit legs: the whole project built with -m32 (Debian's multilib
# compiler) and as the 32-bit Windows DLL (mingw-w64, posix threads) with its
# tests run under Wine through ctest's cross-compiling emulator. Both build
# GoogleTest from Debian's packaged sources (/usr/src/googletest); the
# benchmarks are off. The two legs run in parallel; each leg's output goes to
# build-<leg>/test-cross.log and its end is shown when the leg fails.
#
#   scripts/test-cross.sh            both legs (a leg whose tools are missing
#                                    is reported and skipped)
#   scripts/test-cross.sh m32|win    one leg
#
# Wine runs headless (no DISPLAY), quiet (WINEDEBUG=-all) in a throwaway
# prefix created once per run and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(m32 win)

have_m32() {
  [ -f /usr/src/googletest/CMakeLists.txt ] || return 1
  echo 'int main(void){return 0;}' | ${CC:-cc} -m32 -x c - -o /tmp/qrk-m32-probe.$$ 2>/dev/null || return 1
  rm -f /tmp/qrk-m32-probe.$$
}
have_win() {
  [ -f /usr/src/googletest/CMakeLists.txt ] && command -v i686-w64-mingw32-g++-posix >/dev/null &&
    command -v wine >/dev/null
}

leg_m32() {
  local dir=build-m32
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/linux-m32.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRK_WERROR=ON
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

leg_win() {
  local dir=build-win
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qrk-wine.XXXXXX")
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  unset DISPLAY
  wineboot -i >/dev/null 2>&1
  wineserver -p >/dev/null 2>&1 || true   # keep one server for the whole leg
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRK_WERROR=ON
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

pids=()
names=()
for leg in "${legs[@]}"; do
  case $leg in
    m32) have_m32 || { echo "test-cross: no -m32 compiler or GoogleTest sources; m32 leg skipped"; continue; } ;;
    win) have_win || { echo "test-cross: no mingw-w64 (posix), Wine or GoogleTest sources; Windows leg skipped"; continue; } ;;
    *) echo "test-cross: unknown leg $leg" >&2; exit 2 ;;
  esac
  (
    start=$(date +%s)
    set +e
    mkdir -p "build-$leg"
    ( set -e; "leg_$leg" ) > "build-$leg/test-cross.log" 2>&1
    rc=$?
    echo "test-cross: $leg leg exit $rc after $(( $(date +%s) - start )) s"
    exit $rc
  ) &
  pids+=($!)
  names+=("$leg")
done

status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "test-cross: ${names[$i]} leg FAILED; the end of build-${names[$i]}/test-cross.log follows" >&2
    tail -n 200 "build-${names[$i]}/test-cross.log" >&2
    status=1
  else
    tail -n 3 "build-${names[$i]}/test-cross.log"
  fi
done
exit $status
