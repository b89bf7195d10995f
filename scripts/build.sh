#!/bin/bash
#
# Configure and build into a build folder: build.sh [folder [cmake args...]].
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true

cmake -S "$root" -B "$dir" -DKQ_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
