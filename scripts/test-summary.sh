# shellcheck shell=bash
# Sourced by the test scripts: the one line each leg ends with,
#   <leg>: <P> passed, <F> failed, <S> skipped
#   <leg>: not run: <what is missing>
# printed, and written to $QRK_SUMMARY_DIR/<leg> when that is set
# (scripts/test.sh gathers them into its closing summary).

# qrk_summary LEG TEXT
qrk_summary() {
  local line="$1: $2"
  if [ -n "${QRK_SUMMARY_DIR:-}" ]; then
    printf '%s\n' "$line" > "$QRK_SUMMARY_DIR/$1"
  fi
  printf '%s\n' "$line"
}

# qrk_ctest DIR [ctest arguments]: ctest with its JUnit report in
# DIR/ctest-junit.xml (counted by qrk_ctest_summary).
qrk_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-junit ctest-junit.xml "$@"
}

# qrk_ctest_summary LEG DIR RC: the leg's line from DIR/ctest-junit.xml and
# the leg's exit code. No report (the leg stopped before its tests: the
# configure or the build failed), or a failing leg whose report counts no
# failure, counts as one failure. Remove the report before the leg starts.
qrk_ctest_summary() {
  local leg=$1 dir=$2 rc=$3 junit=$2/ctest-junit.xml
  local tests=0 failures=0 skipped=0 disabled=0
  if [ -f "$junit" ]; then
    # The attributes of the report's <testsuite> element, which comes first.
    tests=$(grep -m1 -o 'tests="[0-9]*"' "$junit" | tr -dc 0-9)
    failures=$(grep -m1 -o 'failures="[0-9]*"' "$junit" | tr -dc 0-9)
    skipped=$(grep -m1 -o 'skipped="[0-9]*"' "$junit" | tr -dc 0-9)
    disabled=$(grep -m1 -o 'disabled="[0-9]*"' "$junit" | tr -dc 0-9)
  elif [ "$rc" != 0 ]; then
    echo "$leg: stopped before its tests (configure or build failed)"
  fi
  tests=${tests:-0} failures=${failures:-0} skipped=$(( ${skipped:-0} + ${disabled:-0} ))
  local passed=$(( tests - failures - skipped ))
  if [ "$rc" != 0 ] && [ "$failures" = 0 ]; then
    failures=1
  fi
  qrk_summary "$leg" "$passed passed, $failures failed, $skipped skipped"
}

# qrk_log_tail LOG [LINES]: the end of a failed leg's log without the lines
# of passing tests and of build progress, so that the failures and the
# compiler's messages show.
qrk_log_tail() {
  grep -vE '^ *Start +[0-9]+: |Test +#[0-9]+: .* (Passed|Skipped) +[0-9.]+ sec$|^\[[0-9]+/[0-9]+\] ' "$1" |
    tail -n "${2:-100}" || true
}
