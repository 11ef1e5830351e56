#!/usr/bin/env bash
# Builds the library and runs the demonstration on a sample store it makes
# in a temporary directory (or in the directory given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target qrkhda_demo >/dev/null
exec build/bin/qrkhda_demo "$@"
