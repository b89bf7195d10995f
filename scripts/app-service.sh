#!/bin/bash
#
# Install the printer application as a service from this tree's Debian
# package and start it; given a printer name and its device URI, add that
# printer:
#
#   bash scripts/app-service.sh [PRINTER socket://PRINTER-ADDRESS:9100]
#
# Under systemd the service is enabled and started (systemctl enable --now
# kqpjl-app).  Where no init system runs (a container, a chroot), the
# unit's own command is started here as the unit runs it: as the user
# kqpjl-app, with its state in /var/lib/kqpjl-app and its control socket in
# /run/kqpjl-app, its log in /var/log/kqpjl-app.log.  Root reaches it with
# the usual sub-commands (kqpjl-app status, add, ...).
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/route-common.sh"

kq_check_target app-service.sh PRINTER "$@"

"$root/scripts/deps.sh" route
kq_refuse_cmake_install "$root/build"
kq_build_packages "$root"
export DEBIAN_FRONTEND=noninteractive
echo "== Installing the printer application (apt-get install ./build/packages/kqpjl-app_*.deb)"
apt-get install -y --no-install-recommends "$root"/build/packages/kqpjl-app_*.deb

unit=/usr/lib/systemd/system/kqpjl-app.service
if [[ -d /run/systemd/system ]]; then
  echo "== systemctl enable --now kqpjl-app"
  systemctl enable --now kqpjl-app
elif [[ -s /run/kqpjl-app-service.pid ]] && kill -0 "$(cat /run/kqpjl-app-service.pid)" 2>/dev/null; then
  echo "== The service's command runs already (pid $(cat /run/kqpjl-app-service.pid))"
else
  echo "== No init system runs here: starting the unit's command as the user kqpjl-app"
  echo "   (start it so again after a restart: bash scripts/app-service.sh; stop it with"
  echo "   'kqpjl-app shutdown'; its log: /var/log/kqpjl-app.log)"
  # What systemd makes for the unit: StateDirectory=, RuntimeDirectory=.
  install -d -o kqpjl-app -g kqpjl-app -m 0700 /var/lib/kqpjl-app /var/lib/kqpjl-app/spool /run/kqpjl-app
  read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  touch /var/log/kqpjl-app.log
  setsid runuser -u kqpjl-app -- env RUNTIME_DIRECTORY=/run/kqpjl-app \
    STATE_DIRECTORY=/var/lib/kqpjl-app "${command[@]}" </dev/null >>/var/log/kqpjl-app.log 2>&1 &
  echo $! >/run/kqpjl-app-service.pid
fi
kq_wait_app kqpjl-app
kqpjl-app status

if [[ $# -eq 2 ]]; then
  echo "== Adding the printer $1 for $2"
  kqpjl-app add -d "$1" -m kq_pdf_pjl -v "$2"
  echo "A CUPS queue for it: lpadmin -p QUEUE -E -v ipp://localhost:8000/ipp/print/$1 -m everywhere"
fi
echo "Web page: http://localhost:8000/"
