#!/usr/bin/python3
"""Bursts of small jobs at full speed: kqpjl-app beside CUPS's reference IPP
printer, ippeveprinter, in one run.

Both get the same work, burst for burst in turn: 10 bursts of 500 small PDF
jobs sent back to back by 8 clients (each job a Print-Job over a connection
of its own; a client asked to wait by a busy server asks again) to 4
printers, all pointing at one listener of this script that
plays the printer (ippeveprinter: one process per printer, whose print
command sends each document to the listener).  A burst lasts until the
listener has every job of it in full.

ippeveprinter will not start without an avahi-daemon: as root the run
happens in a network and mount namespace of its own (loopback only), with a
private dbus-daemon and avahi-daemon that end with it; otherwise only the
application is measured.

It prints, per burst, the jobs per second of each and the application's
memory, then the ratios the application is held to: its last burst against
its first (0.9 or more: no slow-down as the history fills), against
ippeveprinter's over the same bursts (1.2 or more), and its memory once the
history is full (ten seconds in: a printer keeps any job ten seconds after it
ended), idle and over three more bursts.  Side by side figures,
no verdict: it exits 0 whenever it could run.

Usage: bench/burst_app.py [--build DIR] [--bursts N] [--jobs N]
                          [--clients N] [--printers N]
"""

import argparse
import os
import shutil
import signal
import socket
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
import soak  # noqa: E402  (memory)
import test_kqpjl_app as app_rig  # noqa: E402  (the application's runner)

e2e = soak.e2e


# ---------------------------------------------------------------- the printer

class CountingPrinter:
    """A printer's raw port on 127.0.0.1 that reads every connection to its
    end and counts the connections that carried something."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        got = 0
        with conn:
            conn.settimeout(60)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    got += len(data)
            except OSError:
                return
        if got:
            with self.lock:
                self.count += 1

    def received(self):
        with self.lock:
            return self.count

    def close(self):
        self.running = False
        self.sock.close()


# ---------------------------------------------------------------- servers

class AppTarget:
    name = "kqpjl-app"

    def __init__(self, root, build, printer, printers):
        app_rig.ARGS = argparse.Namespace(app=os.path.join(build, "apps", "kqpjl-app",
                                                           "kqpjl-app"))
        if not os.path.exists(app_rig.ARGS.app):
            sys.exit("burst: %s not found: build first" % app_rig.ARGS.app)
        self.app = app_rig.App(root)
        app_rig.APP = self.app
        os.makedirs(root)
        self.app.start()
        self.queues = []
        for n in range(printers):
            name = "kqburst%d" % n
            self.app.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v",
                         "socket://127.0.0.1:%d" % printer.port)
            self.queues.append((self.app.port, "/ipp/print/" + name))

    def pid(self):
        return self.app.proc.pid

    def close(self):
        self.app.stop()


class EveTarget:
    name = "ippeveprinter"

    def __init__(self, root, printer, printers):
        self.procs, self.queues = [], []
        # Its print command sends each document to the printer, as the
        # application's device does (one connection per job).
        send = os.path.join(root, "send-to-printer")
        with open(send, "w") as f:
            f.write('#!/bin/bash\nexec cat "$1" > /dev/tcp/127.0.0.1/%d\n' % printer.port)
        os.chmod(send, 0o755)
        for n in range(printers):
            port = app_rig.free_port()
            spool = os.path.join(root, "eve%d" % n)
            os.makedirs(spool)
            log = open(os.path.join(root, "eve%d.log" % n), "wb")
            proc = subprocess.Popen(
                ["ippeveprinter", "-p", str(port), "-r", "off", "-d", spool,
                 "-f", "application/pdf", "-c", send, "kqeve%d" % n], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
            self.procs.append(proc)
            self.queues.append((port, "/ipp/print"))
        for port, _ in self.queues:
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("ippeveprinter did not start")
                    time.sleep(0.1)

    def pid(self):
        return self.procs[0].pid

    def close(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                os.killpg(proc.pid, signal.SIGKILL)


# ---------------------------------------------------------------- DNS-SD

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
"""


def enter_namespace(argv):
    """As root, run again in a network namespace (loopback only) and a mount
    namespace of its own; False if that cannot be."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                          sys.executable, os.path.abspath(__file__)] + argv +
              ["--in-namespace"])
    return True


class DnsSd:
    """A private dbus-daemon and avahi-daemon in this namespace."""

    def __init__(self, root):
        self.dbus = self.avahi = None
        # /run of this mount namespace only: avahi-daemon's pid and socket.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kqbursttmp", "/run"],
                       check=True)
        os.makedirs("/run/avahi-daemon")
        bus = os.path.join(root, "bus")
        conf = os.path.join(root, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF % bus)
        self.dbus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile",
                                      "--config-file=" + conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(bus) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        avahi = os.path.join(root, "avahi.conf")
        with open(avahi, "w") as f:
            f.write(AVAHI_CONF)
        self.avahi = subprocess.Popen(["avahi-daemon", "--no-drop-root", "--no-chroot",
                                       "--no-rlimits", "--no-proc-title", "-f", avahi],
                                      stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(root, "avahi.log"), "wb"))
        deadline = time.monotonic() + 20
        while not os.path.exists("/run/avahi-daemon/socket"):
            if self.avahi.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(root, "avahi.log")) as f:
                    raise RuntimeError("avahi-daemon did not start: " + f.read())
            time.sleep(0.1)

    def close(self):
        for proc in (self.avahi, self.dbus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)


# ---------------------------------------------------------------- the run

def burst(target, printer, first, jobs, clients, doc):
    """Send one burst; jobs per second until the printer has all of them."""
    before = printer.received()
    failed = [0]
    refusals = {}

    def submit(n):
        port, resource = target.queues[n % len(target.queues)]
        uri = ("ipp://127.0.0.1:%d%s" % (port, resource)).encode()
        attrs = [(0x45, b"printer-uri", uri), (0x42, b"requesting-user-name", b"burst"),
                 (0x42, b"job-name", b"burst-%d" % n),
                 (0x49, b"document-format", b"application/pdf")]
        # A server that is busy (ippeveprinter takes one job at a time) is
        # asked again, as CUPS's ipp backend does.
        for _attempt in range(2000):
            try:
                status, _ = e2e.ipp_request(port, resource, 0x0002, attrs, document=doc,
                                            timeout=120)
            except OSError:
                status = 0x0500
            if status != 0x0507:
                break
            time.sleep(0.002)
        if status >= 0x0400:
            failed[0] += 1
            refusals[status] = refusals.get(status, 0) + 1

    t0 = time.monotonic()
    with ThreadPoolExecutor(max_workers=clients) as pool:
        list(pool.map(submit, range(first, first + jobs)))
    want = before + jobs - failed[0]
    deadline = time.monotonic() + 300
    while printer.received() < want and time.monotonic() < deadline:
        time.sleep(0.005)
    wall = time.monotonic() - t0
    done = printer.received() - before
    if refusals:
        print("  %s refused: %s" % (target.name, ", ".join("0x%04x x%d" % kv
                                                           for kv in sorted(refusals.items()))))
    return done / wall if wall else 0.0, failed[0], done


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--bursts", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=500, help="jobs per burst")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--printers", type=int, default=4)
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    compare = bool(shutil.which("ippeveprinter") and shutil.which("avahi-daemon"))
    if compare and not args.in_namespace:
        compare = enter_namespace(sys.argv[1:])
    if not compare:
        print("burst: no ippeveprinter beside it (it needs Debian's cups-ipp-utils and "
              "avahi-daemon, and root for their private namespace)")

    if args.in_namespace:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="kq-burst-", dir="/var/tmp")
    os.chmod(root, 0o755)                # the application may run as another user
    printer = CountingPrinter()
    targets = []
    dnssd = None
    try:
        targets = [AppTarget(os.path.join(root, "app"), os.path.abspath(args.build),
                             printer, args.printers)]
        if compare:
            dnssd = DnsSd(root)
            targets.append(EveTarget(root, printer, args.printers))
        doc = app_rig.make_pdf(1, "burst")
        rates = {t.name: [] for t in targets}
        memory = []
        print("%d bursts of %d jobs (%d bytes each), %d clients, %d printers"
              % (args.bursts, args.jobs, len(doc), args.clients, args.printers))
        for b in range(args.bursts):
            line = "burst %2d" % (b + 1)
            for t in targets:
                rate, failed, done = burst(t, printer, b * args.jobs, args.jobs,
                                           args.clients, doc)
                rates[t.name].append(rate)
                line += "   %s %7.1f jobs/s%s" % (t.name, rate,
                                                  " (%d refused, %d printed)" % (failed, done)
                                                  if failed or done != args.jobs else "")
            rss, _hwm = soak.memory(targets[0].pid())
            memory.append(rss)
            print(line + "   app RSS %6.1f MiB" % rss)
            sys.stdout.flush()

        app = rates["kqpjl-app"]
        print("kqpjl-app last/first burst        %.2f  (goal >= 0.9)" % (app[-1] / app[0]))
        if compare:
            eve = rates["ippeveprinter"]
            print("kqpjl-app / ippeveprinter, all    %.2f  (goal >= 1.2)"
                  % (sum(app) / sum(eve)))
            print("kqpjl-app / ippeveprinter, last   %.2f" % (app[-1] / eve[-1]))
        # A printer keeps its last 100 ended jobs and any job for ten seconds
        # after it ended: at full rate the history is full ten seconds in.
        # Once it is, more bursts must not take more memory.
        time.sleep(12.0)
        idle, _hwm = soak.memory(targets[0].pid())
        after = []
        for b in range(3):
            burst(targets[0], printer, (args.bursts + b) * args.jobs, args.jobs,
                  args.clients, doc)
            after.append(soak.memory(targets[0].pid())[0])
            time.sleep(4.0)
        print("kqpjl-app RSS after bursts 1 / %d     %.1f / %.1f MiB (the history fills for "
              "ten seconds)" % (len(memory), memory[0], memory[-1]))
        print("kqpjl-app RSS, history full           %.1f MiB idle, then %s MiB after "
              "3 more bursts (goal: flat)" % (idle, " / ".join("%.1f" % m for m in after)))
    finally:
        for t in targets:
            t.close()
        if dnssd:
            dnssd.close()
        printer.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
