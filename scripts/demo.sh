#!/bin/bash
#
# Build the driver and print the bundled sample PDF with the bundled PPD:
#
#   scripts/demo.sh ["job options"]      e.g. "KQJobType=Sample sides=two-sided-long-edge"
#
# The PJL job goes to build/sample.pjl; its header is shown (ESC as ^[).
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" demo
# A new build folder gets the programs only: the tests need packages the
# demo does not install (scripts/deps.sh test).
args=()
[[ -f "$root/build/CMakeCache.txt" ]] || args=(-DKQ_BUILD_TESTS=OFF)
"$root/scripts/build.sh" "$root/build" "${args[@]}"

echo "== Printing the sample with kqpdfpjl"

options=${1:-}
out=$root/build/sample.pjl

PPD=$root/build/ppd/kqprinter.ppd \
  "$root/build/filter/kqpdfpjl" 1 "${USER:-user}" "Sample job" 1 "$options" \
  "$root/samples/sample.pdf" >"$out"

echo "kqpdfpjl wrote $out ($(stat -c %s "$out") bytes; the PDF is $(stat -c %s "$root/samples/sample.pdf") bytes). Header:"
echo
sed -n '1,/^@PJL ENTER LANGUAGE=PDF$/p' "$out" | cat -v
echo "... PDF ..."
tail -c 18 "$out" | cat -v
