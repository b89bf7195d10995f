#!/bin/sh
#
# Run a test program with a /tmp of its own: a private mount namespace with
# an empty tmpfs on /tmp, so the spool-file checks see only what the programs
# under test made, never the files other programs on the machine come and go
# with.  As root the namespace is made directly; otherwise through a user
# namespace where the kernel allows one; else the program runs as it is.
#
#   private-tmp.sh [--lock FILE] program [args...]
#   private-tmp.sh --check program
#
# --check runs nothing: it exits 0 when the program would have a /tmp of its
# own, 1 when it would share the machine's.  The build asks it when it is
# configured: programs that share /tmp must not run beside each other, so
# only then do the tests hold ctest's kq_tmp lock.  Where the answer has
# changed since (a build configured as root, tested as a user), a program
# that shares /tmp waits for the lock FILE (flock) instead.
#

inner='mount -t tmpfs -o mode=1777,size=2g kqtmp /tmp && exec "$@"'

check=
lock=
case $1 in
  --check) check=1; shift ;;
  --lock)  lock=$2; shift 2 ;;
esac

# How a namespace is made here: "" (it is not), "root" or "user".
ns=
here=$(cd "$(dirname "$0")" && pwd -P)
prog=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)
if [ "$(id -u)" = 0 ]; then
  unshare --mount --propagation private true 2>/dev/null && ns=root
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  ns=user
fi

# A checkout or build below /tmp would be hidden by the new /tmp: then the
# program runs with the shared one (the checks allow for foreign files).
for dir in "$here" "$prog" "$(pwd -P)"; do
  case "$dir/" in
    /tmp/*) ns= ;;
  esac
done

if [ -n "$check" ]; then
  case $ns in
    root) unshare --mount --propagation private sh -c "$inner" sh true ;;
    user) unshare --user --map-root-user --mount sh -c "$inner" sh true ;;
    *)    false ;;
  esac >/dev/null 2>&1
  exit $?
fi

case $ns in
  root) exec unshare --mount --propagation private sh -c "$inner" sh "$@" ;;
  user) exec unshare --user --map-root-user --mount sh -c "$inner" sh "$@" ;;
esac

# The machine's /tmp: one program at a time.
if [ -n "$lock" ] && command -v flock >/dev/null 2>&1; then
  exec flock "$lock" "$@"
fi
exec "$@"
