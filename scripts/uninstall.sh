#!/bin/bash
#
# Remove what "cmake --install build" (scripts/install-driver.sh) installed:
# every file listed in build/install_manifest*.txt (install_manifest.txt
# for all of it, install_manifest_driver.txt and _app.txt for a component).
#
#   bash scripts/uninstall.sh [build-folder]
#
# Queues that use the driver stop working once its filters are gone: this
# lists them first and deletes nothing of CUPS's own (lpadmin -x QUEUE does).
# The Debian packages are removed with apt purge instead.
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
manifests=("$dir"/install_manifest*.txt)
if [[ ! -f ${manifests[0]} ]]; then
  echo "ERROR: no $dir/install_manifest*.txt: nothing was installed from $dir with cmake --install" >&2
  exit 1
fi

if [[ -d /etc/cups/ppd ]] && grep -l 'kqpdfpjl\|kqpspjl' /etc/cups/ppd/*.ppd >/dev/null 2>&1; then
  echo "Queues of this driver (they fail once the filters are gone; lpadmin -x QUEUE deletes one):"
  grep -l 'kqpdfpjl\|kqpspjl' /etc/cups/ppd/*.ppd | sed 's,.*/,  ,; s,\.ppd$,,'
fi

removed=0
while IFS= read -r file; do
  if [[ -e $file || -L $file ]]; then
    rm -f -- "$file"
    echo "removed $file"
    removed=$((removed + 1))
  fi
done < <(cat "${manifests[@]}")
# The folders of this project's own that the install made, once empty.
while IFS= read -r file; do
  d=$(dirname "$file")
  case $d in
    */model/kqprinter | */doc/printer-driver-kqpjl | */doc/kqpjl-app)
      [[ -d $d ]] && rmdir --ignore-fail-on-non-empty "$d" ;;
  esac
done < <(cat "${manifests[@]}")
rm -f "${manifests[@]}"
echo "== $removed files removed"
