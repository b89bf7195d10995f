#!/usr/bin/python3
"""DNS-SD: a phone on the same network finds every printer kqpjl-app has.

Two network namespaces made by the test (the server's and a client's, each
held by a process and entered with nsenter) are joined by a veth pair on a
random 169.254.x.y/30.  Each has its own dbus-daemon (a system bus on a
socket in the test's folder) and its own avahi-daemon (a configuration of
the test, limited to its end of the pair, its runtime folder a tmpfs of a
mount namespace of its own); all are ended and removed afterwards, even on
failure.  The application runs in the server's namespace; avahi-browse in
the client's sees what a phone on that link would.

A printer added while the server runs (the "add" sub-command, IPP
Create-Printer, the web page) is found within seconds with the TXT keys
AirPrint and Mopria clients read; a renamed one under its new name only; a
deleted one is gone.

Needs root and avahi-daemon, avahi-browse and dbus-daemon; exits 77
(skipped) otherwise.

Usage: test_app_discovery.py --app F [unittest args]
"""

import argparse
import ctypes
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kqpjl_app as app  # noqa: E402  (the application and its folders)
from test_kqpjl_app import CMD_TIMEOUT  # noqa: E402

SKIP = 77
FOUND_WITHIN = 10.0           # seconds a phone may wait for a new printer
RIG = None
APP = None
CLONE_NEWNET = 0x40000000


class Namespace:
    """A network namespace held by a process of its own (unshare --net)."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL)
        self.path = "/proc/%d/ns/net" % self.holder.pid
        deadline = time.monotonic() + CMD_TIMEOUT
        while os.readlink(self.path) == os.readlink("/proc/self/ns/net"):
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("unable to make a network namespace")
            time.sleep(0.02)

    def cmd(self, argv):
        return ["nsenter", "--net=" + self.path] + list(argv)

    def run(self, argv, **kw):
        return subprocess.run(self.cmd(argv), capture_output=True, timeout=CMD_TIMEOUT,
                              check=True, **kw)

    def enter(self):
        """In a child before exec: move into the namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(self.path, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def remove(self):
        self.holder.kill()
        self.holder.wait()


class Host:
    """One side of the link: a namespace, its system bus and avahi-daemon."""

    def __init__(self, root, name, ifname):
        self.root, self.name, self.ifname = root, name, ifname
        self.ns = Namespace()
        self.procs = []
        self.log = None
        self.bus = os.path.join(root, "bus")
        self.address = "unix:path=" + self.bus

    def env(self):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return env

    def start_daemons(self):
        conf = os.path.join(self.root, "dbus.conf")
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""" % self.address)
        self.log = log = open(os.path.join(self.root, "daemons.log"), "ab")
        self.procs.append(subprocess.Popen(
            self.ns.cmd(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + conf]),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))
        wait_for(lambda: os.path.exists(self.bus), "the system bus of " + self.name)
        os.chmod(self.root, 0o755)

        avahi_conf = os.path.join(self.root, "avahi-daemon.conf")
        with open(avahi_conf, "w") as f:
            f.write("[server]\nhost-name=%s\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=%s\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                    "[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n" %
                    (self.name, self.ifname))
        # avahi-daemon keeps its pid file and socket in /run/avahi-daemon:
        # a tmpfs of its own mount namespace keeps them apart from any other.
        script = ("mount -t tmpfs -o mode=0755 kqtest /run && mkdir /run/avahi-daemon && "
                  "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title "
                  "-f %s" % avahi_conf)
        self.procs.append(subprocess.Popen(
            self.ns.cmd(["unshare", "--mount", "--propagation", "private", "sh", "-c", script]),
            env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True))
        wait_for(lambda: subprocess.run(
            ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
             "org.freedesktop.Avahi.Server.GetState"], env=self.env(), capture_output=True,
            timeout=CMD_TIMEOUT).stdout.decode().strip().endswith("int32 2"),
            "avahi-daemon of " + self.name)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=10)
        self.procs = []
        if self.log:
            self.log.close()
        self.ns.remove()


class Rig:
    """The server's host and a client's, joined by a veth pair."""

    def __init__(self, root):
        tag = "%06x" % random.getrandbits(24)
        base = (random.randrange(1, 255) << 8) | (random.randrange(0, 64) * 4)
        addr = lambda n: "169.254.%d.%d" % (base >> 8, (base & 255) + n)
        self.hosts = []
        try:
            self.server = self._host(root, "server", "kqsrv" + tag, "kqds" + tag)
            self.client = self._host(root, "client", "kqcli" + tag, "kqdc" + tag)
            self._link(addr)
        except BaseException:
            self.remove()
            raise

    def _host(self, root, name, hostname, ifname):
        os.makedirs(os.path.join(root, name), mode=0o755)
        host = Host(os.path.join(root, name), hostname, ifname)
        self.hosts.append(host)
        return host

    def _link(self, addr):
        subprocess.run(["ip", "link", "add", self.server.ifname, "netns",
                        str(self.server.ns.holder.pid), "type", "veth", "peer", "name",
                        self.client.ifname, "netns", str(self.client.ns.holder.pid)],
                       check=True, capture_output=True, timeout=CMD_TIMEOUT)
        for host, n in ((self.server, 1), (self.client, 2)):
            host.ns.run(["ip", "addr", "add", addr(n) + "/30", "dev", host.ifname])
            host.ns.run(["ip", "link", "set", host.ifname, "multicast", "on", "up"])
            host.ns.run(["ip", "link", "set", "lo", "up"])
        for host in (self.server, self.client):
            host.start_daemons()

    def browse(self, service_type):
        """What the client resolves of a service type: {name: (txt dict, port)}."""
        out = subprocess.run(self.client.ns.cmd(["avahi-browse", "-rtp", "--no-db-lookup",
                                                 service_type]),
                             env=self.client.env(), capture_output=True, timeout=CMD_TIMEOUT)
        found = {}
        for line in out.stdout.decode(errors="replace").splitlines():
            fields = line.split(";")
            if fields[0] != "=" or len(fields) < 10:
                continue
            name = decode_name(fields[3])
            txt = {}
            for item in re.findall(r'"((?:[^"\\]|\\.)*)"', ";".join(fields[9:])):
                key, _sep, value = decode_name(item).partition("=")
                txt[key] = value
            found[name] = (txt, int(fields[8]))
        return found

    def remove(self):
        for host in reversed(self.hosts):
            try:
                host.stop()
            except OSError:
                pass


def decode_name(text):
    """avahi-browse -p writes bytes outside [A-Za-z0-9 ...] as \\DDD."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text).replace("\\\\", "\\")


def wait_for(check, what, timeout=CMD_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except (OSError, subprocess.SubprocessError):
            pass
        time.sleep(0.1)
    raise RuntimeError("%s did not start" % what)


class DiscoveryApp(app.App):
    """kqpjl-app in the server's namespace, on the server's system bus."""

    def env(self):
        env = super().env()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = RIG.server.address
        return env

    def start(self):
        self._layout()
        self.port = random.randrange(20000, 30000)
        child = app._child_preexec(self.user)

        def preexec():
            RIG.server.ns.enter()
            child()

        with open(os.path.join(self.root, "app.stderr"), "ab") as err:
            self.proc = subprocess.Popen(
                [self.program, "server", "-o", "server-port=%d" % self.port,
                 "-o", "spool-directory=" + self.spool, "-o", "log-file=" + self.logfile,
                 "-o", "state-file=" + self.state, "-o", "device-types=local"],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                preexec_fn=preexec)
        # The control socket answers once the server runs ("status" says
        # "Running"; without a server it says so, whatever its exit status).
        wait_for(lambda: self.proc.poll() is None and
                 "Running" in self.run("status", check=False).stdout, "kqpjl-app")

    def web_form(self, path, fields):
        """Send a form of the web interface as a local administrator: its
        HTTP status."""
        jar = os.path.join(self.docs, "cookies")
        base = "http://127.0.0.1:%d" % self.port
        curl = lambda *args: subprocess.run(RIG.server.ns.cmd(
            ["curl", "-s", "--max-time", "20", "-b", jar, "-c", jar] + list(args)),
            capture_output=True, text=True, timeout=CMD_TIMEOUT).stdout
        page = curl(base + path)
        session = re.search(r'name="session" value="([^"]*)"', page)
        if not session:
            raise AssertionError("no form on %s: %s" % (path, page[-500:]))
        data = []
        for key, value in dict(fields, session=session.group(1)).items():
            data += ["--data-urlencode", "%s=%s" % (key, value)]
        return int(curl("-o", "/dev/null", "-w", "%{http_code}", *data, base + path) or 0)

    def ipptool(self, text, name="t"):
        path = os.path.join(self.docs, name + ".test")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        out = subprocess.run(RIG.server.ns.cmd(
            ["ipptool", "-tv", "ipp://127.0.0.1:%d/ipp/system" % self.port, path]),
            capture_output=True, text=True, timeout=CMD_TIMEOUT)
        return out.returncode == 0, out.stdout + out.stderr


def wait_browse(service_type, check, timeout=FOUND_WITHIN):
    """Browse until check(found) holds; the last result and the seconds taken."""
    start = time.monotonic()
    while True:
        found = RIG.browse(service_type)
        if check(found) or time.monotonic() - start > timeout:
            return found, time.monotonic() - start
        time.sleep(0.3)


def add_printer(name):
    APP.run("add", "-d", name, "-m", "kq_pdf_pjl", "-v", "socket://127.0.0.1:9")


class T1Discovery(unittest.TestCase):
    """Printers as a phone on the link finds them."""

    def test_added_by_command_is_found_with_its_txt_and_gone_when_deleted(self):
        name = "kqnew%d" % os.getpid()
        add_printer(name)
        found, took = wait_browse("_ipp._tcp", lambda f: name in f)
        self.assertIn(name, found, "not found within %.0f s: %s" % (FOUND_WITHIN, found))
        txt, port = found[name]
        self.assertEqual(APP.port, port)
        # What AirPrint (iOS) and Mopria clients read.
        for key in ("txtvers", "qtotal", "rp", "ty", "adminurl", "pdl", "URF", "UUID", "TLS",
                    "Color", "Duplex", "kind", "mopria-certified", "PaperMax",
                    "priority", "product", "note"):
            self.assertIn(key, txt, txt)
        self.assertEqual("ipp/print/" + name, txt["rp"])
        pdl = txt["pdl"].split(",")
        for fmt in ("application/pdf", "image/urf", "image/jpeg"):
            self.assertIn(fmt, pdl)
        urf = txt["URF"].split(",")
        self.assertIn("CP1", urf)
        finishings = next((w[2:].split("-") for w in urf if w.startswith("FN")), [])
        for value in ("3", "4", "5", "20", "28", "29", "74"):
            self.assertIn(value, finishings, txt["URF"])
        self.assertRegex(txt["adminurl"], r"^http://")

        # The secure service, its pages over https; the subtypes phones browse.
        found, _took = wait_browse("_ipps._tcp", lambda f: name in f)
        self.assertIn(name, found)
        self.assertRegex(found[name][0]["adminurl"], r"^https://")
        for subtype in ("_universal._sub._ipp._tcp", "_print._sub._ipp._tcp"):
            found, _took = wait_browse(subtype, lambda f: name in f)
            self.assertIn(name, found, subtype)

        APP.run("delete", "-d", name)
        found, _took = wait_browse("_ipp._tcp", lambda f: name not in f)
        self.assertNotIn(name, found)

    def test_created_over_ipp_and_renamed(self):
        name = "kqipp%d" % os.getpid()
        ok, out = APP.ipptool("""{
 NAME "Create-Printer"
 OPERATION Create-Printer
 GROUP operation-attributes-tag
 ATTR charset attributes-charset utf-8
 ATTR naturalLanguage attributes-natural-language en
 ATTR uri system-uri $uri
 ATTR name requesting-user-name "root"
 ATTR keyword printer-service-type print
 ATTR keyword smi55357-driver kq_pdf_pjl
 ATTR uri smi55357-device-uri socket://127.0.0.1:9
 GROUP printer-attributes-tag
 ATTR name printer-name %s
 STATUS successful-ok
}
""" % name, name="create")
        self.assertTrue(ok, out[-2000:])
        found, _took = wait_browse("_ipp._tcp", lambda f: name in f)
        self.assertIn(name, found)

        # A new DNS-SD name on the printer's page: only the new one is found.
        new = "Office %d" % os.getpid()
        status = APP.web_form("/%s/config" % name, {"dns_sd_name": new})
        self.assertIn(status, (200, 302))
        found, _took = wait_browse("_ipp._tcp", lambda f: new in f and name not in f)
        self.assertIn(new, found)
        self.assertNotIn(name, found)
        APP.run("delete", "-d", name)
        found, _took = wait_browse("_ipp._tcp", lambda f: new not in f)
        self.assertNotIn(new, found)

    def test_added_on_the_web_page(self):
        name = "kqweb%d" % os.getpid()
        status = APP.web_form("/addprinter", {"printer_name": name, "device_uri": "socket",
                                              "hostname": "127.0.0.1",
                                              "driver_name": "kq_pdf_pjl"})
        self.assertEqual(302, status)
        self.assertIn(name, APP.run("printers").stdout)
        found, _took = wait_browse("_ipps._tcp", lambda f: name in f)
        self.assertIn(name, found)
        APP.run("delete", "-d", name)
        found, _took = wait_browse("_ipps._tcp", lambda f: name not in f)
        self.assertNotIn(name, found)


def main():
    global RIG, APP
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("SKIP: the two hosts need root (network namespaces)", file=sys.stderr)
        return SKIP
    for tool in ("ip", "unshare", "nsenter", "dbus-daemon", "dbus-send", "avahi-daemon",
                 "avahi-browse", "ipptool"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    app.ARGS = args
    root = tempfile.mkdtemp(prefix="kqdnssd-")
    os.chmod(root, 0o755)
    ok = False
    try:
        RIG = Rig(root)
        APP = DiscoveryApp(os.path.join(root, "app"))
        os.makedirs(APP.root)
        APP.start()
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            print(APP.log_tail(60), file=sys.stderr)
    finally:
        if APP is not None:
            APP.stop()
        if RIG is not None:
            RIG.remove()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
