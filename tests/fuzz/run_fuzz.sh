#!/bin/bash
#
# Run one libFuzzer harness: first over its corpus (the kept one and the
# seeds), then fuzzing for a bounded time, with the project's LeakSanitizer
# suppressions; print the executions and coverage it reached.
#
#   run_fuzz.sh HARNESS SECONDS DICTIONARY CORPUS SEEDS...
#
# CORPUS collects what the run finds (created if missing); SEEDS are only
# read.  KQ_FUZZ_FLAGS in the environment adds libFuzzer flags;
# ASAN_SYMBOLIZER_PATH must name llvm-symbolizer, without which
# LeakSanitizer cannot see the libcups function names lsan.supp matches.
#
# A failing run says what it found and keeps it beside CORPUS, named for
# it: NAME-crash-*, NAME-leak-*, NAME-timeout-* or NAME-oom-* (the input,
# with the sanitizer's report in the same name plus .log), or
# NAME-leak-at-exit.log for memory found lost when the run ended, which no
# single input reproduces.
#
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
harness=$1 seconds=$2 dict=$3 corpus=$4
shift 4
name=$(basename "$harness")
outdir=$(dirname "$corpus")

if [[ ! -x "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  echo "ERROR: $name: ASAN_SYMBOLIZER_PATH does not name llvm-symbolizer" \
       "(Debian: llvm-14); the leak suppressions would not match" >&2
  exit 1
fi

mkdir -p "$corpus"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"

status=0
# shellcheck disable=SC2086  # KQ_FUZZ_FLAGS is a list of flags
"$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 ${KQ_FUZZ_FLAGS:-} \
  -dict="$dict" -artifact_prefix="$outdir/$name-" \
  "$corpus" "$@" >"$log" 2>&1 || status=$?

if [[ $status -eq 0 ]]; then
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1)
  echo "$name: ${runs:-?} executions in ${seconds} s; $cov"
  exit 0
fi

# What the run found, from the first report in its log.
case $(grep -Eo -m 1 'ERROR: (LeakSanitizer|libFuzzer: (timeout|out-of-memory))' "$log") in
  *LeakSanitizer*) kind=leak what="a memory leak" ;;
  *timeout*) kind=timeout what="a timeout (an input ran over 10 s)" ;;
  *out-of-memory*) kind=oom what="an input that ran out of memory" ;;
  *) kind=crash what="a crash" ;;
esac

# libFuzzer names the input it ran last; a leak found when the run ends
# comes with the empty input as a "crash-" file, which reproduces nothing.
artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
empty=$(printf '' | sha1sum | cut -d' ' -f1)
if [[ $kind == leak && ( -z $artifact || $artifact == *-crash-$empty ) ]]; then
  [[ -z $artifact ]] || rm -f "$artifact"
  report=$outdir/$name-leak-at-exit.log
  cp "$log" "$report"
  where="when the run ended, which no single input reproduces; report: $report"
elif [[ -n $artifact && -f $artifact ]]; then
  base=$(basename "$artifact")
  if [[ $base != "$name-$kind-"* ]]; then
    # libFuzzer wrote it under another kind (e.g. "crash-" for a leak).
    renamed=$outdir/$name-$kind-${base##*-}
    mv "$artifact" "$renamed"
    artifact=$renamed
  fi
  cp "$log" "$artifact.log"
  where="with the input $artifact (report: $artifact.log)"
else
  report=$outdir/$name-$kind.log
  cp "$log" "$report"
  where="without writing its input; report: $report"
fi

# The first report, not the thousands of leak stacks after it.
sed -n '/==[0-9]*== *ERROR\|^ERROR: \|runtime error:/,$p' "$log" | head -n 60
grep -m 1 '^SUMMARY: ' "$log" || true
echo "ERROR: $name found $what (exit status $status) $where"
exit 1
