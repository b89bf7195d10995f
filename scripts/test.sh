#!/bin/bash
#
# Install what is missing, build, and run every test: the unit, process,
# PPD and end-to-end tests in build/, then the unit and process tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/, and
# the libFuzzer harnesses in build-fuzz/ for about a minute each.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh" test

"$root/scripts/build.sh" "$root/build" -DKQ_BUILD_TESTS=ON
"$root/scripts/build.sh" "$root/build-asan" -DKQ_SANITIZE=ON -DKQ_BUILD_TESTS=ON

status=0
echo "== Sanitizer build: unit and process tests"
ctest --test-dir "$root/build-asan" -L 'unit|process' -j"$jobs" --output-on-failure || status=1
echo "== All tests"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure || status=1
echo "== Building the fuzz harnesses in build-fuzz/ (clang, libFuzzer)"
CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DKQ_FUZZ=ON -DKQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" --target kq_fuzz -j"$jobs"
echo "== Fuzzing: each harness over its corpus, then about a minute each"
ctest --test-dir "$root/build-fuzz" -L fuzz -j3 -V || status=1
exit $status
