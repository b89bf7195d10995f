#!/usr/bin/python3
"""The printer application with many printers and few descriptors or threads.

kqpjl-app runs under a low limit (prlimit) with more printers than that limit
lets hold a job each: every printer is a socket:// device on one listener of
this test that accepts connections and reads nothing, as printers that are
busy or off.  Two servers, one per limit:

- descriptors: a low limit of open files (soft and hard);
- threads: a low limit of processes, the server run as a system user that
  this test makes for it (the limit counts every process and thread of the
  user, so that no other program moves it), descriptors aplenty; a few
  other processes of that user hold some of the limit, as the other
  programs of a shared user would.

One job is sent to every printer at once, then a burst of clients at once,
more than the server keeps spare descriptors for refusals.  The server must
answer every request, refusing what it cannot take with server-error-busy
(or 503 Service Unavailable), never with a reset, and log a line naming the
limit; list its printers meanwhile; print every job it took exactly once,
none aborted, when the printers read again; take new jobs then; and end on
SIGTERM within 2 seconds with a job stuck on every printer it could take.

Needs root for the system user; without it the threads are not checked.

Usage: test_app_limits.py --app F [unittest args]
"""

import argparse
import hashlib
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kqpjl_app as base  # noqa: E402  (the application's runner)

e2e = base.e2e
ROOT = None                   # every server's folders, removed at the end
APPS = []                     # every server started, for the logs on failure

CLIENTS = 8                   # clients sending one job to every printer
BURST = 64                    # clients at once, more than the spare refusals
OK, BUSY, UNAVAILABLE = 0x0000, 0x0507, 0x0502
REFUSED = (BUSY, UNAVAILABLE, "503")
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


class SystemUser:
    """A system user of this run (its name carries the test's pid): the
    server's alone, so that the limit of processes counts its threads only."""

    def __init__(self):
        self.name = "kqlim%d" % os.getpid()
        subprocess.run(["useradd", "--system", "-M", "-N", "-g", "nogroup", "-d", "/nonexistent",
                        "-s", "/usr/sbin/nologin", self.name], check=True, capture_output=True,
                       timeout=base.CMD_TIMEOUT)
        self.pw = pwd.getpwnam(self.name)

    def remove(self):
        # userdel refuses while a process of the user ends (6: no such user).
        for _attempt in range(20):
            out = subprocess.run(["userdel", self.name], capture_output=True,
                                 timeout=base.CMD_TIMEOUT)
            if out.returncode in (0, 6):
                return
            time.sleep(0.5)
        print("ERROR: userdel %s: %s" % (self.name, out.stderr.decode(errors="replace")),
              file=sys.stderr)


def submit(app, name, title, doc, connected=None):
    """Print-Job of a sample job (its envelope names it): (status, job-id),
    status "no answer (...)" when the server sent no answer, "503" for the
    HTTP refusal; connected() is called once connected, before sending."""
    attrs = [(0x45, b"printer-uri", app.uri(name).encode()),
             (0x42, b"requesting-user-name", b"alice"),
             (0x42, b"job-name", title.encode()),
             (0x49, b"document-format", b"application/pdf"),
             (0x02, b"", b""), (0x44, b"kq-job-type", b"sample")]
    try:
        status, groups = e2e.ipp_request(app.port, "/ipp/print/" + name, 0x0002, attrs,
                                         document=doc, timeout=60, connected=connected)
    except OSError as exc:
        return "no answer (%s)" % exc, None
    except Exception:                   # not IPP: the HTTP refusal
        return "503", None
    job_id = next((v for g in groups for _t, n, v in g if n == b"job-id"), None)
    return status, job_id


def gate(parties):
    """A callable that returns once `parties` callers have called it: clients
    that connect first, then all send at once (after 30 s the rest go on)."""
    barrier = threading.Barrier(parties, timeout=30)

    def wait():
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            pass                        # a client could not connect
    return wait


def job_state(app, name, job_id):
    _status, groups = e2e.ipp_request(app.port, "/ipp/print/" + name, 0x0009, [
        (0x45, b"printer-uri", app.uri(name).encode()), (0x21, b"job-id", job_id),
        (0x42, b"requesting-user-name", b"alice"),
        (0x44, b"requested-attributes", b"job-state")], timeout=30)
    return next((v for g in groups for t, n, v in g if n == b"job-state" and t == 0x23), None)


def wait_ended(app, jobs):
    """{(printer, job-id): final state} once all have ended (or the time is up)."""
    deadline = time.monotonic() + JOB_TIMEOUT
    states = {job: None for job in jobs}
    while time.monotonic() < deadline:
        for job in [j for j, s in states.items() if s not in (7, 8, 9)]:
            states[job] = job_state(app, *job)
        if all(s in (7, 8, 9) for s in states.values()):
            break
        time.sleep(0.2)
    return states


def get_printers(app):
    """Get-Printers on the system service: the response's groups."""
    status, groups = e2e.ipp_request(app.port, "/ipp/system", 0x004F, [
        (0x45, b"system-uri", b"ipp://127.0.0.1:%d/ipp/system" % app.port),
        (0x42, b"requesting-user-name", b"alice")], timeout=60)
    return status, [g for g in groups if any(n == b"printer-name" for _t, n, _v in g)]


def values(group, name):
    return [v for _t, n, v in group if n == name]


class LimitCase:
    """A server under one limit (a table row): LIMITS are prlimit's options,
    COUNT printers, LIMIT how a refusal's log line names the limit; OWN_USER
    runs it as a system user of its own, with OTHERS other processes of that
    user."""

    LIMITS = []
    COUNT = 0
    LIMIT = ""
    OWN_USER = False
    OTHERS = 0
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="limit-", dir=ROOT)
        cls.app = base.App(cls.root)
        if cls.OWN_USER:
            user = SystemUser()
            cls.addClassCleanup(user.remove)
            cls.app.user = user.pw
        cls.app.wrapper = ["prlimit"] + cls.LIMITS + ["--"]
        for _n in range(cls.OTHERS):
            other = subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL,
                                     preexec_fn=base._child_preexec(cls.app.user))
            cls.addClassCleanup(other.wait)
            cls.addClassCleanup(other.kill)
        cls.printers = Printers()
        cls.addClassCleanup(cls.printers.close)
        cls.addClassCleanup(cls.app.stop)
        cls.addClassCleanup(cls.printers.release)
        APPS.append(cls.app)
        cls.app.start()
        cls.names = ["kqlim%d" % n for n in range(cls.COUNT)]
        for name in cls.names:
            cls.app.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v",
                        "socket://127.0.0.1:%d" % cls.printers.port)

    def flood(self, doc, prefix):
        """A job for every printer from CLIENTS clients, then BURST clients
        that connect first and then all send at once: [(printer, title,
        (status, job-id))]."""
        titles = ["%s-%d" % (prefix, n) for n in range(self.COUNT)]
        with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            results = list(pool.map(lambda nt: submit(self.app, nt[0], nt[1], doc),
                                    zip(self.names, titles)))
        sent = list(zip(self.names, titles, results))
        connected = gate(BURST)

        def at_once(n):
            name, title = self.names[n % self.COUNT], "%s-burst-%d" % (prefix, n)
            return name, title, submit(self.app, name, title, doc, connected=connected)

        with ThreadPoolExecutor(max_workers=BURST) as pool:
            return sent + list(pool.map(at_once, range(BURST)))

    def test_refuses_then_prints_every_accepted_job_once(self):
        doc = e2e.make_pdf(1, "limits")
        digest = hashlib.sha256(doc).hexdigest()
        results = self.flood(doc, "limits")

        # Every request answered: taken, or refused as busy.
        odd = [(t, s) for _n, t, (s, _j) in results if s != OK and s not in REFUSED]
        self.assertEqual(odd, [], "answers other than a job or a refusal")
        accepted = [(name, job_id, title) for name, title, (s, job_id) in results
                    if s == OK and job_id]
        self.assertTrue(accepted, "no job was taken")
        self.assertLess(len(accepted), len(results), "the limit was never reached")
        refusals = [line for line in self.app.log().splitlines() if "Refusing" in line]
        kinds = [r"new jobs \(server-error-busy\)"]
        if any(s == "503" for _n, _t, (s, _j) in results):
            kinds.append(r"connections \(503 Service Unavailable\)")
        for kind in kinds:
            self.assertTrue(any(re.search("Refusing %s: %s" % (kind, self.LIMIT), line)
                                for line in refusals), (kind, refusals))

        # Short of resources, it still lists its printers.
        status, printers = get_printers(self.app)
        self.assertEqual((status, len(printers)), (OK, self.COUNT))

        # The printers read again: each job taken is printed once, whole.
        self.printers.release()
        states = wait_ended(self.app, [(name, job_id) for name, job_id, _t in accepted])
        self.assertEqual([(job, s) for job, s in states.items() if s != 9], [],
                         "jobs taken that did not complete")
        self.assertEqual([line for line in self.app.log().splitlines()
                          if "Unable to create" in line or "aborted" in line], [])
        time.sleep(1.0)
        by_title = {}
        for data in self.printers.take():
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
        status, job_id = submit(self.app, self.names[0], "limits-after", doc)
        self.assertEqual(status, OK)
        self.assertEqual(wait_ended(self.app, [(self.names[0], job_id)])[(self.names[0], job_id)],
                         9)

    def test_sigterm_ends_it(self):
        """SIGTERM ends the server while jobs are stuck on printers that
        read nothing, up to the limit again, and a burst of clients is
        being refused."""
        self.printers.hold()
        doc = e2e.make_pdf(1, "limits")
        with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            results = list(pool.map(lambda n: submit(self.app, n, "stuck-" + n, doc),
                                    self.names))
        # Until every job taken is on its printer, or the rest wait for
        # threads (no printer connection for a second).
        taken = sum(1 for s, j in results if s == OK and j)
        deadline, held, since = time.monotonic() + 30, -1, time.monotonic()
        while len(self.printers.held) < taken and time.monotonic() < deadline:
            if len(self.printers.held) != held:
                held, since = len(self.printers.held), time.monotonic()
            elif time.monotonic() - since > 1.0:
                break
            time.sleep(0.1)
        self.assertGreater(len(self.printers.held), 0)
        connected = gate(BURST + 1)
        with ThreadPoolExecutor(max_workers=BURST) as pool:
            for n in range(BURST):
                pool.submit(submit, self.app, self.names[n % self.COUNT], "late-%d" % n, doc,
                            connected=connected)
            connected()                 # all connected: SIGTERM while they send
            t0 = time.monotonic()
            os.killpg(self.app.proc.pid, signal.SIGTERM)
            self.app.proc.wait(timeout=30)
            self.assertLess(time.monotonic() - t0, 2.0)
            self.app.proc = None


class T1FewDescriptors(LimitCase, unittest.TestCase):
    NOFILE = 128
    LIMITS = ["--nofile=%d:%d" % (NOFILE, NOFILE)]
    COUNT = 80
    LIMIT = r"\d+ of %d descriptors in use \(limit of open files, LimitNOFILE=\)" % NOFILE

    def test_each_printer_listed_as_alone(self):
        """Get-Printers gives each printer what Get-Printer-Attributes gives it."""
        status, printers = get_printers(self.app)
        self.assertEqual(status, OK)
        for group in printers:
            name = values(group, b"printer-name")[0].decode()
            uris = values(group, b"printer-uri-supported")
            self.assertEqual(len(values(group, b"uri-security-supported")), len(uris), name)
            self.assertEqual(len(values(group, b"uri-authentication-supported")), len(uris),
                             name)
        for group in printers[:3]:
            name = values(group, b"printer-name")[0].decode()
            status, alone = e2e.ipp_request(self.app.port, "/ipp/print/" + name, 0x000B, [
                (0x45, b"printer-uri", self.app.uri(name).encode())], timeout=30)
            alone = [g for g in alone if any(n == b"printer-name" for _t, n, _v in g)][0]
            # The supplies (marker-*, printer-supply*) too, from the printer's
            # first listing on.
            listed, asked = set(n for _t, n, _v in group), set(n for _t, n, _v in alone)
            self.assertEqual(sorted(listed - asked), [], name)
            self.assertEqual(sorted(asked - listed), [], name)


@unittest.skipUnless(base.IS_ROOT, "the system user needs root")
class T2FewThreads(LimitCase, unittest.TestCase):
    NPROC = 60
    OTHERS = 12
    LIMITS = ["--nproc=%d:%d" % (NPROC, NPROC), "--nofile=4096:4096"]
    COUNT = 64
    OWN_USER = True
    LIMIT = (r"\d+ threads of at most %d \(limit of processes, LimitNPROC=, less %d tasks "
             r"of other processes of the user\)" % (NPROC - OTHERS, OTHERS))


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    for tool in ("prlimit", "ipptool") + (("useradd", "userdel") if base.IS_ROOT else ()):
        if not shutil.which(tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    # The listeners hold a connection for every printer, the bursts a few more.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base.ARGS = args
    ROOT = tempfile.mkdtemp(prefix="kqapp-limits-")
    os.chmod(ROOT, 0o755)             # the servers run as unprivileged users
    ok = False
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            for app in APPS:
                print("== %s\n%s" % (app.root, app.log_tail(80)), file=sys.stderr)
    finally:
        shutil.rmtree(ROOT, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
