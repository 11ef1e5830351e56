#!/usr/bin/env bash
# Builds the library and the qhda tool, makes the sample store (a day of
# simulated signals) in a new temporary directory, or in DIR when given
# (refused when DIR already holds a Historian.conf), and shows what the tool
# sees: the items, the last hours of one item, its hourly closes, and a
# chart file when the tool has the plot command.
#
#   scripts/demo.sh [DIR]        (QRK_BUILD_DIR: the build directory, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QRK_BUILD_DIR:-build}"
if [ $# -gt 1 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  echo "usage: scripts/demo.sh [DIR]   (DIR: where to make the sample store; default a new temporary directory)" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  store="$1"
  if [ -e "$store/Historian.conf" ]; then
    echo "demo: $store/Historian.conf exists; name a new directory (the demo does not replace a store)" >&2
    exit 2
  fi
else
  store="$(mktemp -d "${TMPDIR:-/tmp}/qhda-demo-XXXXXX")"
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qhda >/dev/null
qhda="$build/bin/qhda"
if [ ! -x "$qhda" ]; then
  echo "demo: the qhda tool was not built (it needs CLI11 and nlohmann-json: apt-get install libcli11-dev nlohmann-json3-dev)" >&2
  exit 1
fi

run() {
  echo
  echo "\$ qhda $*"
  "$qhda" --store "$store" "$@"
}

run init --sample
run items
run read Plant.Pump.Running --start -3h
run read Plant.Boiler.Pressure --start -3h --end -2h50m
if "$qhda" resample --help >/dev/null 2>&1; then
  run resample Plant.Boiler.Pressure --start -3h --end -2h --interval 600
fi
if "$qhda" close --help >/dev/null 2>&1; then
  run close Plant.Boiler.Temperature --kind hour --aggregate average,minimum,maximum,count --start -4h
fi
if "$qhda" plot --help >/dev/null 2>&1; then
  run plot Plant.Boiler.Temperature --start -1d -o "$store/chart.svg"
  echo
  echo "Chart: $store/chart.svg (open it in a browser)"
fi
echo
echo "Sample store: $store (qhda --store $store --help for more)"
