#!/usr/bin/env bash
# Builds the project and runs its tests, with compiler warnings as errors
# (QRK_WERROR) in every build. The legs:
#   build       Release (-O3, what a user's plain build gets): the whole suite,
#               the benchmarks built too.
#   build-asan  Debug with AddressSanitizer + UndefinedBehaviorSanitizer: the
#               whole suite; a report or a leak fails the run.
#   build-tsan  ThreadSanitizer (QRK_TSAN): the libraries and the stress tests
#               only (tests/stress), run for QRK_STRESS_SECONDS (default here
#               10); any report fails the run (halt_on_error).
# Beside them, in parallel, the 32-bit legs of scripts/test-cross.sh (-m32
# Linux and the Windows DLL under Wine, both RelWithDebInfo), each when its
# tools are installed; QRK_CROSS=0 leaves them out. Last, a short fuzzing run
# (scripts/fuzz.sh, clang with ASan + UBSan).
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

run_leg build -DCMAKE_BUILD_TYPE=Release -DQRK_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_leg build-asan -DCMAKE_BUILD_TYPE=Debug -DQRK_SANITIZE=ON -DQRK_BUILD_BENCHMARKS=OFF -DQRK_WERROR=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 QRK_STRESS_SECONDS=${QRK_STRESS_SECONDS:-10} \
  run_leg build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRK_TSAN=ON -DQRK_WERROR=ON
# A short coverage-guided run over arbitrary trend files, when clang and its
# fuzzer runtime are installed; QRK_FUZZ_SECONDS=0 leaves it out.
if [ "${QRK_FUZZ_SECONDS:-30}" != 0 ] && command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh "${QRK_FUZZ_SECONDS:-30}"
fi
if [ -n "$cross_pid" ]; then
  wait "$cross_pid"
fi
