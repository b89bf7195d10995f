#!/usr/bin/python3
"""Soak run of the driver under a real CUPS scheduler.

The private scheduler of the end-to-end tests (cupsd on 127.0.0.1 only,
the built filters beside every filter of the distribution) serves several
queues on the driver's PPD, all pointing at one listener of this script
that plays the printer.  As root, the run happens in a mount namespace of
its own whose /tmp is a 64 MB tmpfs; the scheduler's own folders (spool,
TempDir) live in /var/tmp, as on a server where the spool is not on /tmp.

A few hundred mixed PDF and PostScript jobs are submitted at once; some
are cancelled at random moments, and the listener drops one connection in
the middle of a job (the queues retry the current job).  The run is bounded
in jobs and time.  At the end it prints: jobs completed, envelopes exact
(valid PJL, @FSIZ equal to the body, a PDF body equal to the document),
files left in /tmp and in the scheduler's TempDir, the scheduler's memory,
the wall time, and each job's latency against that of a lone job.

This is a measurement, not a test: it exits 0 whenever it could run.

Usage: bench/soak.py [--build DIR] [--jobs N] [--queues N] [--cancel F]
                     [--timeout S] [--seed N]
"""

import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True       # leave no __pycache__ in the source tree
import test_cups_e2e as e2e  # noqa: E402  (the private scheduler and listener)

TMP_SIZE = "64m"
POLL = 0.05              # seconds between looks at the jobs' states
MAX_JOBS = 450           # cupsd keeps at most 500 jobs (MaxJobs)


# ---------------------------------------------------------------- documents

def make_big_pdf(size, label):
    """A valid one-page PDF of about `size` bytes: a long content stream."""
    line = b"72 72 m 523 770 l S\n"
    body = b"BT /F1 24 Tf 72 720 Td (%s) Tj ET\n" % label.encode() + \
        line * max(1, (size - 600) // len(line))
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
            b"/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
            b"<< /Length %d >>\nstream\n%s\nendstream" % (len(body) + 1, body)]
    return e2e.pdf_of_objects(objs)


DOCUMENTS = {
    # name: (kind, bytes)
    "pdf-small": ("pdf", lambda: e2e.make_pdf(1, "small")),
    "pdf-medium": ("pdf", lambda: e2e.make_pdf(40, "medium")),
    "pdf-large": ("pdf", lambda: make_big_pdf(4 << 20, "large")),
    "ps-small": ("ps", lambda: e2e.make_ps(1)),
    "ps-medium": ("ps", lambda: e2e.make_ps(8)),
}
MIX = ["pdf-small", "pdf-small", "pdf-medium", "pdf-large", "ps-small", "ps-medium"]


# ---------------------------------------------------------------- IPP

def ipp_jobs(port):
    """{job-id: job-state} of every job the scheduler knows (Get-Jobs)."""
    _, groups = e2e.ipp_request(port, "/", 0x000A, [
        (0x45, b"printer-uri", b"ipp://127.0.0.1:%d/" % port), (0x44, b"which-jobs", b"all"),
        (0x44, b"requested-attributes", b"job-id"), (0x44, b"", b"job-state")])
    jobs = {}
    for group in groups:
        values = {name: value for _tag, name, value in group}
        if b"job-id" in values:
            jobs[values[b"job-id"]] = values.get(b"job-state")
    return jobs


def ipp_job(port, op, job_id):
    """Get-Job-Attributes (job-state) or Cancel-Job of one job: (status, state)."""
    attrs = [(0x45, b"job-uri", b"ipp://127.0.0.1:%d/jobs/%d" % (port, job_id)),
             (0x42, b"requesting-user-name", b"root")]
    if op == 0x0009:
        attrs.append((0x44, b"requested-attributes", b"job-state"))
    status, groups = e2e.ipp_request(port, "/jobs", op, attrs)
    state = None
    for group in groups:
        for tag, name, value in group:
            if name == b"job-state" and tag == 0x23:
                state = value
    return status, state


class SoakListener(e2e.Listener):
    """The e2e listener, which can drop one connection in the middle of a job.

    Once armed, the first connection that carries more than DROP_AFTER
    bytes is reset there, while the backend is still sending (a smaller job
    has long left the backend's buffers and is taken as usual)."""

    DROP_AFTER = 256 * 1024

    def __init__(self):
        self.drop_armed = threading.Event()
        self.dropped = None              # bytes read before the drop
        self.drop_lock = threading.Lock()
        super().__init__()

    def _read(self, conn):
        with self.drop_lock:
            drop = self.drop_armed.is_set() and self.dropped is None
            if drop:
                self.dropped = b""
        if not drop:
            return super()._read(conn)
        conn.settimeout(e2e.JOB_TIMEOUT)
        chunks, total = [], 0
        try:
            while total < self.DROP_AFTER:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                total += len(chunk)
        except OSError:
            pass
        data = b"".join(chunks)
        if total < self.DROP_AFTER:
            with self.drop_lock:
                self.dropped = None      # a small job: wait for the next one
            conn.close()
            self.jobs.put(data)
            return
        self.dropped = data
        # Reset, not a clean close: the printer went away mid-job.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


# ---------------------------------------------------------------- helpers

def use_build(build, private_tmp):
    """Point the end-to-end rig at the programs and the PPD of a build."""
    build = os.path.abspath(build)

    def built(name, *folders):
        paths = [os.path.join(build, f, name) for f in folders]
        return next((p for p in paths if os.path.exists(p)), paths[0])

    e2e.ARGS = argparse.Namespace(
        kqpdfpjl=built("kqpdfpjl", "filter", "filters/pjl"),
        kqpspjl=built("kqpspjl", "filter", "filters/pjl"),
        pdftopdfkq=built("pdftopdfkq", "filter", "filters/passthrough"),
        kqholdkey=built("kqholdkey", "tools/kqholdkey"),
        ppd=built("kqprinter.ppd", "ppd"), private_tmp=private_tmp)


def enter_private_tmp(argv):
    """As root, run again in a private mount namespace with a small tmpfs /tmp."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("soak: not root: /tmp is the shared one and is not checked strictly")
        return False
    inner = 'mount -t tmpfs -o mode=1777,size=%s kqsoaktmp /tmp && exec "$@"' % TMP_SIZE
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          inner, "sh", sys.executable, os.path.abspath(__file__)] +
              argv + ["--in-namespace"])
    return True


def memory(pid):
    """(VmRSS, VmHWM) of a process in MiB."""
    values = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) / 1024.0
    except OSError:
        pass
    return values.get("VmRSS", 0.0), values.get("VmHWM", 0.0)


def tmp_used_mib():
    st = os.statvfs("/tmp")
    return (st.f_blocks - st.f_bfree) * st.f_frsize / 1048576.0


def listing(folder, skip=()):
    try:
        return sorted(os.path.join(folder, e) for e in os.listdir(folder) if e not in skip)
    except FileNotFoundError:
        return []


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]


# ---------------------------------------------------------------- the run

class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.sched = None
        self.listener = None
        self.jobs = {}            # job id -> record
        self.lock = threading.Lock()
        self.tmp_peak = 0.0
        self.states = {}          # job id -> job-state, from the last look
        self.drop_at = None       # ended jobs after which the listener drops one

    def lp(self, queue, path, title, options):
        cmd = ["lp", "-d", queue, "-t", title] + sum((["-o", o] for o in options), []) + [path]
        out = subprocess.run(cmd, env=self.sched.client_env(), capture_output=True,
                             text=True, timeout=e2e.CMD_TIMEOUT)
        if out.returncode != 0:
            raise RuntimeError("lp failed: " + out.stderr)
        return int(out.stdout.split("request id is ")[1].split()[0].rsplit("-", 1)[1])

    def wait(self, ids, deadline):
        """Poll until every job in ids has ended (or the deadline)."""
        ended = {}
        while time.monotonic() < deadline:
            states = self.states = ipp_jobs(self.sched.port)
            now = time.monotonic()
            self.tmp_peak = max(self.tmp_peak, tmp_used_mib())
            for job_id in ids:
                if job_id not in ended and states.get(job_id, 0) >= 7:
                    ended[job_id] = (now, states[job_id])
            if len(ended) == len(ids):
                break
            if self.drop_at is not None and len(ended) >= self.drop_at:
                self.listener.drop_armed.set()
            time.sleep(POLL)
        return ended

    def lone(self, queue, name):
        """Latency of one job on an idle scheduler."""
        start = time.monotonic()
        job_id = self.lp(queue, self.paths[name], "lone-" + name, ["KQJobType=Sample"])
        ended = self.wait([job_id], start + 120)
        self.listener.drain()
        if job_id not in ended or ended[job_id][1] != 9:
            raise RuntimeError("the lone %s job did not complete:\n%s"
                               % (name, self.sched.log_tail()))
        return ended[job_id][0] - start

    def run(self):
        a = self.args
        use_build(a.build, a.in_namespace)
        for name in ("kqpdfpjl", "kqpspjl", "pdftopdfkq", "kqholdkey", "ppd"):
            if not os.path.exists(getattr(e2e.ARGS, name)):
                sys.exit("soak: %s not found: build first (bash scripts/build.sh %s)"
                         % (getattr(e2e.ARGS, name), a.build))
        os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"

        root = tempfile.mkdtemp(prefix="kq-soak-", dir="/var/tmp")
        self.sched = e2e.Scheduler(root)
        e2e.SCHED = self.sched
        try:
            self.listener = SoakListener()
            self.sched.start()
            self.setup(root)
            self.burst()
        finally:
            self.sched.stop()
            self.listener.close()
            shutil.rmtree(root, ignore_errors=True)

    def setup(self, root):
        a = self.args
        uri = "socket://127.0.0.1:%d" % self.listener.port
        self.queues = ["kqsoak%d" % n for n in range(1, a.queues + 1)]
        for q in self.queues:
            subprocess.run(["lpadmin", "-p", q, "-E", "-v", uri, "-P", e2e.ARGS.ppd,
                            "-o", "printer-error-policy=retry-current-job"],
                           env=self.sched.client_env(), check=True, capture_output=True,
                           timeout=e2e.CMD_TIMEOUT)
        docs = os.path.join(root, "docs")
        os.makedirs(docs, mode=0o755)
        os.chmod(docs, 0o755)
        self.paths, self.data = {}, {}
        for name, (kind, make) in DOCUMENTS.items():
            data = make()
            path = os.path.join(docs, name + "." + kind)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
            self.paths[name], self.data[name] = path, data
        self.key = subprocess.run([e2e.ARGS.kqholdkey, "4711"], capture_output=True,
                                  text=True, check=True).stdout.strip()

    def submit(self, n):
        name = MIX[n % len(MIX)]
        title = "soak-%d" % n
        options = ["KQJobType=Sample"]
        if n % 5 == 0:
            options = ["KQJobType=Secure", "KQHoldKey=" + self.key, "KQUserName=soak"]
        # Every queue gets every kind of document.
        queue = self.queues[(n + n // len(MIX)) % len(self.queues)]
        start = time.monotonic()
        job_id = self.lp(queue, self.paths[name], title, options)
        with self.lock:
            self.jobs[job_id] = dict(n=n, name=name, title=title, start=start,
                                     queue=queue, cancel=None)
        if n in self.to_cancel:
            pending, delay = self.to_cancel[n]
            t = threading.Thread(target=self.cancel_later, args=(job_id, pending, delay),
                                 daemon=True)
            t.start()
            self.cancels.append(t)
        return job_id

    def cancel_later(self, job_id, pending, delay):
        """Cancel a job: at once while it waits, or `delay` seconds after it
        starts processing (a random moment of its filters' work)."""
        port = self.sched.port
        state = ipp_job(port, 0x0009, job_id)[1]
        while not pending and state is not None and state < 5:
            time.sleep(0.01)
            state = ipp_job(port, 0x0009, job_id)[1]
        if not pending and state == 5:
            time.sleep(delay)
            state = ipp_job(port, 0x0009, job_id)[1]
        job = self.jobs[job_id]
        job["cancel_state"] = state
        job["cancel"] = time.monotonic()
        status = ipp_job(port, 0x0008, job_id)[0]
        job["cancel_error"] = status if status >= 0x0400 else None

    def burst(self):
        a = self.args
        mem0 = memory(self.sched.proc.pid)
        lone = {"pdf": self.lone(self.queues[0], "pdf-small"),
                "ps": self.lone(self.queues[0], "ps-small")}
        lone_doc = {name: self.lone(self.queues[0], name) for name in DOCUMENTS}
        tmp_before = listing("/tmp")
        tempdir = os.path.join(self.sched.spool, "tmp")
        tempdir_before = listing(tempdir)

        # The drop falls once a random 10 to 40 % of the jobs have ended.
        self.drop_at = int(self.rng.uniform(0.1, 0.4) * a.jobs)
        # Cancels go to the jobs whose filters work long enough to be caught
        # at it (the large PDF, the PostScript jobs); one in four while the
        # job still waits, the others at a random moment of its processing.
        slow = [n for n in range(a.jobs) if MIX[n % len(MIX)] in ("pdf-large", "ps-small",
                                                                   "ps-medium")]
        picked = self.rng.sample(slow, min(len(slow), int(round(a.cancel * a.jobs))))
        self.to_cancel = {n: (k % 4 == 0,
                              self.rng.uniform(0.0, 0.5 * lone_doc[MIX[n % len(MIX)]]))
                          for k, n in enumerate(picked)}
        self.cancels = []
        t0 = time.monotonic()
        deadline = t0 + a.timeout
        with ThreadPoolExecutor(max_workers=16) as pool:
            ids = list(pool.map(self.submit, range(a.jobs)))
        submitted = time.monotonic()

        ended = self.wait(ids, deadline)
        wall = max((t for t, _ in ended.values()), default=time.monotonic()) - t0
        for t in self.cancels:
            t.join(timeout=10)
        errors = [j["cancel_error"] for j in self.jobs.values() if j.get("cancel_error")]
        self.cancel_refused = len(errors)
        time.sleep(1.0)
        mem1 = memory(self.sched.proc.pid)
        received = self.listener.drain()
        self.report(ids, ended, received, lone, wall, submitted - t0, mem0, mem1,
                    tmp_before, tempdir_before, tempdir)

    def report(self, ids, ended, received, lone, wall, submit_time, mem0, mem1,
               tmp_before, tempdir_before, tempdir):
        a = self.args
        by_title = {}
        for data in received:
            env = e2e.Envelope(data)
            title = None
            for line in env.lines:
                if line.startswith('@PJL SET JOBNAME="'):
                    title = line[len('@PJL SET JOBNAME="'):-1]
            by_title.setdefault(title, []).append(env)

        states = {}
        exact, inexact, lat = 0, [], {"pdf": [], "ps": []}
        cancelled_clean = cancelled_env = 0
        for job_id in ids:
            job = self.jobs[job_id]
            state = ended.get(job_id, (None, None))[1]
            states[state] = states.get(state, 0) + 1
            kind = DOCUMENTS[job["name"]][0]
            envs = by_title.get(job["title"], [])
            if state == 9:
                lat[kind].append(ended[job_id][0] - job["start"])
                ok = len(envs) == 1 and envs[0].valid and envs[0].fsiz() == len(envs[0].body)
                if ok and kind == "pdf":
                    ok = envs[0].body == self.data[job["name"]]
                if ok and kind == "ps":
                    ok = envs[0].body.startswith(b"%PDF-")
                if ok:
                    exact += 1
                else:
                    inexact.append((job_id, job["title"], len(envs)))
            elif state == 7 and envs:
                cancelled_env += len(envs)
                cancelled_clean += sum(1 for e in envs if e.valid and e.fsiz() == len(e.body))

        names = {3: "pending", 4: "held", 5: "processing", 6: "stopped", 7: "canceled",
                 8: "aborted", 9: "completed", None: "not ended in time"}
        counts = {}
        for job in self.jobs.values():
            counts[DOCUMENTS[job["name"]][0]] = counts.get(DOCUMENTS[job["name"]][0], 0) + 1
        asked = [self.jobs[j] for j in ids if self.jobs[j]["cancel"] is not None]
        when = {}
        for job in asked:
            st = job.get("cancel_state")
            key = "pending" if st in (3, 4) else "processing" if st == 5 else "ended"
            when[key] = when.get(key, 0) + 1

        tmp_left = sorted(set(listing("/tmp")) - set(tmp_before))
        tempdir_left = sorted(set(listing(tempdir)) - set(tempdir_before))

        print("== soak: %d jobs (%d PDF, %d PostScript) on %d queues, %s /tmp%s"
              % (len(ids), counts.get("pdf", 0), counts.get("ps", 0), a.queues, TMP_SIZE,
                 "" if a.in_namespace else " (shared, not a private tmpfs)"))
        print("submitted in         %.1f s" % submit_time)
        print("job states           " + ", ".join("%s %d" % (names.get(s, s), c)
                                                 for s, c in sorted(states.items(),
                                                                    key=lambda x: -x[1])))
        print("cancels              %d: %d while pending, %d while processing, %d after "
              "the job had ended (%d refused by the scheduler)"
              % (len(asked), when.get("pending", 0), when.get("processing", 0),
                 when.get("ended", 0), self.cancel_refused))
        print("jobs completed       %d of %d" % (states.get(9, 0), len(ids)))
        print("envelopes exact      %d of %d completed" % (exact, states.get(9, 0)))
        for job_id, title, n in inexact[:10]:
            print("  not exact: job %d (%s), %d envelope(s)" % (job_id, title, n))
        print("cancelled envelopes  %d received, %d closed cleanly (padded to @FSIZ, trailer)"
              % (cancelled_env, cancelled_clean))
        dropped = self.listener.dropped
        if not dropped:
            print("listener drop        none (no large job after the drop was armed)")
        else:
            title = None
            for line in dropped.split(b"\n"):
                if line.startswith(b'@PJL SET JOBNAME="'):
                    title = line[len(b'@PJL SET JOBNAME="'):-1].decode()
            job_id = next((j for j in ids if self.jobs[j]["title"] == title), None)
            state = ended.get(job_id, (None, None))[1]
            exact_after = job_id is not None and state == 9 and \
                all(j != job_id for j, _, _ in inexact)
            print("listener drop        job %s (%s) reset after %d bytes; retried by its "
                  "queue: %s, envelope %s" % (job_id, title, len(dropped),
                                              names.get(state, state),
                                              "exact" if exact_after else "not exact"))
        print("files left in /tmp   %d%s" % (len(tmp_left),
                                              (": " + ", ".join(tmp_left[:8])) if tmp_left else ""))
        print("files left in TempDir %d%s" % (len(tempdir_left),
                                               (": " + ", ".join(tempdir_left[:8]))
                                               if tempdir_left else ""))
        print("peak /tmp use        %.1f MiB" % self.tmp_peak)
        print("scheduler memory     RSS %.1f MiB before, %.1f MiB after; peak %.1f MiB"
              % (mem0[0], mem1[0], mem1[1]))
        print("wall time            %.1f s (first submission to last job end)" % wall)
        for kind, label in (("pdf", "PDF"), ("ps", "PostScript")):
            v = lat[kind]
            print("latency %-11s  lone %.2f s; under load median %.2f s, p95 %.2f s, "
                  "max %.2f s (%d jobs)" % (label, lone[kind], pct(v, 0.5), pct(v, 0.95),
                                            max(v) if v else float("nan"), len(v)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--jobs", type=int, default=300)
    parser.add_argument("--queues", type=int, default=6)
    parser.add_argument("--cancel", type=float, default=0.1,
                        help="fraction of the jobs cancelled at a random moment")
    parser.add_argument("--timeout", type=float, default=900.0,
                        help="seconds the burst may take before the figures are printed")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.jobs = max(1, min(args.jobs, MAX_JOBS))
    if not args.in_namespace:
        enter_private_tmp(sys.argv[1:])
    Soak(args).run()


if __name__ == "__main__":
    main()
