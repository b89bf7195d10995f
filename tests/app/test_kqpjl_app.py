#!/usr/bin/python3
"""Tests of the printer application kqpjl-app as clients and printers meet it.

The application runs on a loopback port with temporary spool, log and state
folders (as an unprivileged user when the test runs as root).  A listener of
this test on 127.0.0.1 plays the printer's raw port; ipptool sends the jobs
and every PJL envelope received is checked line by line and byte for byte.
Headless chromium opens the web pages and changes a default there; a private
CUPS scheduler prints through the application with an IPP Everywhere queue.

Usage: test_kqpjl_app.py --app F [--conformance] [unittest args]
"""

import argparse
import html
import http.client
import json
import os
import pwd
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import test_cups_e2e as e2e  # noqa: E402  (documents, envelope, printer, scheduler)
from test_cups_e2e import Envelope, free_port, make_pdf, make_ps  # noqa: E402

ARGS = None
APP = None
PRINTER = None

UEL_JOB, TRAILER = e2e.UEL_JOB, e2e.TRAILER
QUEUE = "kq"
JOB_TIMEOUT = 60.0
CMD_TIMEOUT = 60.0
IS_ROOT = os.geteuid() == 0
APP_USER = "nobody"          # who runs the application when the test is root
PIN = "73914"                # never to be found in the application's log

# The header of a job with the printer's defaults, the size left out
# (the last three lines follow "@FSIZ").
DEFAULT_HEADER = [
    "\x1b%-12345X@PJL JOB MODE=PRINTER",
    "@PJL COMMENT begin",
    "@PJL COMMENT Version:4.00",
    "@PJL SET RENDERMODE=AUTOCOLOR",
    '@PJL SET JOBATTR="@DIPQ=STANDARD"',
    "@PJL SET PAPER=A4",
    "@PJL SET COLLATE=OFF",
    "@PJL SET COPIES=1",
    '@PJL SET JOBATTR="@FSTP=0"',
    '@PJL SET JOBATTR="@LSTP=0"',
    '@PJL SET JOBATTR="@LOUT=NOSCALING"',
    '@PJL SET JOBATTR="@ZOOM=100"',
    "@PJL SET DUPLEX=OFF",
    '@PJL SET JOBATTR="@ANNT=OFF"',
    "@PJL SET AUTOSELECT=ON",
    "@PJL SET MEDIATYPE=NORMAL",
    "@PJL SET OUTBIN=MAINTRAY",
]


# ---------------------------------------------------------------- documents

def npages(pdf_bytes, workdir):
    path = os.path.join(workdir, "count.pdf")
    with open(path, "wb") as f:
        f.write(pdf_bytes)
    out = subprocess.run(["qpdf", "--show-npages", path], capture_output=True, text=True,
                         timeout=CMD_TIMEOUT)
    return int(out.stdout.strip()) if out.returncode == 0 else None


# ---------------------------------------------------------------- printer

class Listener(e2e.Listener):
    """The printer's raw port on 127.0.0.1: each connection is one job.  While
    `go` is cleared it stops reading after the first megabyte of a job, as a
    printer that is busy."""

    def __init__(self):
        self.go = threading.Event()
        self.go.set()
        super().__init__()

    def after_chunk(self):
        if self.received > (1 << 20):
            self.go.wait(JOB_TIMEOUT)

    def get(self, timeout=JOB_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            item = self.jobs.get(timeout=max(0.1, deadline - time.monotonic()))
            if item:
                return item

    def drain(self):
        """Jobs received so far; a connection that carried nothing (PAPPL opens
        the device before a job that then fails) is not a job."""
        items = []
        while True:
            try:
                item = self.jobs.get_nowait()
            except queue.Empty:
                return items
            if item:
                items.append(item)

    def close(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(timeout=5)


def _child_preexec(user):
    """In the child: own process group, SIGTERM when the test dies, and the
    unprivileged user when the test runs as root."""
    def run():
        os.setsid()
        try:
            import ctypes
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
        except (OSError, AttributeError):
            pass
        if user is not None:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
    return run


# ---------------------------------------------------------------- the app

class App:
    """kqpjl-app on 127.0.0.1 with its folders under one temporary root."""

    def __init__(self, root):
        self.root = root
        self.user = pwd.getpwnam(APP_USER) if IS_ROOT else None
        d = lambda *p: os.path.join(root, *p)
        self.spool, self.logfile, self.state = d("spool"), d("log", "app.log"), d("state", "kq.state")
        self.home, self.runtime, self.docs = d("home"), d("run"), d("docs")
        self.port = None
        self.proc = None
        self.listen = "127.0.0.1"     # listen-hostname (a list of addresses)
        self.options = []             # more server options
        self.wrapper = []             # command the server runs under (prlimit ...)

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CUPS_", "XDG_", "PRINTER", "LP"))}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   TMPDIR=self.runtime, LANG="C", LC_ALL="C")
        return env

    def _layout(self):
        os.chmod(self.root, 0o755)
        # The program is copied where its unprivileged user can run it (a
        # clone under /root is not reachable for that user).
        self.program = os.path.join(self.root, "kqpjl-app")
        if not os.path.exists(self.program):
            shutil.copyfile(ARGS.app, self.program)
            os.chmod(self.program, 0o755)
        for p in (self.spool, os.path.dirname(self.state), os.path.dirname(self.logfile),
                  self.home, self.runtime, self.docs):
            os.makedirs(p, mode=0o700, exist_ok=True)
            if self.user:
                os.chown(p, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.docs, 0o755)
        os.chmod(os.path.dirname(self.logfile), 0o755)

    def start(self):
        self._layout()
        for _attempt in range(3):
            self.port = free_port()
            with open(os.path.join(self.root, "app.stderr"), "ab") as err:
                self.proc = subprocess.Popen(
                    self.wrapper + [self.program, "server", "-o", "server-port=%d" % self.port,
                     "-o", "listen-hostname=" + self.listen, "-o", "spool-directory=" + self.spool,
                     "-o", "log-file=" + self.logfile, "-o", "state-file=" + self.state,
                     "-o", "device-types=local"] + self.options,   # no network discovery
                    env=self.env(), stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                    preexec_fn=_child_preexec(self.user))
            if self._wait_ready(20.0):
                return
            self.stop()
        raise RuntimeError("kqpjl-app did not start:\n" + self.log_tail())

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def run(self, *args, check=True):
        """A sub-command of the application, as its user, on its socket."""
        out = subprocess.run([self.program] + list(args), env=self.env(), capture_output=True,
                             text=True, timeout=CMD_TIMEOUT, preexec_fn=_child_preexec(self.user))
        if check and out.returncode != 0:
            raise AssertionError("kqpjl-app %s failed (%d): %s%s" % (
                " ".join(args), out.returncode, out.stdout, out.stderr))
        return out

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
            except ProcessLookupError:
                pass
        self.proc = None

    def log(self):
        try:
            with open(self.logfile, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=40):
        text = self.log()
        try:
            with open(os.path.join(self.root, "app.stderr"), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            pass
        return "\n".join(text.splitlines()[-lines:])

    def uri(self, name=QUEUE):
        return "ipp://127.0.0.1:%d/ipp/print/%s" % (self.port, name)

    def document(self, name, data):
        path = os.path.join(self.docs, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path


# ---------------------------------------------------------------- ipptool

def ipp_value(tag, value):
    return "ATTR %s %s %s" % (tag[0], tag[1], value)


def ipptool(test_text, document=None, name="t"):
    """Run one generated ipptool test file; returns (passed, verbose output)."""
    path = os.path.join(APP.docs, name + ".test")
    with open(path, "w") as f:
        f.write(test_text)
    cmd = ["ipptool", "-tv"]
    if document:
        cmd += ["-f", document]
    cmd += [APP.uri(), path]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=CMD_TIMEOUT)
    return out.returncode == 0, out.stdout + out.stderr


def request(operation, op_attrs=(), job_attrs=(), expects=(), status="successful-ok",
            document=False, language="en"):
    lines = ["{", ' NAME "%s"' % operation, " OPERATION %s" % operation,
             " GROUP operation-attributes-tag",
             " ATTR charset attributes-charset utf-8",
             " ATTR naturalLanguage attributes-natural-language " + language,
             " ATTR uri printer-uri $uri",
             ' ATTR name requesting-user-name "alice"']
    lines += [" ATTR %s %s %s" % a for a in op_attrs]
    if job_attrs:
        lines.append(" GROUP job-attributes-tag")
        lines += [" ATTR %s %s %s" % a for a in job_attrs]
    if document:
        lines.append(" FILE $filename")
    lines.append(" STATUS %s" % status)
    lines += [" EXPECT %s" % e for e in expects]
    lines.append("}")
    return "\n".join(lines) + "\n"


def job_id_of(output):
    m = re.search(r"job-id \(integer\) = (\d+)", output)
    return int(m.group(1)) if m else None


def job_state(job_id):
    """job-state and job-state-message of a job."""
    text = request("Get-Job-Attributes", op_attrs=[("integer", "job-id", job_id),
                                                   ("keyword", "requested-attributes",
                                                    "job-state,job-state-message,job-state-reasons")])
    _ok, out = ipptool(text, name="state")
    state = re.search(r"job-state \(enum\) = (\S+)", out)
    message = re.search(r"job-state-message \(textWithoutLanguage\) = (.*)", out)
    return (state.group(1) if state else None, message.group(1).strip() if message else "")


def wait_done(job_id, timeout=JOB_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state, message = job_state(job_id)
        if state in ("completed", "aborted", "canceled"):
            return state, message
        time.sleep(0.2)
    return job_state(job_id)


def print_job(data, fmt, op_attrs=(), job_attrs=(), name="doc"):
    path = APP.document(name, data)
    ok, out = ipptool(request("Print-Job", op_attrs=[("mimeMediaType", "document-format", fmt)] +
                              list(op_attrs), job_attrs=job_attrs, document=True),
                      document=path, name="print")
    return ok, out, job_id_of(out)


def spool_files():
    return sorted(os.listdir(APP.spool))


def wait_spool_empty(timeout=10.0):
    deadline = time.monotonic() + timeout
    while spool_files() and time.monotonic() < deadline:
        time.sleep(0.1)
    return spool_files()


# ---------------------------------------------------------------- tests

class T1Commands(unittest.TestCase):
    """The usual PAPPL sub-commands against the running server."""

    def test_status_drivers_devices_jobs(self):
        self.assertIn("Running", APP.run("status").stdout)
        drivers = APP.run("drivers").stdout
        self.assertIn('kq_pdf_pjl "Generic KQ PDF PJL Printer"', drivers)
        APP.run("devices", "-o", "device-types=local")   # no network queries
        self.assertIn(QUEUE, APP.run("printers").stdout)
        APP.run("jobs", "-d", QUEUE)

    def test_without_a_server_commands_say_how_to_start_one(self):
        # A sub-command that needs the server says there is none and how to
        # start one; it starts none of its own (PAPPL would, in the
        # background, listening on every address).
        with tempfile.TemporaryDirectory(prefix="kqapp-noserver-") as root:
            idle = App(root)
            idle._layout()
            doc = idle.document("doc.pdf", make_pdf(1, "No server"))
            for args in (("printers",), ("submit", "-d", QUEUE, doc),
                         ("add", "-d", QUEUE, "-m", "kq_pdf_pjl", "-v", "socket://127.0.0.1:9")):
                out = idle.run(*args, check=False)
                self.assertNotEqual(0, out.returncode, args)
                self.assertIn("No kqpjl-app server is running", out.stderr, args)
                self.assertIn('"kqpjl-app server &"', out.stderr, args)
            time.sleep(0.5)
            self.assertEqual([], os.listdir(idle.runtime))

    def test_jobs_and_status_say_why_a_job_waits(self):
        port = free_port()                  # nothing listens there
        APP.run("add", "-d", "kqwait", "-m", "kq_pdf_pjl", "-v", "socket://127.0.0.1:%d" % port)
        try:
            doc = APP.document("waits.pdf", make_pdf(1, "Waits"))
            job = APP.run("submit", "-d", "kqwait", doc).stdout.strip().rsplit("-", 1)[-1]
            why = "waits: Waiting for the printer at 127.0.0.1:%d (" % port
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                jobs = APP.run("jobs", "-d", "kqwait").stdout
                if why in jobs:
                    break
                time.sleep(0.2)
            self.assertIn("Job %s %s" % (job, why), jobs)
            self.assertIn("kqwait: job %s %s" % (job, why), APP.run("status").stdout)
            self.assertNotIn(why, APP.run("jobs", "-d", QUEUE).stdout)
        finally:
            APP.run("cancel", "-d", "kqwait", "-a", check=False)
            APP.run("delete", "-d", "kqwait", check=False)

    def test_submit_prints_the_file(self):
        LISTENER.drain()
        pdf = make_pdf(2, "Submitted")
        path = APP.document("submitted.pdf", pdf)
        APP.run("submit", "-d", QUEUE, "-o", "sides=two-sided-short-edge", path)
        env = Envelope(LISTENER.get())
        self.assertTrue(env.valid)
        self.assertEqual(pdf, env.body)
        self.assertIn("@PJL SET DUPLEX=ON", env.lines)
        self.assertIn("@PJL SET BINDING=SHORTEDGE", env.lines)


class T2Capabilities(unittest.TestCase):
    """What Get-Printer-Attributes advertises comes from the choice tables."""

    def test_advertised(self):
        expects = [
            'media-supported WITH-ALL-VALUES "/^(iso_a4_210x297mm|iso_a3_297x420mm|'
            'iso_a5_148x210mm|jis_b4_257x364mm|jis_b5_182x257mm|na_letter_8.5x11in|'
            'na_legal_8.5x14in|na_ledger_11x17in)$$/" COUNT 8',
            "media-default WITH-VALUE iso_a4_210x297mm",
            'media-source-supported WITH-ALL-VALUES "/^(auto|tray-[1-5])$$/" COUNT 6',
            "sides-supported WITH-VALUE one-sided WITH-VALUE two-sided-long-edge "
            "WITH-VALUE two-sided-short-edge",
            "print-color-mode-supported WITH-VALUE monochrome WITH-VALUE color",
            "print-quality-supported WITH-VALUE 3 WITH-VALUE 4 WITH-VALUE 5",
            "finishings-supported WITH-VALUE 4 WITH-VALUE 5",
            "job-password-supported EQUAL 24",
            "job-password-encryption-supported WITH-VALUE none",
            "copies-supported OF-TYPE rangeOfInteger WITH-VALUE 1 WITH-VALUE 999",
            "multiple-document-handling-supported WITH-VALUE separate-documents-collated-copies",
            "number-up-supported WITH-ALL-VALUES 1,2,4 COUNT 3",
            "page-ranges-supported WITH-VALUE true",
            "document-format-supported WITH-VALUE application/pdf "
            "WITH-VALUE application/postscript WITH-VALUE image/jpeg",
            'printer-make-and-model WITH-VALUE "Generic KQ PDF PJL Printer"',
            "kq-layout-supported WITH-ALL-VALUES \"/^(top-left|center|auto|booklet)$$/\" COUNT 4",
            "kq-layout-default WITH-VALUE top-left",
            'kq-media-type-supported WITH-ALL-VALUES "/^(plain|printer-setting)$$/"',
            'kq-job-type-supported WITH-ALL-VALUES "/^(normal|sample)$$/"',
            'kq-staple-position-supported WITH-ALL-VALUES "/^(top-left|dual-left|dual-top)$$/"',
            # Every finishing and the copies for AirPrint clients.
            "urf-supported WITH-VALUE FN3-4-20-28-29-5-74 WITH-VALUE CP1",
            "ippget-event-life OF-TYPE integer",
            "jpeg-k-octets-supported OF-TYPE rangeOfInteger WITH-VALUE 100000000",
            "pdf-k-octets-supported OF-TYPE rangeOfInteger WITH-VALUE 100000000",
            "proof-print-supported WITH-VALUE proof-print-copies",
        ]
        wanted = ("all,media-col-database,kq-layout-supported,kq-layout-default,"
                  "kq-media-type-supported,kq-job-type-supported,kq-staple-position-supported,"
                  "urf-supported,ippget-event-life,jpeg-k-octets-supported,"
                  "pdf-k-octets-supported,proof-print-supported")
        ok, out = ipptool(request("Get-Printer-Attributes",
                                  op_attrs=[("keyword", "requested-attributes", wanted)],
                                  expects=expects), name="gpa")
        self.assertTrue(ok, out[-3000:])

    def test_web_addresses_follow_the_clients_scheme(self):
        names = ("printer-icons", "printer-more-info", "printer-supply-info-uri",
                 "printer-strings-uri")
        for scheme, web in (("ipp", "http"), ("ipps", "https")):
            with self.subTest(scheme):
                path = os.path.join(APP.docs, "urls.test")
                with open(path, "w") as f:
                    f.write(request("Get-Printer-Attributes", op_attrs=[
                        ("keyword", "requested-attributes", ",".join(names))]))
                out = subprocess.run(["ipptool", "-tv", APP.uri().replace("ipp:", scheme + ":", 1),
                                      path], capture_output=True, text=True, timeout=CMD_TIMEOUT)
                self.assertEqual(0, out.returncode, out.stdout[-2000:])
                for name in names:
                    m = re.search(r"%s \([^)]*\) = (.*)" % name, out.stdout)
                    self.assertTrue(m, name)
                    for url in m.group(1).split(","):
                        self.assertTrue(url.startswith(web + "://"), (name, url))

    def test_validate_job(self):
        ok, out = ipptool(request("Validate-Job",
                                  op_attrs=[("mimeMediaType", "document-format", "application/pdf")],
                                  job_attrs=[("keyword", "sides", "two-sided-long-edge"),
                                             ("keyword", "media", "na_letter_8.5x11in")]),
                          name="validate")
        self.assertTrue(ok, out[-2000:])


class T3Jobs(unittest.TestCase):
    """PDF and PostScript jobs with the standard attributes."""

    def setUp(self):
        LISTENER.drain()

    def expect_envelope(self, body=None):
        env = Envelope(LISTENER.get())
        self.assertTrue(env.valid, env.data[:300])
        self.assertEqual(len(env.body), env.fsiz())
        if body is not None:
            self.assertEqual(body, env.body)
        # Nothing but PJL lines in the header, each ending in a bare line feed.
        self.assertNotIn(b"\r", env.header)
        for line in env.lines[1:]:
            self.assertTrue(line.startswith("@PJL "), line)
        return env

    def test_default_job_header_exact(self):
        pdf = make_pdf(1, "Default")
        ok, out, _ = print_job(pdf, "application/pdf")
        self.assertTrue(ok, out[-2000:])
        env = self.expect_envelope(pdf)
        self.assertEqual(DEFAULT_HEADER + ['@PJL SET JOBATTR="@FSIZ=%d"' % len(pdf),
                                           "@PJL SET TIMEOUT=0", "@PJL ENTER LANGUAGE=PDF"],
                         env.lines)
        self.assertEqual(UEL_JOB + b"".join(l.encode() + b"\n" for l in env.lines[1:]) +
                         pdf + TRAILER, env.data)

    def test_standard_attributes_reach_the_header(self):
        enum, kw, integer = "enum", "keyword", "integer"
        cases = [
            ("duplex long", [(kw, "sides", "two-sided-long-edge")],
             ["@PJL SET DUPLEX=ON", "@PJL SET BINDING=LONGEDGE"], []),
            ("duplex short", [(kw, "sides", "two-sided-short-edge")],
             ["@PJL SET DUPLEX=ON", "@PJL SET BINDING=SHORTEDGE"], []),
            ("media letter", [(kw, "media", "na_letter_8.5x11in")], ["@PJL SET PAPER=LETTER"], []),
            ("media jis b4", [(kw, "media", "jis_b4_257x364mm")], ["@PJL SET PAPER=JISB4"], []),
            ("tray 3", [("collection", "media-col",
                         "{ MEMBER keyword media-source tray-3 }")],
             ["@PJL SET AUTOSELECT=OFF", "@PJL SET MEDIASOURCE=TRAY3"], ["@PJL SET AUTOSELECT=ON"]),
            ("monochrome", [(kw, "print-color-mode", "monochrome")],
             ["@PJL SET RENDERMODE=GRAYSCALE"], []),
            ("colour", [(kw, "print-color-mode", "color")], ["@PJL SET RENDERMODE=AUTOCOLOR"], []),
            ("draft", [(enum, "print-quality", "3")], ['@PJL SET JOBATTR="@DIPQ=SPEED"'], []),
            ("high", [(enum, "print-quality", "5")], ['@PJL SET JOBATTR="@DIPQ=QUALITY2"'], []),
            ("staple", [(enum, "finishings", "4")],
             ["@PJL SET OUTBIN=OUTBIN100", "@PJL SET FINISH=ON", "@PJL SET STAPLE=TOPLEFT"],
             ["@PJL SET OUTBIN=MAINTRAY"]),
            ("staple dual top and punch", [(enum, "finishings", "29,74")],
             ["@PJL SET OUTBIN=OUTBIN100", "@PJL SET FINISH=ON", "@PJL SET STAPLE=TOPDUAL",
              "@PJL SET PUNCH=LEFT", '@PJL SET JOBATTR="@PNHN=TWO"'], []),
            ("punch", [(enum, "finishings", "5")], ["@PJL SET PUNCH=LEFT"], ["@PJL SET STAPLE="]),
            ("copies uncollated", [(integer, "copies", "3"),
                                   (kw, "multiple-document-handling",
                                    "separate-documents-uncollated-copies")],
             ["@PJL SET COLLATE=OFF", "@PJL SET COPIES=3"], []),
            ("copies collated", [(integer, "copies", "999"),
                                 (kw, "multiple-document-handling",
                                  "separate-documents-collated-copies")],
             ["@PJL SET COLLATE=COLLATENORMAL", "@PJL SET QTY=999"], []),
            ("2-up", [(integer, "number-up", "2"), (kw, "media", "iso_a3_297x420mm")],
             ["@PJL SET PAPER=A4", '@PJL SET JOBATTR="@LOUT=N2"'], ['@PJL SET JOBATTR="@ZOOM=100"']),
            ("4-up", [(integer, "number-up", "4")], ['@PJL SET JOBATTR="@LOUT=N4"'], []),
            ("booklet", [("keyword", "kq-layout", "booklet")],
             ['@PJL SET JOBATTR="@LOUT=BOOKLET"', "@PJL SET DUPLEX=ON",
              "@PJL SET BINDING=LONGEDGE"], []),
            ("sample", [(kw, "kq-job-type", "sample"), (integer, "copies", "2")],
             ["@PJL SET QTY=2", "@PJL SET HOLD=PROOF", '@PJL SET USERNAME="alice"',
              '@PJL SET JOBNAME="Report"'], ["@PJL SET HOLDTYPE=PRIVATE"]),
            ("proof print", [("collection", "proof-print", "{ MEMBER integer proof-print-copies 1 }"),
                             (integer, "copies", "3")],
             ["@PJL SET QTY=3", "@PJL SET HOLD=PROOF"], ["@PJL SET HOLDTYPE=PRIVATE"]),
            ("printer's paper type", [(kw, "kq-media-type", "printer-setting")], [],
             ["@PJL SET MEDIATYPE=NORMAL"]),
        ]
        pdf = make_pdf(1, "Attributes")
        for name, attrs, present, absent in cases:
            with self.subTest(name):
                ok, out, job = print_job(pdf, "application/pdf", job_attrs=attrs,
                                         op_attrs=[("name", "job-name", "Report")])
                self.assertTrue(ok, out[-2000:])
                env = self.expect_envelope(pdf)
                pos = [env.lines.index(l) if l in env.lines else -1 for l in present]
                self.assertNotIn(-1, pos, "\n".join(env.lines))
                self.assertEqual(sorted(pos), pos, "lines out of order")
                for line in absent:
                    self.assertFalse(any(l.startswith(line) for l in env.lines), line)
                self.assertEqual(("completed", ), wait_done(job)[:1])

    def test_get_jobs_lists_proof_prints(self):
        pdf = make_pdf(1, "Proof")
        jobs = {}
        for name, attrs in (("normal", []),
                            ("proof", [("collection", "proof-print",
                                        "{ MEMBER integer proof-print-copies 1 }")]),
                            ("sample", [("keyword", "kq-job-type", "sample")])):
            ok, out, jobs[name] = print_job(pdf, "application/pdf", job_attrs=attrs)
            self.assertTrue(ok, out[-2000:])
            self.expect_envelope(pdf)
        ok, out = ipptool(request("Get-Jobs", op_attrs=[
            ("keyword", "which-jobs", "proof-print"),
            ("keyword", "requested-attributes", "job-id")]), name="proofjobs")
        self.assertTrue(ok, out[-2000:])
        listed = {int(i) for i in re.findall(r"job-id \(integer\) = (\d+)", out)}
        self.assertIn(jobs["proof"], listed)
        self.assertIn(jobs["sample"], listed)
        self.assertNotIn(jobs["normal"], listed)

    def test_pin_job_from_either_group(self):
        pdf = make_pdf(1, "Secret")
        for group in ("operation", "job"):
            with self.subTest(group):
                attrs = [("octetString", "job-password", PIN),
                         ("keyword", "job-password-encryption", "none")]
                ok, out, job = print_job(pdf, "application/pdf",
                                         op_attrs=attrs if group == "operation" else [],
                                         job_attrs=attrs if group == "job" else [])
                self.assertTrue(ok, out[-2000:])
                env = self.expect_envelope(pdf)
                for line in ("@PJL SET HOLD=STORE", "@PJL SET HOLDTYPE=PRIVATE",
                             '@PJL SET HOLDKEY="%s"' % PIN, '@PJL SET USERNAME="alice"'):
                    self.assertIn(line, env.lines)
                self.assertEqual("completed", wait_done(job)[0])
                # The PIN is not a job attribute anyone can read back.
                _ok, out = ipptool(request("Get-Job-Attributes",
                                           op_attrs=[("integer", "job-id", job),
                                                     ("keyword", "requested-attributes",
                                                      "job-password,all")]), name="ja")
                self.assertNotIn(PIN, out)
        self.assertNotIn(PIN, APP.log())

    def test_refused_jobs_abort_with_a_message(self):
        pdf = make_pdf(2, "Refused")
        cases = [
            ("PIN too long", [("octetString", "job-password", "1" * 25)], [], "longer than 24"),
            ("hashed PIN", [("octetString", "job-password", "abc"),
                            ("keyword", "job-password-encryption", "md5")], [], "job-password-encryption"),
            ("3-up", [], [("integer", "number-up", "3")], "1, 2 or 4 pages"),
            ("two staple positions", [], [("enum", "finishings", "20,28")], "one position"),
            ("pages beyond the end", [], [("rangeOfInteger", "page-ranges", "5-6")], "asks for page 5"),
        ]
        for name, op_attrs, job_attrs, message in cases:
            with self.subTest(name):
                ok, out, job = print_job(pdf, "application/pdf", op_attrs=op_attrs,
                                         job_attrs=job_attrs)
                self.assertIsNotNone(job, out[-2000:])
                state, text = wait_done(job)
                self.assertEqual("aborted", state)
                self.assertIn(message, text)
                self.assertEqual([], LISTENER.drain())
        self.assertEqual([], wait_spool_empty())

    def test_page_ranges(self):
        pdf = make_pdf(5, "Ranges")
        ok, out, job = print_job(pdf, "application/pdf",
                                 job_attrs=[("rangeOfInteger", "page-ranges", "2-4")])
        self.assertTrue(ok, out[-2000:])
        env = self.expect_envelope()
        self.assertTrue(env.body.startswith(b"%PDF-"))
        self.assertEqual(3, npages(env.body, APP.root))
        self.assertEqual("completed", wait_done(job)[0])
        self.assertEqual([], wait_spool_empty())

    def test_postscript(self):
        ps = make_ps(2)
        ok, out, job = print_job(ps, "application/postscript",
                                 job_attrs=[("enum", "print-quality", "5"),
                                            ("keyword", "sides", "two-sided-long-edge"),
                                            ("integer", "copies", "2")])
        self.assertTrue(ok, out[-2000:])
        env = self.expect_envelope()
        self.assertTrue(env.body.startswith(b"%PDF-") and env.body.rstrip().endswith(b"%%EOF"))
        self.assertEqual(2, npages(env.body, APP.root))
        for line in ('@PJL SET JOBATTR="@DIPQ=QUALITY2"', "@PJL SET DUPLEX=ON", "@PJL SET COPIES=2"):
            self.assertIn(line, env.lines)
        self.assertEqual("completed", wait_done(job)[0])
        self.assertIn("Converting PostScript to PDF at 1200 dpi", APP.log())
        self.assertEqual([], wait_spool_empty())

    def test_broken_postscript_aborts(self):
        ok, out, job = print_job(b"%!PS-Adobe-3.0\nthis is not postscript at all\n",
                                 "application/postscript")
        state, text = wait_done(job)
        self.assertEqual("aborted", state)
        self.assertIn("could not be converted to PDF", text)
        self.assertEqual([], LISTENER.drain())
        self.assertEqual([], wait_spool_empty())

    def test_images_and_raster_become_pdf(self):
        # (format, Ghostscript device, copies PAPPL renders itself)
        cases = [("image/jpeg", "jpeg", True), ("image/png", "png16m", True),
                 ("image/pwg-raster", "pwgraster", False), ("image/urf", "urf", False)]
        for fmt, device, renders_copies in cases:
            with self.subTest(fmt):
                path = os.path.join(APP.root, "image." + device)
                subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                "-sDEVICE=" + device, "-r20", "-g120x80",
                                "-sOutputFile=" + path, "-c",
                                "1 0 0 setrgbcolor 0 0 100 100 rectfill showpage"],
                               check=True, timeout=CMD_TIMEOUT)
                with open(path, "rb") as f:
                    data = f.read()
                ok, out, job = print_job(data, fmt,
                                         job_attrs=[("keyword", "print-color-mode", "color"),
                                                    ("integer", "copies", "2")])
                self.assertTrue(ok, out[-2000:])
                env = self.expect_envelope()
                self.assertTrue(env.body.startswith(b"%PDF-"))
                pdf = os.path.join(APP.root, "image.pdf")
                with open(pdf, "wb") as f:
                    f.write(env.body)
                check = subprocess.run(["qpdf", "--check", pdf], capture_output=True,
                                       text=True, timeout=CMD_TIMEOUT)
                self.assertEqual(0, check.returncode, check.stdout + check.stderr)
                # Each copy is printed once: rendered twice, or sent once for two.
                if renders_copies:
                    self.assertEqual(2, npages(env.body, APP.root))
                    self.assertIn("@PJL SET COPIES=1", env.lines)
                else:
                    self.assertEqual(1, npages(env.body, APP.root))
                    self.assertIn("@PJL SET COPIES=2", env.lines)
                self.assertEqual("completed", wait_done(job)[0])
                self.assertEqual([], wait_spool_empty())

    def test_cancel_leaves_no_spool_copy(self):
        pdf = make_pdf(1, "Cancelled")
        ok, out, job = print_job(pdf, "application/pdf",
                                 job_attrs=[("keyword", "job-hold-until", "indefinite")])
        self.assertTrue(ok, out[-2000:])
        self.assertEqual("pending-held", job_state(job)[0])
        self.assertNotEqual([], spool_files())
        ok, out = ipptool(request("Cancel-Job", op_attrs=[("integer", "job-id", job)]),
                          name="cancel")
        self.assertTrue(ok, out[-2000:])
        self.assertEqual("canceled", wait_done(job)[0])
        self.assertEqual([], wait_spool_empty())
        self.assertEqual([], LISTENER.drain())


# ---------------------------------------------------------------- browser

class Chromium:
    """Headless chromium driven over its DevTools pipe (file descriptors 3, 4)."""

    def __init__(self, workdir):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + self.profile,
                 "--remote-debugging-pipe"]
        if IS_ROOT:
            flags.append("--no-sandbox")

        def fds():
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.setsid()
        self.proc = subprocess.Popen([shutil.which("chromium")] + flags + ["about:blank"],
                                     pass_fds=(), preexec_fn=fds, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     close_fds=False)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.next_id, self.buffer, self.events = 0, b"", []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise TimeoutError("chromium did not answer")
            chunk = os.read(self.from_chrome, 65536)
            if not chunk:
                raise EOFError("chromium closed its pipe")
            self.buffer += chunk
        msg, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=False, timeout=30.0):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, name, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for i, ev in enumerate(self.events):
                if ev.get("method") == name:
                    del self.events[i]
                    return ev
            self.events.append(self._read_message(deadline))

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_event("Page.loadEventFired")

    def js(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True}, session=True)
        return result.get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        shutil.rmtree(self.profile, ignore_errors=True)


class T4WebPages(unittest.TestCase):
    """The status and defaults pages in a real browser; a default set there
    reaches the next job's header."""

    def test_pages_and_a_default(self):
        browser = Chromium(APP.root)
        try:
            base = "http://127.0.0.1:%d" % APP.port
            browser.open(base + "/")
            text = browser.js("document.body.innerText")
            self.assertIn(QUEUE, text)
            self.assertIn("kqpjl-app", text)            # the footer is set
            browser.open(base + "/" + QUEUE + "/")
            self.assertIn("Generic KQ PDF PJL Printer", browser.js("document.body.innerText"))

            # The page that adds a printer lists devices: without avahi-daemon
            # (as here) PAPPL alone would abort the server on it.
            browser.open(base + "/addprinter")
            self.assertIn("Generic KQ PDF PJL Printer",
                          browser.js("document.documentElement.innerHTML"))
            self.assertIsNone(APP.proc.poll())

            browser.open(base + "/" + QUEUE + "/printing")
            options = browser.js("Array.from(document.querySelectorAll("
                                 "'select[name=\"kq-media-type\"] option')).map(o => o.value)")
            self.assertEqual(["plain", "printer-setting"], options)
            browser.js("(() => { const s = document.querySelector('select[name=\"kq-media-type\"]');"
                       " s.value = 'printer-setting'; s.form.submit(); })()")
            browser.wait_event("Page.loadEventFired")
        finally:
            browser.close()

        ok, out = ipptool(request("Get-Printer-Attributes",
                                  op_attrs=[("keyword", "requested-attributes",
                                             "kq-media-type-default")],
                                  expects=["kq-media-type-default WITH-VALUE printer-setting"]),
                          name="default")
        self.assertTrue(ok, out[-2000:])
        try:
            LISTENER.drain()
            pdf = make_pdf(1, "After default")
            ok, out, job = print_job(pdf, "application/pdf")
            env = Envelope(LISTENER.get())
            self.assertTrue(env.valid)
            self.assertNotIn("@PJL SET MEDIATYPE=NORMAL", env.lines)
            # The job's own value still wins over the printer's default.
            ok, out, job = print_job(pdf, "application/pdf",
                                     job_attrs=[("keyword", "kq-media-type", "plain")])
            self.assertIn("@PJL SET MEDIATYPE=NORMAL", Envelope(LISTENER.get()).lines)
        finally:
            ipptool(request("Set-Printer-Attributes",
                            job_attrs=[("keyword", "kq-media-type-default", "plain")]).replace(
                                "GROUP job-attributes-tag", "GROUP printer-attributes-tag"),
                    name="reset")


class T4bLanguages(unittest.TestCase):
    """The printer's own attributes in the user's language: a strings file
    per language for IPP clients, and the web pages in the browser's."""
    maxDiff = None
    LANGUAGES = ["de", "en", "es", "fr", "it", "ja", "zh-cn"]
    LINE = re.compile(r'^"((?:[^"\\]|\\.)+)" = "((?:[^"\\]|\\.)+)";$')

    def attributes(self, language, names):
        ok, out = ipptool(request("Get-Printer-Attributes", language=language,
                                  op_attrs=[("keyword", "requested-attributes", names)]),
                          name="strings")
        self.assertTrue(ok, out[-2000:])
        return out

    def own_attributes(self):
        """{attribute: [values]} of the printer's own (kq-) attributes."""
        out = self.attributes("en", "all")
        found = re.findall(r"^\s+(kq-[\w-]+)-supported \([^)]*keyword\) = (\S+)$", out, re.M)
        self.assertGreaterEqual(len(found), 4, out[-3000:])
        return {name: values.split(",") for name, values in found}

    def get(self, url, headers=None):
        m = re.fullmatch(r"http://[^/]+(/.*)", url)
        self.assertIsNotNone(m, url)
        conn = http.client.HTTPConnection("127.0.0.1", APP.port, timeout=CMD_TIMEOUT)
        try:
            conn.request("GET", m.group(1), headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    # Every language has a strings file with a text for each attribute and
    # value the printer offers, under the keys clients look up ("name",
    # "name.value"); the request's language picks the file.
    def test_strings_files_for_ipp_clients(self):
        own = self.own_attributes()
        keys = set(own) | {"%s.%s" % (name, v) for name, values in own.items() for v in values}
        english = None
        for language in self.LANGUAGES + ["de-ch", "fr-ca", "pt-br"]:
            with self.subTest(language):
                out = self.attributes(language, "printer-strings-uri,"
                                                "printer-strings-languages-supported")
                languages = re.findall(
                    r"printer-strings-languages-supported \(1setOf naturalLanguage\) = (\S+)", out)
                self.assertEqual([",".join(self.LANGUAGES)], languages)
                uri = re.findall(r"printer-strings-uri \(uri\) = (\S+)", out)
                if language == "pt-br":
                    self.assertEqual([], uri)          # no file: clients show their own texts
                    continue
                self.assertEqual(1, len(uri), out)
                served = {"de-ch": "de", "fr-ca": "fr"}.get(language, language)
                self.assertTrue(uri[0].endswith("/strings/%s.strings" % served), uri)
                status, ctype, body = self.get(uri[0])
                self.assertEqual((200, "text/strings"), (status, ctype))
                text = body.decode("utf-8")
                pairs = {}
                for line in text.splitlines():
                    if line:
                        m = self.LINE.match(line)
                        self.assertIsNotNone(m, line)
                        self.assertNotIn(m.group(1), pairs, "duplicate key")
                        pairs[m.group(1)] = m.group(2)
                self.assertEqual(keys, set(pairs))
                if language == "en":
                    english = pairs
                elif english and language in ("de", "ja", "zh-cn"):
                    self.assertFalse(any(pairs[k] == english[k] for k in own), pairs)

    # PAPPL 1.3.1 would add printer-strings-languages-supported to the
    # printer's own attributes on each request: one more copy every time.
    def test_languages_attribute_once_per_answer(self):
        for _ in range(3):
            out = self.attributes("en", "all")
            self.assertEqual(1, out.count("printer-strings-languages-supported ("), out[-2000:])
            self.assertNotIn("Duplicate", out)

    # The defaults page in the browser's language: the printer's own
    # options with their labels and values; PAPPL's own texts as well.
    def test_web_page_in_the_browsers_language(self):
        cases = [
            ("de-DE,de;q=0.9,en;q=0.8", "Drucker Voreinstellungen",
             {"kq-layout": ("Seitenlayout", ["Oben links", "Zentriert", "Automatisch", "Broschüre"]),
              "kq-media-type": ("Papiersorte", ["Normalpapier", "Druckereinstellung"]),
              "kq-job-type": ("Auftragsart", ["Normaler Druck", "Probedruck"]),
              "kq-staple-position": ("Heftposition", ["1 Heftklammer oben links",
                                                      "2 Heftklammern links",
                                                      "2 Heftklammern oben"])}),
            ("fr", None, {"kq-media-type": ("Type de papier",
                                            ["Papier ordinaire", "Réglage de l'imprimante"])}),
            ("ja", "印刷のデフォルト", {"kq-job-type": ("ジョブの種類", ["通常印刷", "試し印刷"])}),
            ("zh-CN,zh;q=0.9", None, {"kq-layout": ("页面布局", ["左上角", "居中", "自动", "小册子"])}),
            ("en-US,en;q=0.9", "Printing Defaults",
             {"kq-job-type": ("Job Type", ["Normal Print", "Sample Print (Proof)"])}),
        ]
        for language, title, expected in cases:
            with self.subTest(language):
                status, _ctype, body = self.get("http://app/%s/printing" % QUEUE,
                                                {"Accept-Language": language})
                page = body.decode("utf-8")
                self.assertEqual(200, status, page[-2000:])
                if title:
                    self.assertIn(">%s</h1>" % title, page)
                for name, (label, values) in expected.items():
                    m = re.search(r'<tr><th>([^<]*):</th><td><select name="%s">(.*?)</select>'
                                  % name, page, re.S)
                    self.assertIsNotNone(m, page[-4000:])
                    self.assertEqual(label, html.unescape(m.group(1)))
                    self.assertEqual(values, [html.unescape(v) for v in
                                              re.findall(r"<option[^>]*>([^<]*)</option>", m.group(2))])



# ---------------------------------------------------------------- CUPS

class T5Cups(unittest.TestCase):
    """A private CUPS scheduler prints through the application's IPP queue."""

    def test_everywhere_queue(self):
        root = tempfile.mkdtemp(prefix="cups-", dir=APP.root)
        os.chmod(root, 0o755)
        d = lambda *p: os.path.join(root, *p)
        for p in ("conf", "spool", "spool/tmp", "log", "cache", "state", "bin/backend",
                  "bin/filter", "bin/daemon", "client", "conf/ppd"):
            os.makedirs(d(p), mode=0o755, exist_ok=True)
        if IS_ROOT:
            os.chown(d("spool", "tmp"), 0, pwd.getpwnam("lp").pw_gid)
            os.chmod(d("spool", "tmp"), 0o1770)
        sysbin = subprocess.run(["cups-config", "--serverbin"], capture_output=True, text=True,
                                check=True).stdout.strip()
        # The system's ipp backend and filters (the queue's PPD names pdftopdf).
        for sub, name in (("backend", "ipp"), ("daemon", "cups-exec"), ("daemon", "cups-driverd")):
            os.symlink(os.path.join(sysbin, sub, name), d("bin", sub, name))
        for name in os.listdir(os.path.join(sysbin, "filter")):
            os.symlink(os.path.join(sysbin, "filter", name), d("bin", "filter", name))
        port = free_port()
        with open(d("conf", "cupsd.conf"), "w") as f:
            f.write("LogLevel debug\nListen 127.0.0.1:%d\nBrowsing No\nWebInterface No\n"
                    "HostNameLookups Off\n<Location />\n  Order deny,allow\n  Deny all\n"
                    "  Allow 127.0.0.1\n</Location>\n<Policy default>\n  <Limit All>\n"
                    "    Order deny,allow\n  </Limit>\n</Policy>\n" % port)
        user = "User lp\nGroup lp\n" if IS_ROOT else ""
        with open(d("conf", "cups-files.conf"), "w") as f:
            f.write("%sServerRoot %s\nRequestRoot %s\nTempDir %s\nCacheDir %s\nStateDir %s\n"
                    "ServerBin %s\nErrorLog %s\nAccessLog %s\nPageLog %s\n"
                    "FatalErrors all -browse\n" % (
                        user, d("conf"), d("spool"), d("spool", "tmp"), d("cache"), d("state"),
                        d("bin"), d("log", "error_log"), d("log", "access_log"),
                        d("log", "page_log")))
        with open(d("client", "client.conf"), "w") as f:
            f.write("ServerName 127.0.0.1:%d\n" % port)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CUPS_", "PRINTER", "LP"))}
        env.update(CUPS_SERVER="127.0.0.1:%d" % port, CUPS_SERVERROOT=d("client"),
                   CUPS_ENCRYPTION="Never", LANG="C", LC_ALL="C")
        cupsd = subprocess.Popen(["cupsd", "-f", "-c", d("conf", "cupsd.conf"),
                                  "-s", d("conf", "cups-files.conf")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=_child_preexec(None))
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            run = lambda *a: subprocess.run(list(a), env=env, capture_output=True, text=True,
                                            timeout=CMD_TIMEOUT)
            out = run("lpadmin", "-p", "x", "-E", "-v", APP.uri(), "-m", "everywhere")
            self.assertEqual(0, out.returncode, out.stderr + self._log(d))
            self._wait_takes_pdf(d, "x")
            LISTENER.drain()
            pdf = make_pdf(2, "Through CUPS")
            path = APP.document("cups.pdf", pdf)
            out = run("lp", "-d", "x", "-t", "Via CUPS", "-o", "sides=two-sided-long-edge",
                      "-o", "print-color-mode=monochrome", path)
            self.assertEqual(0, out.returncode, out.stderr)
            try:
                env_ = Envelope(LISTENER.get(timeout=2 * JOB_TIMEOUT))
            except queue.Empty:
                self.fail("no job from CUPS:\n" + self._log(d) + "\n" + APP.log_tail())
            self.assertTrue(env_.valid, self._log(d))
            self.assertEqual(len(env_.body), env_.fsiz())
            self.assertTrue(env_.body.startswith(b"%PDF-"))
            self.assertEqual(2, npages(env_.body, APP.root))
            for line in ("@PJL SET DUPLEX=ON", "@PJL SET BINDING=LONGEDGE",
                         "@PJL SET RENDERMODE=GRAYSCALE"):
                self.assertIn(line, env_.lines)

            # A PIN typed in a print dialog: CUPS's ipp backend sends it in
            # the operation group.
            out = run("lp", "-d", "x", "-o", "job-password=" + PIN, path)
            self.assertEqual(0, out.returncode, out.stderr)
            try:
                env_ = Envelope(LISTENER.get(timeout=2 * JOB_TIMEOUT))
            except queue.Empty:
                self.fail("no PIN job from CUPS:\n" + self._log(d) + "\n" + APP.log_tail())
            for line in ("@PJL SET HOLD=STORE", '@PJL SET HOLDKEY="%s"' % PIN):
                self.assertIn(line, env_.lines)
            self.assertNotIn(PIN, APP.log())

            # The driverless queue offers the staple positions and the punch
            # (CUPS builds them from the positional finishings), and each
            # choice reaches the header.
            out = run("lpoptions", "-p", "x", "-l")
            self.assertRegex(out.stdout, r"(?m)^StapleLocation/.*: \*?None .*SinglePortrait.*"
                                         r"DualPortrait.*DualLandscape", out.stdout)
            self.assertRegex(out.stdout, r"(?m)^PunchMedia/.*DualPortrait", out.stdout)
            for option, line in (("StapleLocation=SinglePortrait", "@PJL SET STAPLE=TOPLEFT"),
                                 ("StapleLocation=DualPortrait", "@PJL SET STAPLE=LEFTDUAL"),
                                 ("StapleLocation=DualLandscape", "@PJL SET STAPLE=TOPDUAL"),
                                 ("PunchMedia=DualPortrait", "@PJL SET PUNCH=LEFT")):
                out = run("lp", "-d", "x", "-o", option, path)
                self.assertEqual(0, out.returncode, out.stderr)
                try:
                    env_ = Envelope(LISTENER.get(timeout=2 * JOB_TIMEOUT))
                except queue.Empty:
                    self.fail("no %s job from CUPS:\n%s" % (option, self._log(d)))
                self.assertIn(line, env_.lines, option)

            # A queue made by cups-filters' driverless beside the -m everywhere
            # one: each finishing template either offers reaches the header
            # (CUPS 2.4 sends its PPD choice names, "StapleTopLeft", as the
            # template; driverless the keywords).
            ppd = run("driverless", APP.uri())
            self.assertEqual(0, ppd.returncode, ppd.stderr)
            with open(d("conf", "driverless.ppd"), "w") as f:
                f.write(ppd.stdout)
            out = run("lpadmin", "-p", "y", "-E", "-v", APP.uri(), "-P",
                      d("conf", "driverless.ppd"))
            self.assertEqual(0, out.returncode, out.stderr + self._log(d))
            self._wait_takes_pdf(d, "y")
            header = {"staple": "@PJL SET STAPLE=TOPLEFT",
                      "staple-top-left": "@PJL SET STAPLE=TOPLEFT",
                      "staple-dual-left": "@PJL SET STAPLE=LEFTDUAL",
                      "staple-dual-top": "@PJL SET STAPLE=TOPDUAL",
                      "punch": "@PJL SET PUNCH=LEFT", "punch-dual-left": "@PJL SET PUNCH=LEFT"}
            for queue_name in ("x", "y"):
                options = run("lpoptions", "-p", queue_name, "-l").stdout
                m = re.search(r"(?m)^cupsFinishingTemplate/[^:]*: (.*)$", options)
                self.assertTrue(m, options)
                choices = [c.lstrip("*") for c in m.group(1).split()
                           if c.lstrip("*").lower() != "none"]
                keywords = [re.sub(r"(?<=[a-z])([A-Z])", r"-\1", c).lower() for c in choices]
                self.assertEqual(sorted(header), sorted(keywords), options)
                for choice, keyword in zip(choices, keywords):
                    with self.subTest(queue=queue_name, template=choice):
                        out = run("lp", "-d", queue_name, "-o",
                                  "cupsFinishingTemplate=" + choice, path)
                        self.assertEqual(0, out.returncode, out.stderr)
                        try:
                            env_ = Envelope(LISTENER.get(timeout=2 * JOB_TIMEOUT))
                        except queue.Empty:
                            self.fail("no %s job from CUPS:\n%s\n%s" % (
                                choice, self._log(d), APP.log_tail()))
                        self.assertIn(header[keyword], env_.lines)
        finally:
            cupsd.terminate()
            try:
                cupsd.wait(timeout=15)
            except subprocess.TimeoutExpired:
                cupsd.kill()
                cupsd.wait(timeout=10)

    def _wait_takes_pdf(self, d, queue_name):
        """Wait until the scheduler has loaded the queue's PPD (its debug log
        names the formats the queue sends): a job sent before that is
        aborted ("Unable to convert file 0 to printable format")."""
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(d("log", "error_log"), errors="replace") as f:
                    if re.search(r"(?m)\] %s: pdl='" % re.escape(queue_name), f.read()):
                        return
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the queue's PPD was not loaded:\n" +
                            self._log(d))
            time.sleep(0.1)

    @staticmethod
    def _log(d):
        try:
            with open(d("log", "error_log"), errors="replace") as f:
                return "\n".join(f.read().splitlines()[-40:])
        except OSError:
            return ""


# ---------------------------------------------------------------- conformance

class T6Conformance(unittest.TestCase):
    """ipptool's standard files: those PAPPL 1.3 passes must keep passing."""

    # The suites ipp-1.1 ... ipp-2.2 and ipp-everywhere run in
    # test_app_clients.py against the list of what PAPPL 1.3 fails; the
    # others here fail for PAPPL's reasons too (Get-Job-Attributes by job-uri
    # alone: get-printer-attributes-suite, get-job-attributes*).
    PASSING = ("get-printer-attributes.test", "get-printer-description-attributes.test",
               "get-job-template-attributes.test", "validate-job.test", "print-job.test",
               "print-job-and-wait.test", "print-job-deflate.test", "print-job-gzip.test",
               "print-job-letter.test", "print-job-media-col.test", "print-job-password.test",
               "create-job.test", "create-job-format.test", "get-jobs.test",
               "get-completed-jobs.test", "cancel-current-job.test")

    def test_standard_files(self):
        doc = APP.document("conformance.pdf", make_pdf(1, "Conformance"))
        for name in self.PASSING:
            with self.subTest(name):
                out = subprocess.run(["ipptool", "-t", "-f", doc, APP.uri(), name],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(0, out.returncode, out.stdout[-2000:])
        LISTENER.drain()


class T3bCancelWhileSending(unittest.TestCase):
    """A job cancelled while it is being sent still ends cleanly at the
    printer: the announced length is kept (padded) and the trailer follows."""

    def test_cancel_mid_document(self):
        LISTENER.drain()
        head = make_pdf(1, "Large")
        pdf = head + b"%" + bytes((i * 7 + 13) % 251 + 1 for i in range(24 << 20)) + b"\n%%EOF\n"
        LISTENER.go.clear()
        LISTENER.received = 0
        try:
            ok, out, job = print_job(pdf, "application/pdf", name="large.pdf")
            self.assertTrue(ok, out[-2000:])
            deadline = time.monotonic() + JOB_TIMEOUT
            while LISTENER.received <= (1 << 20) and time.monotonic() < deadline:
                time.sleep(0.05)
            ok, out = ipptool(request("Cancel-Job", op_attrs=[("integer", "job-id", job)]),
                              name="cancel")
            self.assertTrue(ok, out[-2000:])
            time.sleep(0.5)
        finally:
            LISTENER.go.set()
        env = Envelope(LISTENER.get())
        self.assertTrue(env.valid, env.data[:200])
        self.assertEqual(len(pdf), env.fsiz())
        self.assertEqual(len(pdf), len(env.body))
        sent = len(env.body.rstrip(b"\0"))
        self.assertLess(sent, len(pdf))                 # it stopped early ...
        self.assertEqual(pdf[:sent], env.body[:sent])   # ... after the right bytes
        self.assertEqual("canceled", wait_done(job)[0])
        self.assertEqual([], wait_spool_empty())


class T7Restart(unittest.TestCase):
    """A held PIN job outlives the application: it must not print openly."""

    def test_held_pin_job_after_restart(self):
        LISTENER.drain()
        ok, out, job = print_job(make_pdf(1, "Held secret"), "application/pdf",
                                 op_attrs=[("octetString", "job-password", PIN)],
                                 job_attrs=[("keyword", "job-hold-until", "indefinite")])
        self.assertTrue(ok, out[-2000:])
        self.assertEqual("pending-held", job_state(job)[0])
        APP.stop()
        # What PAPPL saved of the held job (its attributes file) has no PIN.
        for name in spool_files():
            with open(os.path.join(APP.spool, name), "rb") as f:
                self.assertNotIn(PIN.encode(), f.read(), name)
        APP.start()
        state, _ = job_state(job)
        if state is not None:       # PAPPL kept the held job
            ok, out = ipptool(request("Release-Job", op_attrs=[("integer", "job-id", job)]),
                              name="release")
            self.assertTrue(ok, out[-2000:])
            state, message = wait_done(job)
            self.assertEqual("aborted", state)
            self.assertIn("PIN of this job was lost", message)
        time.sleep(1.0)
        for data in LISTENER.drain():
            self.assertIn("@PJL SET HOLD=STORE", Envelope(data).lines)
        self.assertEqual([], wait_spool_empty())
        self.assertNotIn(PIN, APP.log())
        for name in os.listdir(os.path.dirname(APP.state)):
            with open(os.path.join(os.path.dirname(APP.state), name), "rb") as f:
                self.assertNotIn(PIN.encode(), f.read())


def main():
    global ARGS, APP, LISTENER
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ("ipptool", "qpdf", "gs", "ps2pdf", "chromium", "cupsd", "lpadmin"):
        if not shutil.which(tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    root = tempfile.mkdtemp(prefix="kqapp-")
    LISTENER = Listener()
    APP = App(root)
    ok = False
    try:
        APP.start()
        APP.run("add", "-d", QUEUE, "-m", "kq_pdf_pjl", "-v",
                "socket://127.0.0.1:%d" % LISTENER.port)
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            print(APP.log_tail(60), file=sys.stderr)
    finally:
        try:
            APP.run("shutdown", check=False)
            if APP.proc is not None:
                APP.proc.wait(timeout=15)
        except Exception:
            pass
        APP.stop()
        LISTENER.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
