#!/bin/bash
#
# Times the filters against cat doing the same plumbing, each pair side by
# side in one run with hyperfine, and prints the ratio of the medians
# (filter / cat) for each figure, then the filters' peak resident memory for
# a small and a large document.  The figures:
#
#   pipe    cat doc | kqpdfpjl | cat            vs  cat doc | cat | cat
#   file    kqpdfpjl doc | cat                  vs  cat doc | cat
#   chain   pdftopdfkq doc | kqpdfpjl | cat     vs  cat doc | cat | cat
#   pass    pdftopdfkq doc | cat                vs  cat doc | cat
#   small   kqpdfpjl small-doc (with the PPD)   vs  cat small-doc
#   floor   a program that only loads libcups   vs  cat small-doc
#
# The last is the floor of the small job: what loading libcups alone costs
# on this machine.
# Nothing here asserts a speed; the test suite does not run it.
#
# Usage: bench/bench_kqpdfpjl.sh [build-dir]       (default: build)
# Environment: KQ_BENCH_MIB    large document in MiB (default 256)
#              KQ_BENCH_RUNS   runs of each large command (default 10)
#              KQ_BENCH_SMALL  runs of each small command (default 300)
#

set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

# 'program' - Where the build put a filter: its filter folder, else the
# folder of its sources.
program()
{
  local p
  for p in "$build/filter/$1" "$build/filters/$2/$1"; do
    if [ -x "$p" ]; then
      echo "$p"
      return
    fi
  done
  echo "$build/filter/$1"
}

pdfpjl=$(program kqpdfpjl pjl)
pass=$(program pdftopdfkq passthrough)
ppd=$build/ppd/kqprinter.ppd
mib=${KQ_BENCH_MIB:-256}
runs=${KQ_BENCH_RUNS:-10}
small_runs=${KQ_BENCH_SMALL:-300}

for prog in "$pdfpjl" "$pass"; do
  if [ ! -x "$prog" ]; then
    echo "bench_kqpdfpjl: $prog not found; build first or pass the build dir" >&2
    exit 1
  fi
done
for tool in hyperfine python3 /usr/bin/time cc; do
  if ! command -v "$tool" > /dev/null; then
    echo "bench_kqpdfpjl: $tool is needed" >&2
    exit 1
  fi
done

# The documents live outside /tmp, which may be a small tmpfs; the filters'
# spool goes where the scheduler would put it (TMPDIR, else /tmp).
work=$(mktemp -d "${KQ_BENCH_DIR:-/var/tmp}/kqbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# 'pdf_like' - A document of $1 KiB that passes the filter's PDF check.
pdf_like()
{
  printf '%%PDF-1.4\n'
  head -c "$(( $1 * 1024 - 16 ))" /dev/urandom
  printf '\n%%%%EOF\n'
}

large=$work/large.pdf
small=$work/small.pdf
pdf_like $(( mib * 1024 )) > "$large"
pdf_like 10 > "$small"
cat "$large" > /dev/null                # into the page cache

# Without a PPD the filter keeps its defaults and asks no scheduler; the
# small job reads the driver's PPD as a real job does.
noppd=$work/none.ppd
args="1 bench bench 1 ''"

# A program that does nothing but load libcups, as the filters do.
echo 'int main(void) { return 0; }' > "$work/floor.c"
cc -o "$work/floor" "$work/floor.c" -Wl,--no-as-needed $(cups-config --libs 2>/dev/null || echo -lcups)

# 'ratio' - Time two commands side by side; print the ratio of medians.
# Extra hyperfine options (e.g. -N: no shell) follow the two commands.
ratio()
{
  local name=$1 n=$2 filter=$3 ref=$4 json=$work/$1.json

  shift 4
  hyperfine --style none --warmup 2 --runs "$n" --export-json "$json" "$@" \
            "$filter" "$ref" > /dev/null 2>&1
  python3 - "$json" "$name" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
f, c = r[0]["median"], r[1]["median"]
print("%-6s %12.4f %12.4f %8.2f" % (sys.argv[2], f, c, f / c))
EOF
}

printf 'Filters vs cat, %s MiB document (%s runs), 10 KiB job (%s runs)\n' \
       "$mib" "$runs" "$small_runs"
printf '%-6s %12s %12s %8s\n' figure filter/s cat/s ratio

export PPD=$noppd
ratio pipe "$runs" "cat $large | $pdfpjl $args | cat > /dev/null" \
                   "cat $large | cat | cat > /dev/null"
ratio file "$runs" "$pdfpjl $args $large | cat > /dev/null" \
                   "cat $large | cat > /dev/null"
ratio chain "$runs" "$pass $args $large | $pdfpjl $args | cat > /dev/null" \
                    "cat $large | cat | cat > /dev/null"
ratio pass "$runs" "$pass $args $large | cat > /dev/null" \
                   "cat $large | cat > /dev/null"
# Short runs: without a shell between, whose start would blur them.
export PPD=$ppd
ratio small "$small_runs" "$pdfpjl $args $small" "cat $small" -N
ratio floor "$small_runs" "$work/floor" "cat $small" -N

# 'peak' - Peak resident memory (KiB) of the filter in a shell command.
peak()
{
  local out=$work/time.out
  sh -c "$1" 2> /dev/null
  printf '%-28s %8s KiB\n' "$2" "$(tail -n 1 "$out")"
}

echo
echo "Peak RSS"
export PPD=$noppd
tm="/usr/bin/time -o $work/time.out -f %M"
peak "$tm $pdfpjl $args $small > /dev/null" "kqpdfpjl 10 KiB file"
peak "cat $small | $tm $pdfpjl $args > /dev/null" "kqpdfpjl 10 KiB pipe"
peak "$tm $pdfpjl $args $large > /dev/null" "kqpdfpjl $mib MiB file"
peak "cat $large | $tm $pdfpjl $args > /dev/null" "kqpdfpjl $mib MiB pipe"
peak "$tm $pass $args $small > /dev/null" "pdftopdfkq 10 KiB file"
peak "$tm $pass $args $large | cat > /dev/null" "pdftopdfkq $mib MiB file"
peak "$tm cat $large | cat > /dev/null" "cat $mib MiB (reference)"
