#!/bin/bash
#
# Run the printer application by hand, as any user runs it: build it, start
# "kqpjl-app server" on port 8000, then print to a listener on 127.0.0.1 with
# "kqpjl-app submit" and with lp through a "-m everywhere" CUPS queue
# (scripts/print-sample-jobs.sh --app), and shut the server down again.
#
#   bash scripts/app-by-hand.sh
#
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/route-common.sh"

"$root/scripts/deps.sh" route
"$root/scripts/build.sh" "$root/build"
app=$root/build/apps/kqpjl-app/kqpjl-app

run=$(mktemp -d)
echo "== kqpjl-app server -o server-port=8000 (its printers in $run/state, its log $run/log)"
"$app" server -o server-port=8000 -o listen-hostname=localhost \
  -o state-file="$run/state" -o spool-directory="$run/spool" -o log-file="$run/log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$run"' EXIT
kq_wait_app "$app"
"$app" status

mkdir -p "$run/bin"
ln -s "$app" "$run/bin/kqpjl-app"
PATH=$run/bin:$PATH bash "$root/scripts/print-sample-jobs.sh" --app

echo "== kqpjl-app shutdown"
"$app" shutdown
wait "$server"
