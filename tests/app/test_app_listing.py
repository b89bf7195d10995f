#!/usr/bin/python3
"""Listing the printers while they change.

Several clients loop Get-Printers (all attributes) on the system service
while others change the printers under them: Set-Printer-Attributes with a
new location and organization each time (the old strings are freed), printers
added and deleted, and jobs printed (job and printer states change).  Every
listing must be well-formed and tell the truth: each printer once, with its
own URIs, a location and organization that were really set, every text valid
UTF-8, its attributes not repeated.  Afterwards the server still runs, every
job printed, and the listing has the printers that are left.  Where libcups
is not safe for threads reading at once (its string pool, a collection
shared by responses, an array read by index: kqapplibcups.cpp,
kqappattrs.cpp), this shows as a listing short of a member, a printer
listed twice, a request for a printer answered not-found, a crash, or (in
the sanitizer build) a use-after-free report.

Usage: test_app_listing.py --app F [unittest args]
"""

import argparse
import itertools
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kqpjl_app as base  # noqa: E402  (the application's runner)
import test_app_limits as limits  # noqa: E402  (the printers' listener)

e2e = base.e2e
APP = None
PRINTERS = None

STEADY = 12                   # printers that stay
RUN_SECONDS = 8.0
LISTERS = 4
JOB_TIMEOUT = 120.0


def ipp(resource_path, op, attrs, document=b""):
    return e2e.ipp_request(APP.port, resource_path, op, [
        (0x42, b"requesting-user-name", b"root")] + attrs, document=document, timeout=60)


def printer_uri(name):
    return b"ipp://127.0.0.1:%d/ipp/print/%s" % (APP.port, name.encode())


def get_printers():
    return ipp("/ipp/system", 0x004F, [
        (0x45, b"system-uri", b"ipp://127.0.0.1:%d/ipp/system" % APP.port)])


def set_printer(name, location, info):
    status, _groups = ipp("/ipp/print/" + name, 0x0013, [
        (0x45, b"printer-uri", printer_uri(name)), (0x04, b"", b""),
        (0x41, b"printer-location", location), (0x41, b"printer-organization", info)])
    return status


def print_job(name, title, doc):
    status, groups = ipp("/ipp/print/" + name, 0x0002, [
        (0x45, b"printer-uri", printer_uri(name)), (0x42, b"job-name", title.encode()),
        (0x49, b"document-format", b"application/pdf")], document=doc)
    for group in groups:
        for _tag, attr, value in group:
            if attr == b"job-id" and status < 0x0100:
                return value
    return None


def job_state(name, job_id):
    _status, groups = ipp("/ipp/print/" + name, 0x0009, [
        (0x45, b"printer-uri", printer_uri(name)), (0x21, b"job-id", job_id),
        (0x44, b"requested-attributes", b"job-state")])
    for group in groups:
        for tag, attr, value in group:
            if attr == b"job-state" and tag == 0x23:
                return value
    return None


class Truth:
    """What the changers did, for the listers to check against."""

    def __init__(self):
        self.lock = threading.Lock()
        self.values = {b"printer-location": {b""}, b"printer-organization": {b""}}
        self.names = set()
        self.problems = []

    def note(self, problem):
        with self.lock:
            if len(self.problems) < 20:
                self.problems.append(problem)


def check_listing(status, groups, truth):
    """Problems of one Get-Printers response (an empty list if none)."""
    problems = []
    if status >= 0x0100:
        return ["status 0x%04x" % status]
    seen = set()
    for group in groups:
        names = [n for _t, n, _v in group]
        if b"printer-name" not in names:
            continue
        # Each attribute once: its values follow one another.
        runs = [n for n, _g in itertools.groupby(names)]
        repeated = {n for n in runs if runs.count(n) > 1}
        if repeated:
            problems.append("repeated %s" % sorted(repeated))
        name = [v for _t, n, v in group if n == b"printer-name"][0]
        if name in seen:
            problems.append("%s listed twice (printers %s)" % (name, b" ".join(
                v for g in groups for _t, n, v in g if n == b"printer-name").decode()))
        seen.add(name)
        with truth.lock:
            known = name.decode("utf-8", "replace") in truth.names
            values = {k: set(v) for k, v in truth.values.items()}
        if not known:
            problems.append("unknown printer %r" % name)
        uris = [v for _t, n, v in group if n == b"printer-uri-supported"]
        if not uris or any(not u.endswith(b"/ipp/print/" + name) for u in uris):
            problems.append("%s: printer-uri-supported %r" % (name, uris))
        for attr, allowed in values.items():
            for value in (v for _t, n, v in group if n == attr):
                if value not in allowed:
                    problems.append("%s: %s %r never set" % (name, attr, value[:60]))
        for tag, attr, value in group:
            if tag in (0x41, 0x42, 0x44, 0x45, 0x47, 0x48, 0x49):
                try:
                    value.decode("utf-8")
                except UnicodeDecodeError:
                    problems.append("%s: %s not UTF-8" % (name, attr))
    return problems


class T1ChangingWhileListed(unittest.TestCase):
    """Get-Printers in a loop while printers change, come and go."""

    def test_listings_stay_whole(self):
        truth = Truth()
        steady = ["kqlist%d" % n for n in range(STEADY)]
        for name in steady:
            APP.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v",
                    "socket://127.0.0.1:%d" % PRINTERS.port)
        truth.names.update(steady)
        stop = threading.Event()
        counts = {"listings": 0, "sets": 0, "added": 0, "jobs": []}
        doc = e2e.make_pdf(1, "listing")

        def lister():
            while not stop.is_set():
                try:
                    status, groups = get_printers()
                except Exception as exc:     # a broken response or connection
                    truth.note("listing failed: %r" % exc)
                    continue
                for problem in check_listing(status, groups, truth):
                    truth.note(problem)
                with truth.lock:
                    counts["listings"] += 1

        def setter(seed):
            rnd = random.Random(seed)
            n = 0
            while not stop.is_set():
                n += 1
                name = rnd.choice(steady)
                # Lengths that differ, so that freed strings are reused.
                location = b"room %d-%d %s" % (seed, n, b"x" * rnd.randrange(0, 200))
                info = ("printer %d-%d \u00e9t\u00e9 %s" % (seed, n, "y" * rnd.randrange(0, 90))
                        ).encode()
                with truth.lock:       # known before a listing can show them
                    truth.values[b"printer-location"].add(location)
                    truth.values[b"printer-organization"].add(info)
                try:
                    status = set_printer(name, location, info)
                except Exception as exc:
                    truth.note("Set-Printer-Attributes failed: %r" % exc)
                    continue
                if status >= 0x0100:
                    truth.note("Set-Printer-Attributes: 0x%04x" % status)
                with truth.lock:
                    counts["sets"] += 1

        def comer():
            n = 0
            while not stop.is_set():
                n += 1
                name = "kqcome%d" % n
                with truth.lock:
                    truth.names.add(name)
                APP.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v",
                        "socket://127.0.0.1:%d" % PRINTERS.port)
                APP.run("delete", "-d", name)
                with truth.lock:
                    counts["added"] += 1

        def printer_jobs():
            n = 0
            while not stop.is_set():
                n += 1
                name = steady[n % STEADY]
                try:
                    job_id = print_job(name, "listing-%d" % n, doc)
                except Exception as exc:
                    truth.note("Print-Job failed: %r" % exc)
                    continue
                if job_id is None:
                    truth.note("job %d refused" % n)
                else:
                    counts["jobs"].append((name, job_id))
                time.sleep(0.02)

        workers = [lister] * LISTERS + [lambda: setter(1), lambda: setter(2), comer,
                                        printer_jobs]
        with ThreadPoolExecutor(max_workers=len(workers)) as pool:
            futures = [pool.submit(w) for w in workers]
            time.sleep(RUN_SECONDS)
            stop.set()
            for f in futures:
                f.result()

        self.assertIsNone(APP.proc.poll(), "the server ended:\n" + APP.log_tail())
        self.assertEqual(truth.problems, [])
        # Enough of each kind of change met the listings.
        self.assertGreater(counts["listings"], 20, counts)
        self.assertGreater(counts["sets"], 20, counts)
        self.assertGreater(counts["added"], 1, counts)
        self.assertGreater(len(counts["jobs"]), 10, counts)

        t_jobs = time.monotonic()
        deadline = time.monotonic() + JOB_TIMEOUT
        todo = list(counts["jobs"])
        while todo and time.monotonic() < deadline:
            todo = [j for j in todo if job_state(*j) != 9]
            if todo:
                time.sleep(0.1)
        self.assertEqual(todo, [], "jobs not completed")

        status, groups = get_printers()
        self.assertEqual(check_listing(status, groups, truth), [])
        listed = sorted(v.decode() for g in groups for _t, n, v in g if n == b"printer-name")
        self.assertEqual(listed, sorted(steady))


def main():
    global APP, PRINTERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    base.ARGS = args
    root = tempfile.mkdtemp(prefix="kqapp-listing-")
    APP = base.APP = base.App(root)
    PRINTERS = limits.Printers(holding=False)
    ok = False
    try:
        APP.start()
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            print(APP.log_tail(80), file=sys.stderr)
    finally:
        APP.stop()
        PRINTERS.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
