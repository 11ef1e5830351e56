#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 30).
# A crash, a sanitizer report or a leak fails the run and leaves the input in
# build-fuzz/crashes/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQRK_SANITIZE=ON -DQRK_FUZZ=ON -DQRK_BUILD_BENCHMARKS=OFF -DQRK_WERROR=ON >/dev/null
targets=(trend_file_fuzzer annotation_file_fuzzer)
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"
mkdir -p build-fuzz/crashes
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/${target%_fuzzer}
  mkdir -p "$corpus"
  # The libraries link the shared sanitizer runtime, so it is not first in
  # the program's list of libraries; that order does not matter here.
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
    "build-fuzz/bin/$target" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -artifact_prefix=build-fuzz/crashes/ "$corpus"
done
