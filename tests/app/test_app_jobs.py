#!/usr/bin/python3
"""Jobs of the printer application kqpjl-app under load and failure.

The application runs as in test_kqpjl_app.py (loopback port, temporary
folders, an unprivileged user when run as root); listeners of this test on
127.0.0.1 play the printers.  Many clients print at once and every job must
reach its printer as exactly one exact envelope; printers that close the
connection unread, restart between jobs or are away must never give a
"completed" job that was not delivered; a document that is not a PDF, a
device URI that is not a printer's, a crash (kill -9) in the middle of a job
and the command line are tried as a site meets them.

Usage: test_app_jobs.py --app F [unittest args]
"""

import argparse
import http.client
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import test_kqpjl_app as base  # noqa: E402  (the application, ipptool, listener)
from test_kqpjl_app import App, Envelope, make_pdf  # noqa: E402

e2e = base.e2e
APP = None
JOB_TIMEOUT = 120.0
ENDED = ("completed", "aborted", "canceled")
STATES = {3: "pending", 4: "pending-held", 5: "processing", 6: "processing-stopped",
          7: "canceled", 8: "aborted", 9: "completed"}


# ---------------------------------------------------------------- printers

class Printer(e2e.Listener):
    """A printer's raw port on 127.0.0.1 (on a given port, so that it can be
    restarted).  mode "read" reads each connection to its end (one job);
    "unread" closes every connection at once without reading; "pause" reads
    the first megabyte of a job, then waits for `go`."""

    def __init__(self, mode="read", port=0):
        self.mode = mode
        self.go = threading.Event()
        self.go.set()
        self.connections = 0
        super().__init__(port=port)

    def _read(self, conn):
        self.connections += 1
        if self.mode == "unread":
            conn.close()
            return
        super()._read(conn)

    def after_chunk(self):
        if self.mode == "pause" and self.received > (1 << 20):
            self.go.wait(JOB_TIMEOUT)

    def envelopes(self, settle=1.0):
        """What came on each connection until nothing more came for `settle`
        seconds (a connection that carried nothing is no job)."""
        items = []
        while True:
            try:
                item = self.jobs.get(timeout=settle)
            except queue.Empty:
                return items
            if item:
                items.append(item)


# ---------------------------------------------------------------- IPP

def printer_uri(name):
    return ("ipp://127.0.0.1:%d/ipp/print/%s" % (APP.port, name)).encode()


def print_job(queue_name, title, data, fmt="application/pdf", job_attrs=()):
    """Print-Job over a connection of its own; (status, job-id)."""
    attrs = [(0x45, b"printer-uri", printer_uri(queue_name)),
             (0x42, b"requesting-user-name", b"alice"),
             (0x42, b"job-name", title.encode()),
             (0x49, b"document-format", fmt.encode())]
    if job_attrs:
        attrs.append((0x02, b"", b""))
        attrs += list(job_attrs)
    status, groups = e2e.ipp_request(APP.port, "/ipp/print/" + queue_name, 0x0002, attrs,
                                     document=data, timeout=JOB_TIMEOUT)
    return status, _value(groups, b"job-id")


def _value(groups, name):
    for group in groups:
        for _tag, n, value in group:
            if n == name:
                return value
    return None


def job_attrs(queue_name, job_id):
    """job-state (name), job-state-message, job-impressions(-completed)."""
    _, groups = e2e.ipp_request(APP.port, "/ipp/print/" + queue_name, 0x0009, [
        (0x45, b"printer-uri", printer_uri(queue_name)), (0x21, b"job-id", job_id),
        (0x42, b"requesting-user-name", b"alice"),
        (0x44, b"requested-attributes", b"job-state"), (0x44, b"", b"job-state-message"),
        (0x44, b"", b"job-impressions"), (0x44, b"", b"job-impressions-completed")])
    state = _value(groups, b"job-state")
    message = _value(groups, b"job-state-message")
    return dict(state=STATES.get(state, state),
                message=message.decode("utf-8", "replace") if message else "",
                impressions=_value(groups, b"job-impressions"),
                completed=_value(groups, b"job-impressions-completed"))


def wait_ended(queue_name, job_ids, timeout=JOB_TIMEOUT):
    """{job-id: attributes} once every job has ended (or the time is up)."""
    deadline = time.monotonic() + timeout
    result = {}
    while time.monotonic() < deadline:
        for job_id in job_ids:
            if job_id not in result:
                attrs = job_attrs(queue_name, job_id)
                if attrs["state"] in ENDED:
                    result[job_id] = attrs
        if len(result) == len(job_ids):
            break
        time.sleep(0.2)
    for job_id in job_ids:
        result.setdefault(job_id, job_attrs(queue_name, job_id))
    return result


def add_printer(name, port):
    APP.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v", "socket://127.0.0.1:%d" % port)


def spool_leftovers(timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        left = sorted(os.listdir(APP.spool))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.2)


# ---------------------------------------------------------------- tests

class T1EachJobOnce(unittest.TestCase):
    """Many clients at once: each job reaches the printer once, whole, on a
    connection of its own, and ends "completed"."""

    def run_clients(self, queue_name, printer, clients, jobs, tag):
        docs = {"%s-%d" % (tag, n): make_pdf(1 + n % 3, "%s job %d" % (tag, n))
                for n in range(jobs)}
        titles = sorted(docs)

        def submit(title):
            return title, print_job(queue_name, title, docs[title])

        with ThreadPoolExecutor(max_workers=clients) as pool:
            sent = list(pool.map(submit, titles))
        for title, (status, job_id) in sent:
            self.assertLess(status, 0x0400, title)
            self.assertIsNotNone(job_id, title)
        ids = {job_id: title for title, (_status, job_id) in sent}
        ended = wait_ended(queue_name, list(ids))
        received = printer.envelopes(settle=2.0)
        self.assertIsNone(APP.proc.poll(), "the application crashed:\n" + APP.log_tail())

        # Every document is different: the body tells whose envelope it is.
        title_of_body = {doc: title for title, doc in docs.items()}
        by_title = {}
        for data in received:
            env = Envelope(data)
            self.assertTrue(env.valid, "an interleaved or cut envelope: %r" % data[:200])
            self.assertEqual(env.fsiz(), len(env.body))
            self.assertIn(env.body, title_of_body, "an envelope of no job")
            by_title.setdefault(title_of_body[env.body], []).append(env)
        self.assertEqual(set(titles), set(by_title), "jobs without an envelope")
        for title in titles:
            self.assertEqual(1, len(by_title[title]), "%s: %d envelopes"
                             % (title, len(by_title[title])))
        states = {attrs["state"] for attrs in ended.values()}
        self.assertEqual({"completed"}, states, ended)

    def test_four_clients_fifteen_jobs_each(self):
        printer = Printer()
        try:
            add_printer("conc4", printer.port)
            self.run_clients("conc4", printer, 4, 60, "four")
        finally:
            printer.close()

    def test_burst_of_200_over_32_connections(self):
        printer = Printer()
        try:
            add_printer("conc32", printer.port)
            self.run_clients("conc32", printer, 32, 200, "burst")
        finally:
            printer.close()


    def test_held_job_released_while_another_prints(self):
        printer = Printer(mode="pause")
        try:
            add_printer("release", printer.port)
            big = make_pdf(1, "printing") + b"%" + b"p" * (3 << 20) + b"\n%%EOF\n"
            held = make_pdf(2, "held then released")
            printer.go.clear()
            _status, first = print_job("release", "printing", big)
            deadline = time.monotonic() + JOB_TIMEOUT
            while printer.received <= (1 << 20) and time.monotonic() < deadline:
                time.sleep(0.05)
            _status, second = print_job("release", "held", held, job_attrs=[
                (0x44, b"job-hold-until", b"indefinite")])
            self.assertEqual("pending-held", job_attrs("release", second)["state"])
            status, _ = e2e.ipp_request(APP.port, "/ipp/print/release", 0x000D, [
                (0x45, b"printer-uri", printer_uri("release")), (0x21, b"job-id", second),
                (0x42, b"requesting-user-name", b"alice")])
            self.assertLess(status, 0x0400)
            time.sleep(1.0)
            printer.go.set()
            ended = wait_ended("release", [first, second])
            self.assertEqual({"completed"}, {a["state"] for a in ended.values()}, ended)
            got = [Envelope(d) for d in printer.envelopes(settle=2.0)]
            self.assertTrue(all(env.valid for env in got), "an interleaved envelope")
            self.assertEqual(sorted([big, held]), sorted(env.body for env in got))
        finally:
            printer.go.set()
            printer.close()


class T2Delivery(unittest.TestCase):
    """A job is "completed" only when the printer took all of it."""

    def test_printer_that_closes_unread(self):
        printer = Printer(mode="unread")
        try:
            add_printer("unread", printer.port)
            for title, data in (("small", make_pdf(1, "small")),
                                ("large", make_pdf(1, "large") + b"%" + b"x" * (2 << 20) +
                                 b"\n%%EOF\n")):
                with self.subTest(title):
                    status, job_id = print_job("unread", title, data)
                    self.assertLess(status, 0x0400)
                    attrs = wait_ended("unread", [job_id])[job_id]
                    self.assertEqual("aborted", attrs["state"], attrs)
                    self.assertIn("did not take the job", attrs["message"])
            self.assertGreaterEqual(printer.connections, 6)   # each tried three times
        finally:
            printer.close()
        self.assertEqual([], spool_leftovers())

    def test_printer_restarted_between_jobs_and_away(self):
        first = Printer()
        port = first.port
        try:
            add_printer("restart", port)
            docs = [make_pdf(1, "before restart"), make_pdf(2, "after restart"),
                    make_pdf(1, "while away")]
            status, job1 = print_job("restart", "r1", docs[0])
            self.assertEqual("completed", wait_ended("restart", [job1])[job1]["state"])
            self.assertEqual(docs[0], Envelope(first.envelopes()[0]).body)
        finally:
            first.close()
        second = Printer(port=port)
        try:
            status, job2 = print_job("restart", "r2", docs[1])
            self.assertEqual("completed", wait_ended("restart", [job2])[job2]["state"])
            got = second.envelopes()
            self.assertEqual(1, len(got))
            self.assertEqual(docs[1], Envelope(got[0]).body)
        finally:
            second.close()
        # Nobody listens: the job waits for the printer, then prints.
        status, job3 = print_job("restart", "r3", docs[2])
        time.sleep(3.0)
        attrs = job_attrs("restart", job3)
        self.assertEqual("processing", attrs["state"], attrs)
        self.assertIn("Waiting for the printer", attrs["message"])
        third = Printer(port=port)
        try:
            self.assertEqual("completed", wait_ended("restart", [job3])[job3]["state"])
            got = third.envelopes()
            self.assertEqual(1, len(got))
            self.assertEqual(docs[2], Envelope(got[0]).body)
        finally:
            third.close()


class T3Documents(unittest.TestCase):
    """What is not a PDF never reaches the printer; pages are counted."""

    @classmethod
    def setUpClass(cls):
        cls.printer = Printer()
        add_printer("docs", cls.printer.port)

    @classmethod
    def tearDownClass(cls):
        cls.printer.close()

    def test_not_a_pdf_is_refused(self):
        cases = [("random", bytes((i * 151 + 7) % 256 for i in range(5000))),
                 ("late-marker", b" " * 1100 + make_pdf(1, "late")),
                 ("postscript-as-pdf", e2e.make_ps(1))]
        for name, data in cases:
            with self.subTest(name):
                status, job_id = print_job("docs", name, data)
                self.assertLess(status, 0x0400)
                attrs = wait_ended("docs", [job_id])[job_id]
                self.assertEqual("aborted", attrs["state"], attrs)
                self.assertIn("not a PDF", attrs["message"])
        self.assertEqual([], self.printer.envelopes())
        self.assertEqual([], spool_leftovers())

    def test_impressions(self):
        # (name, document, job attributes, job-impressions, -completed)
        cases = [("three pages", make_pdf(3, "three"), (), 3, 3),
                 ("two of three", make_pdf(3, "ranges"),
                  [(0x33, b"page-ranges", struct.pack(">ii", 2, 3))], 2, 2),
                 ("two copies", make_pdf(3, "copies"), [(0x21, b"copies", 2)], 3, 6)]
        for name, data, extra, pages, printed in cases:
            with self.subTest(name):
                status, job_id = print_job("docs", name, data, job_attrs=extra)
                attrs = wait_ended("docs", [job_id])[job_id]
                self.assertEqual("completed", attrs["state"], attrs)
                self.assertEqual(pages, attrs["impressions"])
                self.assertEqual(printed, attrs["completed"])
        self.printer.envelopes()


class T4DeviceSchemes(unittest.TestCase):
    """Only a printer's own devices: socket: and usb:, on every way in."""

    REFUSED = ["file:///tmp/kq-app-jobs-file", "file:///dev/null", "ipp://127.0.0.1:1/x",
               "dnssd://Printer._pdl-datastream._tcp.local./", "snmp://127.0.0.1",
               "socket://"]

    def test_add_refuses_other_schemes(self):
        for n, uri in enumerate(self.REFUSED):
            with self.subTest(uri):
                out = APP.run("add", "-d", "evil%d" % n, "-m", "kq_pdf_pjl", "-v", uri,
                              check=False)
                self.assertNotEqual(0, out.returncode)
                self.assertIn("socket://HOST", out.stdout + out.stderr)
        printers = APP.run("printers").stdout
        self.assertNotIn("evil", printers)
        self.assertFalse(os.path.exists("/tmp/kq-app-jobs-file"))

    def test_create_printer_over_ipp(self):
        status, groups = e2e.ipp_request(APP.port, "/ipp/system", 0x004C, [
            (0x45, b"system-uri", ("ipp://127.0.0.1:%d/ipp/system" % APP.port).encode()),
            (0x42, b"requesting-user-name", b"alice"),
            (0x44, b"printer-service-type", b"print"),
            (0x45, b"smi55357-device-uri", b"file:///tmp/kq-app-jobs-file"),
            (0x44, b"smi55357-driver", b"kq_pdf_pjl"),
            (0x04, b"", b""), (0x42, b"printer-name", b"evilipp")])
        self.assertEqual(0x040B, status)        # attributes-or-values-not-supported
        message = _value(groups, b"status-message") or b""
        self.assertIn(b"socket://HOST", message)
        self.assertNotIn("evilipp", APP.run("printers").stdout)

    def test_web_form(self):
        def fetch(method, body=None, headers=None):
            conn = http.client.HTTPConnection("127.0.0.1", APP.port, timeout=30)
            try:
                conn.request(method, "/addprinter", body, headers or {})
                resp = conn.getresponse()
                return resp.read().decode("utf-8", "replace"), resp.getheaders()
            finally:
                conn.close()

        page, headers = fetch("GET")
        cookies = "; ".join(v.split(";")[0] for k, v in headers if k.lower() == "set-cookie")
        session = re.search(r'name="session" value="([^"]*)"', page).group(1)
        form = urllib.parse.urlencode({
            "session": session, "printer_name": "evilweb", "driver_name": "kq_pdf_pjl",
            "device_uri": "file:///tmp/kq-app-jobs-file"})
        page, _ = fetch("POST", form, {"Content-Type": "application/x-www-form-urlencoded",
                                      "Cookie": cookies})
        self.assertIn('<div class="banner">Protocol not supported', page)
        self.assertNotIn("evilweb", APP.run("printers").stdout)
        self.assertIn("Printer 'evilweb' not created: Only socket://HOST", APP.log())

    def test_state_file_with_a_file_device(self):
        add_printer("good", 9)
        APP.run("shutdown")
        APP.proc.wait(timeout=15)
        APP.stop()
        with open(APP.state) as f:
            text = f.read()
        block = re.search(r"<Printer [^\n]*\n.*?</Printer>\n", text, re.S).group(0)
        evil = re.sub(r"id=\d+", "id=77", block, count=1)
        evil = re.sub(r"name=\S+", "name=evilstate", evil, count=1)
        evil = re.sub(r"uri=\S+", "uri=file:///tmp/kq-app-jobs-file", evil, count=1)
        with open(APP.state, "w") as f:
            f.write(text + evil)
        APP.start()
        self.assertNotIn("evilstate", APP.run("printers").stdout)
        self.assertIn("Printer 'evilstate' not created", APP.log())


class T5Crash(unittest.TestCase):
    """kill -9 while a job is sent and another is received: after the restart
    nothing stays "processing" and nothing of them stays in the spool."""

    def test_kill_and_restart(self):
        printer = Printer(mode="pause")
        try:
            add_printer("crash", printer.port)
            big = make_pdf(1, "interrupted") + b"%" + b"y" * (4 << 20) + b"\n%%EOF\n"
            printer.go.clear()
            status, job_id = print_job("crash", "interrupted", big)
            deadline = time.monotonic() + JOB_TIMEOUT
            while printer.received <= (1 << 20) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual("processing", job_attrs("crash", job_id)["state"])
            # A second client is half-way through sending its document.
            upload = self.start_upload("crash", "half-uploaded")
            time.sleep(3.0)                      # the state file is written meanwhile
            os.killpg(APP.proc.pid, signal.SIGKILL)
            APP.proc.wait(timeout=10)
            APP.proc = None
            upload.close()
            printer.go.set()
            printer.envelopes()                  # the cut envelope of the killed run
            APP.start()
            attrs = wait_ended("crash", [job_id])[job_id]
            self.assertIn(attrs["state"], ("completed", "aborted"), attrs)
            got = [Envelope(d) for d in printer.envelopes(settle=2.0)]
            if attrs["state"] == "completed":
                self.assertEqual([big], [env.body for env in got if env.valid])
            else:
                self.assertTrue(attrs["message"])
            self.assertEqual([], spool_leftovers())
        finally:
            printer.go.set()
            printer.close()

    def start_upload(self, queue_name, title):
        """A Print-Job whose document stops half-way (the connection stays)."""
        def attr(tag, name, value):
            return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value
        req = struct.pack(">BBHI", 2, 0, 0x0002, 1) + b"\x01"
        req += attr(0x47, b"attributes-charset", b"utf-8")
        req += attr(0x48, b"attributes-natural-language", b"en")
        req += attr(0x45, b"printer-uri", printer_uri(queue_name))
        req += attr(0x42, b"requesting-user-name", b"bob")
        req += attr(0x42, b"job-name", title.encode())
        req += attr(0x49, b"document-format", b"application/pdf") + b"\x03"
        doc = make_pdf(1, title) + b"%" + b"z" * (8 << 20)
        sock = socket.create_connection(("127.0.0.1", APP.port), timeout=10)
        sock.sendall(b"POST /ipp/print/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                     b"Content-Type: application/ipp\r\nContent-Length: %d\r\n\r\n"
                     % (queue_name.encode(), APP.port, len(req) + len(doc)))
        sock.sendall(req + doc[:len(doc) // 4])
        return sock


class T6History(unittest.TestCase):
    """The completed-job history stays bounded under steady load."""

    def test_history_is_trimmed(self):
        printer = Printer()
        try:
            add_printer("history", printer.port)
            with ThreadPoolExecutor(max_workers=8) as pool:
                ids = list(pool.map(lambda n: print_job("history", "h%d" % n,
                                                        make_pdf(1, "h%d" % n))[1],
                                    range(140)))
            wait_ended("history", ids)
            time.sleep(12.0)                     # an ended job is kept ten seconds
            _status, last = print_job("history", "last", make_pdf(1, "last"))
            wait_ended("history", [last])
            time.sleep(1.0)
            _, groups = e2e.ipp_request(APP.port, "/ipp/print/history", 0x000A, [
                (0x45, b"printer-uri", printer_uri("history")),
                (0x42, b"requesting-user-name", b"alice"),
                (0x44, b"which-jobs", b"completed"), (0x44, b"requested-attributes", b"job-id")])
            kept = sum(1 for group in groups for _t, name, _v in group if name == b"job-id")
            self.assertLessEqual(kept, 101)
        finally:
            printer.close()


class T7CommandLine(unittest.TestCase):
    """submit -n, options, shutdown, and sub-commands without a server."""

    def test_submit_copies_and_options(self):
        printer = Printer()
        try:
            add_printer("cli", printer.port)
            path = APP.document("copies.pdf", make_pdf(1, "copies"))
            APP.run("submit", "-d", "cli", "-n", "3", path)
            env = Envelope(printer.envelopes(settle=5.0)[0])
            self.assertTrue({"@PJL SET COPIES=3", "@PJL SET QTY=3"} & set(env.lines),
                            env.lines)
        finally:
            printer.close()
        out = APP.run("options", "-d", "cli").stdout
        self.assertIn("-n COPIES", out)
        self.assertNotIn("-c COPIES", out)

    def test_submit_sends_every_option_or_refuses_it(self):
        printer = Printer()
        try:
            add_printer("opts", printer.port)
            path = APP.document("opts.pdf", make_pdf(1, "opts"))
            sent = [
                (["-o", "job-password=4711"], ["@PJL SET HOLD=STORE", "@PJL SET HOLDTYPE=PRIVATE",
                                               '@PJL SET HOLDKEY="4711"']),
                (["-o", "number-up=2"], ['@PJL SET JOBATTR="@LOUT=N2"']),
                (["-o", "sides=two-sided-long-edge"], ["@PJL SET DUPLEX=ON"]),
                (["-o", "finishings=20", "-o", "page-ranges=1"], ["@PJL SET STAPLE=TOPLEFT"]),
                (["-o", "media=Letter"], ["@PJL SET PAPER=LETTER"]),
            ]
            for args, lines in sent:
                with self.subTest(args):
                    APP.run("submit", "-d", "opts", *args, path)
                    item = None
                    while not item:          # a connection that carried nothing is no job
                        item = printer.jobs.get(timeout=JOB_TIMEOUT)
                    env = Envelope(item)
                    for line in lines:
                        self.assertIn(line, env.lines)
            refused = [
                (["-o", "number-up=3"], "number-up '3' (choices: 1, 2, 4)"),
                (["-o", "sides=two-sided-long"], "two-sided-long-edge, two-sided-short-edge"),
                (["-o", "staple=yes"], "no option 'staple' (choices: copies,"),
                (["-o", "finishings=staple-top-right"], "20 (staple-top-left)"),
                (["-o", "kq-layout=poster"], "top-left, center, auto, booklet"),
                (["-o", "job-password=%s" % ("7" * 25)], "1 to 24 characters"),
            ]
            for args, text in refused:
                with self.subTest(args):
                    out = APP.run("submit", "-d", "opts", *args, path, check=False)
                    self.assertNotEqual(0, out.returncode)
                    errors = [l for l in out.stderr.splitlines() if l.startswith("ERROR: ")]
                    self.assertEqual(1, len(errors), out.stderr)
                    self.assertIn(text, errors[0])
            self.assertEqual([], printer.envelopes(settle=2.0))
        finally:
            printer.close()

    def test_delete_and_default_in_the_same_run(self):
        for name in ("newa", "newb"):
            add_printer(name, 9)
        # Get-Printers: every printer its own id.
        status, groups = e2e.ipp_request(APP.port, "/ipp/system", 0x004F, [
            (0x45, b"system-uri", ("ipp://127.0.0.1:%d/ipp/system" % APP.port).encode()),
            (0x44, b"requested-attributes", b"printer-id")])
        self.assertEqual(0, status)
        ids = [v for g in groups for _t, n, v in g if n == b"printer-id"]
        self.assertEqual(len(ids), len(set(ids)), ids)
        self.assertNotIn(0, ids)
        APP.run("default", "-d", "newb")
        self.assertEqual("newb", APP.run("default").stdout.strip())
        APP.run("delete", "-d", "newa")
        self.assertNotIn("newa", APP.run("printers").stdout.split())
        APP.run("delete", "-d", "newb")

    def test_without_a_server_nothing_is_left(self):
        tmp = tempfile.mkdtemp(prefix="kqapp-cli-")
        try:
            os.chmod(tmp, 0o777)
            for args in (["drivers"], ["devices", "-o", "device-types=local"]):
                with self.subTest(args[0]):
                    env = APP.env()
                    env["TMPDIR"] = tmp
                    env["XDG_RUNTIME_DIR"] = tmp
                    out = subprocess.run([APP.program] + args, env=env, capture_output=True,
                                         text=True, timeout=60,
                                         preexec_fn=base._child_preexec(APP.user))
                    self.assertEqual(0, out.returncode, out.stderr)
                    self.assertEqual([], os.listdir(tmp))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_shutdown_ends_the_server(self):
        other = App(tempfile.mkdtemp(prefix="kqapp-stop-"))
        try:
            other.start()
            before = set(os.listdir(other.runtime))
            start = time.monotonic()
            other.run("shutdown")
            other.proc.wait(timeout=10)
            self.assertLess(time.monotonic() - start, 8.0)
            left = set(os.listdir(other.runtime)) - before
            self.assertEqual(set(), {n for n in os.listdir(other.runtime)
                                     if n.endswith(".sock")} | left)
        finally:
            other.stop()
            shutil.rmtree(other.root, ignore_errors=True)


def main():
    global APP
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    for tool in ("ipptool", "qpdf"):
        if not shutil.which(tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    base.ARGS = args
    root = tempfile.mkdtemp(prefix="kqapp-jobs-")
    APP = base.APP = App(root)
    ok = False
    try:
        APP.start()
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            print(APP.log_tail(80), file=sys.stderr)
    finally:
        try:
            APP.run("shutdown", check=False)
            if APP.proc is not None:
                APP.proc.wait(timeout=15)
        except Exception:
            pass
        APP.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
