#!/bin/bash
#
# Install what is missing from Debian's packages:
#
#   deps.sh demo    what the build and the demo's sample run need
#   deps.sh route   that, and what the README's routes run: the CUPS
#                   scheduler and client, the distribution's filters,
#                   Ghostscript, cpack's tools for the Debian packages
#   deps.sh test    that, and what only the tests need (the default)
#
# As root, missing packages are installed with apt-get; otherwise the
# missing ones are listed and the script fails.  A new test that needs a
# package adds it to test_packages.
#
set -euo pipefail

# Building the filters, kqholdkey and the printer application; the sample run
# needs nothing more.
demo_packages=(
  g++ cmake make pkg-config
  libcups2-dev libqpdf-dev
  libpappl-dev libavahi-client-dev zlib1g-dev
)

# The README's routes (scripts/install-driver.sh, packages.sh, app-*.sh), on
# top of demo_packages: a print server's CUPS (cups: the scheduler, its
# cups-driverd that lists PPDs, the backends), what cpack -G DEB runs (file,
# dpkg-shlibdeps), the package's own dependencies, the routes' listener.
route_packages=(
  cups cups-client cups-filters ghostscript
  file dpkg-dev adduser python3
)

# Only for the tests, on top of demo_packages and route_packages.
test_packages=(
  libgtest-dev googletest            # unit tests
  cups-daemon cups cups-client       # the private scheduler, lpadmin, cupstestppd
  cups-ipp-utils cups-ppdc           # ipptool
  cups-filters                       # the distribution's filters beside ours
  ghostscript qpdf python3           # ps2pdf, document checks, test scripts
  clang libclang-rt-14-dev           # libFuzzer harnesses
  llvm-14                            # llvm-symbolizer-14, for LeakSanitizer's suppressions
  dpkg-dev lintian adduser           # the package test (adduser: its postinst)
  chromium                           # the printer application's web pages
  iproute2 curl libpam-modules       # a second host (netns), web requests, the test's PAM service
  avahi-daemon avahi-utils           # DNS-SD on the second host (avahi-browse)
  dbus-daemon dbus-bin               # the private system bus of each avahi-daemon
)

case ${1:-test} in
  demo) packages=("${demo_packages[@]}") ;;
  route) packages=("${demo_packages[@]}" "${route_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${route_packages[@]}" "${test_packages[@]}") ;;
  *) echo "ERROR: usage: deps.sh [demo|route|test]" >&2; exit 2 ;;
esac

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

export DEBIAN_FRONTEND=noninteractive
echo "== Updating the package lists"
apt-get update -qq
echo "== Installing ${#missing[@]} packages and what they need: ${missing[*]}"
# The scheduler is started by the tests themselves, never as a service.
apt-get install -y --no-install-recommends "${missing[@]}"
