#!/bin/bash
#
# Configure and build into a build folder: build.sh [folder [cmake args...]].
# A new folder builds the tests too (KQ_BUILD_TESTS, on unless the arguments
# say -DKQ_BUILD_TESTS=OFF); an existing one keeps its setting.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true

echo "== Building in $dir"
cmake -S "$root" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
