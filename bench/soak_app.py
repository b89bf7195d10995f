#!/usr/bin/python3
"""Soak run of the printer application kqpjl-app, beside the same run through
a private CUPS scheduler with the driver.

Both servers get the same work: several printers (queues), all pointing at
one listener of this script that plays the printer; thousands of mixed PDF
and PostScript jobs in bursts, each job a Print-Job over a connection of its
own from many clients at once; some jobs cancelled at random moments; the
listener resets one connection in the middle of a job (a printer reset) in
the third burst; the server is killed (SIGKILL) and started again in the
middle of the fifth (with --kills N, in the middle of N bursts from the
fifth on).  Every job is a sample job, so its envelope names it.

At the end, for each server: jobs delivered (completed, exactly one exact
envelope: valid PJL, @FSIZ equal to the body, a PDF body equal to the
document), duplicated (more than one complete envelope), lost (completed
without an envelope, or accepted and then gone), falsely aborted (aborted
although the printer has its whole envelope), the final states, what was
left in the spool, and per burst the jobs per second and the server's
memory.  Side by side figures, no verdict: it exits 0 whenever it could run.

Usage: bench/soak_app.py [--build DIR] [--target app|cups|both] [--jobs N]
                         [--bursts N] [--printers N] [--clients N]
                         [--cancel F] [--kills N] [--seed N]
"""

import argparse
import hashlib
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
sys.dont_write_bytecode = True       # leave no __pycache__ in the source tree
import soak  # noqa: E402  (documents, the dropping listener, memory)
import test_kqpjl_app as app_rig  # noqa: E402  (the application's runner)

e2e = soak.e2e
ENDED = (7, 8, 9)
NAMES = {3: "pending", 4: "held", 5: "processing", 6: "stopped", 7: "canceled",
         8: "aborted", 9: "completed", None: "not ended in time", "gone": "gone"}
FORMATS = {"pdf": "application/pdf", "ps": "application/postscript"}


# ---------------------------------------------------------------- envelopes

class Received:
    """What the printer got on one connection, without keeping the bytes."""

    def __init__(self, data):
        env = e2e.Envelope(data)
        self.exact = env.valid and env.fsiz() == len(env.body)
        self.title = None
        for line in env.lines:
            if line.startswith('@PJL SET JOBNAME="'):
                self.title = line[len('@PJL SET JOBNAME="'):-1]
        self.digest = hashlib.sha256(env.body).hexdigest()
        self.is_pdf = env.body.startswith(b"%PDF-")


class ReceivedQueue(queue.Queue):
    """The listener's queue of jobs, summarised as they come (thousands of
    envelopes of megabytes each would not fit in memory)."""

    def put(self, item, block=True, timeout=None):
        super().put(Received(item) if item else None, block, timeout)


# ---------------------------------------------------------------- servers

class AppServer:
    """kqpjl-app with its folders under one temporary root."""

    name = "kqpjl-app"

    def __init__(self, root, build):
        app_rig.ARGS = argparse.Namespace(app=os.path.join(build, "apps", "kqpjl-app",
                                                           "kqpjl-app"))
        if not os.path.exists(app_rig.ARGS.app):
            sys.exit("soak: %s not found: build first" % app_rig.ARGS.app)
        self.app = app_rig.App(root)
        app_rig.APP = self.app

    def start(self):
        self.app.start()

    def add_printer(self, name, port):
        self.app.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v",
                     "socket://127.0.0.1:%d" % port)

    @property
    def port(self):
        return self.app.port

    def pid(self):
        return self.app.proc.pid

    def resource(self, printer):
        return "/ipp/print/" + printer

    def uri(self, printer):
        return "ipp://127.0.0.1:%d/ipp/print/%s" % (self.port, printer)

    def sample(self):
        return [(0x44, b"kq-job-type", b"sample")]

    def kill_and_restart(self):
        os.killpg(self.app.proc.pid, signal.SIGKILL)
        self.app.proc.wait(timeout=10)
        self.app.proc = None
        self.app.start()

    def leftovers(self):
        return soak.listing(self.app.spool)

    def stop(self):
        self.app.run("shutdown", check=False)
        if self.app.proc is not None:
            try:
                self.app.proc.wait(timeout=70)
            except subprocess.TimeoutExpired:
                pass
        self.app.stop()


class CupsServer:
    """The private cupsd of the end-to-end tests, without a job limit."""

    name = "cupsd"

    def __init__(self, root, build):
        soak.use_build(build, False)
        os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
        self.sched = e2e.Scheduler(root)
        e2e.SCHED = self.sched
        conf = self.sched._write_conf

        def write_conf():
            conf()
            # Many thousand jobs, no debug log to slow it down, and the queues
            # and jobs written to disk at once (as the application writes its
            # state), so that the crash finds them there.
            with open(os.path.join(self.sched.serverroot, "cupsd.conf"), "a") as f:
                f.write("MaxJobs 0\nLogLevel warn\nDirtyCleanInterval 0\n")
        self.sched._write_conf = write_conf

    def start(self):
        self.sched.start()

    def add_printer(self, name, port):
        subprocess.run(["lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:%d" % port,
                        "-P", e2e.ARGS.ppd, "-o", "printer-error-policy=retry-current-job"],
                       env=self.sched.client_env(), check=True, capture_output=True,
                       timeout=e2e.CMD_TIMEOUT)

    @property
    def port(self):
        return self.sched.port

    def pid(self):
        return self.sched.proc.pid

    def resource(self, printer):
        return "/printers/" + printer

    def uri(self, printer):
        return "ipp://127.0.0.1:%d/printers/%s" % (self.port, printer)

    def sample(self):
        return [(0x42, b"KQJobType", b"Sample")]

    def kill_and_restart(self):
        # The scheduler alone, as a crash kills it: its filters and backends
        # live on and end by themselves.
        s = self.sched
        self.killed = s.proc.pid
        os.kill(s.proc.pid, signal.SIGKILL)
        s.proc.wait(timeout=10)
        if not s.launch(30.0):
            raise RuntimeError("cupsd did not start again:\n" + s.log_tail())

    def leftovers(self):
        return soak.listing(os.path.join(self.sched.spool, "tmp"))

    def stop(self):
        self.sched.stop()
        if getattr(self, "killed", None):
            try:
                os.killpg(self.killed, signal.SIGKILL)   # what is left of the first one
            except OSError:
                pass


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args, server_class, root):
        self.args = args
        self.rng = random.Random(args.seed)
        self.server = server_class(root, os.path.abspath(args.build))
        self.listener = None
        self.jobs = {}              # n -> record
        self.lock = threading.Lock()
        self.bursts = []

    def setup(self):
        a = self.args
        self.listener = soak.SoakListener()
        self.listener.jobs = ReceivedQueue()
        self.server.start()
        self.printers = ["kqsoak%d" % n for n in range(1, a.printers + 1)]
        for name in self.printers:
            self.server.add_printer(name, self.listener.port)
        self.data = {name: make() for name, (_kind, make) in soak.DOCUMENTS.items()}
        self.digest = {name: hashlib.sha256(data).hexdigest()
                       for name, data in self.data.items()}

    def submit(self, n):
        name = soak.MIX[n % len(soak.MIX)]
        kind = soak.DOCUMENTS[name][0]
        printer = self.printers[(n + n // len(soak.MIX)) % len(self.printers)]
        title = "soak-%d" % n
        rec = dict(n=n, name=name, kind=kind, title=title, printer=printer, id=None,
                   status=None, state=None, cancel=False, start=time.monotonic())
        with self.lock:
            self.jobs[n] = rec
        attrs = [(0x45, b"printer-uri", self.server.uri(printer).encode()),
                 (0x42, b"requesting-user-name", b"soak"),
                 (0x42, b"job-name", title.encode()),
                 (0x49, b"document-format", FORMATS[kind].encode()),
                 (0x02, b"", b"")] + self.server.sample()
        try:
            status, groups = e2e.ipp_request(self.server.port, self.server.resource(printer),
                                             0x0002, attrs, document=self.data[name],
                                             timeout=120)
        except OSError as exc:
            rec["status"] = "refused (%s)" % exc.__class__.__name__
            return rec
        rec["status"] = status
        for group in groups:
            for _tag, attr, value in group:
                if attr == b"job-id":
                    rec["id"] = value
        if rec["id"] is not None and n in self.to_cancel:
            threading.Thread(target=self.cancel_later, args=(rec, self.to_cancel[n]),
                             daemon=True).start()
        return rec

    def ipp_job(self, op, rec, extra=()):
        attrs = [(0x45, b"printer-uri", self.server.uri(rec["printer"]).encode()),
                 (0x21, b"job-id", rec["id"]), (0x42, b"requesting-user-name", b"soak")]
        attrs += list(extra)
        try:
            return e2e.ipp_request(self.server.port, self.server.resource(rec["printer"]),
                                   op, attrs, timeout=30)
        except OSError:
            return None, []

    def state_of(self, rec):
        status, groups = self.ipp_job(0x0009, rec, [(0x44, b"requested-attributes",
                                                     b"job-state")])
        if status == 0x0406:          # not-found: the server no longer knows it
            return "gone"
        for group in groups:
            for tag, attr, value in group:
                if attr == b"job-state" and tag == 0x23:
                    return value
        return None

    def cancel_later(self, rec, delay):
        time.sleep(delay)
        rec["cancel"] = True
        self.ipp_job(0x0008, rec)

    def wait(self, recs, deadline, on_progress=None):
        open_recs = [r for r in recs if r["id"] is not None]
        while open_recs and time.monotonic() < deadline:
            for rec in list(open_recs):
                state = self.state_of(rec)
                if state is not None:
                    rec["state"] = state
                if state in ENDED or state == "gone":
                    rec["end"] = time.monotonic()
                    open_recs.remove(rec)
            if on_progress:
                on_progress(len(recs) - len(open_recs))
            time.sleep(0.2)

    def run(self):
        a = self.args
        self.setup()
        per_burst = max(1, a.jobs // a.bursts)
        picked = self.rng.sample(range(a.jobs), int(round(a.cancel * a.jobs)))
        self.to_cancel = {n: self.rng.uniform(0.0, 3.0) for n in picked}
        killed = [False]
        kill_bursts = set(range(4, 4 + a.kills))
        for b in range(a.bursts):
            killed[0] = False
            ns = range(b * per_burst, min(a.jobs, (b + 1) * per_burst))
            if b == 2:
                self.listener.drop_armed.set()
            t0 = time.monotonic()
            with ThreadPoolExecutor(max_workers=a.clients) as pool:
                recs = list(pool.map(self.submit, ns))

            def progress(done, recs=recs, b=b):
                # The crash falls once a third of the burst has ended.
                if b in kill_bursts and not killed[0] and done >= len(recs) // 3:
                    killed[0] = True
                    self.kill_at = time.monotonic()
                    self.server.kill_and_restart()
            self.wait(recs, time.monotonic() + a.timeout, progress)
            wall = time.monotonic() - t0
            rss, hwm = soak.memory(self.server.pid())
            self.bursts.append(dict(n=len(recs), wall=wall, rss=rss, hwm=hwm,
                                    killed=(b in kill_bursts)))
        time.sleep(2.0)
        self.received = self.listener.drain()
        self.left = self.server.leftovers()

    def report(self):
        by_title, cut = {}, 0
        for got in self.received:
            if got is None:
                continue
            if not got.exact:
                cut += 1
                continue
            by_title.setdefault(got.title, []).append(got)

        counts = dict(delivered=0, duplicated=0, lost=0, refused=0, gone=0,
                      cancelled_printed=0, false_aborts=0)
        states, refusals = {}, {}
        for rec in self.jobs.values():
            envs = by_title.get(rec["title"], [])
            if rec["id"] is None:
                counts["refused"] += 1
                why = rec["status"] if isinstance(rec["status"], str) else \
                    "status 0x%04x" % rec["status"]
                refusals[why] = refusals.get(why, 0) + 1
                continue
            state = rec["state"]
            states[state] = states.get(state, 0) + 1
            if len(envs) > 1:
                counts["duplicated"] += 1
            if state == 9:
                body_ok = bool(envs) and (
                    envs[0].digest == self.digest[rec["name"]] if rec["kind"] == "pdf"
                    else envs[0].is_pdf)
                if len(envs) == 1 and body_ok:
                    counts["delivered"] += 1
                elif not envs:
                    counts["lost"] += 1
            elif state == "gone":
                counts["gone"] += 1
            elif state == 7 and envs:
                counts["cancelled_printed"] += 1
            elif state == 8 and envs:
                counts["false_aborts"] += 1

        a = self.args
        print("== %s: %d jobs in %d bursts on %d printers, %d clients, %d cancels asked"
              % (self.server.name, len(self.jobs), len(self.bursts), a.printers, a.clients,
                 len(self.to_cancel)))
        print("job states           " + ", ".join(
            "%s %d" % (NAMES.get(s, s), c) for s, c in sorted(states.items(), key=lambda x: -x[1])))
        print("delivered            %d (completed, one exact envelope)" % counts["delivered"])
        print("duplicated           %d (two or more complete envelopes)" % counts["duplicated"])
        print("lost                 %d completed without an envelope, %d accepted and then "
              "gone (the kill)" % (counts["lost"], counts["gone"]))
        print("falsely aborted      %d (aborted, yet the printer has the whole envelope)"
              % counts["false_aborts"])
        print("refused at submit    %d (the client saw an error)%s" % (
            counts["refused"], "".join(", %s: %d" % kv for kv in sorted(refusals.items()))))
        print("cancelled, printed   %d (envelope complete although cancelled)"
              % counts["cancelled_printed"])
        print("cut envelopes        %d (the reset, the kill, cancels)" % cut)
        dropped = self.listener.dropped
        print("printer reset        %s" % ("after %d bytes of a job" % len(dropped)
                                           if dropped else "none (no large job after arming)"))
        print("spool left           %d%s" % (len(self.left), (": " + ", ".join(
            os.path.basename(p) for p in self.left[:6])) if self.left else ""))
        for i, b in enumerate(self.bursts, 1):
            print("burst %d              %4d jobs  %6.1f jobs/s  RSS %6.1f MiB%s"
                  % (i, b["n"], b["n"] / b["wall"] if b["wall"] else 0.0, b["rss"],
                     "  (kill -9 and restart)" if b["killed"] else ""))

    def close(self):
        try:
            self.server.stop()
        finally:
            if self.listener:
                self.listener.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--target", choices=("app", "cups", "both"), default="both")
    parser.add_argument("--jobs", type=int, default=2000)
    parser.add_argument("--bursts", type=int, default=8)
    parser.add_argument("--printers", type=int, default=4)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--cancel", type=float, default=0.05,
                        help="fraction of the jobs cancelled at a random moment")
    parser.add_argument("--timeout", type=float, default=900.0,
                        help="seconds a burst may take")
    parser.add_argument("--kills", type=int, default=1,
                        help="bursts, from the fifth on, with a kill -9 in their middle")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    targets = {"app": [AppServer], "cups": [CupsServer],
               "both": [AppServer, CupsServer]}[args.target]
    for server_class in targets:
        root = tempfile.mkdtemp(prefix="kq-soak-app-", dir="/var/tmp")
        run = Run(args, server_class, root)
        try:
            run.run()
            run.report()
        finally:
            run.close()
            shutil.rmtree(root, ignore_errors=True)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
