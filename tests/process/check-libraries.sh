#!/bin/sh
#
# Check what the filters load at start-up, as the dynamic loader sees it:
# pdftopdfkq, kqpspjl and kqholdkey need only the C library (and the
# loader); kqpdfpjl and kqpspjl's option module need libcups and the C
# library directly and never load the C++ library, not even through
# another library.
#
#   check-libraries.sh pdftopdfkq kqpspjl kqholdkey -- kqpdfpjl kqpspjl-options.so
#

status=0

# 'fail' - Report one finding and remember the failure.
fail()
{
  echo "FAIL: $*"
  status=1
}

# 'libraries' - The libraries ldd lists for a program, one name a line
# (the vDSO is part of the kernel, not a file, and is left out).
libraries()
{
  ldd "$1" | awk '$1 !~ /^linux-vdso/ { n = $1; sub(".*/", "", n); print n }'
}

# 'needed' - The libraries a program names itself (DT_NEEDED).
needed()
{
  LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

plain=
cups=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  plain="$plain $1"
  shift
done
[ $# -gt 0 ] && shift
cups="$*"

for prog in $plain; do
  for lib in $(libraries "$prog"); do
    case $lib in
      libc.so.*|ld-linux*.so.*) ;;
      *) fail "$(basename "$prog") loads $lib" ;;
    esac
  done
done

for prog in $cups; do
  for lib in $(libraries "$prog"); do
    case $lib in
      libstdc++*|libgcc_s*) fail "$(basename "$prog") loads $lib" ;;
    esac
  done
  for lib in $(needed "$prog"); do
    case $lib in
      libcups.so.*|libc.so.*) ;;
      *) fail "$(basename "$prog") names $lib" ;;
    esac
  done
  needed "$prog" | grep -q '^libcups\.so' || fail "$(basename "$prog") does not link libcups"
done

[ $status = 0 ] && echo "C library only:$(for p in $plain; do printf ' %s' "$(basename "$p")"; done); libcups and the C library:$(for p in $cups; do printf ' %s' "$(basename "$p")"; done)"
exit $status
