#!/usr/bin/env bash
# Builds the project and runs its tests, with compiler warnings as errors
# (QRK_WERROR) in every build. The legs (each but example and fuzz a CMake
# preset of CMakePresets.json, `cmake --preset LEG`):
#   release     build/: Release (-O3, what a user's plain build gets), the
#               whole suite, the benchmarks built too.
#   example     the Release build installed into a temporary prefix, the
#               example client (examples/) built against the installed
#               package, with find_package and with pkg-config, and run.
#   gateway     the OPC UA server's tests (gateway/opcua/test, node's test
#               runner) against the Release build's qhda and qhda-opcua: a
#               real client over 127.0.0.1, and the load test for
#               QHDA_LOAD_SECONDS (default here 10); `npm ci` in
#               gateway/opcua first when its packages are missing.
#   asan        build-asan/: Debug with AddressSanitizer +
#               UndefinedBehaviorSanitizer, the whole suite; a report or a
#               leak fails the run.
#   tsan        build-tsan/: ThreadSanitizer (QRK_TSAN), the libraries and
#               the stress tests only (tests/stress), run for
#               QRK_STRESS_SECONDS (default here 10); any report fails the run
#               (halt_on_error).
#   m32, win    beside them, in parallel, the 32-bit legs of
#               scripts/test-cross.sh (-m32 Linux and the Windows DLL under
#               Wine, both RelWithDebInfo), each when its tools are installed;
#               QRK_CROSS=0 leaves them out.
#   fuzz        last, a short fuzzing run (scripts/fuzz.sh, clang with ASan +
#               UBSan), QRK_FUZZ_SECONDS a target (default 30; 0 leaves it
#               out).
# Each leg's output goes to a log in its build directory (build/test.log,
# build/example.log, build/gateway.log, build-asan/test.log, build-tsan/test.log,
# build-m32/test-cross.log, build-win/test-cross.log, build-fuzz/*.log); the
# end of the log (passing tests and build progress left out) is shown when
# the leg fails. Every leg runs, whatever the others gave. The run ends with
# one line per leg (scripts/test-summary.sh) and a total line, "total: P
# passed, F failed, S skipped"; it exits non-zero when a leg failed. The
# tests' temporary files go to a directory of the run's own, removed at the
# end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-summary.sh
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
legs=(release example gateway asan tsan m32 win fuzz)
status=0
cross_pid=

work=$(mktemp -d "${TMPDIR:-/tmp}/qrk-test.XXXXXX")
export QRK_SUMMARY_DIR=$work/summary
mkdir -p "$QRK_SUMMARY_DIR" "$work/tmp"
export TMPDIR=$work/tmp

# The cross legs run in a process group of their own (setsid), so that a run
# that stops early can end them and everything they started. Ninja runs each
# compile in a group of its own and stops it with SIGINT, which a background
# job ignores; so every descendant of the group is sent SIGTERM as well.
cross_group=
term_descendants() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    term_descendants "$child"
    kill -TERM "$child" 2>/dev/null
  done
}
stop_cross() {
  local _ member
  if [ -z "$cross_group" ]; then
    kill -TERM "$cross_pid" 2>/dev/null
    wait "$cross_pid" 2>/dev/null
    return
  fi
  kill -TERM -- "-$cross_pid" 2>/dev/null
  for member in $(pgrep -g "$cross_pid" 2>/dev/null); do
    term_descendants "$member"
  done
  wait "$cross_pid" 2>/dev/null
  for _ in $(seq 1 30); do
    kill -0 -- "-$cross_pid" 2>/dev/null || break
    sleep 1
  done
}

# The summary, printed however the run ends; the last line is the total.
finish() {
  local rc=$? leg line passed=0 failed=0 skipped=0
  trap - EXIT
  set +e
  if [ -n "$cross_pid" ] && kill -0 "$cross_pid" 2>/dev/null; then
    stop_cross
  fi
  echo
  echo "Summary:"
  for leg in "${legs[@]}"; do
    line=$(cat "$QRK_SUMMARY_DIR/$leg" 2>/dev/null) || line="$leg: not run: the run stopped before this leg ended"
    echo "$line"
    if [[ $line =~ ^[^:]+:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]]; then
      passed=$((passed + BASH_REMATCH[1]))
      failed=$((failed + BASH_REMATCH[2]))
      skipped=$((skipped + BASH_REMATCH[3]))
    fi
  done
  if [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
    echo "(the run itself failed with exit code $rc: counted as 1 failed)"
    failed=1
  fi
  # A process that was just stopped may still be writing for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }
  echo "total: $passed passed, $failed failed, $skipped skipped"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# leg_done LEG LOG RC START: what a leg prints when it ends, besides its line.
leg_done() {
  if [ "$3" != 0 ]; then
    status=1
    echo "$1: FAILED after $((SECONDS - $4)) s; the end of $2 follows"
    qrk_log_tail "$2"
  else
    echo "$1: done in $((SECONDS - $4)) s (log: $2)"
  fi
}

# run_leg LEG DIR: configure with the CMake preset LEG (CMakePresets.json),
# whose build directory is DIR, build and test there.
run_leg() {
  local leg=$1 dir=$2 start=$SECONDS rc
  mkdir -p "$dir"
  rm -f "$dir/ctest-junit.xml"
  set +e
  (
    set -e
    cmake --preset "$leg" "${generator[@]}"
    cmake --build --preset "$leg" -j "$jobs"
    qrk_ctest "$dir" -j "$jobs" --output-on-failure
  ) > "$dir/test.log" 2>&1
  rc=$?
  set -e
  leg_done "$leg" "$dir/test.log" "$rc" "$start"
  qrk_ctest_summary "$leg" "$dir" "$rc"
}

# The example leg's checks, each in the log: the installed tree (headers,
# libraries under their versioned names, package files, no test programs),
# the client built with find_package and run, the client built with
# pkg-config and run.
example_libraries=(QRKHDADataAccess QRKPlatform QRVSvrLog QRVCommon QRVSvrCmn QRKHDAHistorian
                   QRKHDACloseCmn QRKHDAClose QRKHDAMessageHistorian)
# The library names a distribution expects: lib<name>.so.<version> the file,
# its SONAME lib<name>.so.<N> a link to it, lib<name>.so (for -l) a link to
# the SONAME; every library of ours that an installed library or program
# needs is named by its SONAME.
example_versioned_names() {
  local lib=$work/prefix/lib version name file soname needed
  version=$(sed -n 's/^Version: //p' "$lib/pkgconfig/qrkhda.pc")
  for name in "${example_libraries[@]}"; do
    file=lib$name.so.$version
    if [ ! -f "$lib/$file" ] || [ -L "$lib/$file" ]; then
      echo "not installed as a file: lib/$file"
      return 1
    fi
    soname=$(readelf -d "$lib/$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
    [[ $soname =~ ^lib$name\.so\.[0-9]+$ ]] || { echo "lib/$file: SONAME '$soname', not lib$name.so.N"; return 1; }
    [ "$(readlink "$lib/$soname")" = "$file" ] || { echo "lib/$soname is no link to $file"; return 1; }
    [ "$(readlink "$lib/lib$name.so")" = "$soname" ] || { echo "lib/lib$name.so is no link to $soname"; return 1; }
  done
  for file in "$lib"/lib*.so.*.*.* "$work/prefix/bin"/*; do
    # bin/qhda-opcua is a shell script.
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(libQR[^]]*\)\]$/\1/p'); do
      if [[ ! $needed =~ \.so\.[0-9]+$ ]] || [ ! -L "$lib/$needed" ]; then
        echo "$file needs $needed: not the SONAME of an installed library"
        return 1
      fi
    done
  done
}
example_install() {
  cmake --install build --prefix "$work/prefix"
  local f
  for f in include/QRKHDADataAccess.h include/qrkplatform/win32.h \
           lib/cmake/QRKHDADataAccess/QRKHDADataAccessConfig.cmake \
           lib/cmake/QRKHDADataAccess/QRKHDADataAccessConfigVersion.cmake lib/pkgconfig/qrkhda.pc; do
    [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; return 1; }
  done
  example_versioned_names
  # The tool, when this build has it (CLI11 and nlohmann-json found), runs
  # from the installed tree: its run path finds the installed libraries.
  if [ -x build/bin/qhda ]; then
    "$work/prefix/bin/qhda" --store "$work/tool-store" init --sample >/dev/null &&
      "$work/prefix/bin/qhda" --store "$work/tool-store" items | grep -q '^Plant.Boiler.Pressure ' ||
      { echo "the installed qhda does not run"; return 1; }
  fi
  # The OPC UA server, when node and its packages are there, serves that
  # store from the installed tree (share/qhda-opcua on the installed lib/)
  # and stops cleanly on SIGTERM.
  if [ -x build/bin/qhda-opcua ] && [ -x build/bin/qhda ] && command -v node >/dev/null 2>&1 &&
     [ -d "$work/prefix/share/qhda-opcua/node_modules/node-opcua" ]; then
    local pid rc=0
    "$work/prefix/bin/qhda-opcua" --store "$work/tool-store" --port 0 > "$work/opcua.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 60); do
      grep -q '^qhda-opcua: serving' "$work/opcua.out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 1
    done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" || rc=$?
    if ! grep -q '^qhda-opcua: serving' "$work/opcua.out" || [ "$rc" != 0 ]; then
      cat "$work/opcua.out"
      echo "the installed qhda-opcua does not serve or stop cleanly (exit $rc)"
      return 1
    fi
  fi
  if find "$work/prefix" -path "$work/prefix/share/qhda-opcua/node_modules" -prune -o \( -name '*_test' -o -name '*_benchmark' -o -name '*_fuzzer' \) -print | grep .; then
    echo "test programs installed (above)"
    return 1
  fi
  (cd "$work/prefix" && find . -path ./share/qhda-opcua/node_modules -prune -o -print | sort)
}
# example_run CLIENT STORE: the client's values appended and read back. Its
# trace log goes to the default directory, here one of the run's own.
example_run() {
  # Linked as a distribution's program is: against the SONAME.
  readelf -d "$1" | grep -Eq '\(NEEDED\).*\[libQRKHDADataAccess\.so\.[0-9]+\]' ||
    { echo "$1 does not need libQRKHDADataAccess.so.N"; return 1; }
  XDG_STATE_HOME="$work/state" "$1" "$2" | tee "$2.out"
  grep -q '^QRKHDAReadRaw -> 0x00000000, 3 values$' "$2.out"
  grep -q '^ok: 3 values appended and read back$' "$2.out"
}
example_cmake() {
  cmake -S examples -B "$work/example" "${generator[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror"
  cmake --build "$work/example"
  example_run "$work/example/client" "$work/store-cmake"
}
example_pkgconfig() {
  local flags
  flags=$(PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig pkg-config --cflags --libs qrkhda)
  # shellcheck disable=SC2086  # the flags are words
  ${CC:-cc} -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/client-pc" examples/client.c $flags \
    -Wl,-rpath,"$work/prefix/lib"
  example_run "$work/client-pc" "$work/store-pc"
}
run_example() {
  local log=build/example.log start=$SECONDS passed=0 failed=0 skipped=0 check rc
  if [ ! -f build/ctest-junit.xml ]; then
    qrk_summary example "not run: the release build failed"
    return
  fi
  : > "$log"
  for check in install cmake pkgconfig; do
    if [ "$check" = pkgconfig ] && ! command -v pkg-config >/dev/null 2>&1; then
      echo "example: pkg-config is not installed; its build is skipped" | tee -a "$log"
      skipped=$((skipped + 1))
      continue
    fi
    echo "== example: $check" >> "$log"
    set +e
    ( set -e; "example_$check" ) >> "$log" 2>&1
    rc=$?
    set -e
    if [ "$rc" = 0 ]; then
      passed=$((passed + 1))
    else
      echo "== example: $check FAILED (exit $rc)" >> "$log"
      failed=$((failed + 1))
      [ "$check" = install ] && break
    fi
  done
  leg_done example "$log" "$failed" "$start"
  qrk_summary example "$passed passed, $failed failed, $skipped skipped"
}

# The gateway leg: node's test runner over gateway/opcua/test, its TAP
# summary ("# pass N", "# fail N", "# cancelled N", "# skipped N") counted.
tap_count() {
  local n
  n=$(sed -n "s/^# $1 \([0-9]*\)\$/\1/p" "$2" | tail -n 1)
  echo "${n:-0}"
}
run_gateway() {
  local log=build/gateway.log start=$SECONDS rc passed failed skipped
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    qrk_summary gateway "not run: node"
    return
  fi
  if [ ! -x build/bin/qhda ] || [ ! -x build/bin/qhda-opcua ]; then
    qrk_summary gateway "not run: the release build has no qhda and qhda-opcua"
    return
  fi
  set +e
  (
    set -e
    cd gateway/opcua
    [ -d node_modules/node-opcua ] || npm ci --no-audit --no-fund
    QHDA_BIN_DIR=$PWD/../../build/bin QHDA_LOAD_SECONDS=${QHDA_LOAD_SECONDS:-10} \
      timeout 900 node --test --test-concurrency=1 --test-reporter=tap test/*.test.js
  ) > "$log" 2>&1
  rc=$?
  set -e
  passed=$(tap_count pass "$log")
  failed=$(( $(tap_count fail "$log") + $(tap_count cancelled "$log") ))
  skipped=$(tap_count skipped "$log")
  if [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
    failed=1
  fi
  leg_done gateway "$log" "$rc" "$start"
  qrk_summary gateway "$passed passed, $failed failed, $skipped skipped"
}

if [ "${QRK_CROSS:-1}" != 0 ]; then
  if command -v setsid >/dev/null 2>&1; then
    cross_group=1
    setsid bash scripts/test-cross.sh > "$work/cross.out" 2>&1 &
  else
    bash scripts/test-cross.sh > "$work/cross.out" 2>&1 &
  fi
  cross_pid=$!
  # setsid made the job the leader of its group, unless it had to fork.
  if [ -n "$cross_group" ] && ! kill -0 -- "-$cross_pid" 2>/dev/null; then
    cross_group=
  fi
else
  qrk_summary m32 "not run: QRK_CROSS=0"
  qrk_summary win "not run: QRK_CROSS=0"
fi

run_leg release build
run_example
run_gateway
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_leg asan build-asan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 QRK_STRESS_SECONDS=${QRK_STRESS_SECONDS:-10} \
  run_leg tsan build-tsan

# A short coverage-guided run over arbitrary trend and annotation files.
if [ "${QRK_FUZZ_SECONDS:-30}" = 0 ]; then
  qrk_summary fuzz "not run: QRK_FUZZ_SECONDS=0"
elif ! command -v clang++ >/dev/null 2>&1; then
  qrk_summary fuzz "not run: clang++ (clang)"
else
  fuzz_start=$SECONDS
  set +e
  bash scripts/fuzz.sh "${QRK_FUZZ_SECONDS:-30}" 2>&1
  rc=$?
  set -e
  if [ "$rc" != 0 ]; then
    status=1
    [ -f "$QRK_SUMMARY_DIR/fuzz" ] || qrk_summary fuzz "0 passed, 1 failed, 0 skipped"
  fi
  echo "fuzz: done in $((SECONDS - fuzz_start)) s"
fi

if [ -n "$cross_pid" ]; then
  rc=0
  wait "$cross_pid" || rc=$?
  cross_pid=
  cat "$work/cross.out"
  [ "$rc" = 0 ] || status=1
fi
exit "$status"
