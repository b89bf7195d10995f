#!/bin/bash
#
# Install what the driver needs to build and test, from Debian's packages.
# As root, missing packages are installed with apt-get; otherwise the
# missing ones are listed and the script fails.
#
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcups2-dev libgtest-dev googletest
  cups cups-client cups-daemon cups-ppdc
  ghostscript qpdf python3
  libqpdf-dev cups-filters cups-ipp-utils
  clang libclang-rt-14-dev lintian dpkg-dev
  libpappl-dev zlib1g-dev chromium
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "ERROR: missing packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The scheduler is started by the tests themselves, never as a service.
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
