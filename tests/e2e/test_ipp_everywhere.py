#!/usr/bin/python3
"""The shared queue as IPP Everywhere clients see it.

A private scheduler (the rig of test_cups_e2e) shares a queue of the built
PPD, and ipptool's own IPP Everywhere suite (ipp-everywhere.test with the
IPP/1.1 and IPP/2.0 suites it includes) runs against it: every document the
suite names is made here first, since ipptool stops at the first document
file it cannot read.  What the suite still reports is compared with
ipp-everywhere-remaining.txt beside this script, the list of what the PPD
cannot mend and why: any other failure fails this test, and so does an entry
of the list that no longer fails.  The suite's jobs (PWG raster at the
resolutions the queue offers, PDF, PostScript, JPEG) must all complete and
reach the printer as PJL envelopes.

Usage: test_ipp_everywhere.py --kqpdfpjl F --kqpspjl F --pdftopdfkq F
                              --kqholdkey F --ppd F [unittest args]
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_cups_e2e as e2e  # noqa: E402  (scheduler, printer, documents, IPP)

QUEUE = "kqshared"
SUITE_DIR = "/usr/share/cups/ipptool"
SUITES = ("ipp-everywhere.test", "ipp-2.0.test", "ipp-1.1.test")
REMAINING = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "ipp-everywhere-remaining.txt")
PROGRAMS = ("kqpdfpjl", "kqpspjl", "pdftopdfkq", "kqholdkey", "ppd")

# PWG raster types of the suite's file names: Ghostscript's colour space
# (cupsColorSpace) and bits per colour.
RASTER_TYPES = {"black-1": (3, 1), "sgray-8": (18, 8), "srgb-8": (19, 8),
                "srgb-16": (19, 16), "cmyk-8": (6, 8)}
RASTER_PAPER = {"a4": ["-sPAPERSIZE=a4"], "letter": ["-sPAPERSIZE=letter"],
                "4x6": ["-dDEVICEWIDTHPOINTS=288", "-dDEVICEHEIGHTPOINTS=432"]}

SCHED = None
LISTENER = None


class ServerScheduler(e2e.Scheduler):
    """The private scheduler with a print server's paper default: its ready
    paper sizes (media-ready) follow the default paper size, as on a server
    whose DefaultPaperSize comes from the system's paper setting."""

    def _write_conf(self):
        super()._write_conf()
        self.edit_conf("DefaultPaperSize None", "DefaultPaperSize A4")


# ---------------------------------------------------------------- documents

def make_documents(workdir):
    """Every file the suites name, relative to their folder (where ipptool
    looks for them): PDF, PostScript and JPEG documents of A4 and Letter
    pages, and the PWG raster files, rendered by Ghostscript."""
    a4_pdf = e2e.make_pdf(3, "IPP Everywhere")
    letter_pdf = a4_pdf.replace(b"/MediaBox [0 0 595 842]", b"/MediaBox [0 0 612 792]")
    a4_ps = e2e.make_ps(3)
    docs = {"document-a4.pdf": a4_pdf, "document-letter.pdf": letter_pdf,
            "document-a4.ps": a4_ps,
            "document-letter.ps": a4_ps.replace(b"0 0 595 842", b"0 0 612 792"),
            "onepage.pdf": e2e.make_pdf(1, "IPP Everywhere")}
    for name, data in docs.items():
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(data)
    gs = ["gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH"]
    jobs = [gs + ["-sDEVICE=jpeg", "-r30", "-o", "color.jpg", "document-a4.pdf"],
            gs + ["-sDEVICE=jpeggray", "-r30", "-o", "gray.jpg", "document-a4.pdf"]]
    named = set()
    for suite in SUITES:
        with open(os.path.join(workdir, suite)) as f:
            named |= set(re.findall(r"^\s*FILE\s+(\S+)", f.read(), re.M))
    for path in sorted(named):
        m = re.fullmatch(r"pwg-raster-samples-(\d+)dpi/([\w-]+)/(\w+)(?:\.jpg)?-(a4|letter|4x6)-"
                         r"\2-\1dpi\.pwg", path)
        if not m:
            continue
        dpi, kind, content, paper = m.groups()
        space, bits = RASTER_TYPES[kind]
        os.makedirs(os.path.join(workdir, os.path.dirname(path)), exist_ok=True)
        jobs.append(gs + ["-sDEVICE=pwgraster", "-r" + dpi, "-dcupsColorSpace=%d" % space,
                          "-dcupsBitsPerColor=%d" % bits] + RASTER_PAPER[paper] +
                    ["-dFIXEDMEDIA", "-o", path,
                     "document-a4.pdf" if content == "document" else "onepage.pdf"])

    def render(cmd):
        return subprocess.run(cmd, cwd=workdir, capture_output=True,
                              timeout=e2e.CMD_TIMEOUT).returncode

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        failed = [cmd[-2] for cmd, status in zip(jobs, pool.map(render, jobs)) if status]
    missing = [p for p in named if p != "$filename" and
               not os.path.exists(os.path.join(workdir, p))]
    return failed + missing


# ---------------------------------------------------------------- results

def suite_results(text):
    """ipptool -t output: the list of (test name, PASS/FAIL/SKIP) and the set
    of (test name, expectation) a failed test printed as EXPECTED lines."""
    tests, failures, current = [], set(), None
    for line in text.splitlines():
        m = re.match(r"^    (\S.*?)\s+\[(PASS|FAIL|SKIP)\]$", line)
        if m:
            tests.append(m.groups())
            current = m.group(1) if m.group(2) == "FAIL" else None
            continue
        m = re.match(r"^        EXPECTED: (.*)$", line)
        if m and current:
            failures.add((current, m.group(1)))
    return tests, failures


def remaining_list(path):
    """The list in the tree: (test name, expectation) pairs, each with the
    reason it remains.  Sections "[test name]"; entries "expectation -- why"."""
    entries, section = {}, None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            expectation, sep, why = line.partition(" -- ")
            if not section or not sep or not why.strip():
                raise ValueError("%s:%d: not \"expectation -- why\" in a section" % (path, number))
            entries[(section, expectation.strip())] = why.strip()
    return entries


def queue_jobs():
    """(job id, job state) of every job of the queue, by Get-Jobs."""
    uri = ("ipp://127.0.0.1:%d/printers/%s" % (SCHED.port, QUEUE)).encode()
    _, groups = e2e.ipp_request(SCHED.port, "/", 0x000a, [
        (0x45, b"printer-uri", uri), (0x44, b"which-jobs", b"all"),
        (0x44, b"requested-attributes", b"job-id"), (0x44, b"", b"job-state")])
    jobs = []
    for group in groups:
        values = {name: value for _tag, name, value in group}
        if b"job-id" in values:
            jobs.append((values[b"job-id"], values.get(b"job-state")))
    return jobs


# ---------------------------------------------------------------- tests

def setUpModule():
    global SCHED, LISTENER
    root = tempfile.mkdtemp(prefix="kq-ippeve-")
    SCHED = ServerScheduler(root)
    e2e.SCHED = SCHED
    try:
        LISTENER = e2e.Listener()
        SCHED.start()
        e2e.run(["lpadmin", "-p", QUEUE, "-E", "-v", "socket://127.0.0.1:%d" % LISTENER.port,
                 "-P", e2e.ARGS.ppd, "-o", "printer-is-shared=true"])
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    global SCHED, LISTENER
    try:
        if SCHED is not None:
            SCHED.stop()
    finally:
        if LISTENER is not None:
            LISTENER.close()
        if SCHED is not None:
            shutil.rmtree(SCHED.root, ignore_errors=True)
        SCHED = LISTENER = e2e.SCHED = None


class SharedQueueCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kq-ippeve-doc-", dir=SCHED.root)
        os.chmod(self.workdir, 0o755)
        LISTENER.drain()

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    # The suite reports nothing the PPD could mend, and its jobs print.
    def test_ipp_everywhere_suite(self):
        attrs = e2e.ipp_printer_attributes(self.workdir, QUEUE)
        self.assertEqual(attrs.get("printer-is-shared"), ["true"])
        for suite in SUITES:
            shutil.copy(os.path.join(SUITE_DIR, suite), self.workdir)
        self.assertEqual(make_documents(self.workdir), [], "documents not made")
        earlier = {job for job, _state in queue_jobs()}

        proc = subprocess.run(
            ["ipptool", "-V", "2.0", "-I", "-t", "-f", "document-a4.pdf",
             "ipp://127.0.0.1:%d/printers/%s" % (SCHED.port, QUEUE), SUITES[0]],
            cwd=self.workdir, env=SCHED.client_env(), capture_output=True, timeout=600)
        out = proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")
        self.assertEqual([l for l in out.splitlines() if l.startswith("ipptool:")], [],
                         "ipptool could not run every test")
        tests, failures = suite_results(out)
        remaining = remaining_list(REMAINING)
        self.assertEqual(sorted(failures - set(remaining)), [],
                         "failures that are not on the list of what remains")
        self.assertEqual(sorted(set(remaining) - failures), [],
                         "entries of %s that no longer fail" % os.path.basename(REMAINING))
        printed = [name for name, result in tests
                   if name.startswith("Print ") and "dpi" in name and result == "PASS"]
        self.assertTrue(printed, "no PWG raster document was printed:\n" + out)

        # Every job ends; none fails; each completed one reached the
        # printer as one PJL envelope around a PDF.
        deadline = time.monotonic() + 300
        while any(state is None or state < 7 for job, state in queue_jobs() if job not in earlier):
            self.assertLess(time.monotonic(), deadline, "the suite's jobs did not end")
            time.sleep(0.5)
        jobs = [(job, state) for job, state in queue_jobs() if job not in earlier]
        self.assertEqual([job for job, state in jobs if state == 8], [], "aborted jobs")
        completed = [job for job, state in jobs if state == 9]
        self.assertGreaterEqual(len(completed), len(printed))
        received, deadline = [], time.monotonic() + 10
        while len(received) < len(completed) and time.monotonic() < deadline:
            time.sleep(0.2)
            received += LISTENER.drain()
        self.assertGreaterEqual(len(received), len(completed))
        for data in received:
            envs = e2e.split_envelopes(data)
            self.assertTrue(envs, "not a PJL envelope: %r" % data[:200])
            for env in envs:
                self.assertTrue(env.body.startswith(b"%PDF-"), env.body[:40])

    # The automatic size keeps its meaning: the name clients are offered for
    # it selects it, and the printer picks the size from the document.
    def test_automatic_size_by_its_ipp_name(self):
        attrs = e2e.ipp_printer_attributes(self.workdir, QUEUE)
        name = "custom_297x432mm_297x432mm"
        self.assertIn(name, attrs["media-supported"])
        path = os.path.join(self.workdir, "doc.pdf")
        with open(path, "wb") as f:
            f.write(e2e.make_pdf(1, "auto"))
        os.chmod(path, 0o644)
        for attr in ("keyword media " + name,
                     "collection media-col {MEMBER collection media-size {MEMBER integer "
                     "x-dimension 29700 MEMBER integer y-dimension 43200}}"):
            with self.subTest(attr.split()[1]):
                job_id = e2e.ipp_print_job(self.workdir, path, "application/pdf", [attr], QUEUE)
                deadline = time.monotonic() + e2e.JOB_TIMEOUT
                while (e2e.ipp_job_state(SCHED.port, job_id)[0] or 0) < 7:
                    self.assertLess(time.monotonic(), deadline, "job %d did not end" % job_id)
                    time.sleep(0.2)
                env = e2e.Envelope(LISTENER.jobs.get(timeout=10))
                self.assertTrue(env.valid)
                self.assertIn("@PJL SET PAPER=AUTO", env.lines)


def main():
    parser = argparse.ArgumentParser()
    for name in PROGRAMS:
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    for name in PROGRAMS:
        setattr(args, name, os.path.abspath(getattr(args, name)))
    e2e.ARGS = args
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    missing = [p for p in ("cupsd", "lpadmin", "ipptool", "gs") if not shutil.which(p)]
    missing += [s for s in SUITES if not os.path.exists(os.path.join(SUITE_DIR, s))]
    if missing:
        print("e2e: needed programs or files are not installed: " + ", ".join(missing))
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
