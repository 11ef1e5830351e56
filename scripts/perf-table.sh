#!/usr/bin/env bash
# Runs the side-by-side benchmark (benchmarks/sqlite_compare_benchmark.cpp)
# and the close reads beside RRDtool (benchmarks/close_read_benchmark.cpp)
# once and prints their results as one Markdown table: operation, the library's
# time, SQLite's (or RRDtool's, where built with librrd), their ratio, the
# library's time over the floor (allocating and filling the same result; for
# the listing, the bare directory read; for a durable append, one pwrite and
# fdatasync of a record on the same disk), and
# the peak resident memory where it is measured. Above the table: the date,
# the machine, the core count, the commit and the build type.
#
#   scripts/perf-table.sh [BUILD_DIR]      (default build-bench)
#
# The library's calls trace at the process's level (QRV_LOG_LEVEL; the
# default includes the two records of every entry point, about 2 us a call
# here); the two trace rows use logs of their own levels.
#
# BUILD_DIR is configured and built first (RelWithDebInfo, benchmarks on)
# unless QRK_PERF_NO_BUILD=1. QRK_BENCH_LARGE=0 leaves out the
# 10,000,000-record ring (building it takes about a minute);
# QRK_PERF_REPETITIONS (default 3) sets how many runs each figure is the
# median of; QRK_PERF_COMMIT names the commit when the tree is no checkout.
# The JSON output stays in BUILD_DIR/perf-table.json. Needs python3 for the
# table.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
repetitions=${QRK_PERF_REPETITIONS:-3}
command -v python3 >/dev/null 2>&1 || { echo "perf-table.sh: python3 is needed for the table" >&2; exit 1; }

if [ "${QRK_PERF_NO_BUILD:-0}" != 1 ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRK_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target sqlite_compare_benchmark close_read_benchmark \
    >/dev/null
fi
program=$dir/bin/sqlite_compare_benchmark
if [ ! -x "$program" ]; then
  echo "perf-table.sh: $program is not built (is libsqlite3-dev installed?)" >&2
  exit 1
fi

json=$dir/perf-table.json
QRK_BENCH_LARGE=${QRK_BENCH_LARGE:-1} "$program" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out_format=json \
  --benchmark_out="$json" >/dev/null

# The close reads beside RRDtool's fetches (built with librrd where found).
close_json=$dir/perf-table-close.json
rm -f "$close_json"
if [ -x "$dir/bin/close_read_benchmark" ]; then
  "$dir/bin/close_read_benchmark" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$close_json" >/dev/null
fi

machine=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
# QRK_PERF_COMMIT names the commit of a tree that is no checkout (an export).
if [ -n "${QRK_PERF_COMMIT:-}" ]; then
  commit=$QRK_PERF_COMMIT
else
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD -- OPCHDA 2>/dev/null || commit="$commit (library sources changed since)"
fi

python3 - "$json" "$repetitions" "${machine:-unknown}" "$(nproc)" "$commit" "${build_type:-unknown}" \
  "$close_json" <<'EOF'
import json, os, sys
path, repetitions, machine, cores, commit, build_type, close_path = sys.argv[1:8]
data = json.load(open(path))
benchmarks = list(data["benchmarks"])
if os.path.exists(close_path):
    benchmarks += json.load(open(close_path))["benchmarks"]
medians, errors = {}, {}
for b in benchmarks:
    name = b.get("run_name", b["name"]).split("/iterations:")[0]
    if b.get("error_occurred"):
        errors[name] = b.get("error_message", "error")
        continue
    if b.get("aggregate_name", "median") != "median":
        continue
    medians[name] = b

SCALE = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
def us(name):
    b = medians.get(name)
    return None if b is None else b["real_time"] * SCALE[b["time_unit"]]

def show(t):
    if t is None:
        return "n/a"
    if t >= 1000:
        return "%.3g ms" % (t / 1000) if t < 10000 else "%.0f ms" % (t / 1000)
    if t >= 10:
        return "%.0f us" % t
    if t >= 1:
        return "%.2g us" % t
    return "%.0f ns" % (t * 1000)

def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else "%.2g" % (a / b) if a / b < 10 else "%.0f" % (a / b)

def peak(name):
    b = medians.get("peak_rss/" + name)
    if b is None:
        return None
    return "+%.0f kB (peak %.1f MB)" % (b["added_kb"], b["peak_kb"] / 1024)

rows = []
def row(operation, lib, sqlite, floor, rss_key=None, floor_label=None):
    l, s, f = us(lib), us(sqlite) if sqlite else None, us(floor) if floor else None
    missing = [n for n in (lib, sqlite) if n and n in errors]
    if missing:
        rows.append((operation, "not run: " + errors[missing[0]], "", "", "", ""))
        return
    rss = ""
    if rss_key:
        # Read again (the parent read the same before), and read first (a
        # file or connection the process never used).
        groups = []
        prefixes = [(rss_key, "again")]
        if rss_key.startswith("read/"):
            prefixes.append(("first_" + rss_key, "first"))
        for prefix, title in prefixes:
            parts = []
            for side, label in (("library", "library"), ("sqlite", "SQLite")):
                p = peak(prefix + "/" + side)
                if p:
                    parts.append("%s %s" % (label, p))
            if parts:
                groups.append(("%s: " % title if rss_key.startswith("read/") else "") + ", ".join(parts))
        rss = "; ".join(groups)
    floor_cell = ""
    if f is not None:
        floor_cell = "%s (%s%s)" % (ratio(l, f), floor_label or "floor ", show(f))
    rows.append((operation, show(l), show(s) if sqlite else "", ratio(l, s) if sqlite else "",
                 floor_cell, rss))

where_name = {"newest": "near the newest", "middle": "middle of the ring", "oldest": "near the oldest"}
direction_name = {"forward": "forward", "backward": "backward", "forward_bounds": "forward with bounds"}
for ring, where in (("1M", "newest"), ("1M", "middle"), ("1M", "oldest"), ("10M", "oldest")):
    for direction in ("forward", "backward", "forward_bounds"):
        key = "read/%s/%s/%s" % (ring, where, direction)
        size = "1,000,000" if ring == "1M" else "10,000,000"
        rss_key = key if "peak_rss/" + key + "/library" in medians else None
        row("2,880 values, %s-record ring, %s, %s" % (size, where_name[where], direction_name[direction]),
            key + "/library", key + "/sqlite", key + "/floor", rss_key)
row("10 values, 1,000,000-record ring, near the newest (the fixed cost of a call)", "count/10/library",
    "count/10/sqlite", "count/10/floor")
row("100,000 values, 1,000,000-record ring, ending near the newest", "count/100000/library",
    "count/100000/sqlite", "count/100000/floor")
row("resampled: 2,880 ten-second intervals over 28,800 values (SQLite: a lookup each)", "resample/library",
    "resample/sqlite", "resample/floor")
row("read at 1,000 random times", "at_time/library", "at_time/sqlite", "at_time/floor")
# The durable appends beside their floor: one pwrite of a record at a slot
# of a preallocated file and fdatasync, on the same disk in the same run.
row("one append, durable on return (SQLite synchronous=FULL)", "append/library", "append/sqlite_full",
    "append/floor", None, "pwrite + fdatasync ")
row("one value through the engine, flushed: durable on return (SQLite synchronous=FULL)", "append/engine",
    "append/sqlite_full", "append/floor", None, "pwrite + fdatasync ")
if "append/rrdtool" in medians or "append/rrdtool" in errors:
    row("one append, durable on return (peer: RRDtool update + fdatasync)", "append/library", "append/rrdtool",
        "append/floor", None, "pwrite + fdatasync ")
row("one append (SQLite synchronous=NORMAL: not on the disk at return)", "append/library",
    "append/sqlite_normal", None)
# The close reads: a year of closes of one item, beside RRDtool's fetch of
# the same consolidated values (one fetch a consolidation function).
if "BM_CloseDailyYear" in medians:
    rrd = lambda name: name if name in medians else None
    row("close read: a year of daily closes (365), one aggregate (peer: RRDtool fetch)", "BM_CloseDailyYear",
        rrd("BM_RrdDailyYear"), "BM_FloorDailyYear")
    row("close read: a year of daily closes, average, minimum, maximum and count (peer: RRDtool, three fetches)",
        "BM_CloseDailyYearFourAggregates", rrd("BM_RrdDailyYearThreeFunctions"), None)
    row("close read: a year of daily closes, one aggregate, the read limit at 200,000 (peer: RRDtool fetch)",
        "BM_CloseDailyYearLimit200000", rrd("BM_RrdDailyYear"), "BM_FloorDailyYear")
    row("close read: a year of hourly closes (8,760), one aggregate (peer: RRDtool fetch)", "BM_CloseHourlyYear",
        rrd("BM_RrdHourlyYear"), "BM_FloorHourlyYear")
row("item listing, 100,000 items (floor: bare opendir/readdir)", "listing/library", None,
    "listing/readdir", "listing", "readdir ")
row("trace records of one call, level excludes them", "trace/level_excludes", None, None)
row("trace records of one call (entry and exit), level includes them", "trace/level_includes", None, None)
entry_level = medians.get("trace/entry_point", {}).get("level_includes")
row("entry point refusing its arguments, traced (%s)" % (
    "level includes" if entry_level == 1 else "level excludes" if entry_level == 0 else "the process's level"),
    "trace/entry_point", None, None)

memcpy = ", ".join("%s records %s" % (n, show(us("memcpy/" + n))) for n in ("2882", "100000"))

context = data.get("context", {})
print("Measured %s on %s, %s cores, at commit %s; %s build; medians of %s runs." % (
    context.get("date", "?")[:10], machine, cores, commit, build_type, repetitions))
print()
print("| operation | library | SQLite (or the peer named) | ratio | floor ratio (floor) | peak resident memory |")
print("|---|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
print()
print("The memcpy floor (the answer's records copied as they lie): %s." % memcpy)
EOF
