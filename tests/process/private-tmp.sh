#!/bin/sh
#
# Run a test program with a /tmp of its own: a private mount namespace with
# an empty tmpfs on /tmp, so the spool-file checks see only what the programs
# under test made, never the files other programs on the machine come and go
# with.  As root the namespace is made directly; otherwise through a user
# namespace where the kernel allows one; else the program runs as it is.
#
#   private-tmp.sh program [args...]
#

inner='mount -t tmpfs -o mode=1777,size=2g kqtmp /tmp && exec "$@"'

# A checkout or build below /tmp would be hidden by the new /tmp: then the
# program runs with the shared one (the checks allow for foreign files).
here=$(cd "$(dirname "$0")" && pwd -P)
prog=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)
for dir in "$here" "$prog" "$(pwd -P)"; do
  case "$dir/" in
    /tmp/*) exec "$@" ;;
  esac
done

if [ "$(id -u)" = 0 ]; then
  if unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private sh -c "$inner" sh "$@"
  fi
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  exec unshare --user --map-root-user --mount sh -c "$inner" sh "$@"
fi

exec "$@"
