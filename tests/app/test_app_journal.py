#!/usr/bin/python3
"""What the printer application kqpjl-app keeps across a crash and a stop.

The application runs as in test_kqpjl_app.py; a listener of this test on
127.0.0.1 plays the printer, and can stop reading (a printer that holds a
job half-received), so the moment of a kill -9 or a stop is known exactly:
a job the printer received whole and closed before it is "completed" after
the restart, never aborted or printed twice; a job it cut is printed again
from its start; no accepted job is lost, and ended jobs are still listed
with their state and message.  Stops (SIGTERM, "shutdown") end the server
whatever waits, as a check of the end state; the state file, journal and
spool belong to the application's user alone; a job's message tells its
end.

Usage: test_app_journal.py --app F [unittest args]
"""

import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import test_kqpjl_app as base  # noqa: E402  (the application, ipptool, listener)
import test_app_jobs as jobs  # noqa: E402  (IPP helpers of the job tests)
from test_kqpjl_app import App, Envelope, make_pdf  # noqa: E402

e2e = base.e2e
HOLD = [(0x44, b"job-hold-until", b"indefinite")]


# ---------------------------------------------------------------- the printer

class GatePrinter:
    """A printer's raw port on 127.0.0.1.  Each connection is read to its
    end, `delay` seconds after it opened; while the gate is shut nothing is
    read, and a job the printer has not closed when the gate shuts (or that
    comes while it is shut) is one it drops (it was switched off).  Every
    connection gives (whole, body): whole when the printer closed it with the
    gate open all along, the sender ended it in order and the envelope is
    exact."""

    def __init__(self, delay=0.0):
        self.delay = delay
        self.gate = threading.Event()
        self.gate.set()
        self.epoch = 0                   # times the gate was shut
        self.lock = threading.Lock()
        self.got = []                    # (whole, body), one per connection
        self.open = 0                    # connections being read
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with self.lock:
            self.open += 1
        with self.lock:
            epoch = self.epoch
            whole = self.gate.is_set()   # opened while shut: dropped too
        chunks = []
        conn.settimeout(jobs.JOB_TIMEOUT)
        try:
            time.sleep(self.delay)
            while True:
                self.gate.wait()
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except OSError:
            whole = False                 # reset: the sender gave the job up
        finally:
            with self.lock:
                whole = whole and self.gate.is_set() and epoch == self.epoch
            if not whole:                 # dropped: the sender sees a reset
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
            conn.close()
        data = b"".join(chunks)
        with self.lock:
            self.open -= 1
            if data:
                env = Envelope(data)
                self.got.append((whole and env.valid and env.fsiz() == len(env.body),
                                 env.body if env.valid else data))

    def shut(self):
        """Stop reading; every job not closed yet is dropped."""
        with self.lock:
            self.epoch += 1
            self.gate.clear()

    def whole_bodies(self):
        with self.lock:
            return [body for whole, body in self.got if whole]

    def wait_idle(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if not self.open:
                    return
            time.sleep(0.05)

    def close(self):
        self.gate.set()
        self.sock.close()


# ---------------------------------------------------------------- helpers

def release(queue_name, job_id):
    status, _ = e2e.ipp_request(jobs.APP.port, "/ipp/print/" + queue_name, 0x000D, [
        (0x45, b"printer-uri", jobs.printer_uri(queue_name)), (0x21, b"job-id", job_id),
        (0x42, b"requesting-user-name", b"alice")], timeout=jobs.JOB_TIMEOUT)
    return status


def kill_app():
    os.killpg(jobs.APP.proc.pid, signal.SIGKILL)
    jobs.APP.proc.wait(timeout=10)
    jobs.APP.proc = None


def tally(printer, docs, ended):
    """false aborts, duplicates and losses of the jobs {key: (title, body)}."""
    count = {}
    for body in printer.whole_bodies():
        count[body] = count.get(body, 0) + 1
    false_aborts, duplicates, losses = [], [], []
    for key, (title, body) in docs.items():
        state = ended[key]["state"]
        n = count.get(body, 0)
        if state == "aborted" and n:
            false_aborts.append(title)
        if n > 1:
            duplicates.append(title)
        if state != "aborted" and (state != "completed" or n == 0):
            losses.append("%s (%s, %d envelopes)" % (title, state, n))
    return false_aborts, duplicates, losses


# ---------------------------------------------------------------- tests

class J1KillDuringReleases(unittest.TestCase):
    """kill -9 while held jobs are released and new ones come in, three times
    over: no false abort, no duplicate, no loss; the history survives."""

    CYCLES = 3
    HELD = 24          # held jobs released in each cycle
    NEW = 12           # jobs sent while they are released

    def test_kill_during_release_bursts(self):
        printer = GatePrinter(delay=0.03)
        queues = ["crash-a", "crash-b"]
        docs = {}                        # (queue, job-id) -> (title, body)
        try:
            for name in queues:
                jobs.add_printer(name, printer.port)
            serial = [0]
            lock = threading.Lock()

            def send(held):
                with lock:
                    serial[0] += 1
                    title = "c%d" % serial[0]
                queue_name = queues[serial[0] % 2]
                body = make_pdf(1, title)
                try:
                    status, job_id = jobs.print_job(queue_name, title, body,
                                                    job_attrs=HOLD if held else ())
                except OSError:
                    return None          # the kill came first: never accepted
                if status >= 0x0400 or job_id is None:
                    return None
                with lock:
                    docs[(queue_name, job_id)] = (title, body)
                return (queue_name, job_id)

            for cycle in range(self.CYCLES):
                with ThreadPoolExecutor(max_workers=8) as pool:
                    held = [j for j in pool.map(send, [True] * self.HELD) if j]
                before = len(printer.whole_bodies())
                pool = ThreadPoolExecutor(max_workers=8)
                try:
                    for queue_name, job_id in held:
                        pool.submit(release, queue_name, job_id)
                    for _ in range(self.NEW):
                        pool.submit(send, False)
                    # A third of them printed: the printer stops reading (what
                    # it closed so far has settled), and the server is killed.
                    deadline = time.monotonic() + jobs.JOB_TIMEOUT
                    while (len(printer.whole_bodies()) < before + self.HELD // 3 and
                           time.monotonic() < deadline):
                        time.sleep(0.01)
                    printer.shut()
                    time.sleep(0.5)
                    kill_app()
                finally:
                    pool.shutdown(wait=True)
                printer.gate.set()
                printer.wait_idle()
                jobs.APP.start()
                with self.subTest(cycle=cycle):
                    self.assertLess(len(printer.whole_bodies()) - before, self.HELD + self.NEW,
                                    "the kill came after every job was printed")

            ended = {}
            for name in queues:
                ids = [j for q, j in docs if q == name]
                ended.update({(name, j): a for j, a in jobs.wait_ended(name, ids).items()})
            printer.wait_idle()
            false_aborts, duplicates, losses = tally(printer, docs, ended)
            self.assertEqual(([], [], []), (false_aborts, duplicates, losses),
                             "false aborts, duplicates, losses")
            self.assertEqual({"Job completed."}, {a["message"] for a in ended.values()})
            self.assertEqual([], jobs.spool_leftovers())
        finally:
            printer.close()


class J2Stop(unittest.TestCase):
    """SIGTERM and "shutdown" end the server while a job is half-sent and
    another is held: the process is gone, the half-sent job is printed again
    whole after the restart (it was never completed), the held job waits."""

    def test_stop_while_sending_and_holding(self):
        for how in ("SIGTERM", "shutdown"):
            with self.subTest(how=how):
                self.stop_case(how)

    def stop_case(self, how):
        printer = GatePrinter()
        name = "stop-" + how.lower()
        try:
            jobs.add_printer(name, printer.port)
            _status, held = jobs.print_job(name, "held", make_pdf(1, "held"), job_attrs=HOLD)
            sent = make_pdf(1, "sent") + b"%" + b"s" * (8 << 20) + b"\n%%EOF\n"
            printer.shut()
            _status, sending = jobs.print_job(name, "sent", sent)
            deadline = time.monotonic() + jobs.JOB_TIMEOUT
            while (jobs.job_attrs(name, sending)["state"] != "processing" and
                   time.monotonic() < deadline):
                time.sleep(0.05)
            proc = jobs.APP.proc
            if how == "SIGTERM":
                os.killpg(proc.pid, signal.SIGTERM)
            else:
                jobs.APP.run("shutdown")
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self.assertIsNotNone(proc.poll(), "the server still runs after the stop")
            self.assertEqual(0, proc.returncode)
            jobs.APP.proc = None
            printer.gate.set()
            printer.wait_idle()
            self.assertEqual([], printer.whole_bodies(), "the cut job reached the printer whole")

            jobs.APP.start()
            ended = jobs.wait_ended(name, [sending])[sending]
            self.assertEqual(("completed", "Job completed."), (ended["state"], ended["message"]))
            printer.wait_idle()
            self.assertEqual([sent], printer.whole_bodies())
            self.assertEqual("pending-held", jobs.job_attrs(name, held)["state"])
        finally:
            printer.close()


class J3Files(unittest.TestCase):
    """Started with umask 000 over a state file left 0644: state file,
    journal and spool files 0600, the spool folder 0700."""

    def test_modes_whatever_the_umask(self):
        other = App(tempfile.mkdtemp(prefix="kqapp-modes-"))
        printer = GatePrinter()
        old = os.umask(0)
        try:
            other._layout()
            with open(other.state, "w") as f:
                f.write("")
            os.chmod(other.state, 0o644)
            os.chmod(other.spool, 0o755)
            if other.user:
                os.chown(other.state, other.user.pw_uid, other.user.pw_gid)
            other.start()
            os.umask(old)
            other.run("add", "-d", "modes", "-m", "kq_pdf_pjl", "-v",
                      "socket://127.0.0.1:%d" % printer.port)
            doc = other.document("held.pdf", make_pdf(1, "held"))
            other.run("submit", "-d", "modes", "-o", "job-hold-until=indefinite", doc)
            time.sleep(2.0)                      # the state file is written within a second
            modes = {os.path.basename(p): stat.S_IMODE(os.stat(p).st_mode)
                     for p in [other.state, other.state + ".jobs", other.spool] +
                     [os.path.join(other.spool, n) for n in os.listdir(other.spool)]}
            self.assertGreaterEqual(len(modes), 5, modes)   # a document and its attributes
            want = {n: 0o700 if n == "spool" else 0o600 for n in modes}
            self.assertEqual(want, modes)
        finally:
            os.umask(old)
            other.stop()
            printer.close()
            shutil.rmtree(other.root, ignore_errors=True)


class J4Messages(unittest.TestCase):
    """A job that waited for its printer ends with a message of its end, not
    of the wait."""

    def test_message_tells_the_end(self):
        port = base.free_port()
        jobs.add_printer("late", port)
        _status, cancelled = jobs.print_job("late", "cancelled", make_pdf(1, "cancelled"))
        _status, delivered = jobs.print_job("late", "waited", make_pdf(1, "waited"))
        printer = None
        try:
            # The first waits for the printer and is cancelled meanwhile; the
            # second waits in its turn, then the printer comes.
            for job_id, end in ((cancelled, "cancel"), (delivered, "printer")):
                deadline = time.monotonic() + jobs.JOB_TIMEOUT
                while (not jobs.job_attrs("late", job_id)["message"].startswith("Waiting")
                       and time.monotonic() < deadline):
                    time.sleep(0.1)
                self.assertTrue(jobs.job_attrs("late", job_id)["message"].startswith("Waiting"))
                if end == "cancel":
                    e2e.ipp_request(jobs.APP.port, "/ipp/print/late", 0x0008, [
                        (0x45, b"printer-uri", jobs.printer_uri("late")),
                        (0x21, b"job-id", job_id), (0x42, b"requesting-user-name", b"alice")])
                else:
                    printer = jobs.Printer(port=port)
            ended = jobs.wait_ended("late", [cancelled, delivered])
            for job_id, want in ((cancelled, ("canceled", "Job canceled.")),
                                 (delivered, ("completed", "Job completed."))):
                with self.subTest(want=want[0]):
                    self.assertEqual(want, (ended[job_id]["state"], ended[job_id]["message"]))
        finally:
            if printer:
                printer.close()


if __name__ == "__main__":
    sys.exit(jobs.main())     # the application and the run, as the job tests
