#!/bin/bash
#
# Install the CUPS driver from this tree into the system's CUPS and, given a
# queue name and the printer's device URI, add a queue for the printer:
#
#   bash scripts/install-driver.sh [QUEUE socket://PRINTER-ADDRESS:9100]
#
# Installs what is missing (the build's packages, the CUPS scheduler and
# client, the distribution's filters, Ghostscript), builds the programs in
# build/ and installs the driver with cmake --install: the filters into
# CUPS's filter folder, the PPD into its model folder, kqholdkey and its
# manual page under /usr/local.  Starts the scheduler if it does not run.
# bash scripts/uninstall.sh takes the files away again.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/route-common.sh"

kq_check_target install-driver.sh QUEUE "$@"
queue=${1:-} uri=${2:-}

"$root/scripts/deps.sh" route
"$root/scripts/build.sh" "$root/build"
echo "== Installing the driver (cmake --install build --component driver; the list of files: build/install_manifest_driver.txt)"
cmake --install "$root/build" --component driver | grep -v '^-- Up-to-date' || true

kq_start_cupsd
lpinfo -m | grep kqprinter || { echo "ERROR: CUPS does not list the installed PPD (lpinfo -m)" >&2; exit 1; }

if [[ -n $queue ]]; then
  echo "== Adding the queue $queue for $uri"
  # CUPS 2.4 answers every PPD queue with "Printer drivers are deprecated";
  # the queue works.
  lpadmin -p "$queue" -E -v "$uri" -m kqprinter/kqprinter.ppd
  lpstat -l -p "$queue"
  echo "Print with: lp -d $queue doc.pdf    (lpstat -l -o shows why a job waits)"
fi
