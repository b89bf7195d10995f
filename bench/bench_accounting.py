#!/usr/bin/python3
"""What page accounting costs a job, measured side by side in one run.

kqpdfpjl counts a job's pages with its helper kqpdfpages beside the send.
This runs the built filter (counting) and a copy of it in a folder without
the helper (which then sends the same job uncounted) in turn on a one-page
and a 1000-page PDF, and prints the medians of three moments seen from the
next stage and the ratio counted / uncounted of each:

  first byte   the printer's first byte arrives
  output end   the next stage (the backend) reads the end of the job
  exit         the filter has ended (the scheduler then completes the job)

Nothing here asserts a speed; the test suite does not run it.

Usage: bench/bench_accounting.py [build-dir]     (default: build)
Environment: KQ_BENCH_RUNS  runs of each command (default 200)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from test_cups_e2e import make_pdf  # noqa: E402


def moments(program, doc, env):
    """Seconds from the start to the first byte, the end of the output and
    the filter's end."""
    start = time.perf_counter()
    proc = subprocess.Popen([program, "1", "bench", "bench", "1", "", doc],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    proc.stdout.read(1)
    first = time.perf_counter()
    while proc.stdout.read(1 << 16):
        pass
    end = time.perf_counter()
    proc.wait()
    done = time.perf_counter()
    return first - start, end - start, done - start


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    counted = os.path.join(build, "filter", "kqpdfpjl")
    if not os.access(counted, os.X_OK) or not os.access(
            os.path.join(build, "filter", "kqpdfpages"), os.X_OK):
        sys.exit("bench_accounting: %s and kqpdfpages beside it not found; build first"
                 % counted)
    runs = int(os.environ.get("KQ_BENCH_RUNS", "200"))
    env = dict(os.environ, PPD="/nonexistent/bench.ppd")
    work = tempfile.mkdtemp(prefix="kq-bench-count-")
    try:
        uncounted = os.path.join(work, "kqpdfpjl")
        shutil.copy(counted, uncounted)
        docs = []
        for pages in (1, 1000):
            path = os.path.join(work, "doc%d.pdf" % pages)
            with open(path, "wb") as f:
                f.write(make_pdf(pages, "bench"))
            docs.append((pages, path))
        print("%-12s %-12s %10s %10s %8s" % ("document", "moment", "counted", "uncounted",
                                             "ratio"))
        for pages, path in docs:
            times = {counted: [], uncounted: []}
            for _ in range(runs):
                for program in (counted, uncounted):
                    times[program].append(moments(program, path, env))
            for i, name in enumerate(("first byte", "output end", "exit")):
                a = statistics.median(t[i] for t in times[counted]) * 1000
                b = statistics.median(t[i] for t in times[uncounted]) * 1000
                print("%-12s %-12s %8.2fms %8.2fms %8.2f" % ("%d page%s" % (
                    pages, "" if pages == 1 else "s"), name, a, b, a / b))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
