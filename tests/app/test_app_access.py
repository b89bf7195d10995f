#!/usr/bin/python3
"""Who may do what on kqpjl-app: from a second host, and as local users.

The test makes a network namespace joined to this one by a veth pair (a
random 169.254.x.y/30, unique names, both removed afterwards); the
application listens on loopback and on this side of the pair.  From the
namespace, with no credentials, printing and questions about the printer and
one's own jobs work; every IPP operation and web page that changes the
system, a printer, its defaults or another user's job (the log pages too) is
refused, and nothing changes.  From loopback the same operations work.  A
second instance uses a PAM service (`-o auth-service=`, a service file of
this test whose module accepts one password): remote administration then
works with that password over TLS, not with a wrong one, and printing still
needs none.  The control socket: mode 0600 in a folder of its owner, and a
second server on it is refused.

Local users are told apart by their sockets, not by the loopback address:
two users this test makes (unique names, removed afterwards), one in an
administrators' group the test makes and names with `-o admin-group=`, one
not.  Over 127.0.0.1 the one outside the group cannot create, delete or
change a printer, add one through the web form or read the log; the member
and the application's own user can.  Job records are private: from the
second host, another user's job shows no name or user in Get-Jobs,
Get-Job-Attributes, Get-Notifications or on the status page; the owner and
an administrator see them.

Needs root (namespaces, the PAM service); exits 77 (skipped) otherwise.

Usage: test_app_access.py --app F [unittest args]
"""

import argparse
import grp
import os
import pwd
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kqpjl_app as app  # noqa: E402  (the application, its listener)
from test_kqpjl_app import CMD_TIMEOUT, Envelope, make_pdf  # noqa: E402

SKIP = 77
NS = None
OPEN, PAM = None, None
USERS = None
PAM_PASSWORD = "kq-admin-pw"
UNIT_APP = None


class Netns:
    """A second host: a network namespace and a veth pair on a random /30.

    The namespace is held by a process of its own (unshare --net) and entered
    with nsenter, so no mount of /run/netns is needed: that also works in a
    chroot whose root is no mount point.
    """

    def __init__(self):
        tag = "%06x" % random.getrandbits(24)
        self.host_if, self.ns_if = "kqah" + tag, "kqab" + tag
        base = (random.randrange(1, 255) << 8) | (random.randrange(0, 64) * 4)
        self.host_addr = "169.254.%d.%d" % (base >> 8, (base & 255) + 1)
        self.ns_addr = "169.254.%d.%d" % (base >> 8, (base & 255) + 2)
        self.made = False
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL)
        self.enter = ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid]
        # unshare execs sleep in the new namespace: wait until it is there.
        deadline = time.time() + CMD_TIMEOUT
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == os.readlink(
                "/proc/self/ns/net"):
            if self.holder.poll() is not None or time.time() > deadline:
                raise RuntimeError("unable to make a network namespace")
            time.sleep(0.02)
        cmds = [["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if,
                 "netns", str(self.holder.pid)],
                ["ip", "addr", "add", self.host_addr + "/30", "dev", self.host_if],
                ["ip", "link", "set", self.host_if, "up"],
                self.enter + ["ip", "addr", "add", self.ns_addr + "/30", "dev", self.ns_if],
                self.enter + ["ip", "link", "set", self.ns_if, "up"],
                self.enter + ["ip", "link", "set", "lo", "up"]]
        for cmd in cmds:
            subprocess.run(cmd, check=True, capture_output=True, timeout=CMD_TIMEOUT)
            self.made = True

    def cmd(self, argv):
        return self.enter + argv

    def run(self, argv, **kw):
        return subprocess.run(self.cmd(argv), capture_output=True, timeout=CMD_TIMEOUT, **kw)

    def remove(self):
        if self.made:
            subprocess.run(["ip", "link", "del", self.host_if], capture_output=True)
        self.holder.kill()
        self.holder.wait()


class LocalUsers:
    """Two local users and a group, made for this run: `member` is in
    `group`, `plain` is not (make() makes them, remove() removes what was
    made)."""

    def __init__(self):
        tag = "%06x" % random.getrandbits(24)
        self.group, self.member, self.plain = "kqag" + tag, "kqam" + tag, "kqap" + tag
        self.made = []

    def make(self):
        subprocess.run(["groupadd", self.group], check=True, capture_output=True,
                       timeout=CMD_TIMEOUT)
        self.made.append(("groupdel", self.group))
        for user, extra in ((self.member, ["-G", self.group]), (self.plain, [])):
            subprocess.run(["useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin"]
                           + extra + [user], check=True, capture_output=True, timeout=CMD_TIMEOUT)
            self.made.insert(0, ("userdel", user))

    def remove(self):
        for cmd, name in self.made:
            subprocess.run([cmd, name], capture_output=True, timeout=CMD_TIMEOUT)


def as_user(user, argv):
    """argv run as a local user (its own socket: the application sees that
    user), with the user's groups."""
    if user is None:
        return argv
    return ["setpriv", "--reuid=" + user, "--regid=%d" % pwd.getpwnam(user).pw_gid,
            "--init-groups", "--"] + argv


def start_app(root, options=()):
    os.makedirs(root)
    a = app.App(root)
    a.listen = "127.0.0.1," + NS.host_addr
    a.options = list(options)
    a.start()
    a.run("add", "-d", app.QUEUE, "-m", "kq_pdf_pjl", "-v",
          "socket://127.0.0.1:%d" % app.LISTENER.port)
    return a


# ---------------------------------------------------------------- IPP

def ipp_test(op, user="alice", op_attrs=(), job_attrs=(), printer_attrs=(), document=None,
             target="printer"):
    lines = ["{", "NAME %s" % op, "OPERATION %s" % op, "GROUP operation-attributes-tag",
             "ATTR charset attributes-charset utf-8",
             "ATTR naturalLanguage attributes-natural-language en",
             "ATTR uri %s $uri" % ("system-uri" if target == "system" else "printer-uri"),
             'ATTR name requesting-user-name "%s"' % user]
    lines += ["ATTR %s %s %s" % a for a in op_attrs]
    for group, attrs in (("job", job_attrs), ("printer", printer_attrs)):
        if attrs:
            lines.append("GROUP %s-attributes-tag" % group)
            lines += ["ATTR %s %s %s" % a for a in attrs]
    if document:
        lines.append("FILE $filename")
    lines += ["}"]
    return "\n".join(lines) + "\n"


def ipp(instance, text, remote, document=None, target="printer", user=None, queue=app.QUEUE):
    """Send one request (from the namespace when remote, as a local user when
    user is given): the status-code name and ipptool's verbose output."""
    path = os.path.join(instance.docs, "access.test")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    host = NS.host_addr if remote else "127.0.0.1"
    uri = ("ipp://%s:%d/ipp/system" % (host, instance.port) if target == "system"
           else "ipp://%s:%d/ipp/print/%s" % (host, instance.port, queue))
    argv = ["ipptool", "-tv"] + (["-f", document] if document else []) + [uri, path]
    out = (NS.run(argv) if remote else subprocess.run(as_user(user, argv), capture_output=True,
                                                          timeout=CMD_TIMEOUT))
    text = out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")
    m = re.search(r"status-code = (\S+)", text)
    return (m.group(1) if m else "none"), text


def printer_state(instance):
    status, out = ipp(instance, ipp_test("Get-Printer-Attributes", op_attrs=[
        ("keyword", "requested-attributes",
         "printer-state,printer-is-accepting-jobs,printer-state-reasons,kq-layout-default")]),
        remote=False)
    return tuple(re.findall(r"(printer-state|printer-is-accepting-jobs|printer-state-reasons|"
                            r"kq-layout-default) \([^)]*\) = (.*)", out))


def job_state(instance, job):
    _s, out = ipp(instance, ipp_test("Get-Job-Attributes", op_attrs=[
        ("integer", "job-id", job), ("keyword", "requested-attributes", "job-state")]),
        remote=False)
    m = re.search(r"job-state \(enum\) = (\S+)", out)
    return m.group(1) if m else None


def held_job(instance, user, name=None):
    doc = instance.document("held.pdf", make_pdf(1, "Held"))
    named = [("name", "job-name", name), ("name", "document-name", name + ".pdf")] if name else []
    status, out = ipp(instance, ipp_test(
        "Print-Job", user=user, op_attrs=[("mimeMediaType", "document-format", "application/pdf")]
        + named,
        job_attrs=[("keyword", "job-hold-until", "indefinite")], document=True),
        remote=False, document=doc)
    m = re.search(r"job-id \(integer\) = (\d+)", out)
    assert status == "successful-ok" and m, out
    return int(m.group(1))


def printers(instance):
    return sorted(re.findall(r"^\S+", instance.run("printers").stdout, re.M))


def printer_id(out):
    m = re.search(r"printer-id \(integer\) = (\d+)", out)
    return int(m.group(1)) if m else None


def create_printer(name, device_uri):
    """Create-Printer's operation attributes and the new printer's."""
    return ([("keyword", "printer-service-type", "print"),
             ("keyword", "smi55357-driver", "kq_pdf_pjl"),
             ("uri", "smi55357-device-uri", device_uri)],
            [("name", "printer-name", name),
             ("text", "printer-device-id", '"MFG:Generic;MDL:KQ;"')])


def add_printer_form(instance, name, user=None):
    """The add-printer form's fields, with the session value of the page as
    user (root when None) is given it."""
    code, page = web(instance, "/addprinter", remote=False, as_local=user, page=True)
    m = re.search(r'name="session" value="([^"]+)"', page)
    assert code == 200 and m, (code, page[-500:])
    return ("session=%s&printer_name=%s&driver_name=kq_pdf_pjl&device_uri=socket://127.0.0.1:9"
            % (m.group(1), name))


# ---------------------------------------------------------------- web

def web(instance, path, remote, data=None, user=None, tls=False, as_local=None, page=False):
    """HTTP status of a page (a POST when data is given; user: a login),
    and the page itself when page is true; as_local: a local user."""
    host = NS.host_addr if remote else "127.0.0.1"
    argv = ["curl", "-s", "-w", "\n%{http_code}", "--max-time", "20"]
    if not page:
        argv += ["-o", "/dev/null"]
    if tls:
        argv += ["-k"]
    if user:
        argv += ["-u", user]
    if data is not None:
        argv += ["--data", data]
    argv.append("%s://%s:%d%s" % ("https" if tls else "http", host, instance.port, path))
    out = NS.run(argv) if remote else subprocess.run(as_user(as_local, argv), capture_output=True,
                                                       timeout=CMD_TIMEOUT)
    text, _nl, code = out.stdout.decode(errors="replace").rpartition("\n")
    return (int(code or 0), text) if page else int(code or 0)


# ---------------------------------------------------------------- tests

# (operation, extra operation attributes, printer attributes, target)
ADMIN_OPS = [
    ("Pause-Printer", [], [], "printer"),
    ("Disable-Printer", [], [], "printer"),
    ("Hold-New-Jobs", [], [], "printer"),
    ("Cancel-Jobs", [], [], "printer"),
    ("Set-Printer-Attributes", [], [("keyword", "kq-layout-default", "booklet")], "printer"),
    ("Create-Printer",) + create_printer("intruder", "socket://127.0.0.1:9") + ("system",),
    ("Disable-All-Printers", [], [], "system"),
    ("Shutdown-All-Printers", [], [], "system"),
]

ADMIN_PAGES = ["/addprinter", "/config", "/logs", "/logfile.txt",
               "/%s/printing" % app.QUEUE, "/%s/media" % app.QUEUE,
               "/%s/config" % app.QUEUE, "/%s/jobs" % app.QUEUE, "/%s/delete" % app.QUEUE,
               "/%s/cancelall" % app.QUEUE]


class T1RemoteWithoutCredentials(unittest.TestCase):
    """From the second host, without credentials."""

    def test_printing_stays_open(self):
        app.LISTENER.drain()
        pdf = make_pdf(1, "Remote")
        doc = OPEN.document("remote.pdf", pdf)
        status, out = ipp(OPEN, ipp_test("Print-Job", op_attrs=[
            ("mimeMediaType", "document-format", "application/pdf")], document=True),
            remote=True, document=doc)
        self.assertEqual("successful-ok", status, out[-2000:])
        self.assertEqual(pdf, Envelope(app.LISTENER.get()).body)
        job = int(re.search(r"job-id \(integer\) = (\d+)", out).group(1))
        for op, attrs in (("Get-Job-Attributes", [("integer", "job-id", job)]),
                          ("Get-Jobs", []), ("Get-Printer-Attributes", []),
                          ("Validate-Job", [])):
            with self.subTest(op):
                status, out = ipp(OPEN, ipp_test(op, op_attrs=attrs), remote=True)
                self.assertEqual("successful-ok", status, out[-2000:])

        # Create-Job and Send-Document: the job is the client's own.
        status, out = ipp(OPEN, ipp_test("Create-Job"), remote=True)
        self.assertEqual("successful-ok", status, out[-2000:])
        job = int(re.search(r"job-id \(integer\) = (\d+)", out).group(1))
        status, out = ipp(OPEN, ipp_test("Send-Document", op_attrs=[
            ("integer", "job-id", job), ("boolean", "last-document", "true"),
            ("mimeMediaType", "document-format", "application/pdf")], document=True),
            remote=True, document=doc)
        self.assertEqual("successful-ok", status, out[-2000:])
        self.assertEqual(pdf, Envelope(app.LISTENER.get()).body)

        # One's own held job may be cancelled.
        job = held_job(OPEN, "alice")
        status, out = ipp(OPEN, ipp_test("Cancel-Job", op_attrs=[("integer", "job-id", job)]),
                          remote=True)
        self.assertEqual("successful-ok", status, out[-2000:])

    def test_administration_refused_over_ipp(self):
        before, names = printer_state(OPEN), printers(OPEN)
        for op, attrs, pattrs, target in ADMIN_OPS:
            with self.subTest(op):
                status, out = ipp(OPEN, ipp_test(op, op_attrs=attrs, printer_attrs=pattrs,
                                                 target=target), remote=True, target=target)
                self.assertIn(status, ("client-error-forbidden", "client-error-not-authorized"),
                              out[-2000:])
        self.assertEqual(before, printer_state(OPEN))
        self.assertEqual(names, printers(OPEN))
        self.assertIsNone(OPEN.proc.poll())

        # Another user's held job stays as it is.
        job = held_job(OPEN, "bob")
        for op in ("Cancel-Job", "Release-Job"):
            with self.subTest(op):
                status, out = ipp(OPEN, ipp_test(op, user="alice",
                                                 op_attrs=[("integer", "job-id", job)]),
                                  remote=True)
                self.assertIn(status, ("client-error-forbidden", "client-error-not-authorized"),
                              out[-2000:])
        self.assertEqual("pending-held", job_state(OPEN, job))
        # (PAPPL keeps the printer's connection open while a job waits.)
        status, out = ipp(OPEN, ipp_test("Cancel-Job", user="bob",
                                         op_attrs=[("integer", "job-id", job)]), remote=False)
        self.assertEqual("successful-ok", status, out[-2000:])

    def test_administration_refused_on_the_web(self):
        for path in ("/", "/%s/" % app.QUEUE):
            with self.subTest(path):
                self.assertEqual(200, web(OPEN, path, remote=True))
        for path in ADMIN_PAGES:
            with self.subTest(path):
                self.assertEqual(403, web(OPEN, path, remote=True))
        names, before = printers(OPEN), printer_state(OPEN)
        # Forms posted to the pages (PAPPL checks no session for these
        # without a password): adding a printer, holding new jobs.
        self.assertEqual(403, web(OPEN, "/addprinter", remote=True,
                                  data="printer_name=intruder&driver_name=kq_pdf_pjl&"
                                       "device_uri=socket://127.0.0.1:9"))
        self.assertEqual(403, web(OPEN, "/%s/" % app.QUEUE, remote=True,
                                  data="action=hold-new-jobs"))
        self.assertEqual(names, printers(OPEN))
        self.assertEqual(before, printer_state(OPEN))


class T2Local(unittest.TestCase):
    """From loopback the same pages and operations work."""

    def test_local_administration(self):
        for path in ("/logfile.txt", "/%s/printing" % app.QUEUE, "/config"):
            with self.subTest(path):
                self.assertIn(web(OPEN, path, remote=False), (200, 206))
        for op in ("Pause-Printer", "Resume-Printer"):
            status, out = ipp(OPEN, ipp_test(op), remote=False)
            self.assertEqual("successful-ok", status, out[-2000:])
        job = held_job(OPEN, "bob")
        status, out = ipp(OPEN, ipp_test("Cancel-Job", user="carol",
                                         op_attrs=[("integer", "job-id", job)]), remote=False)
        self.assertEqual("successful-ok", status, out[-2000:])


REFUSED = ("client-error-forbidden", "client-error-not-authorized")


class T2bLocalUsers(unittest.TestCase):
    """Over 127.0.0.1 a local user is known by its socket: outside the
    administrators' group it prints but does not administer; a member of the
    group and the application's own user administer."""

    def test_user_outside_the_group(self):
        user = USERS.plain
        names, before = printers(OPEN), printer_state(OPEN)
        _s, out = ipp(OPEN, ipp_test("Get-Printer-Attributes", op_attrs=[
            ("keyword", "requested-attributes", "printer-id")]), remote=False)
        kq_id = printer_id(out)
        for op, attrs, pattrs, target in (
                ("Create-Printer",) + create_printer("intruder", "socket://127.0.0.1:22")
                + ("system",),
                ("Delete-Printer", [("integer", "printer-id", kq_id)], [], "system"),
                ("Set-Printer-Attributes", [], [("keyword", "kq-layout-default", "booklet")],
                 "printer"),
                ("Pause-Printer", [], [], "printer")):
            with self.subTest(op):
                status, out = ipp(OPEN, ipp_test(op, user=user, op_attrs=attrs,
                                                 printer_attrs=pattrs, target=target),
                                  remote=False, target=target, user=user)
                self.assertIn(status, REFUSED, out[-2000:])
        for path in ("/logfile.txt", "/addprinter", "/config"):
            with self.subTest(path):
                self.assertEqual(403, web(OPEN, path, remote=False, as_local=user))
        self.assertEqual(403, web(OPEN, "/addprinter", remote=False, as_local=user,
                                  data=add_printer_form(OPEN, "intruder")))
        self.assertEqual(names, printers(OPEN))
        self.assertEqual(before, printer_state(OPEN))

        # Printing and one's own job stay open; another user's job does not.
        app.LISTENER.drain()
        pdf = make_pdf(1, "Local user")
        doc = OPEN.document("local.pdf", pdf)
        status, out = ipp(OPEN, ipp_test("Print-Job", user=user, op_attrs=[
            ("mimeMediaType", "document-format", "application/pdf")], document=True),
            remote=False, document=doc, user=user)
        self.assertEqual("successful-ok", status, out[-2000:])
        self.assertEqual(pdf, Envelope(app.LISTENER.get()).body)
        own, other = held_job(OPEN, user), held_job(OPEN, "bob")
        for job, expected in ((other, REFUSED), (own, ("successful-ok",))):
            status, out = ipp(OPEN, ipp_test("Cancel-Job", user=user,
                                             op_attrs=[("integer", "job-id", job)]),
                              remote=False, user=user)
            self.assertIn(status, expected, out[-2000:])
        self.assertEqual("pending-held", job_state(OPEN, other))
        status, out = ipp(OPEN, ipp_test("Cancel-Job", user="bob",
                                         op_attrs=[("integer", "job-id", other)]), remote=False)
        self.assertEqual("successful-ok", status, out[-2000:])

    def test_group_member_and_application_user(self):
        for user in (USERS.member, OPEN.user.pw_name):
            with self.subTest(user=user):
                names, before = printers(OPEN), printer_state(OPEN)
                name = "madeby" + user
                attrs, pattrs = create_printer(name, "socket://127.0.0.1:9")
                status, out = ipp(OPEN, ipp_test("Create-Printer", user=user, op_attrs=attrs,
                                                 printer_attrs=pattrs, target="system"),
                                  remote=False, target="system", user=user)
                self.assertEqual("successful-ok", status, out[-2000:])
                self.assertEqual(sorted(names + [name]), printers(OPEN))
                # (Create-Printer's answer gives printer-id 0.)
                _s, out = ipp(OPEN, ipp_test("Get-Printer-Attributes", op_attrs=[
                    ("keyword", "requested-attributes", "printer-id")]), remote=False, queue=name)
                status, out = ipp(OPEN, ipp_test(
                    "Delete-Printer", user=user, op_attrs=[("integer", "printer-id",
                                                            printer_id(out))], target="system"),
                    remote=False, target="system", user=user)
                self.assertEqual("successful-ok", status, out[-2000:])
                self.assertEqual(names, printers(OPEN))

                layout = dict(before)["kq-layout-default"]
                for value in ("booklet", layout):
                    status, out = ipp(OPEN, ipp_test(
                        "Set-Printer-Attributes", user=user,
                        printer_attrs=[("keyword", "kq-layout-default", value)]),
                        remote=False, user=user)
                    self.assertEqual("successful-ok", status, out[-2000:])
                    self.assertEqual(value, dict(printer_state(OPEN))["kq-layout-default"])

                self.assertIn(web(OPEN, "/logfile.txt", remote=False, as_local=user), (200, 206))
                self.assertIn(web(OPEN, "/addprinter", remote=False, as_local=user,
                                  data=add_printer_form(OPEN, "web" + name, user)), (200, 302))
                self.assertEqual(sorted(names + ["web" + name]), printers(OPEN))
                OPEN.run("delete", "-d", "web" + name)


class T2cPrivateJobs(unittest.TestCase):
    """A job's name and user are for its owner and administrators only."""

    SECRET = "alice-secret-payroll"

    def test_from_the_second_host(self):
        # mallory follows the printer's job events from the second host.
        status, out = ipp(OPEN, "\n".join([
            "{", "OPERATION Create-Printer-Subscriptions", "GROUP operation-attributes-tag",
            "ATTR charset attributes-charset utf-8",
            "ATTR naturalLanguage attributes-natural-language en",
            "ATTR uri printer-uri $uri", 'ATTR name requesting-user-name "mallory"',
            "GROUP subscription-attributes-tag", "ATTR keyword notify-pull-method ippget",
            "ATTR keyword notify-events job-created,job-state-changed",
            "ATTR integer notify-lease-duration 300", "}"]) + "\n", remote=True)
        m = re.search(r"notify-subscription-id \(integer\) = (\d+)", out)
        self.assertTrue(m, out[-2000:])
        sub = m.group(1)
        job = held_job(OPEN, "alice", name=self.SECRET)
        try:
            queries = [
                ("Get-Jobs", [("keyword", "which-jobs", "all"), ("boolean", "my-jobs", "false"),
                              ("keyword", "requested-attributes", "all")]),
                ("Get-Job-Attributes", [("integer", "job-id", job),
                                        ("keyword", "requested-attributes", "all")]),
                ("Get-Notifications", [("integer", "notify-subscription-ids", sub),
                                       ("boolean", "notify-wait", "false")]),
            ]
            # (who asks, from the second host?, sees the values?)
            for user, remote, sees, ops in (
                    ("mallory", True, False, queries),
                    ("alice", True, True, queries[:2]),
                    ("mallory", False, True, queries)):       # root, on loopback
                for op, attrs in ops:
                    with self.subTest(user=user, remote=remote, op=op):
                        _status, out = ipp(OPEN, ipp_test(op, user=user, op_attrs=attrs),
                                           remote=remote)
                        answer = out.partition("RECEIVED")[2]
                        self.assertRegex(answer, r"(job-id|notify-job-id) \(integer\) = %d\b"
                                         % job, out[-2000:])
                        if sees:
                            self.assertIn(self.SECRET, answer)
                            self.assertIn("job-originating-user-name (nameWithoutLanguage)"
                                          " = alice", answer)
                        else:
                            for text in (self.SECRET, "job-name", "job-originating-user-name",
                                         "document-name", "kq-private"):
                                self.assertNotIn(text, answer)

            code, page = web(OPEN, "/%s/" % app.QUEUE, remote=True, page=True)
            self.assertEqual(200, code)
            self.assertNotIn(self.SECRET, page)
            self.assertIn("Withheld", page)
            code, page = web(OPEN, "/%s/" % app.QUEUE, remote=False, page=True)
            self.assertEqual(200, code)
            self.assertIn(self.SECRET, page)
        finally:
            ipp(OPEN, ipp_test("Cancel-Job", user="alice", op_attrs=[("integer", "job-id", job)]),
                remote=False)


class T3PamService(unittest.TestCase):
    """With -o auth-service=: the password opens administration over TLS."""

    def test_auth_service(self):
        if PAM is None:
            self.skipTest("no PAM service")
        # Plain HTTP: PAPPL asks for an encrypted connection first.
        self.assertNotEqual(200, web(PAM, "/config", remote=True))
        self.assertEqual(401, web(PAM, "/config", remote=True, tls=True))
        self.assertEqual(401, web(PAM, "/logfile.txt", remote=True, tls=True,
                                  user="root:wrong"))
        self.assertIn(web(PAM, "/logfile.txt", remote=True, tls=True,
                          user="root:" + PAM_PASSWORD), (200, 206))
        self.assertEqual(200, web(PAM, "/", remote=True))
        # A local user outside the administrators' group may log in too (on
        # loopback PAPPL asks for no encryption).
        self.assertEqual(401, web(PAM, "/logfile.txt", remote=False, as_local=USERS.plain))
        self.assertIn(web(PAM, "/logfile.txt", remote=False, as_local=USERS.plain,
                          user="root:" + PAM_PASSWORD), (200, 206))
        # Printing needs no password.
        app.LISTENER.drain()
        pdf = make_pdf(1, "PAM")
        doc = PAM.document("pam.pdf", pdf)
        status, out = ipp(PAM, ipp_test("Print-Job", op_attrs=[
            ("mimeMediaType", "document-format", "application/pdf")], document=True),
            remote=True, document=doc)
        self.assertEqual("successful-ok", status, out[-2000:])
        self.assertEqual(pdf, Envelope(app.LISTENER.get()).body)
        status, out = ipp(PAM, ipp_test("Pause-Printer"), remote=True)
        self.assertNotEqual("successful-ok", status, out[-2000:])


class T4ControlSocket(unittest.TestCase):
    """The control socket is its owner's, and a second server is refused."""

    def test_socket_mode_and_second_server(self):
        sock = os.path.join(OPEN.runtime, "kqpjl-app.sock")
        st = os.stat(sock)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(0o600, stat.S_IMODE(st.st_mode))
        self.assertEqual(0o700, stat.S_IMODE(os.stat(OPEN.runtime).st_mode))
        if OPEN.user:
            self.assertEqual(OPEN.user.pw_uid, st.st_uid)
        out = subprocess.run(
            [OPEN.program, "server", "-o", "server-port=%d" % app.free_port(),
             "-o", "listen-hostname=127.0.0.1", "-o", "log-file=-",
             "-o", "spool-directory=" + OPEN.spool, "-o", "state-file=" + OPEN.state],
            env=OPEN.env(), capture_output=True, text=True, timeout=CMD_TIMEOUT,
            preexec_fn=app._child_preexec(OPEN.user))
        self.assertNotEqual(0, out.returncode)
        self.assertIn("ERROR: A kqpjl-app server already runs on " + sock, out.stderr)
        # The first server still answers on its socket.
        self.assertIn("Running", OPEN.run("status").stdout)
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))

    def test_server_leaves_no_lock(self):
        root = os.path.join(os.path.dirname(OPEN.root), "locks")
        os.makedirs(root)
        other = app.App(root)
        other.start()
        self.assertIn("kqpjl-app.sock.lock", os.listdir(other.runtime))
        other.stop()
        self.assertNotIn("kqpjl-app.sock.lock", os.listdir(other.runtime))


class T5Unit(unittest.TestCase):
    """The shipped systemd unit is valid and keeps the service confined."""

    def test_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("no systemd-analyze")
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps",
                           "kqpjl-app", "kqpjl-app.service.in")
        work = tempfile.mkdtemp(prefix="kqunit-")
        try:
            with open(src) as f:
                text = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@",
                                        os.path.dirname(os.path.abspath(UNIT_APP)))
            unit = os.path.join(work, "kqpjl-app.service")
            with open(unit, "w") as f:
                f.write(text)
            # The manual page comes with the package, not with the build.
            out = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                                 capture_output=True, text=True, timeout=CMD_TIMEOUT)
            self.assertEqual((0, ""), (out.returncode, out.stdout + out.stderr))
            out = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                                 capture_output=True, text=True, timeout=CMD_TIMEOUT)
            m = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)", out.stdout)
            self.assertTrue(m, out.stdout[-2000:] + out.stderr)
            self.assertIn(m.group(2), ("OK", "SAFE"), out.stdout[-3000:])
        finally:
            shutil.rmtree(work, ignore_errors=True)


def write_pam_service(root):
    """A PAM service of this test: pam_exec accepts the one password."""
    name = "kqpjl-app-test-%06x" % random.getrandbits(24)
    check = os.path.join(root, "pam-check.sh")
    with open(check, "w") as f:
        f.write('#!/bin/sh\nread -r pw\n[ "$pw" = "%s" ]\n' % PAM_PASSWORD)
    os.chmod(check, 0o755)
    path = os.path.join("/etc/pam.d", name)
    with open(path, "w") as f:
        f.write("auth required pam_exec.so expose_authtok quiet %s\n"
                "auth required pam_permit.so\naccount required pam_permit.so\n" % check)
    return name, path


def main():
    global NS, OPEN, PAM, UNIT_APP, USERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    UNIT_APP = args.app
    if os.geteuid() != 0:
        # Without root only the unit is checked: no second host, no PAM service.
        prog = unittest.main(argv=[sys.argv[0], "T5Unit"] + rest, exit=False, verbosity=2)
        print("SKIP: the second host needs root (network namespaces)", file=sys.stderr)
        return SKIP if prog.result.wasSuccessful() else 1
    for tool in ("ip", "curl", "ipptool"):
        if not shutil.which(tool):
            print("ERROR: %s is missing: run scripts/deps.sh" % tool, file=sys.stderr)
            return 1
    app.ARGS = args
    root = tempfile.mkdtemp(prefix="kqaccess-")
    os.chmod(root, 0o755)             # the instances run as an unprivileged user
    pam_file = None
    ok = False
    instances = []
    try:
        NS = Netns()
        USERS = LocalUsers()
        USERS.make()
        app.LISTENER = app.Listener()
        OPEN = start_app(os.path.join(root, "open"), ["-o", "admin-group=" + USERS.group])
        instances.append(OPEN)
        app.APP = OPEN
        if os.path.isdir("/etc/pam.d") and any(
                os.path.exists(os.path.join(d, "pam_exec.so"))
                for d in ("/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                          "/usr/lib/security")):
            service, pam_file = write_pam_service(root)
            PAM = start_app(os.path.join(root, "pam"), ["-o", "auth-service=" + service])
            instances.append(PAM)
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
        if not ok:
            for inst in instances:
                print(inst.log_tail(40), file=sys.stderr)
    finally:
        for inst in instances:
            inst.stop()
        if app.LISTENER is not None:
            app.LISTENER.close()
        if pam_file:
            os.unlink(pam_file)
        if NS is not None:
            NS.remove()
        if USERS is not None:
            USERS.remove()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
