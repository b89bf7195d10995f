#!/usr/bin/python3
"""A cancel while the filter fetches the default queue's PPD leaves no copy.

Run by hand without the PPD variable, a PJL filter fetches a copy of the
default destination's PPD from the scheduler into its temporary folder.  This
test gives a private scheduler (the one of test_cups_e2e) a default queue whose
PPD is large, so that fetching and reading it takes a while, starts kqpdfpjl
with TMPDIR pointing at an empty folder, sends SIGTERM once the copy has
appeared there, and checks that the filter died of the signal and the folder
is empty again.  kqpspjl is cancelled the same way: its converter runs
already (its private folder is in TMPDIR too) while its option module
fetches the PPD, and the filter must still die of the signal and leave
nothing, the converter's folder included.

Usage: test_fetch_cancel.py --kqpdfpjl F --kqpspjl F --pdftopdfkq F
                            --kqholdkey F --ppd F
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_cups_e2e as e2e  # noqa: E402

FILTERS = ("kqpdfpjl", "kqpspjl", "pdftopdfkq", "kqholdkey", "ppd")


def big_ppd(src, dst, megabytes):
    """The driver's PPD with a long comment block: slow to fetch and read."""
    with open(src, "rb") as f:
        text = f.read()
    filler = b"*% " + b"padding " * 12 + b"\n"
    with open(dst, "wb") as f:
        f.write(text.replace(b"*% End of kqprinter.ppd",
                             filler * (megabytes * 1024 * 1024 // len(filler)) +
                             b"*% End of kqprinter.ppd"))


def attempt(program, env, tmpdir, doc_path, delay):
    """One run: SIGTERM `delay` seconds after the copy appears (the PPD
    copy, not the converter's private folder)."""
    proc = subprocess.Popen([program, "1", "alice", "fetch", "1", "", doc_path],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    seen = False
    while time.monotonic() < deadline and proc.poll() is None:
        if [n for n in os.listdir(tmpdir) if not n.startswith("kqps2pdf-")]:
            seen = True
            break
        time.sleep(0.001)
    if seen:
        time.sleep(delay)
        proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    return seen, proc.returncode, os.listdir(tmpdir), err


def main():
    parser = argparse.ArgumentParser()
    for name in FILTERS:
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    for name in FILTERS:
        setattr(args, name, os.path.abspath(getattr(args, name)))
    e2e.ARGS = args
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"

    root = tempfile.mkdtemp(prefix="kq-fetch-")
    sched = e2e.Scheduler(root)
    e2e.SCHED = sched
    failures = []
    cancelled = 0
    try:
        sched.start()
        ppd = os.path.join(root, "big.ppd")
        big_ppd(args.ppd, ppd, 40)
        e2e.run(["lpadmin", "-p", "kqbig", "-E", "-v", "socket://127.0.0.1:9", "-P", ppd])
        e2e.run(["lpadmin", "-d", "kqbig"])

        pdf_path = os.path.join(root, "doc.pdf")
        with open(pdf_path, "wb") as f:
            f.write(e2e.make_pdf(1, "fetch"))
        ps_path = os.path.join(root, "doc.ps")
        with open(ps_path, "wb") as f:
            f.write(e2e.make_ps(1))

        env = sched.client_env()
        env.pop("PPD", None)
        n = 0
        for program, doc_path in ((args.kqpdfpjl, pdf_path), (args.kqpspjl, ps_path)):
            seen_here = 0
            for delay in (0.0, 0.0, 0.01, 0.05, 0.1, 0.2):
                n += 1
                tmpdir = os.path.join(root, "tmp%d" % n)
                os.mkdir(tmpdir)
                env["TMPDIR"] = tmpdir
                seen, status, left, err = attempt(program, env, tmpdir, doc_path, delay)
                if not seen:
                    continue
                seen_here += 1
                name = "%s, delay %s" % (os.path.basename(program), delay)
                if status != -signal.SIGTERM:
                    failures.append("%s: exit status %s, stderr %r" % (name, status, err[-300:]))
                if left:
                    failures.append("%s: left behind %s" % (name, left))
            if seen_here == 0:
                failures.append("%s: the PPD copy never appeared in TMPDIR: the fetch was "
                                "not seen" % os.path.basename(program))
            cancelled += seen_here
    finally:
        sched.stop()
        shutil.rmtree(root, ignore_errors=True)

    for line in failures:
        print("FAIL: " + line)
    print("%d cancels during the PPD fetch checked" % cancelled)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
