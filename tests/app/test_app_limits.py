#!/usr/bin/python3
"""The printer application with many printers and few descriptors.

kqpjl-app runs under a low descriptor limit (prlimit, soft and hard) with
more printers than that limit lets hold a job each: every printer is a
socket:// device on one listener of this test that accepts connections and
reads nothing, as printers that are busy or off.  One job is sent to every
printer at once.  The server must answer every request, refusing what it
cannot take with server-error-busy (or 503 Service Unavailable) and a log
line naming the limit; list its printers meanwhile; print every job it took
exactly once when the printers read again; take new jobs then; and end on
SIGTERM within 2 seconds with a job stuck on every printer it could take.

Usage: test_app_limits.py --app F [unittest args]
"""

import argparse
import hashlib
import os
import resource
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kqpjl_app as base  # noqa: E402  (the application's runner)

e2e = base.e2e
APP = None
PRINTERS = None

NOFILE = 128                  # the server's descriptor limit
COUNT = 80                    # printers, each with a job waiting
CLIENTS = 8
OK, BUSY, UNAVAILABLE = 0x0000, 0x0507, 0x0502
JOB_TIMEOUT = 120.0


class Printers:
    """One listening port for all printers.  Holding, each connection is
    accepted and left unread; reading, each one is a job, kept as keep()
    makes of its bytes (bench/bench_printers.py keeps a summary)."""

    def __init__(self, holding=True, backlog=256, keep=bytes):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window: a held connection takes little of a document.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.keep = keep
        self.lock = threading.Lock()
        self.holding = holding
        self.held = []
        self.got = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                if self.holding:
                    self.held.append(conn)
                    continue
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        conn.settimeout(JOB_TIMEOUT)
        chunks = []
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except OSError:
            chunks.append(b"<connection error>")
        finally:
            conn.close()
        if chunks:
            with self.lock:
                self.got.append(self.keep(b"".join(chunks)))

    def hold(self):
        with self.lock:
            self.holding = True

    def release(self):
        with self.lock:
            self.holding = False
            held, self.held = self.held, []
        for conn in held:
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def take(self):
        with self.lock:
            got, self.got = self.got, []
        return got

    def close(self):
        self.sock.close()


def submit(name, title, doc):
    """Print-Job of a sample job (its envelope names it): (status, job-id),
    status None when the server sent no IPP answer, "503" for an HTTP one."""
    attrs = [(0x45, b"printer-uri", APP.uri(name).encode()),
             (0x42, b"requesting-user-name", b"alice"),
             (0x42, b"job-name", title.encode()),
             (0x49, b"document-format", b"application/pdf"),
             (0x02, b"", b""), (0x44, b"kq-job-type", b"sample")]
    try:
        status, groups = e2e.ipp_request(APP.port, "/ipp/print/" + name, 0x0002, attrs,
                                         document=doc, timeout=60)
    except OSError as exc:
        return "no answer (%s)" % exc, None
    except Exception:                   # not IPP: the HTTP refusal
        return "503", None
    job_id = next((v for g in groups for _t, n, v in g if n == b"job-id"), None)
    return status, job_id


def job_state(name, job_id):
    _status, groups = e2e.ipp_request(APP.port, "/ipp/print/" + name, 0x0009, [
        (0x45, b"printer-uri", APP.uri(name).encode()), (0x21, b"job-id", job_id),
        (0x42, b"requesting-user-name", b"alice"),
        (0x44, b"requested-attributes", b"job-state")], timeout=30)
    return next((v for g in groups for t, n, v in g if n == b"job-state" and t == 0x23), None)


def wait_ended(jobs):
    """{(printer, job-id): final state} once all have ended (or the time is up)."""
    deadline = time.monotonic() + JOB_TIMEOUT
    states = {job: None for job in jobs}
    while time.monotonic() < deadline:
        for job in [j for j, s in states.items() if s not in (7, 8, 9)]:
            states[job] = job_state(*job)
        if all(s in (7, 8, 9) for s in states.values()):
            break
        time.sleep(0.2)
    return states


def get_printers():
    """Get-Printers on the system service: the response's groups."""
    status, groups = e2e.ipp_request(APP.port, "/ipp/system", 0x004F, [
        (0x45, b"system-uri", b"ipp://127.0.0.1:%d/ipp/system" % APP.port),
        (0x42, b"requesting-user-name", b"alice")], timeout=60)
    return status, [g for g in groups if any(n == b"printer-name" for _t, n, _v in g)]


def values(group, name):
    return [v for _t, n, v in group if n == name]


class T1FewDescriptors(unittest.TestCase):
    """A job for every printer at once, more than the descriptors allow."""

    def test_refuses_then_prints_every_accepted_job_once(self):
        doc = e2e.make_pdf(1, "limits")
        digest = hashlib.sha256(doc).hexdigest()
        names = ["kqlim%d" % n for n in range(COUNT)]
        titles = ["limits-%d" % n for n in range(COUNT)]
        with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            results = list(pool.map(lambda nt: submit(nt[0], nt[1], doc), zip(names, titles)))

        # Every request answered: taken, or refused as busy.
        statuses = [s for s, _j in results]
        odd = [s for s in statuses if s not in (OK, BUSY, UNAVAILABLE, "503")]
        self.assertEqual(odd, [], "answers other than a job or a refusal")
        accepted = [(name, job_id, title) for name, title, (s, job_id)
                    in zip(names, titles, results) if s == OK and job_id]
        self.assertTrue(accepted, "no job was taken")
        self.assertLess(len(accepted), COUNT, "the limit was never reached")
        self.assertRegex(APP.log(), r"Refusing new jobs \(server-error-busy\): \d+ of %d "
                         r"descriptors in use \(limit of open files, LimitNOFILE=\)" % NOFILE)

        # Short of descriptors, it still lists its printers.
        status, printers = get_printers()
        self.assertEqual((status, len(printers)), (OK, COUNT))

        # The printers read again: each job taken is printed once, whole.
        PRINTERS.release()
        states = wait_ended([(name, job_id) for name, job_id, _t in accepted])
        self.assertEqual([s for s in states.values() if s != 9], [],
                         "jobs taken that did not complete")
        time.sleep(1.0)
        by_title = {}
        for data in PRINTERS.take():
            env = e2e.Envelope(data)
            title = next((line[len('@PJL SET JOBNAME="'):-1] for line in env.lines
                          if line.startswith('@PJL SET JOBNAME="')), None)
            by_title.setdefault(title, []).append(env)
        for _name, _job_id, title in accepted:
            envs = by_title.pop(title, [])
            self.assertEqual(len(envs), 1, "%s printed %d times" % (title, len(envs)))
            self.assertTrue(envs[0].valid and envs[0].fsiz() == len(envs[0].body), title)
            self.assertEqual(hashlib.sha256(envs[0].body).hexdigest(), digest, title)
        self.assertEqual(by_title, {}, "envelopes of jobs that were refused")

        # Resources back: new jobs are taken and printed.
        status, job_id = submit(names[0], "limits-after", doc)
        self.assertEqual(status, OK)
        self.assertEqual(wait_ended([(names[0], job_id)])[(names[0], job_id)], 9)


class T2Listing(unittest.TestCase):
    """Get-Printers gives each printer what Get-Printer-Attributes gives it."""

    def test_each_printer_listed_as_alone(self):
        status, printers = get_printers()
        self.assertEqual(status, OK)
        for group in printers:
            name = values(group, b"printer-name")[0].decode()
            uris = values(group, b"printer-uri-supported")
            self.assertEqual(len(values(group, b"uri-security-supported")), len(uris), name)
            self.assertEqual(len(values(group, b"uri-authentication-supported")), len(uris),
                             name)
        for group in printers[:3]:
            name = values(group, b"printer-name")[0].decode()
            status, alone = e2e.ipp_request(APP.port, "/ipp/print/" + name, 0x000B, [
                (0x45, b"printer-uri", APP.uri(name).encode())], timeout=30)
            alone = [g for g in alone if any(n == b"printer-name" for _t, n, _v in g)][0]
            # PAPPL adds the supplies (marker-*, printer-supply*) to
            # Get-Printer-Attributes alone.
            listed, asked = set(n for _t, n, _v in group), set(n for _t, n, _v in alone)
            self.assertEqual(sorted(listed - asked), [], name)
            self.assertEqual(sorted(n for n in asked - listed
                                    if not n.startswith((b"marker-", b"printer-supply"))),
                             [], name)


class T3Stop(unittest.TestCase):
    """SIGTERM ends the server while jobs are stuck on printers that read
    nothing, up to the descriptor limit again."""

    def test_sigterm_ends_it(self):
        PRINTERS.hold()
        doc = e2e.make_pdf(1, "limits")
        names = ["kqlim%d" % n for n in range(COUNT)]
        with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            results = list(pool.map(lambda n: submit(n, "stuck-" + n, doc), names))
        taken = sum(1 for s, j in results if s == OK and j)
        deadline = time.monotonic() + 30
        while len(PRINTERS.held) < taken and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreater(len(PRINTERS.held), 0)
        t0 = time.monotonic()
        os.killpg(APP.proc.pid, signal.SIGTERM)
        APP.proc.wait(timeout=30)
        self.assertLess(time.monotonic() - t0, 2.0)
        APP.proc = None


def main():
    global APP, PRINTERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    for tool in ("prlimit", "ipptool"):
        if not shutil.which(tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    # The listener holds a connection for every printer.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base.ARGS = args
    root = tempfile.mkdtemp(prefix="kqapp-limits-")
    APP = base.APP = base.App(root)
    APP.wrapper = ["prlimit", "--nofile=%d:%d" % (NOFILE, NOFILE), "--"]
    PRINTERS = Printers()
    ok = False
    try:
        APP.start()
        for n in range(COUNT):
            APP.run("add", "-d", "kqlim%d" % n, "-m", "kq_pdf_pjl", "-v",
                    "socket://127.0.0.1:%d" % PRINTERS.port)
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            print(APP.log_tail(80), file=sys.stderr)
    finally:
        PRINTERS.release()
        APP.stop()
        PRINTERS.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
