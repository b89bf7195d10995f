#!/bin/bash
#
# Print a PDF, a PostScript and a secure job through a CUPS queue of the
# driver to a listener on 127.0.0.1 that plays the printer, and show the PJL
# header of each job the printer received (the secure job's key left out):
#
#   bash scripts/print-sample-jobs.sh         through a CUPS queue of the driver
#   bash scripts/print-sample-jobs.sh --app   through the running kqpjl-app
#
# Installs the driver first (scripts/install-driver.sh) and starts the
# scheduler if it does not run; the queue (kqpjl-sample) is deleted again.
# With --app, a printer of the running printer application gets a job from
# "kqpjl-app submit" and one from lp through a CUPS queue made with
# "lpadmin -m everywhere" (the printer and the queue are deleted again).
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/route-common.sh"

if [[ ${1:-} == --app ]]; then
  app=$(command -v kqpjl-app || true)
  [[ -n $app ]] || { echo "ERROR: no kqpjl-app installed (scripts/app-service.sh)" >&2; exit 1; }
  kq_wait_app "$app"
  kq_app=$app
  out=$(mktemp -d)
  trap 'lpadmin -x kqpjl-sample-ipp 2>/dev/null || true; "$app" delete -d kqpjl-sample >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
  kq_start_listener "$out" 2
  echo "== A printer of $app for the printer on 127.0.0.1:$kq_listener_port"
  "$app" add -d kqpjl-sample -m kq_pdf_pjl -v "socket://127.0.0.1:$kq_listener_port"
  echo "== Printing with kqpjl-app submit"
  "$app" submit -d kqpjl-sample -o sides=two-sided-long-edge "$root/samples/sample.pdf"
  kq_start_cupsd
  echo "== A CUPS queue for it (-m everywhere) and a job from lp"
  lpadmin -p kqpjl-sample-ipp -E -v ipp://localhost:8000/ipp/print/kqpjl-sample -m everywhere
  lp -d kqpjl-sample-ipp -t "Job from lp" -o print-color-mode=monochrome "$root/samples/sample.pdf"
  kq_show_jobs "$out" 90
  "$app" jobs -d kqpjl-sample
  exit 0
fi

"$root/scripts/install-driver.sh"

out=$(mktemp -d)
trap 'lpadmin -x kqpjl-sample 2>/dev/null || true; rm -rf "$out"' EXIT
kq_start_listener "$out" 3

echo "== A queue for the printer on 127.0.0.1:$kq_listener_port"
lpadmin -p kqpjl-sample -E -v "socket://127.0.0.1:$kq_listener_port" -m kqprinter/kqprinter.ppd
echo "== Printing a PDF, a PostScript document and a secure job (PIN 1234)"
lp -d kqpjl-sample -t "PDF job" -o sides=two-sided-long-edge "$root/samples/sample.pdf"
lp -d kqpjl-sample -t "PostScript job" "$root/samples/sample.ps"
lp -d kqpjl-sample -t "Secure job" -o KQJobType=Secure -o "KQHoldKey=$(echo 1234 | kqholdkey)" \
  "$root/samples/sample.pdf"
kq_show_jobs "$out" 90
lpstat -W completed -o kqpjl-sample
