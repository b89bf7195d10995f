#!/bin/bash
#
# Install what is missing, build, and run every test: the unit, process,
# PPD and end-to-end tests in build/, then the unit and process tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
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
exit $status
