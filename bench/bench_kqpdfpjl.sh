#!/bin/bash
#
# Times the filters against cat doing the same plumbing, each pair side by
# side in one run with hyperfine, and prints the ratio of the medians
# (filter / reference) for each figure, then the filters' peak resident
# memory for a small and a large document.  The figures:
#
#   pipe    cat doc | kqpdfpjl | cat            vs  cat doc | cat | cat
#   file    kqpdfpjl doc | cat                  vs  cat doc | cat
#   chain   pdftopdfkq doc | kqpdfpjl | cat     vs  cat doc | cat | cat
#   pass    pdftopdfkq doc | cat                vs  cat doc | cat
#   small   kqpdfpjl small-doc (with the PPD)   vs  cat small-doc
#   floor   a program that only loads libcups   vs  cat small-doc
#   psfile  kqpspjl doc.ps                      vs  ps2pdf -r600 doc.ps out.pdf
#   pspipe  cat doc.ps | kqpspjl                vs  ps2pdf -r600 doc.ps out.pdf
#   sfile   kqpdfpjl doc | socket               vs  cat doc | socket
#   spipe   cat doc | kqpdfpjl | socket         vs  cat doc | cat | socket
#   schain  pdftopdfkq doc | kqpdfpjl | socket  vs  cat doc | cat | socket
#
# floor is the floor of the small job: what loading libcups alone costs on
# this machine.  psfile and pspipe convert a PostScript document of 100
# pages at the filter's resolution (600 dpi) against ps2pdf given the file
# by name.  In the s rows the printer's side is CUPS's own socket backend
# (DEVICE_URI=socket://127.0.0.1:PORT, with the back and side channels the
# scheduler gives it) sending to a reader on the loopback address, as a
# print server sends to the printer; cat into /dev/null is far cheaper than
# any real backend and makes every filter look slower than it is.
# Nothing here asserts a speed; the test suite does not run it.
#
# Usage: bench/bench_kqpdfpjl.sh [build-dir]       (default: build)
# Environment: KQ_BENCH_MIB    large document in MiB (default 256)
#              KQ_BENCH_RUNS   runs of each large command (default 10)
#              KQ_BENCH_SMALL  runs of each small command (default 300)
#              KQ_BENCH_PS     runs of each PostScript command (default 10)
#              KQ_BENCH_ROUNDS rounds the runs are split into (default 5)
#

set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

# 'program' - Where the build put a filter: its filter folder, else the
# folder of its sources.
program()
{
  local p
  for p in "$build/filter/$1" "$build/filters/$2/$1"; do
    if [ -x "$p" ]; then
      echo "$p"
      return
    fi
  done
  echo "$build/filter/$1"
}

pdfpjl=$(program kqpdfpjl pjl)
pspjl=$(program kqpspjl pjl)
pass=$(program pdftopdfkq passthrough)
socket=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend/socket
ppd=$build/ppd/kqprinter.ppd
mib=${KQ_BENCH_MIB:-256}
runs=${KQ_BENCH_RUNS:-10}
small_runs=${KQ_BENCH_SMALL:-300}
ps_runs=${KQ_BENCH_PS:-10}
rounds=${KQ_BENCH_ROUNDS:-5}

for prog in "$pdfpjl" "$pspjl" "$pass" "$socket"; do
  if [ ! -x "$prog" ]; then
    echo "bench_kqpdfpjl: $prog not found; build first or pass the build dir" >&2
    exit 1
  fi
done
for tool in hyperfine python3 /usr/bin/time cc ps2pdf; do
  if ! command -v "$tool" > /dev/null; then
    echo "bench_kqpdfpjl: $tool is needed (Debian: apt-get install hyperfine ghostscript)" >&2
    exit 1
  fi
done

# The documents live outside /tmp, which may be a small tmpfs; the filters'
# spool goes where the scheduler would put it (TMPDIR, else /tmp).
work=$(mktemp -d "${KQ_BENCH_DIR:-/var/tmp}/kqbench.XXXXXX")
reader_pid=
trap '[ -z "$reader_pid" ] || kill "$reader_pid" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# 'pdf_like' - A document of $1 KiB that passes the filter's PDF check.
# A real PDF, one page and one stream of random bytes with an exact
# cross-reference table, so that reading its page count is as quick as for
# a printed document (a file that only looks like a PDF sends libqpdf
# rebuilding the whole table).
pdf_like()
{
  python3 - "$1" <<'EOF'
import os, sys
size = int(sys.argv[1]) * 1024
out = sys.stdout.buffer
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"]
head = b"%PDF-1.4\n"
offsets, body = [], b""
for i, obj in enumerate(objs):
    offsets.append(len(head) + len(body))
    body += b"%d 0 obj\n%s\nendobj\n" % (i + 1, obj)
data = max(0, size - len(head) - len(body) - 400)
offsets.append(len(head) + len(body))
out.write(head + body + b"4 0 obj\n<< /Length %d >>\nstream\n" % data)
left = data
while left:
    n = min(left, 1 << 20)
    out.write(os.urandom(n))
    left -= n
out.write(b"\nendstream\nendobj\n")
xref = offsets[-1] + len(b"4 0 obj\n<< /Length %d >>\nstream\n" % data) + data + 18
out.write(b"xref\n0 5\n0000000000 65535 f \n" +
          b"".join(b"%010d 00000 n \n" % o for o in offsets) +
          b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref)
EOF
}

large=$work/large.pdf
small=$work/small.pdf
pdf_like $(( mib * 1024 )) > "$large"
pdf_like 10 > "$small"
cat "$large" > /dev/null                # into the page cache

# 'ps_doc' - A PostScript document of 100 text and line-art pages, 2.4 MB.
ps_doc()
{
  python3 - <<'EOF'
import random
r = random.Random(1)
out = ["%!PS-Adobe-3.0\n%%Pages: 100\n%%EndComments\n/Helvetica findfont 4 scalefont setfont\n"]
for p in range(1, 101):
    out.append("%%%%Page: %d %d\n" % (p, p))
    for l in range(190):
        words = " ".join("".join(r.choice("abcdefghijklmnopqrstuvwxyz")
                                 for _ in range(r.randint(2, 9))) for _ in range(16))
        out.append("30 %d moveto (%s) show\n" % (780 - l * 4, words))
    for k in range(100):
        out.append("%d %d moveto %d %d lineto stroke\n" % (r.randint(0, 600), r.randint(0, 800),
                                                          r.randint(0, 600), r.randint(0, 800)))
    out.append("showpage\n")
out.append("%%EOF\n")
print("".join(out), end="")
EOF
}

ps=$work/doc.ps
ps_doc > "$ps"

# The printer: a reader on the loopback address that takes every
# connection to its end.
cat > "$work/reader.c" <<'EOF'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void)
{
  static char        buf[1 << 20];
  struct sockaddr_in addr = { 0 };
  socklen_t          len = sizeof(addr);
  int                s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  addr.sin_family      = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, (struct sockaddr *)&addr, sizeof(addr)) || listen(s, 16) ||
      getsockname(s, (struct sockaddr *)&addr, &len))
    return 1;
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  for (;;)
  {
    int c = accept(s, NULL, NULL);
    if (c < 0)
      continue;
    while (read(c, buf, sizeof(buf)) > 0)
      ;
    close(c);
  }
}
EOF
cc -O2 -o "$work/reader" "$work/reader.c"
"$work/reader" > "$work/port" 2>/dev/null < /dev/null &
reader_pid=$!
for _ in $(seq 50); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
export DEVICE_URI="socket://127.0.0.1:$(cat "$work/port")"
# The backend as the scheduler runs it: fd 3 the back channel, fd 4 the side
# channel (without them it waits for ever).
backend="$socket 1 bench bench 1 '' 3>/dev/null 4</dev/null 2>/dev/null"

# Without a PPD the filter keeps its defaults and asks no scheduler; the
# small job reads the driver's PPD as a real job does.
noppd=$work/none.ppd
args="1 bench bench 1 ''"

# A program that does nothing but load libcups, as the filters do.
echo 'int main(void) { return 0; }' > "$work/floor.c"
cc -o "$work/floor" "$work/floor.c" -Wl,--no-as-needed $(cups-config --libs 2>/dev/null || echo -lcups)

# 'ratio' - Time two commands side by side; print the ratio of medians.
# The runs are taken in rounds that alternate between the two commands, so
# a change of load on the machine (other jobs, other builds) weighs on both.
# Extra hyperfine options (e.g. -N: no shell) follow the two commands.
ratio()
{
  local name=$1 n=$2 filter=$3 ref=$4 round
  local per=$(( (n + rounds - 1) / rounds ))

  shift 4
  for round in $(seq "$rounds"); do
    hyperfine --style none --warmup 1 --runs "$per" \
              --export-json "$work/$name.$round.json" "$@" \
              "$filter" "$ref" > /dev/null 2>&1
  done
  python3 - "$name" "$work/$name".*.json <<'EOF'
import json, statistics, sys
times = [[], []]
for path in sys.argv[2:]:
    for i, r in enumerate(json.load(open(path))["results"]):
        times[i] += r["times"]
f, c = statistics.median(times[0]), statistics.median(times[1])
print("%-6s %12.4f %12.4f %8.2f" % (sys.argv[1], f, c, f / c))
EOF
}

printf 'Filters vs references, %s MiB document (%s runs), 10 KiB job (%s runs)\n' \
       "$mib" "$runs" "$small_runs"
printf '%-6s %12s %12s %8s\n' figure filter/s ref/s ratio

export PPD=$noppd
ratio pipe "$runs" "cat $large | $pdfpjl $args | cat > /dev/null" \
                   "cat $large | cat | cat > /dev/null"
ratio file "$runs" "$pdfpjl $args $large | cat > /dev/null" \
                   "cat $large | cat > /dev/null"
ratio chain "$runs" "$pass $args $large | $pdfpjl $args | cat > /dev/null" \
                    "cat $large | cat | cat > /dev/null"
ratio pass "$runs" "$pass $args $large | cat > /dev/null" \
                   "cat $large | cat > /dev/null"
# Short runs: without a shell between, whose start would blur them.
export PPD=$ppd
ratio small "$small_runs" "$pdfpjl $args $small" "cat $small" -N
ratio floor "$small_runs" "$work/floor" "cat $small" -N
export PPD=$noppd
ratio psfile "$ps_runs" "$pspjl $args $ps > /dev/null" \
                        "ps2pdf -r600 $ps $work/out.pdf"
ratio pspipe "$ps_runs" "cat $ps | $pspjl $args > /dev/null" \
                        "ps2pdf -r600 $ps $work/out.pdf"
ratio sfile "$runs" "$pdfpjl $args $large | $backend" \
                    "cat $large | $backend"
ratio spipe "$runs" "cat $large | $pdfpjl $args | $backend" \
                    "cat $large | cat | $backend"
ratio schain "$runs" "$pass $args $large | $pdfpjl $args | $backend" \
                     "cat $large | cat | $backend"

# 'peak' - Peak resident memory (KiB) of the filter in a shell command.
peak()
{
  local out=$work/time.out
  sh -c "$1" 2> /dev/null
  printf '%-28s %8s KiB\n' "$2" "$(tail -n 1 "$out")"
}

echo
echo "Peak RSS"
export PPD=$noppd
tm="/usr/bin/time -o $work/time.out -f %M"
peak "$tm $pdfpjl $args $small > /dev/null" "kqpdfpjl 10 KiB file"
peak "cat $small | $tm $pdfpjl $args > /dev/null" "kqpdfpjl 10 KiB pipe"
peak "$tm $pdfpjl $args $large > /dev/null" "kqpdfpjl $mib MiB file"
peak "cat $large | $tm $pdfpjl $args > /dev/null" "kqpdfpjl $mib MiB pipe"
peak "$tm $pass $args $small > /dev/null" "pdftopdfkq 10 KiB file"
peak "$tm $pass $args $large | cat > /dev/null" "pdftopdfkq $mib MiB file"
peak "$tm cat $large | cat > /dev/null" "cat $mib MiB (reference)"
