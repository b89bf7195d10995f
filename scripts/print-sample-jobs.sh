#!/bin/bash
#
# Print a PDF, a PostScript and a secure job through a CUPS queue of the
# driver to a listener on 127.0.0.1 that plays the printer, and show the PJL
# header of each job the printer received (the secure job's key left out):
#
#   bash scripts/print-sample-jobs.sh
#
# Installs the driver first (scripts/install-driver.sh) and starts the
# scheduler if it does not run; the queue (kqpjl-sample) is deleted again.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/route-common.sh"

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
