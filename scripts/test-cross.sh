#!/usr/bin/env bash
# The 32-bit legs: the whole project built with -m32 (Debian's multilib
# compiler) and as the 32-bit Windows DLL (mingw-w64, posix threads) with its
# tests run under Wine through ctest's cross-compiling emulator. Both build
# GoogleTest from Debian's packaged sources (/usr/src/googletest); the
# benchmarks are off. Each leg is the CMake preset of its name
# (CMakePresets.json). The two legs run in parallel; each leg's output goes to
# build-<leg>/test-cross.log and its end is shown when the leg fails. Each leg
# ends with its line "<leg>: P passed, F failed, S skipped", or "<leg>: not
# run: <missing tool>" when its tools are missing (scripts/test-summary.sh).
#
#   scripts/test-cross.sh            both legs
#   scripts/test-cross.sh m32|win    one leg
#
# Wine runs headless (no DISPLAY), quiet (WINEDEBUG=-all) in a throwaway
# prefix created once per run and removed at the end; the Windows programs'
# temporary directories are that prefix's own.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-summary.sh
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(m32 win)

# missing_<leg>: prints the first tool the leg lacks, nothing when it has all.
missing_gtest_sources() {
  [ -f /usr/src/googletest/CMakeLists.txt ] || echo "GoogleTest sources (googletest, /usr/src/googletest)"
}
missing_m32() {
  local probe
  probe=$(mktemp "${TMPDIR:-/tmp}/qrk-m32-probe.XXXXXX")
  if ! echo 'int main(void){return 0;}' | ${CC:-cc} -m32 -x c - -o "$probe" 2>/dev/null; then
    echo "${CC:-cc} -m32 (gcc-multilib)"
  elif ! echo '#include <string>
int main(){return static_cast<int>(std::string().size());}' | ${CXX:-c++} -m32 -x c++ - -o "$probe" 2>/dev/null; then
    echo "${CXX:-c++} -m32 (g++-multilib)"
  else
    missing_gtest_sources
  fi
  rm -f "$probe"
}
missing_win() {
  if ! command -v i686-w64-mingw32-g++-posix >/dev/null; then
    echo "i686-w64-mingw32-g++-posix (g++-mingw-w64-i686-posix)"
  elif ! command -v wine >/dev/null; then
    echo "wine (wine, wine32)"
  else
    missing_gtest_sources
  fi
}

leg_m32() {
  local dir=build-m32
  cmake --preset m32 "${generator[@]}"
  cmake --build --preset m32 -j "$jobs"
  qrk_ctest "$dir" -j "$jobs" --output-on-failure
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
  # A Unix TMPDIR means nothing to the Windows programs (they would take it
  # as a path on the current drive); they use the prefix's Temp folder.
  unset TMPDIR
  cmake --preset win "${generator[@]}"
  cmake --build --preset win -j "$jobs"
  qrk_ctest "$dir" -j "$jobs" --output-on-failure
}

pids=()
names=()
for leg in "${legs[@]}"; do
  case $leg in
    m32|win) ;;
    *) echo "test-cross: unknown leg $leg" >&2; exit 2 ;;
  esac
  missing=$("missing_$leg")
  if [ -n "$missing" ]; then
    qrk_summary "$leg" "not run: $missing"
    continue
  fi
  (
    start=$(date +%s)
    set +e
    mkdir -p "build-$leg"
    rm -f "build-$leg/ctest-junit.xml"
    ( set -e; "leg_$leg" ) > "build-$leg/test-cross.log" 2>&1
    rc=$?
    echo "test-cross: $leg leg exit $rc after $(( $(date +%s) - start )) s (log: build-$leg/test-cross.log)"
    exit $rc
  ) &
  pids+=($!)
  names+=("$leg")
done

status=0
for i in "${!pids[@]}"; do
  leg=${names[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "test-cross: $leg leg FAILED; the end of build-$leg/test-cross.log follows" >&2
    qrk_log_tail "build-$leg/test-cross.log" >&2
    status=1
  fi
  qrk_ctest_summary "$leg" "build-$leg" "$rc"
done
exit $status
