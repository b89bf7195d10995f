#!/bin/sh
#
# Check what the filters load at start-up, as the dynamic loader sees it:
# pdftopdfkq and kqholdkey need only the C library (and the loader), the PJL
# filters need libcups and the C library directly and never load the C++
# library, not even through another library.
#
#   check-libraries.sh pdftopdfkq kqpdfpjl kqpspjl kqholdkey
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

for prog in "$1" "$4"; do
  for lib in $(libraries "$prog"); do
    case $lib in
      libc.so.*|ld-linux*.so.*) ;;
      *) fail "$(basename "$prog") loads $lib" ;;
    esac
  done
done

for prog in "$2" "$3"; do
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

[ $status = 0 ] && echo "pdftopdfkq and kqholdkey: C library only; PJL filters: libcups and the C library"
exit $status
