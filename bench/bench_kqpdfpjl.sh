#!/bin/bash
#
# Times kqpdfpjl against cat on the same large input, read from a pipe and
# from a file (argv[6] against "cat file"), and prints the median times and
# the ratios kqpdfpjl / cat.  The filter spools the whole document into /tmp
# before sending it, so it does about twice cat's I/O; the figures show what
# that costs.  Nothing here asserts a speed.
#
# Usage: bench/bench_kqpdfpjl.sh [build-dir]       (default: build)
# Environment: KQ_BENCH_MIB  input size in MiB (default 512)
#              KQ_BENCH_RUNS runs of each command (default 5)
#

set -euo pipefail

build=${1:-build}
filter=$build/filters/pjl/kqpdfpjl
mib=${KQ_BENCH_MIB:-512}
runs=${KQ_BENCH_RUNS:-5}

if [ ! -x "$filter" ]; then
  echo "bench_kqpdfpjl: $filter not found; build first or pass the build dir" >&2
  exit 1
fi

work=$(mktemp -d /tmp/kqbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

input=$work/input.pdf
head -c "${mib}M" /dev/urandom > "$input"

# No PPD: the filter keeps its defaults and asks no scheduler.
export PPD=$work/none.ppd

now() { date +%s%N; }

# Run "$@" once, output to /dev/null; print the seconds it took.
timed() {
  local start end
  start=$(now)
  "$@" > /dev/null
  end=$(now)
  echo $(( end - start ))
}

pipe_filter() { cat "$input" | "$filter" 1 bench bench 1 ""; }
pipe_cat()    { cat "$input" | cat; }
file_filter() { "$filter" 1 bench bench 1 "" "$input"; }
file_cat()    { cat "$input"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Warm the page cache once so the first timed run is not the odd one out.
cat "$input" > /dev/null

declare -A times
for ((i = 0; i < runs; i++)); do
  for name in pipe_filter pipe_cat file_filter file_cat; do
    times[$name]+="$(timed "$name") "
  done
done

med() { printf '%s\n' ${times[$1]} | median; }

printf 'kqpdfpjl vs cat: %s MiB input, median of %s runs each\n' "$mib" "$runs"
printf '%-6s %12s %12s %8s\n' route kqpdfpjl/s cat/s ratio
for route in pipe file; do
  f=$(med "${route}_filter")
  c=$(med "${route}_cat")
  awk -v r="$route" -v f="$f" -v c="$c" \
      'BEGIN { printf "%-6s %12.3f %12.3f %8.2f\n", r, f / 1e9, c / 1e9, f / c }'
done
