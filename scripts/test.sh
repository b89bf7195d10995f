#!/bin/bash
#
# Install what is missing, build, and run every test: the unit, process,
# PPD and end-to-end tests in build/, then the unit and process tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/, and
# (with clang) the libFuzzer harnesses in build-fuzz/ for about a minute each.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh"

"$root/scripts/build.sh" "$root/build"
"$root/scripts/build.sh" "$root/build-asan" -DKQ_SANITIZE=ON

status=0
echo "== Sanitizer build: unit and process tests"
ctest --test-dir "$root/build-asan" -L 'unit|process' -j"$jobs" --output-on-failure || status=1
echo "== All tests"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure || status=1
if command -v clang++ >/dev/null; then
  echo "== Fuzzing: each harness over its corpus, then about a minute each"
  CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DKQ_FUZZ=ON -DKQ_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-fuzz" --target kq_fuzz -j"$jobs"
  ctest --test-dir "$root/build-fuzz" -L fuzz -j3 -V || status=1
fi
exit $status
