#!/usr/bin/env bash
# Builds the project twice (release with debug info, then AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite on each build.
# Beside them, in parallel, the 32-bit legs of scripts/test-cross.sh (-m32
# Linux and the Windows DLL under Wine), each when its tools are installed;
# QRK_CROSS=0 leaves them out. Last, a short fuzzing run (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
cross_pid=
if [ "${QRK_CROSS:-1}" != 0 ]; then
  bash scripts/test-cross.sh &
  cross_pid=$!
fi
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

run_leg() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "${generator[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_leg build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_leg build-asan -DCMAKE_BUILD_TYPE=Debug -DQRK_SANITIZE=ON -DQRK_BUILD_BENCHMARKS=OFF
# A short coverage-guided run over arbitrary trend files, when clang and its
# fuzzer runtime are installed; QRK_FUZZ_SECONDS=0 leaves it out.
if [ "${QRK_FUZZ_SECONDS:-30}" != 0 ] && command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh "${QRK_FUZZ_SECONDS:-30}"
fi
if [ -n "$cross_pid" ]; then
  wait "$cross_pid"
fi
