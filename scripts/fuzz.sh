#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 30).
# A crash, a sanitizer report or a leak fails the run and leaves the input in
# build-fuzz/crashes/.
#   scripts/fuzz.sh [SECONDS]
# The build's output goes to build-fuzz/build.log, each target's to
# build-fuzz/<target>.log; the end of a log is shown when its step fails.
# Prints one line per target and the leg's line "fuzz: P passed, F failed,
# 0 skipped" (a target passes when it ends without a finding).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-summary.sh
seconds=${1:-30}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
targets=(trend_file_fuzzer annotation_file_fuzzer)

# Each target makes its store under $TMPDIR once per process and never tears
# it down (libFuzzer ends the process with exit()); the stores and their logs
# go with this directory.
work=$(mktemp -d "${TMPDIR:-/tmp}/qrk-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work

mkdir -p build-fuzz/crashes
if ! { CC=clang CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DQRK_SANITIZE=ON -DQRK_FUZZ=ON -DQRK_BUILD_BENCHMARKS=OFF -DQRK_WERROR=ON &&
       cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"; } \
     > build-fuzz/build.log 2>&1; then
  echo "fuzz: the build FAILED; the end of build-fuzz/build.log follows" >&2
  tail -n 60 build-fuzz/build.log >&2
  qrk_summary fuzz "0 passed, 1 failed, 0 skipped"
  exit 1
fi

passed=0
failed=0
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/${target%_fuzzer}
  log=build-fuzz/$target.log
  mkdir -p "$corpus"
  # The libraries link the shared sanitizer runtime, so it is not first in
  # the program's list of libraries; that order does not matter here.
  if ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
       "build-fuzz/bin/$target" -max_total_time="$seconds" -rss_limit_mb=4096 \
       -artifact_prefix=build-fuzz/crashes/ "$corpus" > "$log" 2>&1; then
    passed=$((passed + 1))
    runs=$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1 || true)
    echo "fuzz: $target: no finding (${runs:-no run count in $log})"
  else
    failed=$((failed + 1))
    echo "fuzz: $target FAILED (input in build-fuzz/crashes/); the end of $log follows" >&2
    tail -n 80 "$log" >&2
  fi
done
qrk_summary fuzz "$passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
