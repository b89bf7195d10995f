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

# The scheduler runs the filters as lp and the printer application's tests
# run it as an unprivileged user: both must reach the build below /.  A root
# folder that only root may enter (a chroot unpacked from a private folder)
# is opened as every Debian system has it.
if [[ $(id -u) -eq 0 && $(( 8#$(stat -c %a /) & 8#005 )) -ne 8#005 ]]; then
  echo "== / is mode $(stat -c %a /), closed to other users: opening it (go+rx) as on any Debian system"
  chmod go+rx /
fi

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
