#!/usr/bin/python3
"""Many printers on one server: the printer application kqpjl-app beside a
private CUPS scheduler holding the same queues (the driver's PPD).

For each number of printers (1, 50, 200 and 500 by default), each server
starts empty in a temporary root and gets the printers one by one, every
printer a socket:// device on a listener of this script on 127.0.0.1 that
plays the printers.  Then, side by side:

  add        seconds to add the printers (kqpjl-app add / lpadmin, one each)
  idle       the server's threads, descriptors and memory with the printers
             and no job (cupsd: the scheduler and whatever it runs)
  start      seconds from starting the server again until it lists them all
  list       Get-Printers (the application's system service) or
             CUPS-Get-Printers, all attributes (no requested-attributes),
             one connection per request: median milliseconds of 7 requests
             0.3 s apart, of 7 back to back (b2b), and the response's bytes
             per printer
  jobs/s     1,000 small PDF jobs (Print-Job) from 16 clients spread over the
             printers, until the last has ended; every envelope is checked
             (valid PJL, @FSIZ equal to the body, the body the document, one
             envelope per job, named by its title)
  waiting    one job on every printer while the printers accept the
             connection and read nothing: threads, descriptors and RSS
             (cupsd: summed over the scheduler and its filters and
             backends); then the printers read, and every job must print

Figures, no verdict: it exits 0 whenever it could run.  The ratio columns
are the application's figure over cupsd's.

Usage: bench/bench_printers.py [--build DIR] [--counts 1,50,200,500]
                               [--jobs N] [--clients N] [--target app|cups|both]
"""

import argparse
import hashlib
import http.client
import os
import resource
import shutil
import statistics
import struct
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True       # leave no __pycache__ in the source tree
import soak  # noqa: E402  (the rig's documents, memory)
import soak_app  # noqa: E402  (the application and the private cupsd)
import test_app_limits as app_limits  # noqa: E402  (the printers' listener)

e2e = soak.e2e
ENDED = (7, 8, 9)
WAIT_TIMEOUT = 300.0


# ---------------------------------------------------------------- printers

def Printers():
    """One listening port for all printers (the descriptor test's): reading,
    each connection is one job, kept as a summary; holding, connections are
    accepted and left unread until release()."""
    return app_limits.Printers(holding=False, backlog=1024, keep=soak_app.Received)


# ---------------------------------------------------------------- servers

def ipp_raw(port, resource_path, op, attrs):
    """One IPP request without a document; the response's bytes."""
    def attr(tag, name, value):
        return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value

    req = struct.pack(">BBHI", 2, 0, op, 1) + b"\x01"
    req += attr(0x47, b"attributes-charset", b"utf-8")
    req += attr(0x48, b"attributes-natural-language", b"en")
    for tag, name, value in attrs:
        req += attr(tag, name, value)
    req += b"\x03"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("POST", resource_path, req, {"Content-Type": "application/ipp"})
        return conn.getresponse().read()
    finally:
        conn.close()


def printer_count(response):
    """Printers in a listing: its printer-name attributes."""
    return response.count(b"\x42\x00\x0cprinter-name")


class App(soak_app.AppServer):
    def list_printers(self):
        uri = b"ipp://127.0.0.1:%d/ipp/system" % self.port
        return ipp_raw(self.port, "/ipp/system", 0x004F, [
            (0x45, b"system-uri", uri), (0x42, b"requesting-user-name", b"bench")])

    def restart(self):
        self.app.run("shutdown", check=False)
        self.app.proc.wait(timeout=120)
        self.app.proc = None
        t0 = time.monotonic()
        self.app.start()
        return t0

    def processes(self):
        return [self.pid()]


class Cups(soak_app.CupsServer):
    def list_printers(self):
        return ipp_raw(self.port, "/", 0x4002, [(0x42, b"requesting-user-name", b"bench")])

    def restart(self):
        self.sched.stop()
        t0 = time.monotonic()
        if not self.sched.launch(120.0):
            raise RuntimeError("cupsd did not start again:\n" + self.sched.log_tail())
        return t0

    def processes(self):
        """The scheduler and everything it runs."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    continue
                children.setdefault(ppid, []).append(int(entry))
        found, todo = [], [self.pid()]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found


def usage(pids):
    """(threads, descriptors, RSS MiB) summed over processes."""
    threads = fds = 0
    rss = 0.0
    for pid in pids:
        try:
            threads += len(os.listdir("/proc/%d/task" % pid))
            fds += len(os.listdir("/proc/%d/fd" % pid))
            rss += soak.memory(pid)[0]
        except OSError:
            pass
    return threads, fds, rss


# ---------------------------------------------------------------- one run

class Run:
    def __init__(self, args, server_class, count, root):
        self.args = args
        self.count = count
        self.server = server_class(root, os.path.abspath(args.build))
        self.printers = Printers()
        self.names = ["kqmany%d" % n for n in range(1, count + 1)]
        self.doc = e2e.make_pdf(1, "bench")
        self.digest = hashlib.sha256(self.doc).hexdigest()
        self.row = {}

    def submit(self, printer, title):
        attrs = [(0x45, b"printer-uri", self.server.uri(printer).encode()),
                 (0x42, b"requesting-user-name", b"bench"),
                 (0x42, b"job-name", title.encode()),
                 (0x49, b"document-format", b"application/pdf"),
                 (0x02, b"", b"")] + self.server.sample()     # a sample job names itself
        try:
            status, groups = e2e.ipp_request(self.server.port, self.server.resource(printer),
                                             0x0002, attrs, document=self.doc, timeout=120)
        except OSError:
            return None
        for group in groups:
            for _tag, name, value in group:
                if name == b"job-id" and status < 0x0100:
                    return value
        return None

    def state(self, printer, job_id):
        attrs = [(0x45, b"printer-uri", self.server.uri(printer).encode()),
                 (0x21, b"job-id", job_id), (0x42, b"requesting-user-name", b"bench"),
                 (0x44, b"requested-attributes", b"job-state")]
        try:
            _status, groups = e2e.ipp_request(self.server.port, self.server.resource(printer),
                                              0x0009, attrs, timeout=30)
        except OSError:
            return None
        for group in groups:
            for tag, name, value in group:
                if name == b"job-state" and tag == 0x23:
                    return value
        return None

    def wait_ended(self, jobs):
        """Until every (printer, job-id) has ended; the states seen."""
        deadline = time.monotonic() + WAIT_TIMEOUT
        states = {}
        todo = list(jobs)
        with ThreadPoolExecutor(max_workers=8) as pool:
            while todo and time.monotonic() < deadline:
                got = list(pool.map(lambda j: self.state(*j), todo))
                left = []
                for job, state in zip(todo, got):
                    states[job] = state
                    if state not in ENDED:
                        left.append(job)
                todo = left
                if todo:
                    time.sleep(0.05)
        return states

    def check(self, titles, states):
        """Envelopes of the titles: (delivered once and exact, problems)."""
        by_title = {}
        for got in self.printers.take():
            by_title.setdefault(got.title, []).append(got)
        good, bad = 0, 0
        for title in titles:
            envs = by_title.pop(title, [])
            if len(envs) == 1 and envs[0].exact and envs[0].digest == self.digest:
                good += 1
            else:
                bad += 1
        bad += sum(len(v) for v in by_title.values())       # unknown or stray
        bad += sum(1 for s in states.values() if s != 9)
        return good, bad

    def run(self):
        a, server, row = self.args, self.server, self.row
        server.start()
        t0 = time.monotonic()
        for name in self.names:
            server.add_printer(name, self.printers.port)
        row["add"] = time.monotonic() - t0
        time.sleep(1.0)
        row["idle_thr"], row["idle_fds"], row["rss"] = usage(server.processes())

        t0 = server.restart()
        while True:
            try:
                if printer_count(server.list_printers()) >= self.count:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        row["start"] = time.monotonic() - t0

        times, size = [], 0
        for _ in range(7):
            # Each listing alone: a server frees the last response after
            # sending it (the application in its client's thread, beside
            # the next request); back to back below.
            time.sleep(0.3)
            t0 = time.monotonic()
            response = server.list_printers()
            times.append(time.monotonic() - t0)
            size = len(response)
        row["list"] = statistics.median(times) * 1000.0
        row["bytes"] = size / max(1, printer_count(response))
        times = []
        for _ in range(7):
            t0 = time.monotonic()
            server.list_printers()
            times.append(time.monotonic() - t0)
        row["list_b2b"] = statistics.median(times) * 1000.0

        # Throughput.
        titles = ["bench-%d" % n for n in range(a.jobs)]
        jobs = [(self.names[n % self.count], titles[n]) for n in range(a.jobs)]
        t0 = time.monotonic()
        with ThreadPoolExecutor(max_workers=a.clients) as pool:
            ids = list(pool.map(lambda j: self.submit(*j), jobs))
        accepted = [(p, i) for (p, _t), i in zip(jobs, ids) if i is not None]
        states = self.wait_ended(accepted)
        row["jobs_s"] = a.jobs / (time.monotonic() - t0)
        time.sleep(0.5)
        good, bad = self.check(titles, states)
        row["jobs_bad"] = bad + (a.jobs - len(accepted))

        # One job waiting on every printer.
        self.printers.hold()
        titles = ["wait-%d" % n for n in range(self.count)]
        with ThreadPoolExecutor(max_workers=a.clients) as pool:
            ids = list(pool.map(self.submit, self.names, titles))
        deadline = time.monotonic() + 60
        while len(self.printers.held) < self.count and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        row["held"] = len(self.printers.held)
        row["threads"], row["fds"], row["wait_rss"] = usage(server.processes())
        self.printers.release()
        accepted = [(p, i) for p, i in zip(self.names, ids) if i is not None]
        states = self.wait_ended(accepted)
        time.sleep(0.5)
        good, bad = self.check(titles, states)
        row["wait_bad"] = bad + (self.count - len(accepted))

    def close(self):
        try:
            self.server.stop()
        finally:
            self.printers.close()


# ---------------------------------------------------------------- report

COLUMNS = [("add", "add s", "%.2f"), ("idle_thr", "idle thr", "%d"), ("idle_fds", "idle fds", "%d"),
           ("rss", "idle MiB", "%.1f"), ("start", "start s", "%.2f"),
           ("list", "list ms", "%.1f"), ("list_b2b", "b2b ms", "%.1f"),
           ("bytes", "B/printer", "%.0f"),
           ("jobs_s", "jobs/s", "%.0f"), ("jobs_bad", "bad", "%d"),
           ("threads", "wait thr", "%d"), ("fds", "wait fds", "%d"),
           ("wait_rss", "wait MiB", "%.1f"), ("wait_bad", "bad", "%d")]


def report(rows, counts):
    print("\n%-9s %5s  " % ("server", "N") + " ".join("%9s" % c[1] for c in COLUMNS))
    for count in counts:
        for name in ("kqpjl-app", "cupsd"):
            row = rows.get((name, count))
            if row:
                print("%-9s %5d  " % (name, count) + " ".join(
                    "%9s" % (fmt % row[key] if key in row else "-") for key, _h, fmt in COLUMNS))
        app, cups = rows.get(("kqpjl-app", count)), rows.get(("cupsd", count))
        if app and cups:
            print("%-9s %5d  " % ("app/cupsd", count) + " ".join(
                "%9s" % ("%.2fx" % (app[k] / cups[k]) if cups.get(k) and k in app and
                         not k.endswith("bad") else "") for k, _h, _f in COLUMNS))
    print("\nbad: jobs not delivered exactly once with an exact envelope (or refused); "
          "wait: one job held on every printer")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"),
                        help="build folder with apps/kqpjl-app/kqpjl-app (default: build)")
    parser.add_argument("--counts", default="1,50,200,500",
                        help="numbers of printers, comma-separated (e.g. 500 alone)")
    parser.add_argument("--jobs", type=int, default=1000, help="jobs of the jobs/s row")
    parser.add_argument("--clients", type=int, default=16, help="clients sending them")
    parser.add_argument("--target", choices=("app", "cups", "both"), default="both",
                        help="which servers to run (ratios need both)")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    # Held connections, their readers and the clients' sockets.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    servers = {"app": [App], "cups": [Cups], "both": [App, Cups]}[args.target]
    rows = {}
    for count in counts:
        for server_class in servers:
            root = tempfile.mkdtemp(prefix="kq-bench-printers-", dir="/var/tmp")
            run = Run(args, server_class, count, root)
            try:
                run.run()
            except Exception as exc:    # a figure missing, the rest still shown
                print("%s with %d printers: %s" % (server_class.name, count, exc))
            finally:
                rows[(server_class.name, count)] = run.row
                run.close()
                shutil.rmtree(root, ignore_errors=True)
            print("%s, %d printers: %s" % (server_class.name, count, ", ".join(
                "%s %s" % (k, ("%.2f" % v) if isinstance(v, float) else v)
                for k, v in run.row.items())), flush=True)
    report(rows, counts)


if __name__ == "__main__":
    main()
