#!/bin/bash
#
# The Debian packages of the two products, built from this tree:
#
#   bash scripts/packages.sh          build both, install both, print through
#                                     the driver to a listener on 127.0.0.1,
#                                     then purge both
#   bash scripts/packages.sh build    build them only: build/packages/
#                                     printer-driver-kqpjl_*.deb (the CUPS
#                                     driver), kqpjl-app_*.deb (the printer
#                                     application)
#
# Install one for good with "apt install ./build/packages/NAME_*.deb" (apt
# then also installs what it recommends: cups for the driver, avahi-daemon
# for the application); "apt purge NAME" removes it again.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/route-common.sh"

"$root/scripts/deps.sh" route
kq_refuse_cmake_install "$root/build"
kq_build_packages "$root"
[[ ${1:-} == build ]] && exit 0

export DEBIAN_FRONTEND=noninteractive
echo "== Installing both packages (apt-get install ./build/packages/*.deb)"
# Without the recommended avahi-daemon: where no init system runs, nothing
# would start it.
apt-get install -y --no-install-recommends "$root"/build/packages/printer-driver-kqpjl_*.deb \
  "$root"/build/packages/kqpjl-app_*.deb
dpkg-query -W printer-driver-kqpjl kqpjl-app
kqpjl-app drivers

kq_start_cupsd
out=$(mktemp -d)
trap 'lpadmin -x kqpjl-package 2>/dev/null || true; rm -rf "$out"' EXIT
kq_start_listener "$out" 1
echo "== A queue of the packaged driver for the printer on 127.0.0.1:$kq_listener_port"
lpadmin -p kqpjl-package -E -v "socket://127.0.0.1:$kq_listener_port" -m kqprinter/kqprinter.ppd
lp -d kqpjl-package -t "Packaged driver" "$root/samples/sample.pdf"
kq_show_jobs "$out" 60
# A queue of the driver would fail its jobs once the filters are gone.
lpadmin -x kqpjl-package

echo "== Purging both packages"
apt-get purge -y printer-driver-kqpjl kqpjl-app
for f in /usr/lib/cups/filter/kqpdfpjl /usr/bin/kqholdkey /usr/bin/kqpjl-app /var/lib/kqpjl-app; do
  if [[ -e $f ]]; then
    echo "ERROR: the purge left $f" >&2
    exit 1
  fi
done
if getent passwd kqpjl-app >/dev/null; then
  echo "ERROR: the purge left the user kqpjl-app" >&2
  exit 1
fi
echo "== Purged: nothing of either package is left"
