#!/bin/bash
#
# Configure and build into a build folder: build.sh [folder [cmake args...]].
# A new folder builds the tests too (KQ_BUILD_TESTS, on unless the arguments
# say -DKQ_BUILD_TESTS=OFF) when GoogleTest is installed (scripts/deps.sh
# test), the programs alone otherwise; an existing one keeps its setting.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true

args=("$@")
if [[ ! -f "$dir/CMakeCache.txt" && " ${args[*]} " != *" -DKQ_BUILD_TESTS="* ]] &&
   ! dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'ok installed'; then
  echo "== GoogleTest is not installed (bash scripts/deps.sh test): building the programs without the tests"
  args+=(-DKQ_BUILD_TESTS=OFF)
fi

echo "== Building in $dir"
cmake -S "$root" -B "$dir" ${args[@]+"${args[@]}"} >/dev/null
cmake --build "$dir" -j"$(nproc)"
