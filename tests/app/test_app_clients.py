#!/usr/bin/python3
"""kqpjl-app as IPP clients see it: ipptool's standard suites, finishings by
every name clients use, and Identify-Printer.

The application runs on a loopback port (as in test_kqpjl_app.py) with a
listener as the printer.  ipptool's ipp-1.1, ipp-2.0, ipp-2.1, ipp-2.2 and
ipp-everywhere suites run against it, with every document they name made
first (ipptool stops at the first file it cannot read); what they still
report is compared with ipptool-known-failures.txt beside this script, the
list of each remaining failure and its cause: any other failure fails the
test, and so does an entry that no longer fails.  Every job of the suites
ends, none aborted, and reaches the printer as PJL envelopes around a PDF.

Usage: test_app_clients.py --app F [unittest args]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import test_kqpjl_app as app  # noqa: E402  (the application, its listener, ipptool)
import test_cups_e2e as e2e  # noqa: E402  (envelopes)
import test_ipp_everywhere as ippeve  # noqa: E402  (the suites' documents, results)
from test_kqpjl_app import Envelope, make_pdf  # noqa: E402

SUITE_DIR = "/usr/share/cups/ipptool"
# Each suite with the IPP version it is run at.
SUITES = (("ipp-1.1.test", "1.1"), ("ipp-2.0.test", "2.0"), ("ipp-2.1.test", "2.1"),
          ("ipp-2.2.test", "2.2"), ("ipp-everywhere.test", "2.0"))
KNOWN = os.path.join(HERE, "ipptool-known-failures.txt")


def app_jobs():
    """(job id, job state) of every job of the printer, by Get-Jobs."""
    _ok, out = app.ipptool(app.request("Get-Jobs", op_attrs=[
        ("keyword", "which-jobs", "all"),
        ("keyword", "requested-attributes", "job-id,job-state")]), name="jobs")
    return [(int(i), s) for i, s in
            re.findall(r"job-id \(integer\) = (\d+)\s+job-state \(enum\) = (\S+)", out)]


class T1Suites(unittest.TestCase):
    """ipptool's suites report only the failures on the list, with causes."""

    maxDiff = None

    def test_standard_suites(self):
        work = tempfile.mkdtemp(prefix="suites-", dir=app.APP.root)
        os.chmod(work, 0o755)
        for suite, _version in SUITES:
            shutil.copy(os.path.join(SUITE_DIR, suite), work)
        self.assertEqual([], ippeve.make_documents(work), "documents not made")
        app.LISTENER.drain()
        earlier = {job for job, _state in app_jobs()}
        # PAPPL counts printer-up-time from the printer's creation: 0 (which
        # the suites refuse) in its first second.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            _ok, out = app.ipptool(app.request("Get-Printer-Attributes", op_attrs=[
                ("keyword", "requested-attributes", "printer-up-time")]), name="uptime")
            if re.search(r"printer-up-time \(integer\) = [1-9]", out):
                break
            time.sleep(0.2)

        failures, printed, busy = set(), 0, 0
        for suite, version in SUITES:
            proc = subprocess.run(["ipptool", "-V", version, "-I", "-t", "-f", "document-a4.pdf",
                                   app.APP.uri(), suite],
                                  cwd=work, capture_output=True, timeout=900)
            out = proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")
            self.assertEqual([l for l in out.splitlines() if l.startswith("ipptool:")], [],
                             "ipptool could not run every test of " + suite)
            tests, failed = ippeve.suite_results(out)
            self.assertTrue(tests, out[-2000:])
            failures |= {("%s: %s" % (suite, name), what) for name, what in failed}
            printed += sum(1 for name, result in tests
                           if name.startswith("Print ") and "dpi" in name and result == "PASS")
            # A request ipptool sent again after server-error-busy.
            busy += len(re.findall(r"^    \S.*?\s+\[\d{4}\]$", out, re.M))
        known = ippeve.remaining_list(KNOWN)
        self.assertEqual(sorted(failures - set(known)), [],
                         "failures that are not on the list of known failures")
        self.assertEqual(sorted(set(known) - failures), [],
                         "entries of %s that no longer fail" % os.path.basename(KNOWN))
        self.assertTrue(printed, "no PWG raster document was printed")

        # Every job ends and none is aborted; each reached the printer as
        # PJL envelopes around a PDF.
        deadline = time.monotonic() + 300
        while any(state not in ("completed", "aborted", "canceled")
                  for job, state in app_jobs() if job not in earlier):
            self.assertLess(time.monotonic(), deadline, "the suites' jobs did not end")
            time.sleep(0.5)
        jobs = [(job, state) for job, state in app_jobs() if job not in earlier]
        # PAPPL answers a raster job that comes while another prints with
        # server-error-busy and keeps it as an aborted job without a
        # document; ipptool sends it again.  No other job may abort.
        aborted = [job for job, state in jobs if state == "aborted"]
        self.assertLessEqual(len(aborted), busy, "aborted jobs: %s" %
                             [(job, app.job_state(job)[1]) for job in aborted])
        completed = [job for job, state in jobs if state == "completed"]
        time.sleep(1.0)
        envelopes = 0
        for data in app.LISTENER.drain():
            envs = e2e.split_envelopes(data)
            self.assertTrue(envs, "not a PJL envelope: %r" % data[:200])
            for env in envs:
                self.assertTrue(env.body.startswith(b"%PDF-"), env.body[:40])
            envelopes += len(envs)
        self.assertGreaterEqual(envelopes, len(completed))
        shutil.rmtree(work, ignore_errors=True)


class T2Finishings(unittest.TestCase):
    """Each name a client gives a staple position or the punch reaches the
    header; a finishing the printer lacks is left out with a message, or
    refused when the client asks for fidelity."""

    CASES = [
        # (what the job carries, STAPLE= line, PUNCH= line)
        ([("enum", "finishings", "20")], "TOPLEFT", None),
        ([("enum", "finishings", "28")], "LEFTDUAL", None),
        ([("enum", "finishings", "29")], "TOPDUAL", None),
        ([("enum", "finishings", "74")], None, "LEFT"),
        ([("collection", "finishings-col", "{MEMBER keyword finishing-template staple-dual-top}")],
         "TOPDUAL", None),
        ([("collection", "finishings-col",
           "{MEMBER keyword finishing-template staple-top-left},"
           "{MEMBER keyword finishing-template punch-dual-left}")], "TOPLEFT", "LEFT"),
        ([("keyword", "finishing-template", "staple-dual-left")], "LEFTDUAL", None),
        ([("keyword", "StapleLocation", "SinglePortrait")], "TOPLEFT", None),
        ([("keyword", "StapleLocation", "DualLandscape")], "TOPDUAL", None),
        ([("keyword", "PunchMedia", "DualPortrait")], None, "LEFT"),
        ([("collection", "finishings-col", "{MEMBER keyword finishing-template none}")],
         None, None),
        # The PPD choice names a CUPS 2.4 driverless queue sends as templates,
        # and keywords in another case.
        ([("keyword", "finishing-template", "StapleTopLeft")], "TOPLEFT", None),
        ([("keyword", "finishing-template", "StapleDualLeft")], "LEFTDUAL", None),
        ([("collection", "finishings-col", "{MEMBER keyword finishing-template StapleDualTop}")],
         "TOPDUAL", None),
        ([("keyword", "finishing-template", "Punch")], None, "LEFT"),
        ([("collection", "finishings-col", "{MEMBER keyword finishing-template PunchDualLeft}")],
         None, "LEFT"),
        ([("keyword", "finishing-template", "STAPLE-top-LEFT")], "TOPLEFT", None),
    ]

    def test_every_name_reaches_the_header(self):
        pdf = make_pdf(1, "Finished")
        for attrs, staple, punch in self.CASES:
            with self.subTest(attrs):
                app.LISTENER.drain()
                ok, out, job = app.print_job(pdf, "application/pdf", job_attrs=attrs)
                self.assertTrue(ok, out[-2000:])
                env = Envelope(app.LISTENER.get())
                self.assertEqual(pdf, env.body)
                staples = [l for l in env.lines if l.startswith("@PJL SET STAPLE=")]
                punches = [l for l in env.lines if l.startswith("@PJL SET PUNCH=")]
                self.assertEqual(["@PJL SET STAPLE=" + staple] if staple else
                                 ["@PJL SET STAPLE=NONE"] if staples else [], staples)
                self.assertEqual(["@PJL SET PUNCH=" + punch] if punch else
                                 ["@PJL SET PUNCH=OFF"] if punches else [], punches)
                self.assertEqual("completed", app.wait_done(job)[0])

    def test_missing_finishing_is_left_out_or_refused(self):
        pdf = make_pdf(1, "Unfinished")
        fidelity = [("boolean", "ipp-attribute-fidelity", "true")]
        for attrs, name in (([("collection", "finishings-col",
                               "{MEMBER keyword finishing-template staple-top-right}")],
                             "staple-top-right"),
                            ([("keyword", "finishing-template", "StapleTopRight")],
                             "staple-top-right"),
                            ([("keyword", "finishing-template", "Fold")], "fold"),
                            ([("keyword", "StapleLocation", "TriplePortrait")], "TriplePortrait"),
                            ([("keyword", "finishing-template", "no-such-thing")],
                             "no-such-thing")):
            with self.subTest(name):
                # Without fidelity (the default) the job prints without it and
                # says so.
                app.LISTENER.drain()
                ok, out, job = app.print_job(pdf, "application/pdf", job_attrs=attrs)
                self.assertTrue(ok, out[-2000:])
                env = Envelope(app.LISTENER.get())
                self.assertEqual(pdf, env.body)
                self.assertFalse([l for l in env.lines if l.startswith("@PJL SET STAPLE=")
                                  and l != "@PJL SET STAPLE=NONE"], env.lines)
                state, message = app.wait_done(job)
                self.assertEqual("completed", state)
                self.assertIn("Printed without the finishing '%s'" % name, message)
                # With fidelity it is refused when it comes: no job, nothing sent.
                ok, out, job = app.print_job(pdf, "application/pdf", job_attrs=attrs,
                                             op_attrs=fidelity)
                self.assertIn("client-error-attributes-or-values-not-supported", out)
                self.assertIn("no finishing '%s'" % name, out)
                self.assertIsNone(job)
                self.assertEqual([], app.LISTENER.drain())
        # Validate-Job answers the same.
        ok, out = app.ipptool(app.request("Validate-Job", op_attrs=fidelity, job_attrs=[
            ("enum", "finishings", "22")],
            status="client-error-attributes-or-values-not-supported"), name="validate")
        self.assertTrue(ok, out[-2000:])


class T3Identify(unittest.TestCase):
    """Identify-Printer puts the message on the printer's display."""

    def test_identify_shows_a_message(self):
        app.LISTENER.drain()
        for message, shown in (('"Hello from \\"IPP\\""', "Hello from IPP"),
                               (None, app.QUEUE)):
            with self.subTest(shown):
                attrs = [("keyword", "identify-actions", "display")]
                if message:
                    attrs.append(("text", "message", message))
                ok, out = app.ipptool(app.request("Identify-Printer", op_attrs=attrs),
                                      name="identify")
                self.assertTrue(ok, out[-2000:])
                data = app.LISTENER.get()
                self.assertEqual(b'\x1b%-12345X@PJL\n@PJL RDYMSG DISPLAY="' + shown.encode() +
                                 b'"\n\x1b%-12345X', data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    for tool in ("ipptool", "qpdf", "gs"):
        if not shutil.which(tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    missing = [s for s, _v in SUITES if not os.path.exists(os.path.join(SUITE_DIR, s))]
    if missing:
        print("ERROR: ipptool's suites are missing (%s): run scripts/deps.sh" %
              ", ".join(missing), file=sys.stderr)
        return 1
    app.ARGS = args
    root = tempfile.mkdtemp(prefix="kqclients-")
    app.LISTENER = app.Listener()
    app.APP = app.App(root)
    ok = False
    try:
        app.APP.start()
        app.APP.run("add", "-d", app.QUEUE, "-m", "kq_pdf_pjl", "-v",
                    "socket://127.0.0.1:%d" % app.LISTENER.port)
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            print(app.APP.log_tail(60), file=sys.stderr)
    finally:
        app.APP.stop()
        app.LISTENER.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
