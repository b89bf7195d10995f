#!/usr/bin/python3
"""What page accounting and page selection cost a job, measured side by side.

kqpdfpjl counts a plain document's pages itself and any other with its
helper kqpdfpages beside the send.  Each figure below times two commands in
alternating rounds within one run (the machine is shared and noisy) and
prints the medians and their ratio (first / second):

  exit N pages      the filter's test build counting / the same with
                    KQ_TEST_NO_COUNT=1 (uncounted); N = 100000 is a flat
                    tree, "(libqpdf)" a document kept from the quick count
                    (a cross-reference stream), counted by the helper
  output end N      the same, when the next stage reads the end of the job
  first byte N      the same, the printer's first byte
  small vs floor    kqpdfpjl on a 10 KiB job with the driver's PPD / a
                    program that only loads libcups and reads that PPD
  vs pdftopdf       kqpdfpjl on 100 pages / the distribution's pdftopdf on
                    the same file with a PPD that has JCL (it writes a JCL
                    envelope around the PDF, as ours does); "floor vs
                    pdftopdf" is the libcups-and-PPD program against it
  kqpspjl vs ps2pdf kqpspjl on a 1-page PostScript file / ps2pdf -r600 on it
                    (without a PPD, and with the driver's PPD as the
                    scheduler gives it); --ps ROUNDS runs only these, in
                    ROUNDS rounds of KQ_BENCH_RUNS runs each, and prints each
                    round's ratios, their spread and the ratio of all
                    rounds' runs pooled
  select 1 of 100k  pdftopdfkq page-ranges=1 on 100,000 pages / qpdf's full
                    rewrite of the same file (qpdf in.pdf out.pdf)
  vs baseline       with --baseline DIR: kqpdfpjl (counting) of this build /
                    the one of an earlier build, on 100,000 pages

and the peak resident memory of the filter process (with the helper it
waits for, as getrusage() reports a process) and of the helper alone.

Nothing here asserts a speed; the test suite does not run it.

Usage: bench/bench_accounting.py [--baseline OLD-BUILD-DIR] [build-dir]
       bench/bench_accounting.py --ps ROUNDS [build-dir]
Environment: KQ_BENCH_RUNS  runs of each short command (default 200; the
                            long ones take a tenth, at least 5)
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
from test_cups_e2e import make_pdf, make_ps, pdf_of_objects  # noqa: E402

ARGS = ["1", "bench", "bench", "1", ""]

# A program that loads libcups and reads the PPD, as the filters start.
FLOOR_C = r"""
#include <cups/ppd.h>
#include <stdlib.h>
int main(void)
{
  ppd_file_t *ppd = ppdOpenFile(getenv("PPD"));
  if (ppd) { ppdMarkDefaults(ppd); ppdClose(ppd); }
  return 0;
}
"""

# The JCL a PPD gives the distribution's pdftopdf to wrap the PDF in.
JCL = b"""*JCLBegin: "<1B>%-12345X@PJL JOB<0A>"
*JCLToPDFInterpreter: "@PJL ENTER LANGUAGE = PDF<0A>"
*JCLEnd: "<1B>%-12345X@PJL EOJ<0A><1B>%-12345X"
"""


def moments(argv, env, stdin=None):
    """Seconds to the first byte, the end of the output and the end of the
    process, and its peak RSS in KiB (getrusage of the process)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=stdin or subprocess.DEVNULL, env=env)
    proc.stdout.read(1)
    first = time.perf_counter()
    while proc.stdout.read(1 << 16):
        pass
    end = time.perf_counter()
    _, status, usage = os.wait4(proc.pid, 0)
    done = time.perf_counter()
    proc.returncode = status
    return first - start, end - start, done - start, usage.ru_maxrss


def side_by_side(a, b, runs):
    """Alternate a and b (callables returning moments()), runs of each."""
    times = ([], [])
    for _ in range(runs):
        times[0].append(a())
        times[1].append(b())
    return times


def med(samples, i):
    return statistics.median(s[i] for s in samples) * (1 if i == 3 else 1000)


def row(name, samples, i=2):
    a, b = med(samples[0], i), med(samples[1], i)
    print("%-22s %10.2fms %10.2fms %8.3f" % (name, a, b, a / b))
    return a / b


def ps_rows(pspjl, ps, out_pdf, envs, runs, pooled=None):
    """kqpspjl against ps2pdf on the same file, once per environment;
    returns the ratios (and adds the samples to pooled, one pair of lists
    per environment)."""
    ratios = []
    for i, (name, env) in enumerate(envs):
        s = side_by_side(lambda: moments([pspjl] + ARGS + [ps], env),
                         lambda: moments(["ps2pdf", "-r600", ps, out_pdf], env), runs)
        ratios.append(row(name, s))
        if pooled is not None:
            pooled[i][0].extend(s[0])
            pooled[i][1].extend(s[1])
    return ratios


def pdf_tree(pages):
    """A PDF of pages empty pages in one flat tree (the shape producers
    write), with an exact cross-reference table."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for _ in range(pages):
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>")
        kids.append(b"%d 0 R" % len(objs))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), pages)
    return pdf_of_objects(objs)


def main():
    argv = sys.argv[1:]
    baseline = None
    ps_rounds = 0
    if argv[:1] == ["--baseline"]:
        baseline = os.path.abspath(argv[1])
        argv = argv[2:]
    elif argv[:1] == ["--ps"]:
        ps_rounds = int(argv[1])
        argv = argv[2:]
    build = os.path.abspath(argv[0] if argv else os.path.join(ROOT, "build"))
    fdir = os.path.join(build, "filter")
    pdfpjl, pspjl = os.path.join(fdir, "kqpdfpjl"), os.path.join(fdir, "kqpspjl")
    testpjl = os.path.join(fdir, "kqpdfpjl-test")
    pass_, helper = os.path.join(fdir, "pdftopdfkq"), os.path.join(fdir, "kqpdfpages")
    ppd = os.path.join(build, "ppd", "kqprinter.ppd")
    for prog in (pdfpjl, testpjl, pspjl, pass_, helper, ppd):
        if not os.access(prog, os.R_OK):
            sys.exit("bench_accounting: %s not found; build first" % prog)
    peer = "/usr/lib/cups/filter/pdftopdf"
    tools = [shutil.which(t) for t in ("cc", "ps2pdf", "qpdf")]
    if not all(tools) or not os.access(peer, os.X_OK):
        sys.exit("bench_accounting: cc, ps2pdf, qpdf and cups-filters' pdftopdf are needed")
    runs = int(os.environ.get("KQ_BENCH_RUNS", "200"))
    long_runs = max(5, runs // 10)

    noppd = dict(os.environ, PPD="/nonexistent/bench.ppd")
    withppd = dict(os.environ, PPD=ppd)
    work = tempfile.mkdtemp(prefix="kq-bench-count-", dir="/var/tmp")
    ps_envs = (("kqpspjl vs ps2pdf", noppd), ("kqpspjl vs ps2pdf, PPD", withppd))
    try:
        ps = os.path.join(work, "doc.ps")
        with open(ps, "wb") as f:
            f.write(make_ps(1))
        out_pdf = os.path.join(work, "out.pdf")
        if ps_rounds:
            print("%-22s %12s %12s %8s" % ("figure", "kqpspjl", "ps2pdf", "ratio"))
            ratios = [[] for _ in ps_envs]
            pooled = [([], []) for _ in ps_envs]
            for r in range(ps_rounds):
                print("round %d" % (r + 1))
                for i, ratio in enumerate(ps_rows(pspjl, ps, out_pdf, ps_envs, runs,
                                                  pooled)):
                    ratios[i].append(ratio)
            print()
            for (name, _), values, samples in zip(ps_envs, ratios, pooled):
                print("%-22s ratio median %.3f, min %.3f, max %.3f over %d rounds; "
                      "all %d runs pooled %.3f"
                      % (name, statistics.median(values), min(values), max(values),
                         len(values), len(samples[0]),
                         med(samples[0], 2) / med(samples[1], 2)))
            return
        nocount = dict(noppd, KQ_TEST_NO_COUNT="1")

        docs = {}
        for pages in (1, 1000):
            docs[pages] = os.path.join(work, "doc%d.pdf" % pages)
            with open(docs[pages], "wb") as f:
                f.write(make_pdf(pages, "bench"))
        docs[100000] = os.path.join(work, "doc100000.pdf")
        with open(docs[100000], "wb") as f:
            f.write(pdf_tree(100000))
        # The same 1000 pages with a cross-reference stream (qpdf writes
        # one with object streams), which only libqpdf reads.
        docs["libqpdf"] = os.path.join(work, "docstream.pdf")
        subprocess.run(["qpdf", "--object-streams=generate", docs[1000], docs["libqpdf"]],
                       check=True)
        docs[100] = os.path.join(work, "doc100.pdf")
        with open(docs[100], "wb") as f:
            f.write(make_pdf(100, "bench"))
        small = os.path.join(work, "small.pdf")
        with open(small, "wb") as f:
            f.write(make_pdf(1, "s" * 9600))
        jcl_ppd = os.path.join(work, "jcl.ppd")
        with open(ppd, "rb") as f, open(jcl_ppd, "wb") as out:
            out.write(f.read() + JCL)
        floor = os.path.join(work, "floor")
        with open(floor + ".c", "w") as f:
            f.write(FLOOR_C)
        subprocess.run(["cc", "-O2", "-o", floor, floor + ".c", "-lcups"], check=True)

        print("%-22s %12s %12s %8s" % ("figure", "first", "second", "ratio"))
        for pages in (1, 1000, 100000, "libqpdf"):
            n = long_runs if pages == 100000 else runs
            s = side_by_side(lambda: moments([testpjl] + ARGS + [docs[pages]], noppd),
                             lambda: moments([testpjl] + ARGS + [docs[pages]], nocount), n)
            name = "%s pages" % pages if pages != "libqpdf" else "1000 p (libqpdf)"
            row("exit " + name, s)
            row("output end " + name, s, 1)
            row("first byte " + name, s, 0)

        s = side_by_side(lambda: moments([pdfpjl] + ARGS + [small], withppd),
                         lambda: moments([floor], withppd), runs)
        row("small vs floor", s)

        peer_env = dict(os.environ, PPD=jcl_ppd, FINAL_CONTENT_TYPE="application/vnd.cups-pdf")
        s = side_by_side(lambda: moments([pdfpjl] + ARGS + [docs[100]], withppd),
                         lambda: moments([peer] + ARGS + [docs[100]], peer_env), runs // 4)
        row("vs pdftopdf (100 p)", s)
        s = side_by_side(lambda: moments([floor], withppd),
                         lambda: moments([peer] + ARGS + [docs[100]], peer_env), runs // 4)
        row("floor vs pdftopdf", s)

        ps_rows(pspjl, ps, out_pdf, ps_envs, long_runs * 2)

        sel = ARGS[:4] + ["page-ranges=1"]
        s = side_by_side(lambda: moments([pass_] + sel + [docs[100000]], noppd),
                         lambda: moments(["qpdf", docs[100000], out_pdf], noppd), long_runs)
        row("select 1 of 100k", s)

        if baseline:
            old = os.path.join(baseline, "filter", "kqpdfpjl")
            s = side_by_side(lambda: moments([pdfpjl] + ARGS + [docs[100000]], noppd),
                             lambda: moments([old] + ARGS + [docs[100000]], noppd), long_runs)
            row("vs baseline 100k", s)

        # Peak RSS as /usr/bin/time reports it (a child of a small
        # process: a child of this one would start from Python's size).
        def peak(argv, env, n=9):
            sizes = []
            for _ in range(n):
                r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                sizes.append(int(r.stderr.split()[-1]))
            return statistics.median(sizes)

        print()
        print("Peak RSS (KiB, median; a process and the children it waited for)")
        for name, argv, env in (
                ("kqpdfpjl 1 page, PPD", [pdfpjl] + ARGS + [docs[1]], withppd),
                ("kqpdfpjl 1 page", [pdfpjl] + ARGS + [docs[1]], noppd),
                ("kqpdfpjl 100,000 pages", [pdfpjl] + ARGS + [docs[100000]], noppd),
                ("kqpdfpjl 1000 p (libqpdf helper)", [pdfpjl] + ARGS + [docs["libqpdf"]],
                 noppd),
                ("kqpdfpjl 1 page, uncounted", [testpjl] + ARGS + [docs[1]], nocount),
                ("kqpdfpages --count 1 page", [helper, "--count", docs[1]], noppd)):
            print("%-40s %8d" % (name, peak(argv, env)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
