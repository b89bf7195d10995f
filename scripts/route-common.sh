# Shared by the route scripts (install-driver.sh, print-sample-jobs.sh,
# packages.sh, app-service.sh, app-by-hand.sh): sourced, not run.

# Start the CUPS scheduler unless it runs.  Under systemd it is the service
# "cups"; where no init system runs (a container, a chroot) cupsd is started
# here, in the background, and its pid kept in /run/cups/kqpjl-cupsd.pid.
kq_start_cupsd() {
  if [[ $(lpstat -r 2>/dev/null) == "scheduler is running" ]]; then
    return 0
  fi
  if [[ -d /run/systemd/system ]]; then
    echo "== Starting the CUPS scheduler: systemctl enable --now cups"
    systemctl enable --now cups
  else
    echo "== No init system runs here: starting the CUPS scheduler with 'cupsd'"
    echo "   (start it so again after a restart; stop it with"
    echo "   'kill \$(cat /run/cups/kqpjl-cupsd.pid)')"
    mkdir -p /run/cups
    setsid cupsd -f </dev/null >/dev/null 2>&1 &
    echo $! >/run/cups/kqpjl-cupsd.pid
  fi
  local i
  for i in $(seq 100); do
    [[ $(lpstat -r 2>/dev/null) == "scheduler is running" ]] && return 0
    sleep 0.1
  done
  echo "ERROR: the CUPS scheduler did not start; see /var/log/cups/error_log" >&2
  return 1
}

# Start a listener on 127.0.0.1 that plays the printer: it keeps each of the
# next COUNT connections in DIR/job-N.pjl.  Sets kq_listener_port and
# kq_listener_pid.
kq_start_listener() {
  local dir=$1 count=$2
  mkdir -p "$dir"
  python3 "$kq_scripts/listener.py" "$dir" "$count" >"$dir/port" &
  kq_listener_pid=$!
  local i
  for i in $(seq 50); do
    [[ -s "$dir/port" ]] && break
    sleep 0.1
  done
  kq_listener_port=$(cat "$dir/port")
}

# Wait until the listener has all its jobs (at most SECONDS), then show the
# PJL header of each job it received.
kq_show_jobs() {
  local dir=$1 seconds=${2:-60} i f
  for i in $(seq $((seconds * 10))); do
    kill -0 "$kq_listener_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$kq_listener_pid" 2>/dev/null; then
    kill "$kq_listener_pid"
    echo "ERROR: the printer did not receive every job in $seconds s; lpstat -l -o shows why a job waits" >&2
    echo "-- received: $(ls "$dir" | grep -c '^job-') job(s); lpstat -l -o:" >&2
    lpstat -l -o >&2 || true
    if [[ -n ${kq_app:-} ]]; then
      echo "-- $kq_app jobs, status:" >&2
      "$kq_app" jobs -d kqpjl-sample >&2 || true
      "$kq_app" status >&2 || true
    fi
    tail -n 20 /var/log/cups/error_log >&2 2>/dev/null || true
    return 1
  fi
  wait "$kq_listener_pid" || return 1
  for f in "$dir"/job-*.pjl; do
    echo "-- $(basename "$f"): $(stat -c %s "$f") bytes, header:"
    sed -n '1,/^@PJL ENTER LANGUAGE=PDF/p' "$f" | cat -v | grep -v 'HOLDKEY=' || true
  done
}

kq_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The system's scheduler is the one on its local socket (Debian's cupsd.conf
# listens there); without this, lpstat and lpadmin fall back to
# localhost:631, which in a container may be another system's.
export CUPS_SERVER=/run/cups/cups.sock

# The optional "NAME DEVICE-URI" arguments of a route script: ends the
# script on a wrong count, or a device URI that still holds the placeholder.
kq_check_target() {
  local script=$1 what=$2
  shift 2
  if [[ $# -ne 0 && $# -ne 2 ]]; then
    echo "ERROR: usage: $script [$what DEVICE-URI], e.g. $script office socket://192.0.2.7:9100" >&2
    exit 2
  fi
  if [[ ${2:-} == *PRINTER-ADDRESS* ]]; then
    echo "ERROR: $2: put the printer's host name or address in place of PRINTER-ADDRESS" >&2
    exit 2
  fi
}

# Wait until a kqpjl-app server answers its sub-commands (at most 10 s).
kq_wait_app() {
  local app=$1 i
  for i in $(seq 100); do
    [[ $("$app" status 2>/dev/null) == Running* ]] && return 0
    sleep 0.1
  done
  echo "ERROR: the kqpjl-app server does not answer ($app status)" >&2
  [[ -f /var/log/kqpjl-app.log ]] && tail -n 20 /var/log/kqpjl-app.log >&2
  return 1
}

[[ :$PATH: == *:/usr/local/bin:* ]] || PATH=/usr/local/sbin:/usr/local/bin:$PATH

# Refuse to install the Debian packages over a "cmake --install" of this
# tree: its files under /usr/local come first in PATH and shadow the
# package's under /usr.
kq_refuse_cmake_install() {
  local f
  compgen -G "$1/install_manifest*.txt" >/dev/null || return 0
  while IFS= read -r f; do
    if [[ $f == /usr/local/* && -e $f ]]; then
      echo "ERROR: $f is installed by cmake --install and would shadow the package's files:" >&2
      echo "       run 'bash scripts/uninstall.sh' first" >&2
      return 1
    fi
  done < <(cat "$1"/install_manifest*.txt)
}

# Build the two Debian packages into build/packages.
kq_build_packages() {
  local root=$1
  "$root/scripts/build.sh" "$root/build"
  rm -rf "$root/build/packages"
  echo "== Building the Debian packages (cpack -G DEB) into build/packages"
  (cd "$root/build" && cpack -G DEB -B "$root/build/packages" | grep 'package:')
  rm -rf "$root/build/packages/_CPack_Packages"
}
