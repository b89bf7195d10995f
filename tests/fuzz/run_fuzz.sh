#!/bin/bash
#
# Run one libFuzzer harness: first over its corpus (the kept one and the
# seeds), then fuzzing for a bounded time, with the project's LeakSanitizer
# suppressions; print the executions and coverage it reached.
#
#   run_fuzz.sh HARNESS SECONDS DICTIONARY CORPUS SEEDS...
#
# CORPUS collects what the run finds (created if missing); SEEDS are only
# read.  KQ_FUZZ_FLAGS in the environment adds libFuzzer flags.  Anything that crashes, leaks or hangs is written into CORPUS/../
# as crash-*, leak-* or timeout-* and the script fails.
#
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
harness=$1 seconds=$2 dict=$3 corpus=$4
shift 4

mkdir -p "$corpus"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"

status=0
# shellcheck disable=SC2086  # KQ_FUZZ_FLAGS is a list of flags
"$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 ${KQ_FUZZ_FLAGS:-} \
  -dict="$dict" -artifact_prefix="$(dirname "$corpus")/$(basename "$harness")-" \
  "$corpus" "$@" >"$log" 2>&1 || status=$?

name=$(basename "$harness")
if [[ $status -ne 0 ]]; then
  tail -n 80 "$log"
  echo "$name: FAILED (status $status)"
  exit 1
fi

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1)
echo "$name: ${runs:-?} executions in ${seconds} s; $cov"
