#!/usr/bin/python3
"""End-to-end test of the printer driver under a real, private CUPS scheduler.

A cupsd of its own (temporary ServerRoot, spool, logs, cache, state and a
ServerBin holding the built filters and the system's socket backend) listens on
127.0.0.1 only.  A queue using the built PPD points at a listener of this test
that plays the printer's raw port; jobs are sent with lp and the PJL envelopes
the listener receives are checked.

Usage: test_cups_e2e.py --kqpdfpjl F --kqpspjl F --pdftopdfkq F --kqholdkey F
                        --ppd F [unittest args]
"""

import argparse
import glob
import html
import http.client
import json
import os
import pwd
import queue
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import ctypes
import fcntl
import tempfile
import threading
import time
import unittest
import zlib

ARGS = None

UEL_JOB = b"\x1b%-12345X@PJL JOB MODE=PRINTER\n"
ENTER_PDF = b"@PJL ENTER LANGUAGE=PDF\n"
TRAILER = b"\x1b%-12345X@PJL EOJ\n"

QUEUE = "kqtest"
JOB_TIMEOUT = 60.0       # seconds for one job to finish in the scheduler
CMD_TIMEOUT = 60.0       # seconds for one client command
FILTERS = ("kqpdfpjl", "kqpspjl", "pdftopdfkq")
HELPERS = ("kqpdfpages", "kqpspjl-options.so")  # run by the filters from their own folder, never by the scheduler
IS_ROOT = os.geteuid() == 0


# ---------------------------------------------------------------- documents

def make_pdf(pages, label, count=None):
    """A small, valid PDF with one line of text per page; its page tree
    claims count pages (by default, the true number)."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for n in range(pages):
        text = ("BT /F1 24 Tf 72 720 Td (%s page %d) Tj ET" % (label, n + 1)).encode()
        objs.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
        content = len(objs)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                    b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % content)
        kids.append(b"%d 0 R" % len(objs))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(kids), pages if count is None else count)
    return pdf_of_objects(objs)


def pdf_of_objects(objs):
    """A PDF file of the given objects (numbered from 1, the first the
    catalog), with a classic cross-reference table."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def make_ps(pages):
    lines = ["%!PS-Adobe-3.0", "%%%%Pages: %d" % pages, "%%BoundingBox: 0 0 595 842",
             "%%EndComments"]
    for n in range(pages):
        lines += ["%%%%Page: %d %d" % (n + 1, n + 1),
                  "/Helvetica findfont 24 scalefont setfont",
                  "72 720 moveto (PostScript page %d) show showpage" % (n + 1)]
    lines.append("%%EOF")
    return ("\n".join(lines) + "\n").encode()


def make_png(width, height):
    """An 8-bit RGB PNG with a colour gradient."""
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data +
                struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff))
    rows = b"".join(b"\x00" + bytes(v for x in range(width)
                                    for v in ((x * 7) % 256, (y * 5) % 256, 160))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pdf_images(path):
    """(colour space, bits per component, width, height) of each image of a
    PDF, read with qpdf."""
    out = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", path], capture_output=True,
                         check=True, timeout=CMD_TIMEOUT).stdout
    images = []
    for value in json.loads(out)["qpdf"][1].values():
        d = value.get("stream", {}).get("dict", {}) if isinstance(value, dict) else {}
        if d.get("/Subtype") == "/Image":
            images.append((d.get("/ColorSpace"), d.get("/BitsPerComponent"),
                           d.get("/Width"), d.get("/Height")))
    return images


# ---------------------------------------------------------------- envelope

class Envelope:
    """A PJL job as received by the printer: header, PDF body, trailer."""

    def __init__(self, data):
        self.data = data
        end = data.find(ENTER_PDF)
        self.valid = data.startswith(UEL_JOB) and end >= 0 and data.endswith(TRAILER)
        if not self.valid:
            self.header, self.body, self.lines = b"", b"", []
            return
        self.header = data[:end + len(ENTER_PDF)]
        self.body = data[len(self.header):len(data) - len(TRAILER)]
        self.lines = self.header.decode("latin-1").split("\n")[:-1]

    def fsiz(self):
        for line in self.lines:
            m = re.fullmatch(r'@PJL SET JOBATTR="@FSIZ=(\d+)"', line)
            if m:
                return int(m.group(1))
        return None


def split_envelopes(data):
    """The envelopes of one connection to the printer (a job of several
    documents sends one per document, a job of more copies than the printer
    takes at once one per 999 copies): a list of Envelope, or [] if the data
    is not a sequence of whole envelopes of the announced lengths."""
    envs = []
    while data:
        end = data.find(ENTER_PDF)
        if not data.startswith(UEL_JOB) or end < 0:
            return []
        head = end + len(ENTER_PDF)
        size = Envelope(data[:head] + TRAILER).fsiz()
        whole = head + (size or 0) + len(TRAILER)
        if size is None or data[head + size:whole] != TRAILER:
            return []
        envs.append(Envelope(data[:whole]))
        data = data[whole:]
    return envs


# ---------------------------------------------------------------- IPP

def ipp_request(port, resource, op, attrs, document=b"", timeout=10, connected=None):
    """Send one IPP request to the scheduler: attrs are (tag, name, value)
    attributes after the charset and language (value bytes, or an int for
    integer and enum tags; a tag below 0x10 starts a group), then the
    document; connected(), when given, is called once connected, before the
    request is sent.  Returns the status code and the response as groups,
    each a list of (tag, name, value) with the name of a continued value
    repeated."""
    def attr(tag, name, value):
        if isinstance(value, int):
            value = struct.pack(">i", value)
        return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value

    req = struct.pack(">BBHI", 2, 0, op, 1) + b"\x01"
    req += attr(0x47, b"attributes-charset", b"utf-8")
    req += attr(0x48, b"attributes-natural-language", b"en")
    for tag, name, value in attrs:
        req += struct.pack(">B", tag) if tag < 0x10 else attr(tag, name, value)
    req += b"\x03" + document
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if connected:
            conn.connect()
            connected()
        conn.request("POST", resource, req, {"Content-Type": "application/ipp"})
        resp = conn.getresponse().read()
    finally:
        conn.close()
    status = struct.unpack(">H", resp[2:4])[0]
    groups, pos, name = [], 8, b""
    while pos < len(resp):
        tag = resp[pos]
        pos += 1
        if tag < 0x10:          # group delimiter
            if tag == 0x03:
                break
            groups.append([])
            continue
        nlen = struct.unpack(">H", resp[pos:pos + 2])[0]
        pos += 2
        if nlen:
            name = resp[pos:pos + nlen]
        pos += nlen
        vlen = struct.unpack(">H", resp[pos:pos + 2])[0]
        pos += 2
        value = resp[pos:pos + vlen]
        pos += vlen
        if tag in (0x21, 0x23) and vlen == 4:
            value = struct.unpack(">i", value)[0]
        if groups:
            groups[-1].append((tag, name, value))
    return status, groups


def ipp_job_state(port, job_id):
    """job-state and job-state-reasons of a job, by Get-Job-Attributes."""
    uri = ("ipp://127.0.0.1:%d/printers/%s" % (port, QUEUE)).encode()
    _, groups = ipp_request(port, "/jobs", 0x0009, [
        (0x45, b"printer-uri", uri), (0x21, b"job-id", job_id),
        (0x44, b"requested-attributes", b"job-state"), (0x44, b"", b"job-state-reasons")])
    state, reasons = None, []
    for group in groups:
        for tag, name, value in group:
            if name == b"job-state" and tag == 0x23:
                state = value
            elif name == b"job-state-reasons":
                reasons.append(value.decode())
    return state, reasons


def job_messages(job_id):
    """What the programs of a job (its filters and backend) wrote to
    standard error, as the scheduler logs it: (level letter, text) of the
    job's "[Job N]" lines, less the scheduler's own records of each
    program's argument vector and environment, which hold the job's options
    whatever the driver does."""
    pat = re.compile(r"^(\w) \[[^\]]*\] \[Job %d\] (.*)$" % job_id, re.M)
    return [(level, text.replace('\\"', '"')) for level, text in pat.findall(SCHED.log())
            if not re.match(r"(argv|envp)\[\d+\]=", text)]


def secret_messages(job_id, secrets):
    """The job's logged messages that show any of the secrets (a PIN as a
    number of its own, any other text anywhere)."""
    found = []
    for level, text in job_messages(job_id):
        for secret in secrets:
            if (re.search(r"(?<!\d)%s(?!\d)" % re.escape(secret), text) if secret.isdigit()
                    else secret in text):
                found.append(text)
    return found


def ipp_test_file(workdir, operation, dest, op_attrs=(), job_attrs=(), document=None):
    """An ipptool test of one request: its path.  Attributes are
    "syntax name value" lines as ipptool reads them."""
    lines = ["{", "NAME %s" % operation, "OPERATION %s" % operation,
             "GROUP operation-attributes-tag",
             "ATTR charset attributes-charset utf-8",
             "ATTR naturalLanguage attributes-natural-language en",
             "ATTR uri printer-uri ipp://127.0.0.1:%d/printers/%s" % (SCHED.port, dest)]
    lines += ["ATTR " + a for a in op_attrs]
    if job_attrs:
        lines.append("GROUP job-attributes-tag")
        lines += ["ATTR " + a for a in job_attrs]
    if document:
        lines.append("FILE %s" % document)
    lines += ["STATUS successful-ok", "}"]
    fd, path = tempfile.mkstemp(suffix=".test", dir=workdir)
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def ipptool(test, *extra):
    """Run one ipptool test against the private scheduler, in verbose form:
    its output text (it fails the test when the request fails)."""
    proc = run(["ipptool", "-tv"] + list(extra) + ["ipp://127.0.0.1:%d/" % SCHED.port, test],
               check=False)
    out = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        raise AssertionError("ipptool request failed:\n%s%s" % (
            out, proc.stderr.decode(errors="replace")))
    return out


def ipp_print_job(workdir, path, doc_format, job_attrs, dest=QUEUE, user="bob"):
    """Print-Job as a client sends it: the job id."""
    test = ipp_test_file(workdir, "Print-Job", dest,
                         ["name requesting-user-name %s" % user, "name job-name ipp-job",
                          "mimeMediaType document-format %s" % doc_format],
                         job_attrs, path)
    out = ipptool(test)
    m = re.search(r"^\s*job-id \(integer\) = (\d+)$", out, re.M)
    if not m:
        raise AssertionError("no job-id in the Print-Job response:\n" + out)
    return int(m.group(1))


def ipp_printer_attributes(workdir, dest=QUEUE):
    """Get-Printer-Attributes (all): name -> list of value texts."""
    test = ipp_test_file(workdir, "Get-Printer-Attributes", dest,
                         ["keyword requested-attributes all"])
    attrs = {}
    for line in ipptool(test).splitlines():
        m = re.match(r"^\s+([\w-]+) \(([^)]*)\) = (.*)$", line)
        if m:
            attrs[m.group(1)] = m.group(3).split(",")
    return attrs


# ---------------------------------------------------------------- printer

class Listener:
    """The printer's raw port: each connection, read to EOF, is one job.  A
    slow printer (pace > 0) sleeps that many seconds after each read of at
    most 64 KiB; `received` tells how far the current connection has got."""

    def __init__(self, pace=0.0, port=0):
        self.pace = pace
        self.received = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if port:                # a printer restarted on its port
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.jobs = queue.Queue()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        conn.settimeout(JOB_TIMEOUT)
        self.received = 0
        chunks = []
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                self.received += len(chunk)
                self.after_chunk()
        except OSError:
            chunks.append(b"<connection error>")
        finally:
            conn.close()
        self.jobs.put(b"".join(chunks))

    def after_chunk(self):
        """Called after each read: how a slow printer keeps the sender waiting."""
        if self.pace:
            time.sleep(self.pace)

    def drain(self):
        items = []
        while True:
            try:
                items.append(self.jobs.get_nowait())
            except queue.Empty:
                return items

    def close(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(timeout=5)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scheduler:
    """A private cupsd on 127.0.0.1 with a ServerBin of the built filters."""

    def __init__(self, root):
        self.root = root
        self.proc = None
        self.port = None
        d = lambda *p: os.path.join(root, *p)
        self.serverroot, self.spool, self.logdir = d("conf"), d("spool"), d("log")
        self.cache, self.state, self.serverbin = d("cache"), d("state"), d("serverbin")
        self.datadir, self.clientroot, self.home = d("data"), d("client"), d("home")
        self.error_log = d("log", "error_log")
        self.filter_user = "lp" if IS_ROOT else pwd.getpwuid(os.getuid()).pw_name

    def _layout(self):
        # The filters run as lp (when the scheduler runs as root) and must reach
        # the programs, the PPD and the spool: every directory is 0755, and
        # nothing the scheduler checks is group or world writable.
        os.chmod(self.root, 0o755)
        for p in (self.serverroot, self.spool, self.logdir, self.cache, self.state,
                  self.serverbin, self.datadir, self.clientroot, self.home,
                  os.path.join(self.serverroot, "ppd")):
            os.makedirs(p, mode=0o755, exist_ok=True)
            os.chmod(p, 0o755)
        # TempDir (the filters' TMPDIR): sticky and writable by the filter user.
        tmp = os.path.join(self.spool, "tmp")
        os.makedirs(tmp)
        if IS_ROOT:
            os.chown(tmp, 0, pwd.getpwnam("lp").pw_gid)
            os.chmod(tmp, 0o1770)
        # ServerBin: the built filters (copied: owned by us, 0755) beside
        # every other filter of the system, as on a real print server where
        # the distribution's filters compete for each route; the system's
        # socket backend and the helper daemons cupsd runs.
        sysbin = cups_config("--serverbin")
        for sub in ("filter", "backend", "daemon"):
            os.makedirs(os.path.join(self.serverbin, sub), mode=0o755)
        for name in FILTERS + HELPERS:
            dst = os.path.join(self.serverbin, "filter", name)
            shutil.copyfile(built_program(name), dst)
            os.chmod(dst, 0o755)
        sysfilter = os.path.join(sysbin, "filter")
        for name in sorted(os.listdir(sysfilter)):
            if name not in FILTERS + HELPERS:
                os.symlink(os.path.join(sysfilter, name),
                           os.path.join(self.serverbin, "filter", name))
        for sub, name in (("backend", "socket"), ("daemon", "cups-exec"),
                          ("daemon", "cups-driverd")):
            os.symlink(os.path.join(sysbin, sub, name), os.path.join(self.serverbin, sub, name))
        # DataDir: the system's data files, except model/, which holds the
        # built PPD at the path it is installed to (model/kqprinter/).
        sysdata = cups_config("--datadir")
        for entry in os.listdir(sysdata):
            if entry not in ("model", "drv"):
                os.symlink(os.path.join(sysdata, entry), os.path.join(self.datadir, entry))
        model = os.path.join(self.datadir, "model", "kqprinter")
        os.makedirs(model, mode=0o755)
        os.chmod(os.path.join(self.datadir, "model"), 0o755)
        os.chmod(model, 0o755)
        shutil.copyfile(ARGS.ppd, os.path.join(model, "kqprinter.ppd"))
        os.chmod(os.path.join(model, "kqprinter.ppd"), 0o644)

    def _write_conf(self):
        with open(os.path.join(self.serverroot, "cupsd.conf"), "w") as f:
            f.write(f"""LogLevel debug
MaxLogSize 0
Listen 127.0.0.1:{self.port}
Browsing No
BrowseLocalProtocols none
WebInterface No
HostNameLookups Off
DefaultPaperSize None
PreserveJobHistory Yes
DefaultPolicy kqtest
<Location />
  Order deny,allow
  Deny all
  Allow 127.0.0.1
</Location>
<Policy kqtest>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
""")
        user = "User lp\nGroup lp\n" if IS_ROOT else ""
        with open(os.path.join(self.serverroot, "cups-files.conf"), "w") as f:
            f.write(f"""{user}ServerRoot {self.serverroot}
RequestRoot {self.spool}
TempDir {os.path.join(self.spool, "tmp")}
CacheDir {self.cache}
StateDir {self.state}
ServerBin {self.serverbin}
DataDir {self.datadir}
ServerKeychain {os.path.join(self.serverroot, "ssl")}
ErrorLog {self.error_log}
AccessLog {os.path.join(self.logdir, "access_log")}
PageLog {os.path.join(self.logdir, "page_log")}
Printcap {os.path.join(self.state, "printcap")}
FatalErrors all -browse
""")
        with open(os.path.join(self.clientroot, "client.conf"), "w") as f:
            f.write(f"ServerName 127.0.0.1:{self.port}\n")

    def edit_conf(self, old, new):
        """Replace a line of the written cupsd.conf (for a variant's _write_conf)."""
        path = os.path.join(self.serverroot, "cupsd.conf")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(old, new))

    def client_env(self):
        """Environment for client tools: only the private scheduler is reachable."""
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CUPS_", "PRINTER", "LP"))}
        env.update(CUPS_SERVER=f"127.0.0.1:{self.port}", CUPS_SERVERROOT=self.clientroot,
                   CUPS_ENCRYPTION="Never", HOME=self.home, LANG="C", LC_ALL="C")
        return env

    def start(self):
        self._layout()
        for _attempt in range(3):
            self.port = free_port()
            self._write_conf()
            if self.launch():
                return
            self.stop()
        raise RuntimeError("private cupsd did not start:\n" + self.log_tail())

    def launch(self, timeout=20.0):
        """Run cupsd on the configuration written; whether it answers."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("CUPS_")}
        with open(os.path.join(self.logdir, "cupsd.stderr"), "ab") as err:
            self.proc = subprocess.Popen(
                ["cupsd", "-f", "-c", os.path.join(self.serverroot, "cupsd.conf"),
                 "-s", os.path.join(self.serverroot, "cups-files.conf")],
                env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                preexec_fn=_scheduler_preexec)
        return self._wait_ready(timeout)

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
            except ProcessLookupError:
                pass
        self.proc = None

    def log(self):
        try:
            with open(self.error_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=60):
        text = self.log()
        try:
            with open(os.path.join(self.logdir, "cupsd.stderr"), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            pass
        return "\n".join(text.splitlines()[-lines:])


def _scheduler_preexec():
    """In the child: own process group, and SIGTERM if this test dies."""
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def built_program(name):
    """Path of a built program: its option, else beside pdftopdfkq."""
    path = getattr(ARGS, name, None)
    return path or os.path.join(os.path.dirname(ARGS.pdftopdfkq), name)


def cups_config(flag):
    return subprocess.run(["cups-config", flag], capture_output=True, text=True,
                          check=True, timeout=CMD_TIMEOUT).stdout.strip()


# Whether /tmp is this test's own (a tmpfs in a private mount namespace):
# then everything in it and in the scheduler's TempDir was made by the
# programs under test, and a leak check can count every file.
PRIVATE_TMP = False


def tmp_files():
    """Temporary files of the programs under test, in /tmp and in the
    scheduler's TempDir.  With a shared /tmp, only the names the filters'
    spool files have; with a private one, everything but the scheduler's
    own folder."""
    tempdir = os.path.join(SCHED.spool, "tmp")
    if PRIVATE_TMP:
        return ({os.path.join("/tmp", e) for e in os.listdir("/tmp")} - {SCHED.root}) | \
               {os.path.join(tempdir, e) for e in os.listdir(tempdir)}
    return set(glob.glob("/tmp/tmp_kqpdf*")) | set(glob.glob(os.path.join(tempdir, "tmp_kqpdf*")))


def leftover_tmp(before, owner):
    """Files new since `before` and still there a moment later.  With a
    shared /tmp, only those owned by `owner`: other programs on the machine
    may use /tmp/tmp_kqpdf* concurrently."""
    new = tmp_files() - before
    if new:
        time.sleep(1.0)
    left = []
    for path in new:
        try:
            if PRIVATE_TMP or pwd.getpwuid(os.lstat(path).st_uid).pw_name == owner:
                left.append(path)
        except (FileNotFoundError, KeyError):
            pass
    return sorted(left)


def uses_tmp():
    """Whether this script or a program it was given lives below /tmp, which a
    private /tmp would hide."""
    paths = [os.path.abspath(__file__)] + [os.path.abspath(a) for a in sys.argv[1:]
                                           if a.startswith(("/", "."))]
    return any(os.path.realpath(p).startswith("/tmp/") for p in paths)


def enter_private_tmp():
    """As root, run this script again in a mount namespace of its own with
    an empty tmpfs on /tmp (the scheduler and the filters it starts inherit
    it).  Without root, or where namespaces are refused, it runs as it is."""
    if not IS_ROOT or not shutil.which("unshare") or uses_tmp():
        return
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, timeout=CMD_TIMEOUT)
    if probe.returncode != 0:
        return
    inner = 'mount -t tmpfs -o mode=1777,size=1g kqe2etmp /tmp && exec "$@"'
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "sh", "-c", inner,
                          "sh", sys.executable, os.path.abspath(__file__)] + sys.argv[1:] +
              ["--private-tmp"])


SCHED = None
LISTENER = None


def run(cmd, env=None, input=None, check=True):
    proc = subprocess.run(cmd, env=env or SCHED.client_env(), input=input,
                          capture_output=True, timeout=CMD_TIMEOUT)
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s\n%s" % (
            cmd[0], proc.returncode, proc.stderr.decode(errors="replace"),
            SCHED.log_tail()))
    return proc


def setUpModule():
    global SCHED, LISTENER
    root = tempfile.mkdtemp(prefix="kq-e2e-")
    SCHED = Scheduler(root)
    try:
        LISTENER = Listener()
        SCHED.start()
        uri = f"socket://127.0.0.1:{LISTENER.port}"
        run(["lpadmin", "-p", QUEUE, "-E", "-v", uri, "-P", ARGS.ppd,
             "-o", "printer-error-policy=abort-job"])
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    global SCHED, LISTENER
    try:
        if SCHED is not None:
            SCHED.stop()
    finally:
        if LISTENER is not None:
            LISTENER.close()
        if SCHED is not None:
            shutil.rmtree(SCHED.root, ignore_errors=True)
        SCHED = LISTENER = None


# ---------------------------------------------------------------- tests

class JobBase(unittest.TestCase):
    """Jobs sent to the private scheduler and what the printer receives."""
    maxDiff = None

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kq-e2e-doc-", dir=SCHED.root)
        os.chmod(self.workdir, 0o755)
        LISTENER.drain()

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def submit(self, path, args, dest=QUEUE):
        """Print with lp and wait for the job to finish: (job id, envelope bytes)."""
        out = run(["lp", "-d", dest] + args + [path]).stdout.decode()
        m = re.search(r"request id is %s-(\d+)" % dest, out)
        self.assertIsNotNone(m, out)
        job_id = int(m.group(1))
        return job_id, self.finish(job_id)

    def submit_ipp(self, path, doc_format, attrs, dest=QUEUE, completes=True):
        """Print as an IPP client does (ipptool Print-Job with the job
        attributes `attrs`, each "syntax name value" as ipptool reads it) and
        wait for the job to end: (job id, envelope bytes, or the list of
        what the printer received when the job is not to complete)."""
        job_id = ipp_print_job(self.workdir, path, doc_format, attrs, dest)
        return job_id, self.finish(job_id, completes)

    def finish(self, job_id, completes=True):
        """Wait for a job to end.  A completed job delivered exactly one
        connection to the printer: its bytes.  A job that must not complete
        was aborted: the list of whatever reached the printer."""
        deadline = time.monotonic() + JOB_TIMEOUT
        state, reasons = None, []
        while time.monotonic() < deadline:
            state, reasons = ipp_job_state(SCHED.port, job_id)
            if state is not None and (state >= 7 or (state == 6 and not completes)):
                break
            time.sleep(0.2)
        if not completes:
            # A filter that fails stops the job (and may stop the queue):
            # cancel it and take the queue back into service.
            self.assertIn(state, (6, 8), "job %d did not fail (state %s, %s)"
                          % (job_id, state, reasons))
            run(["cancel", str(job_id)], check=False)
            run(["cupsenable", self.job_dest(job_id)])
            time.sleep(1.0)
            return LISTENER.drain()
        self.assertEqual(state, 9, "job %d did not complete (state %s, %s):\n%s"
                         % (job_id, state, reasons, SCHED.log_tail()))
        try:
            data = LISTENER.jobs.get(timeout=10)
        except queue.Empty:
            self.fail("the printer received nothing for job %d" % job_id)
        time.sleep(0.3)
        self.assertEqual(LISTENER.drain(), [], "the printer received more than one job")
        return data

    def started_filters(self, job_id):
        """Names of the filters the scheduler started for a job, in order."""
        pat = re.compile(r"\[Job %d\] Started filter (\S+) \(PID" % job_id)
        deadline = time.monotonic() + 5
        while True:
            names = [os.path.basename(m.group(1)) for m in pat.finditer(SCHED.log())]
            if names or time.monotonic() > deadline:
                return names
            time.sleep(0.2)

    def job_dest(self, job_id):
        """The queue a job was sent to, from the scheduler's log."""
        m = re.search(r'\[Job %d\] Queued on "([^"]+)"' % job_id, SCHED.log())
        return m.group(1) if m else QUEUE

    def check_filters(self, job_id, expected):
        self.assertEqual(self.started_filters(job_id), expected,
                         "job %d took another route" % job_id)

    def check_envelope(self, data):
        env = Envelope(data)
        self.assertTrue(env.valid, "not a PJL/PDF envelope: %r..." % data[:300])
        self.assertEqual(env.fsiz(), len(env.body), env.lines)
        self.assertTrue(env.body.startswith(b"%PDF-"), env.body[:40])
        return env

    def check_lines(self, env, present, absent=()):
        for line in present:
            self.assertIn(line, env.lines)
        for prefix in absent:
            self.assertEqual([l for l in env.lines if l.startswith(prefix)], [], prefix)


class JobCase(JobBase):
    # PDF jobs: header from the job options, document passed byte for byte,
    # chain pdftopdfkq -> kqpdfpjl, one delivery, no temporary file left.
    def test_pdf_jobs(self):
        pin = "73915"
        cases = [
            ("options at once",
             ["-t", "Quarterly report", "-n", "3", "-o", "sides=two-sided-long-edge",
              "-o", "media=A3", "-o", "KQLayout=Center", "-o", "KQStaple=UpperLeftSingle",
              "-o", "KQPunch=On", "-o", "InputSlot=Tray2"],
             ["@PJL SET PAPER=A3", "@PJL SET DUPLEX=ON", "@PJL SET BINDING=LONGEDGE",
              "@PJL SET COPIES=3", "@PJL SET STAPLE=TOPLEFT", "@PJL SET PUNCH=LEFT",
              "@PJL SET AUTOSELECT=OFF", "@PJL SET MEDIASOURCE=TRAY2",
              "@PJL SET OUTBIN=OUTBIN100", "@PJL SET FINISH=ON"],
             ["@PJL SET HOLD", "@PJL SET QTY"]),
            ("2up forces A4, short edge",
             ["-o", "KQLayout=2up", "-o", "media=A3", "-o", "sides=two-sided-short-edge"],
             ["@PJL SET PAPER=A4", '@PJL SET JOBATTR="@LOUT=N2"', "@PJL SET DUPLEX=ON",
              "@PJL SET BINDING=SHORTEDGE"],
             ["@PJL SET PAPER=A3"]),
            ("booklet forces long-edge duplex",
             ["-o", "KQLayout=Booklet", "-o", "sides=two-sided-short-edge"],
             ['@PJL SET JOBATTR="@LOUT=BOOKLET"', "@PJL SET DUPLEX=ON",
              "@PJL SET BINDING=LONGEDGE"],
             ["@PJL SET BINDING=SHORTEDGE"]),
            ("IPP media name",
             ["-o", "media=na_ledger_11x17in"],
             ["@PJL SET PAPER=LEDGER"], []),
            ("IPP A4 name is not taken for Auto",
             ["-o", "media=iso_a4_210x297mm", "-o", "KQLayout=Center"],
             ["@PJL SET PAPER=A4"], []),
            ("queue defaults",
             [],
             ["@PJL SET PAPER=A4"],
             ["@PJL SET HOLD", "@PJL SET STAPLE", "@PJL SET PUNCH", "@PJL SET MEDIASOURCE",
              "@PJL SET FINISH", "@PJL SET DUPLEX=ON", "@PJL SET AUTOSELECT=OFF"]),
            ("secure",
             ["-t", "Payroll", "-o", "KQJobType=Secure", "-o", "KQHoldKey=" + self.holdkey(pin),
              "-o", "KQUserName=alice"],
             ["@PJL SET HOLD=STORE", "@PJL SET HOLDTYPE=PRIVATE", '@PJL SET HOLDKEY="%s"' % pin,
              '@PJL SET USERNAME="alice"', '@PJL SET JOBNAME="Payroll"'],
             []),
            ("sample",
             ["-n", "2", "-o", "KQJobType=Sample"],
             ["@PJL SET HOLD=PROOF", "@PJL SET COLLATE=COLLATENORMAL", "@PJL SET QTY=2"],
             ["@PJL SET HOLDKEY", "@PJL SET COPIES"]),
            ("collated copies",
             ["-n", "4", "-o", "KQCollate=True"],
             ["@PJL SET QTY=4"], ["@PJL SET COPIES", "@PJL SET HOLD"]),
        ]
        pdf = make_pdf(2, "KQ test")
        path = self.write("doc.pdf", pdf)
        for name, args, present, absent in cases:
            with self.subTest(name):
                before = tmp_files()
                job_id, data = self.submit(path, args)
                env = self.check_envelope(data)
                self.assertEqual(env.body, pdf, "the document was not passed unchanged")
                self.check_lines(env, present, absent)
                self.assertEqual(self.started_filters(job_id), ["pdftopdfkq", "kqpdfpjl"])
                self.assertEqual(leftover_tmp(before, SCHED.filter_user), [])
                if name == "secure":
                    secure_job = job_id
        # The PIN travels encoded: the scheduler's log must not show it, and
        # what the filters write must show neither it nor its encoded form.
        self.assertIsNone(re.search(r"(?<!\d)%s(?!\d)" % pin, SCHED.log()),
                          "the hold key appears in the scheduler's log")
        self.assertEqual(secret_messages(secure_job, [pin, self.holdkey(pin)]), [])

    def holdkey(self, pin):
        key = run([ARGS.kqholdkey, pin]).stdout.decode().strip()
        self.assertTrue(key and pin not in key, "kqholdkey printed no encoded key")
        return key

    # PostScript: converted to PDF by kqpspjl alone; the PDF is valid and
    # keeps every page.
    def test_postscript_job(self):
        path = self.write("doc.ps", make_ps(3))
        before = tmp_files()
        job_id, data = self.submit(path, ["-n", "2", "-o", "KQOutputMode=Quality2",
                                          "-o", "media=A5"])
        env = self.check_envelope(data)
        self.check_lines(env, ['@PJL SET JOBATTR="@DIPQ=QUALITY2"', "@PJL SET PAPER=A5",
                               "@PJL SET COPIES=2"])
        self.assertEqual(self.started_filters(job_id), ["kqpspjl"])
        inner = self.write("inner.pdf", env.body)
        check = run(["qpdf", "--check", inner], check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        pages = run(["qpdf", "--show-npages", inner]).stdout.decode().strip()
        self.assertEqual(pages, "3")
        self.assertEqual(leftover_tmp(before, SCHED.filter_user), [])


class RouteCase(JobBase):
    """Each document format takes the driver's way although every filter of
    the distribution is installed beside the driver's."""

    def test_each_format_takes_the_drivers_route(self):
        pdf = make_pdf(2, "route")
        jpeg = os.path.join(self.workdir, "photo.jpg")
        subprocess.run(["gs", "-q", "-dSAFER", "-sDEVICE=jpeg", "-r30", "-o", jpeg,
                        self.write("photo-src.pdf", pdf)], check=True, timeout=CMD_TIMEOUT)
        os.chmod(jpeg, 0o644)
        cases = [
            # name, file, document-format, filters, colour image (size) or None
            ("PDF", self.write("doc.pdf", pdf), "application/pdf",
             ["pdftopdfkq", "kqpdfpjl"], None),
            ("PDF, format detected", self.write("auto.pdf", pdf), "application/octet-stream",
             ["pdftopdfkq", "kqpdfpjl"], None),
            ("PostScript", self.write("doc.ps", make_ps(2)), "application/postscript",
             ["kqpspjl"], None),
            ("text", self.write("doc.txt", b"line of text\n" * 80), "text/plain",
             ["texttopdf", "pdftopdfkq", "kqpdfpjl"], None),
            ("JPEG photo", jpeg, "image/jpeg", ["imagetopdf", "pdftopdfkq", "kqpdfpjl"],
             (248, 351)),
            ("PNG image", self.write("pic.png", make_png(120, 80)), "image/png",
             ["imagetopdf", "pdftopdfkq", "kqpdfpjl"], (120, 80)),
        ]
        for name, path, doc_format, filters, image in cases:
            with self.subTest(name):
                before = tmp_files()
                job_id, data = self.submit_ipp(path, doc_format, [])
                env = self.check_envelope(data)
                self.check_filters(job_id, filters)
                if doc_format == "application/pdf":
                    self.assertEqual(env.body, pdf)
                if image:
                    # The picture itself, in colour at its own resolution:
                    # not a page-sized 1-bit raster.
                    images = pdf_images(self.write("body.pdf", env.body))
                    self.assertEqual(images, [("/DeviceRGB", 8) + image])
                self.assertEqual(leftover_tmp(before, SCHED.filter_user), [])


class HostileJobCase(JobBase):
    """Documents that are not what they claim to be."""

    # A PostScript job is a program: what it prints must not reach the
    # scheduler as status lines (queue defaults, printer states, errors).
    def test_postscript_cannot_talk_to_the_scheduler(self):
        ps = (b"%!PS\n"
              b"(PPD: DefaultKQJobType=Sample\\n) print flush\n"
              b"(%stderr) (w) file dup (STATE: +media-empty-error\\n"
              b"ATTR: marker-levels=99\\nERROR: forged by the document\\n) writestring flushfile\n"
              b"/Helvetica findfont 24 scalefont setfont 72 720 moveto (hostile) show showpage\n")
        job_id, data = self.submit(self.write("evil.ps", ps), [])
        self.check_envelope(data)
        self.check_filters(job_id, ["kqpspjl"])
        messages = job_messages(job_id)
        self.assertIn(("D", "PPD: DefaultKQJobType=Sample"), messages)
        self.assertEqual([t for level, t in messages if level in "EW" and "forged" in t], [])
        out = run(["lpoptions", "-p", QUEUE, "-l"]).stdout.decode()
        self.assertIn("KQJobType/Job Type: *Normal Secure Sample", out.splitlines())
        reasons = ipp_printer_attributes(self.workdir).get("printer-state-reasons", [])
        self.assertNotIn("media-empty-error", reasons)
        # The next user's PDF is an ordinary job.
        job_id, data = self.submit(self.write("next.pdf", make_pdf(1, "next")), [])
        self.check_lines(self.check_envelope(data), [], ["@PJL SET HOLD"])

    # Bytes sent as a PDF that are none: the job fails and the printer
    # receives nothing.
    def test_non_pdf_is_refused_before_anything_is_sent(self):
        path = self.write("noise.pdf", bytes(random.Random(7).getrandbits(8) for _ in range(20000)))
        job_id, received = self.submit_ipp(path, "application/pdf", [], completes=False)
        self.assertEqual([d for d in received if UEL_JOB in d], [], "a job reached the printer")
        self.check_filters(job_id, ["pdftopdfkq", "kqpdfpjl"])
        errors = [t for level, t in job_messages(job_id) if level == "E"]
        self.assertIn('The document is not a PDF file (no "%PDF-" in its first 1024 bytes)',
                      errors)


class CancelCase(JobBase):
    """Jobs cancelled by their user under the scheduler."""

    SLOW_QUEUE = "kqslow"

    @classmethod
    def setUpClass(cls):
        cls.printer = Listener(pace=0.01)    # about 6 MB/s
        run(["lpadmin", "-p", cls.SLOW_QUEUE, "-E", "-v",
             "socket://127.0.0.1:%d" % cls.printer.port, "-P", ARGS.ppd])

    @classmethod
    def tearDownClass(cls):
        run(["lpadmin", "-x", cls.SLOW_QUEUE])
        cls.printer.close()

    def lp(self, dest, path):
        out = run(["lp", "-d", dest, path]).stdout.decode()
        m = re.search(r"request id is %s-(\d+)" % dest, out)
        self.assertIsNotNone(m, out)
        return int(m.group(1))

    def wait_until(self, what, check, timeout=JOB_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not check():
            self.assertLess(time.monotonic(), deadline, "timed out waiting for " + what)
            time.sleep(0.05)

    # A cancel while the document is being sent: the socket backend goes on
    # sending what the filter writes, and the filter ends the job, so the
    # printer is never left inside it: the announced length (the rest
    # padded), then the trailer.
    def test_cancel_while_sending_ends_the_job(self):
        doc = make_pdf(1, "cancelled").replace(b"%PDF-1.4\n", b"%PDF-1.4\n%" +
                                               os.urandom(24 << 20).replace(b"\n", b" ") +
                                               b"\n", 1)
        path = self.write("big.pdf", doc)
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.printer.drain()
                self.printer.received = 0
                job_id = self.lp(self.SLOW_QUEUE, path)
                self.wait_until("the printer to receive 1 MiB",
                                lambda: self.printer.received >= 1 << 20)
                run(["cancel", str(job_id)])
                try:
                    data = self.printer.jobs.get(timeout=JOB_TIMEOUT)
                except queue.Empty:
                    self.fail("the printer connection did not end")
                env = Envelope(data)
                self.assertTrue(env.valid, "the job was not ended: ...%r" % data[-60:])
                self.assertEqual(env.fsiz(), len(doc))
                self.assertEqual(len(env.body), len(doc))
                # The document up to the cancel, then padding.
                kept = next((i for i, (a, b) in enumerate(zip(env.body, doc)) if a != b),
                            len(doc))
                self.assertGreaterEqual(kept, 1 << 20)
                self.assertLess(kept, len(doc), "the whole document was sent")
                self.assertEqual(env.body[kept:].strip(b"\0"), b"")

    # A cancel while Ghostscript converts a PostScript job: the converter
    # and everything it started end, and none of its temporary files stay.
    def test_cancel_while_converting_leaves_nothing(self):
        ps = b"%!PS\n0 1 1 2000000000 { add } for pop\nshowpage\n"
        path = self.write("loop.ps", ps)
        before = tmp_files()
        job_id = self.lp(QUEUE, path)
        self.wait_until("Ghostscript to start", lambda: self.converters() != [])
        time.sleep(1.0)
        run(["cancel", str(job_id)])
        ended = re.compile(r"\[Job %d\] PID \d+ \(\S*/kqpspjl\) " % job_id)
        self.wait_until("kqpspjl to end", lambda: ended.search(SCHED.log()), timeout=20)
        self.assertEqual(self.converters(), [], "the converter outlived the filter")
        self.assertEqual(leftover_tmp(before, SCHED.filter_user), [])
        self.assertEqual(LISTENER.drain(), [], "a cancelled job reached the printer")

    def converters(self):
        """Processes whose TMPDIR is a converter's private folder in the
        scheduler's TempDir: Ghostscript converting for a job."""
        private = ("TMPDIR=" + os.path.join(SCHED.spool, "tmp", "kqps2pdf-")).encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if any(v.startswith(private) for v in f.read().split(b"\0")):
                        found.append(int(pid))
            except OSError:
                pass
        return found


class IppJobCase(JobBase):
    """Jobs as IPP clients send them: standard attributes only."""

    FINE_QUEUE = "kqfine"     # defaults High Quality, Black, the printer's paper type
    OLD_QUEUE = "kqolder"     # made from the PPD as it was, paper type as KQMediaType

    @classmethod
    def setUpClass(cls):
        run(["lpadmin", "-p", cls.FINE_QUEUE, "-E", "-v", "socket://127.0.0.1:%d" % LISTENER.port,
             "-P", ARGS.ppd, "-o", "printer-error-policy=abort-job",
             "-o", "KQOutputMode=Quality2", "-o", "KQColorMode=Black",
             "-o", "MediaType=Printer"])
        with open(ARGS.ppd, encoding="utf-8") as f:
            text = f.read()
        older = os.path.join(SCHED.root, "kqolder.ppd")
        with open(older, "w", encoding="utf-8") as f:
            f.write(re.sub(r"(\*|\*Default|\.|Translation )MediaType\b", r"\1KQMediaType", text))
        run(["lpadmin", "-p", cls.OLD_QUEUE, "-E", "-v", "socket://127.0.0.1:%d" % LISTENER.port,
             "-P", older, "-o", "printer-error-policy=abort-job"])

    @classmethod
    def tearDownClass(cls):
        run(["lpadmin", "-x", cls.FINE_QUEUE])
        run(["lpadmin", "-x", cls.OLD_QUEUE])

    # What a client is offered: the standard attributes the queue advertises.
    def test_printer_attributes(self):
        attrs = ipp_printer_attributes(self.workdir)
        expected = {
            "finishings-supported": {"none", "staple", "punch", "staple-top-left",
                                     "staple-dual-left", "staple-dual-top", "punch-dual-left"},
            "print-quality-supported": {"draft", "normal", "high"},
            "print-color-mode-supported": {"monochrome", "color"},
            "job-password-supported": {"4"},
            "job-password-encryption-supported": {"none"},
            "printer-resolution-default": {"600dpi"},
            "media-type-supported": {"stationery", "printer"},
        }
        for name, values in expected.items():
            self.assertEqual(set(attrs.get(name, [])), values, name)
        self.assertTrue({"application/pdf", "application/postscript", "text/plain",
                         "image/jpeg", "image/png"} <= set(attrs["document-format-supported"]))

    # Standard attributes reach the header; the queue's defaults stand when
    # a client sends the values it sends with every job.
    def test_standard_attributes_reach_the_header(self):
        speed, standard, quality = ('@PJL SET JOBATTR="@DIPQ=%s"' % q
                                    for q in ("SPEED", "STANDARD", "QUALITY2"))
        colour, grey = "@PJL SET RENDERMODE=AUTOCOLOR", "@PJL SET RENDERMODE=GRAYSCALE"
        cases = [
            # name, queue, job attributes, header lines present, prefixes absent
            ("media-col with size and source", QUEUE,
             ["collection media-col {MEMBER keyword media-source tray-3 MEMBER collection "
              "media-size {MEMBER integer x-dimension 29700 MEMBER integer y-dimension 42000}}"],
             ["@PJL SET PAPER=A3", "@PJL SET AUTOSELECT=OFF", "@PJL SET MEDIASOURCE=TRAY3"], []),
            ("media and sides", QUEUE, ["keyword media iso_a5_148x210mm",
                                        "keyword sides two-sided-short-edge"],
             ["@PJL SET PAPER=A5", "@PJL SET DUPLEX=ON", "@PJL SET BINDING=SHORTEDGE"], []),
            ("staple", QUEUE, ["enum finishings 4"], ["@PJL SET STAPLE=TOPLEFT"],
             ["@PJL SET PUNCH"]),
            ("staple top left", QUEUE, ["enum finishings 20"], ["@PJL SET STAPLE=TOPLEFT"], []),
            ("dual left and punch", QUEUE, ["enum finishings 28,5"],
             ["@PJL SET STAPLE=LEFTDUAL", "@PJL SET PUNCH=LEFT"], []),
            ("dual top and dual-left punch", QUEUE, ["enum finishings 29,74"],
             ["@PJL SET STAPLE=TOPDUAL", "@PJL SET PUNCH=LEFT"], []),
            ("no finishing", QUEUE, ["enum finishings 3"], [],
             ["@PJL SET STAPLE", "@PJL SET PUNCH"]),
            ("draft", QUEUE, ["enum print-quality 3"], [speed, colour], []),
            ("high", QUEUE, ["enum print-quality 5"], [quality, colour], []),
            ("usual values", QUEUE, ["enum print-quality 4", "keyword print-color-mode color"],
             [standard, colour], []),
            ("monochrome", QUEUE, ["keyword print-color-mode monochrome"], [standard, grey], []),
            ("monochrome, high", QUEUE,
             ["keyword print-color-mode monochrome", "enum print-quality 5"], [quality, grey], []),
            ("monochrome, draft", QUEUE,
             ["keyword print-color-mode monochrome", "enum print-quality 3"], [speed, grey], []),
            ("a KQ option wins over the preset", QUEUE,
             ["enum print-quality 5", "keyword KQOutputMode Speed"], [speed], []),
            ("fine queue, usual values", self.FINE_QUEUE,
             ["enum print-quality 4", "keyword print-color-mode color"], [quality, grey], []),
            ("fine queue, nothing sent", self.FINE_QUEUE, [], [quality, grey], []),
            ("fine queue, draft", self.FINE_QUEUE, ["enum print-quality 3",
                                                    "keyword print-color-mode color"],
             [speed, grey], []),
            # A phone's paper type (media-col's media-type), and the queue's.
            ("media-type printer", QUEUE, ["collection media-col {MEMBER keyword media-type "
                                           "printer}"], [], ["@PJL SET MEDIATYPE"]),
            ("media-type stationery", self.FINE_QUEUE,
             ["collection media-col {MEMBER keyword media-type stationery MEMBER collection "
              "media-size {MEMBER integer x-dimension 29700 MEMBER integer y-dimension 42000}}"],
             ["@PJL SET MEDIATYPE=NORMAL", "@PJL SET PAPER=A3"], []),
            ("fine queue, its paper type", self.FINE_QUEUE, [], [], ["@PJL SET MEDIATYPE"]),
        ]
        pdf = make_pdf(2, "ipp")
        path = self.write("doc.pdf", pdf)
        for name, dest, attrs, present, absent in cases:
            with self.subTest(name):
                job_id, data = self.submit_ipp(path, "application/pdf", attrs, dest)
                env = self.check_envelope(data)
                self.assertEqual(env.body, pdf)
                self.check_lines(env, present, absent)
                self.check_filters(job_id, ["pdftopdfkq", "kqpdfpjl"])

    # Paper type under either name: a queue of the older PPD (KQMediaType)
    # still prints its own, and scripts that name KQMediaType keep working
    # on a queue of the current one (MediaType).
    def test_paper_type_under_either_name(self):
        path = self.write("doc.pdf", make_pdf(1, "paper"))
        plain, printer = ["@PJL SET MEDIATYPE=NORMAL"], []
        cases = [
            # queue, lp options, MEDIATYPE lines
            (self.OLD_QUEUE, [], plain),
            (self.OLD_QUEUE, ["-o", "KQMediaType=Printer"], printer),
            (self.OLD_QUEUE, ["-o", "MediaType=Printer"], printer),
            (QUEUE, ["-o", "KQMediaType=Printer"], printer),
            (QUEUE, ["-o", "MediaType=Printer"], printer),
            (self.FINE_QUEUE, ["-o", "KQMediaType=Plain"], plain),
        ]
        for dest, args, lines in cases:
            with self.subTest(dest=dest, args=args):
                _job_id, data = self.submit(path, args, dest)
                env = self.check_envelope(data)
                self.assertEqual([l for l in env.lines if l.startswith("@PJL SET MEDIATYPE")],
                                 lines)

    # Attributes the filters themselves map (PIN printing, collation, N-up).
    def test_attributes_the_filters_map(self):
        pin = "4826"
        cases = [
            # name, job attributes, header lines present, prefixes absent
            ("job-password", ["octetString job-password %s" % pin],
             ["@PJL SET HOLD=STORE", "@PJL SET HOLDTYPE=PRIVATE", '@PJL SET HOLDKEY="%s"' % pin,
              '@PJL SET USERNAME="bob"'], []),
            ("job-password, no encryption", ["octetString job-password %s" % pin,
                                             "keyword job-password-encryption none"],
             ["@PJL SET HOLD=STORE", '@PJL SET HOLDKEY="%s"' % pin], []),
            ("collated copies", ["integer copies 2",
                                 "keyword multiple-document-handling "
                                 "separate-documents-collated-copies"],
             ["@PJL SET QTY=2"], ["@PJL SET COPIES"]),
            ("collate", ["integer copies 3", "boolean collate true"],
             ["@PJL SET QTY=3"], ["@PJL SET COPIES"]),
            ("uncollated copies", ["integer copies 2"], ["@PJL SET COPIES=2"], ["@PJL SET QTY"]),
            ("2-up", ["integer number-up 2"], ['@PJL SET JOBATTR="@LOUT=N2"'], []),
            ("4-up", ["integer number-up 4"], ['@PJL SET JOBATTR="@LOUT=N4"'], []),
            ("6-up is printed 1-up", ["integer number-up 6"],
             ['@PJL SET JOBATTR="@LOUT=NOSCALING"'], []),
        ]
        path = self.write("doc.pdf", make_pdf(2, "ipp"))
        for name, attrs, present, absent in cases:
            with self.subTest(name):
                job_id, data = self.submit_ipp(path, "application/pdf", attrs)
                env = self.check_envelope(data)
                self.check_lines(env, present, absent)
                self.check_filters(job_id, ["pdftopdfkq", "kqpdfpjl"])
                if "number-up 6" in attrs[0]:
                    warnings = [t for level, t in job_messages(job_id) if level == "W"]
                    self.assertEqual(len([t for t in warnings if "number-up" in t]), 1, warnings)
                self.assertEqual(secret_messages(job_id, [pin]), [])

    # What the printer cannot do is printed as the document is, with one
    # warning per attribute; the values clients send anyway warn of nothing.
    def test_attributes_the_printer_cannot_honour(self):
        path = self.write("doc.pdf", make_pdf(1, "ipp"))
        cases = [
            # name, job attributes, attribute names warned about
            ("turned and scaled", ["enum orientation-requested 4", "keyword print-scaling fill"],
             ["orientation-requested", "print-scaling"]),
            ("usual values", ["enum orientation-requested 3", "keyword print-scaling auto"], []),
        ]
        for name, attrs, warned in cases:
            with self.subTest(name):
                job_id, data = self.submit_ipp(path, "application/pdf", attrs)
                self.check_envelope(data)
                warnings = [t for level, t in job_messages(job_id) if level == "W"]
                self.assertEqual(sorted(t.split("=")[0] for t in warnings), warned, warnings)

    # A password that cannot be turned back into the PIN fails the job:
    # a confidential document is never printed openly.
    def test_encrypted_job_password_fails(self):
        path = self.write("doc.pdf", make_pdf(1, "secret"))
        job_id, received = self.submit_ipp(
            path, "application/pdf", ["octetString job-password 0f3a9c",
                                      "keyword job-password-encryption sha2-256"],
            completes=False)
        self.assertEqual([d for d in received if b"%PDF-" in d], [],
                         "the document reached the printer")
        self.check_filters(job_id, ["pdftopdfkq", "kqpdfpjl"])
        self.assertTrue([t for level, t in job_messages(job_id) if level == "E"])
        self.assertEqual(secret_messages(job_id, ["0f3a9c"]), [])

    # page-ranges: the printer gets exactly the selected pages.
    def test_page_ranges(self):
        pdf = make_pdf(5, "ranges")
        path = self.write("doc.pdf", pdf)
        text = self.write("doc.txt", b"".join(b"line %d\n" % n for n in range(1, 300)))
        image = self.write("pic.png", make_png(120, 80))
        ps = self.write("doc.ps", make_ps(3))
        cases = [
            # name, file, format, page-ranges, pages received, filters
            ("one range", path, "application/pdf", "2-3", 2, ["pdftopdfkq", "kqpdfpjl"]),
            ("single pages", path, "application/pdf", "1-1,5-5", 2, ["pdftopdfkq", "kqpdfpjl"]),
            ("open range", path, "application/pdf", "4-2147483647", 2,
             ["pdftopdfkq", "kqpdfpjl"]),
            ("text", text, "text/plain", "2-2", 1, ["texttopdf", "pdftopdfkq", "kqpdfpjl"]),
            # A picture printed as a poster over several pages: imagetopdf's
            # PDF takes the same page selection.
            ("image", image, "image/png", "2-3", 2, ["imagetopdf", "pdftopdfkq", "kqpdfpjl"]),
            ("PostScript", ps, "application/postscript", "2-2", 1, ["kqpspjl"]),
        ]
        for name, doc, doc_format, ranges, pages, filters in cases:
            with self.subTest(name):
                before = tmp_files()
                attrs = ["rangeOfInteger page-ranges %s" % ranges]
                if doc is image:
                    attrs.append("integer scaling 400")
                job_id, data = self.submit_ipp(doc, doc_format, attrs)
                env = self.check_envelope(data)
                self.check_filters(job_id, filters)
                received = run(["qpdf", "--show-npages", self.write("body.pdf", env.body)])
                self.assertEqual(received.stdout.decode().strip(), str(pages))
                self.assertEqual(leftover_tmp(before, SCHED.filter_user), [])
        with self.subTest("lp -P"):
            job_id, data = self.submit(path, ["-P", "3-"])
            env = self.check_envelope(data)
            received = run(["qpdf", "--show-npages", self.write("body.pdf", env.body)])
            self.assertEqual(received.stdout.decode().strip(), "3")
        with self.subTest("outside the document"):
            before = tmp_files()
            job_id, received = self.submit_ipp(path, "application/pdf",
                                               ["rangeOfInteger page-ranges 7-8"],
                                               completes=False)
            self.assertEqual([d for d in received if b"%PDF-" in d], [],
                             "a document reached the printer")
            self.check_filters(job_id, ["pdftopdfkq", "kqpdfpjl"])
            errors = [t for level, t in job_messages(job_id) if level == "E"]
            self.assertIn('The page-ranges value "7-8" asks for page 7, but the document '
                          'has 5 pages', errors)
            self.assertEqual(leftover_tmp(before, SCHED.filter_user), [])


class AccountingCase(JobBase):
    """What the scheduler learns of a job's pages: page_log, the job's
    job-impressions-completed and the user's page quota."""

    QUOTA_QUEUE = "kqquota"

    @classmethod
    def setUpClass(cls):
        run(["lpadmin", "-p", cls.QUOTA_QUEUE, "-E", "-v",
             "socket://127.0.0.1:%d" % LISTENER.port, "-P", ARGS.ppd,
             "-o", "job-page-limit=5", "-o", "job-quota-period=86400"])

    @classmethod
    def tearDownClass(cls):
        run(["lpadmin", "-x", cls.QUOTA_QUEUE])

    def impressions(self, job_id):
        uri = ("ipp://127.0.0.1:%d/printers/%s" % (SCHED.port, QUEUE)).encode()
        _, groups = ipp_request(SCHED.port, "/jobs", 0x0009, [
            (0x45, b"printer-uri", uri), (0x21, b"job-id", job_id),
            (0x44, b"requested-attributes", b"job-impressions-completed")])
        return [v for g in groups for _t, n, v in g if n == b"job-impressions-completed"]

    def page_log(self, job_id):
        """The page_log lines of a job: (queue, user, "total", count)."""
        try:
            with open(os.path.join(SCHED.logdir, "page_log")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [(m[0], m[1], m[3], int(m[4])) for m in
                re.findall(r"^(\S+) (\S+) (\d+) \[[^\]]*\] (\S+) (\d+)", text, re.M)
                if int(m[2]) == job_id]

    # Every route reports the document's pages times the copies; copies past
    # the printer's maximum print exactly, as several jobs; a queue's page
    # quota refuses the job past its limit at submission.
    def test_pages_are_counted_and_quotas_hold(self):
        pdf = self.write("doc.pdf", make_pdf(3, "counted"))
        ps = self.write("doc.ps", make_ps(2))
        cases = [
            # name, file, format, attributes, copies of each envelope, impressions
            ("PDF", pdf, "application/pdf", ["integer copies 2"], [2], 6),
            ("PostScript", ps, "application/postscript", ["integer copies 3"], [3], 6),
            ("PDF, page ranges", pdf, "application/pdf",
             ["rangeOfInteger page-ranges 2-3"], [1], 2),
            ("1000 copies", pdf, "application/pdf", ["integer copies 1000"], [999, 1], 3000),
        ]
        for name, path, doc_format, attrs, copies, impressions in cases:
            with self.subTest(name):
                job_id, data = self.submit_ipp(path, doc_format, attrs)
                envs = split_envelopes(data)
                self.assertEqual([[l for l in e.lines if l.startswith("@PJL SET COPIES=")]
                                  for e in envs],
                                 [["@PJL SET COPIES=%d" % n] for n in copies], data[:300])
                self.assertEqual(self.impressions(job_id), [impressions])
                deadline = time.monotonic() + 10
                while not self.page_log(job_id) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(self.page_log(job_id),
                                 [(QUEUE, "bob", "total", impressions)])

        with self.subTest("quota"):
            job_id, _data = self.submit_ipp(pdf, "application/pdf", ["integer copies 2"],
                                            dest=self.QUOTA_QUEUE)
            self.assertEqual(self.page_log(job_id), [(self.QUOTA_QUEUE, "bob", "total", 6)])
            with self.assertRaisesRegex(AssertionError, "Quota limit reached"):
                ipp_print_job(self.workdir, pdf, "application/pdf", [], self.QUOTA_QUEUE)
            self.assertEqual(LISTENER.drain(), [], "a job past the quota was printed")


    # A document whose page tree claims fewer pages than it prints (or
    # absurdly many) is charged the pages it prints: in page_log, in
    # job-impressions-completed and against the page quota.
    def test_forged_page_counts_are_charged_their_pages(self):
        cases = [
            # name, pages, claimed, copies
            ("one page claiming none", 1, 0, 5),
            ("three pages claiming two", 3, 2, 1),
            ("two pages claiming 10^12", 2, 10 ** 12, 1),
        ]
        for name, pages, claimed, copies in cases:
            with self.subTest(name):
                pdf = self.write("forged.pdf", make_pdf(pages, "forged", claimed))
                job_id, _data = self.submit_ipp(pdf, "application/pdf",
                                                ["integer copies %d" % copies])
                self.assertEqual(self.impressions(job_id), [pages * copies])
                deadline = time.monotonic() + 10
                while not self.page_log(job_id) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(self.page_log(job_id),
                                 [(QUEUE, "bob", "total", pages * copies)])

        with self.subTest("quota"):
            queue = "kqforged"
            run(["lpadmin", "-p", queue, "-E", "-v",
                 "socket://127.0.0.1:%d" % LISTENER.port, "-P", ARGS.ppd,
                 "-o", "job-page-limit=5", "-o", "job-quota-period=86400"])
            try:
                pdf = self.write("forged.pdf", make_pdf(1, "forged", 0))
                job_id, _data = self.submit_ipp(pdf, "application/pdf",
                                                ["integer copies 5"], dest=queue)
                deadline = time.monotonic() + 10
                while not self.page_log(job_id) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(self.page_log(job_id), [(queue, "bob", "total", 5)])
                with self.assertRaisesRegex(AssertionError, "Quota limit reached"):
                    ipp_print_job(self.workdir, pdf, "application/pdf", [], queue)
                self.assertEqual(LISTENER.drain(), [], "a job past the quota was printed")
            finally:
                run(["lpadmin", "-x", queue])


class QueueCase(unittest.TestCase):
    maxDiff = None

    # The options of the queue, as a client sees them: exact choice keywords
    # and defaults, which the filters rely on.
    def test_queue_options(self):
        expected = {
            "PageSize": ("A4", ["A4", "A3", "A5", "B4", "B5", "Letter", "Legal", "Ledger", "Auto"]),
            "Duplex": ("None", ["None", "DuplexNoTumble", "DuplexTumble"]),
            "InputSlot": ("Auto", ["Auto", "Tray1", "Tray2", "Tray3", "Tray4", "Tray5"]),
            "KQLayout": ("TopLeft", ["Auto", "TopLeft", "Center", "Booklet", "2up", "4up"]),
            "KQOutputMode": ("Standard", ["Standard", "Quality2", "Speed"]),
            "MediaType": ("Plain", ["Plain", "Printer"]),
            "KQColorMode": ("Auto", ["Auto", "Black"]),
            "KQCollate": ("False", ["False", "True"]),
            "KQStaple": ("None", ["None", "UpperLeftSingle", "LeftDouble", "TopDouble"]),
            "KQPunch": ("Off", ["Off", "On"]),
            "KQJobType": ("Normal", ["Normal", "Secure", "Sample"]),
        }
        out = run(["lpoptions", "-p", QUEUE, "-l"]).stdout.decode()
        found = {}
        for line in out.splitlines():
            m = re.match(r"(\w+)/[^:]*: (.*)", line)
            if m:
                choices = m.group(2).split()
                default = [c[1:] for c in choices if c.startswith("*")]
                found[m.group(1)] = (default[0] if default else None,
                                     [c.lstrip("*") for c in choices])
        self.assertEqual(found, expected)

    # As root, the jobs run with a /tmp of their own, so the leak checks
    # see every file the programs under test leave, and nothing else.
    @unittest.skipUnless(IS_ROOT, "a private /tmp needs root")
    def test_tmp_is_private(self):
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("mount namespaces are refused here")
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
        if uses_tmp():
            self.skipTest("the programs under test live below /tmp")
        self.assertTrue(PRIVATE_TMP)
        self.assertIn(("/tmp", "kqe2etmp"), [(m[4], m[-2]) for m in mounts if len(m) > 5])

    # The installed PPD is listed by cups-driverd and usable with lpadmin -m.
    def test_lpinfo_lists_ppd(self):
        out = run(["lpinfo", "-m"]).stdout.decode()
        self.assertIn("kqprinter/kqprinter.ppd Generic KQ PDF PJL Printer", out.splitlines())
        run(["lpadmin", "-p", "kqmodel", "-v", "socket://127.0.0.1:9", "-m",
             "kqprinter/kqprinter.ppd"])
        try:
            out = run(["lpoptions", "-p", "kqmodel", "-l"]).stdout.decode()
            self.assertIn("KQJobType/Job Type: *Normal Secure Sample", out.splitlines())
        finally:
            run(["lpadmin", "-x", "kqmodel"])

    # Run outside the scheduler with no PPD variable, the filter takes the
    # options of the default queue from the scheduler: its PPD defaults.
    def test_filter_falls_back_to_default_queue(self):
        run(["lpadmin", "-p", "kqdefaults", "-E", "-v", "socket://127.0.0.1:9",
             "-P", ARGS.ppd, "-o", "KQOutputMode=Quality2", "-o", "PageSize=A3"])
        run(["lpadmin", "-d", "kqdefaults"])
        workdir = tempfile.mkdtemp(prefix="kq-e2e-doc-", dir=SCHED.root)
        try:
            pdf = make_pdf(1, "fallback")
            path = os.path.join(workdir, "doc.pdf")
            with open(path, "wb") as f:
                f.write(pdf)
            base_env = SCHED.client_env()
            base_env.pop("PPD", None)
            with_ppd = dict(base_env, PPD=ARGS.ppd)
            argv = [ARGS.kqpdfpjl, "1", "alice", "fallback", "1", ""]
            cases = [
                ("file argument", argv + [path], None, base_env, "A3", True),
                ("standard input", argv, pdf, base_env, "A3", True),
                ("PPD variable wins", argv + [path], None, with_ppd, "A4", False),
            ]
            for name, cmd, stdin, env, paper, quality in cases:
                with self.subTest(name):
                    before = tmp_files()
                    proc = run(cmd, env=env, input=stdin)
                    envl = Envelope(proc.stdout)
                    self.assertTrue(envl.valid, proc.stdout[:300])
                    self.assertEqual(envl.body, pdf)
                    self.assertEqual(envl.fsiz(), len(pdf))
                    self.assertIn("@PJL SET PAPER=%s" % paper, envl.lines)
                    self.assertEqual('@PJL SET JOBATTR="@DIPQ=QUALITY2"' in envl.lines, quality,
                                     envl.lines)
                    me = pwd.getpwuid(os.geteuid()).pw_name
                    self.assertEqual(leftover_tmp(before, me), [])
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
            run(["lpadmin", "-d", QUEUE])
            run(["lpadmin", "-x", "kqdefaults"])


class WebScheduler(Scheduler):
    """The private scheduler with CUPS's web interface (its CGI programs)."""

    def _layout(self):
        super()._layout()
        os.symlink(os.path.join(cups_config("--serverbin"), "cgi-bin"),
                   os.path.join(self.serverbin, "cgi-bin"))

    def _write_conf(self):
        super()._write_conf()
        self.edit_conf("WebInterface No", "WebInterface Yes")


class LanguageCase(unittest.TestCase):
    """The PPD's options in the user's language, as a client that localizes
    them shows them: CUPS's own "Set Default Options" page (libcups's
    ppdLocalize, as print dialogs use it, in the browser's language).
    lpoptions of CUPS 2.4 prints the PPD's English texts in every locale."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.sched = WebScheduler(tempfile.mkdtemp(prefix="kq-e2e-web-"))
        try:
            cls.sched.start()
            run(["lpadmin", "-p", "kqlang", "-E", "-v", "socket://127.0.0.1:9", "-P", ARGS.ppd],
                env=cls.sched.client_env())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sched.stop()
        shutil.rmtree(cls.sched.root, ignore_errors=True)

    def options_page(self, language):
        """The queue's options page: {keyword: (label, [choice labels])}, and
        "groups": the group titles."""
        conn = http.client.HTTPConnection("127.0.0.1", self.sched.port, timeout=CMD_TIMEOUT)
        try:
            # The page is a form's answer; the form's session id goes with it.
            conn.request("GET", "/printers/kqlang", headers={"Accept-Language": language})
            page = conn.getresponse().read().decode("utf-8")
            sid = re.search(r'NAME="org.cups.sid" VALUE="(\w+)"', page, re.I).group(1)
            body = "org.cups.sid=%s&OP=set-printer-options&PRINTER_NAME=kqlang" % sid
            conn.request("POST", "/admin/", body=body, headers={
                "Accept-Language": language, "Cookie": "org.cups.sid=" + sid,
                "Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            page = resp.read().decode("utf-8")
            self.assertEqual(resp.status, 200, page)
        finally:
            conn.close()
        options = {}
        for keyword, label, select in re.findall(
                r'<A NAME="(\w+)">([^<]*)</A>:</TH>\s*<TD><SELECT[^>]*>(.*?)</SELECT>',
                page, re.I | re.S):
            options[keyword] = (html.unescape(label), [
                html.unescape(c).strip() for c in re.findall(r"<OPTION[^>]*>([^<]*)", select, re.I)])
        # The PPD's groups come first; CUPS's own (banners, policies) follow.
        groups = [html.unescape(g) for g in re.findall(r"<H3[^>]*>([^<]*)</H3>", page)]
        options["groups"] = groups[:4]
        self.assertTrue(options, page)
        return options

    def test_options_in_the_browsers_language(self):
        cases = [
            ("de", {"PageSize": ("Papierformat", [
                        "A4", "A3", "A5", "B4 (JIS)", "B5 (JIS)", "US Letter", "US Legal",
                        "Ledger (11 x 17 Zoll)", "Automatisch"]),
                    "Duplex": ("Beidseitiger Druck", [
                        "Aus", "Lange Kante (Standard)", "Kurze Kante (Umschlagen)"]),
                    "KQStaple": ("Heften", [
                        "Aus", "1 Heftklammer oben links", "2 Heftklammern links",
                        "2 Heftklammern oben"]),
                    "KQJobType": ("Auftragsart", [
                        "Normaler Druck", "Vertraulicher Druck (PIN)", "Probedruck"]),
                    "groups": ["Allgemein", "Layout und Qualität", "Endverarbeitung",
                               "Auftragsverwaltung"]}),
            ("fr-FR,fr;q=0.9", {"MediaType": ("Type de papier", [
                        "Papier ordinaire", "Réglage de l'imprimante"])}),
            ("es", {"KQColorMode": ("Modo de color", ["Automático", "Blanco y negro"])}),
            ("it", {"KQOutputMode": ("Modalità di stampa", [
                        "Standard", "Alta qualità", "Alta velocità"])}),
            ("ja", {"InputSlot": ("給紙方法", [
                        "自動", "トレイ 1", "トレイ 2", "トレイ 3", "トレイ 4", "トレイ 5"])}),
            ("zh-CN", {"KQLayout": ("页面布局", [
                        "自动", "左上角", "居中", "小册子", "每张 2 页", "每张 4 页"])}),
            ("en", {"KQLayout": ("Page Layout", [
                        "Automatic", "Top Left", "Centered", "Booklet", "2 Pages per Sheet",
                        "4 Pages per Sheet"])}),
        ]
        for language, expected in cases:
            with self.subTest(language):
                options = self.options_page(language)
                for keyword, texts in expected.items():
                    self.assertEqual(options.get(keyword), texts, keyword)


def _terminate(signum, _frame):
    raise SystemExit(128 + signum)   # runs tearDownModule's clean-up


def main():
    global ARGS, PRIVATE_TMP
    signal.signal(signal.SIGTERM, _terminate)
    parser = argparse.ArgumentParser()
    for name in FILTERS + ("kqholdkey", "ppd"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--private-tmp", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tmp-lock", help="lock file (flock) held while /tmp is shared")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.private_tmp:
        enter_private_tmp()
    PRIVATE_TMP = ARGS.private_tmp
    if not PRIVATE_TMP and ARGS.tmp_lock:
        # The machine's /tmp: not beside the process tests (tests/process/private-tmp.sh).
        ARGS.tmp_lock_file = open(ARGS.tmp_lock, "a")
        fcntl.flock(ARGS.tmp_lock_file, fcntl.LOCK_EX)
    for name in FILTERS + ("kqholdkey", "ppd"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    # "cupsd", the client tools and cups-config are system programs.
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    missing = [p for p in ("cupsd", "cups-config", "lp", "lpadmin", "lpinfo", "lpoptions",
                           "ipptool", "ps2pdf", "qpdf") if not shutil.which(p)]
    if missing:
        print("e2e: needed programs are not installed: " + ", ".join(missing))
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
