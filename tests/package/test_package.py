#!/usr/bin/python3
"""Test of the Debian packages: built, checked, installed, purged.

One build gives two packages: printer-driver-kqpjl (the CUPS driver) and
kqpjl-app (the printer application).  Each is built from the build folder
with cpack and checked the way dpkg and a Debian maintainer see it: every
entry owned by root:root with the mode it needs (from `dpkg-deb -c`),
exactly the expected files and no others, its dependencies in its control
data (the driver needs no PAPPL and makes no user), and lintian with no
warning or error, nor (with --pedantic -I) any of the hardening, stripping
or documentation tags.

Then the packages are installed with dpkg into a scratch root: this
machine's own system under a copy-on-write layer (overlayfs, in a private
mount namespace), so dpkg, the maintainer scripts, adduser and
deb-systemd-helper run for real, as in a chroot without systemd, and nothing
reaches the real system.  Three sites, each on a layer of its own: the
driver alone, the application alone, and both (the driver then purged
first, the application still working).  Installed twice (the second time as
an upgrade), the files must be the built ones, the key encoder must run,
and the application's system user must exist exactly where the application
is installed.  The installed application then runs as its systemd unit
runs it (its user, its state and runtime folders) and keeps a printer; with
what earlier releases left added, a purge must leave nothing of the
packages: every file the layer then holds is dpkg's own bookkeeping.

Usage: test_package.py --build DIR --work DIR --ppd FILE --holdkey FILE
                       --driver FILE:MODE... --app FILE:MODE...
  FILE is a path the package must install (absolute), MODE its octal mode.
Needs root (for the mount namespace); skipped (status 77) otherwise.
"""

import argparse
import gzip
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

SKIP = 77

# What the printer application's service runs as.
APP_USER = "kqpjl-app"
APP_HOME = "/var/lib/kqpjl-app"

# Files of the scratch root that dpkg, adduser and deb-systemd-helper keep
# for themselves: their changes are no leftover of the package.
BOOKKEEPING = ("var/lib/dpkg/", "var/log/", "var/cache/debconf/",
               "var/cache/man/", "var/lib/man-db/", "etc/.pwd.lock",
               "etc/ld.so.cache", "run/adduser")
# What the printer application keeps, which the purge removes (also where
# the system below already has it).
APP_PATHS = ("var/lib/kqpjl-app", "var/lib/kqpjl-app.state", "var/spool/kqpjl-app",
             "run/kqpjl-app", "run/kqpjl-app.sock")
ACCOUNTS = ("etc/passwd", "etc/group", "etc/shadow", "etc/gshadow",
            "etc/passwd-", "etc/group-", "etc/shadow-", "etc/gshadow-",
            "etc/subuid", "etc/subgid", "etc/subuid-", "etc/subgid-")

# lintian tags that must not appear even as information (--pedantic -I).
FORBIDDEN_TAGS = ("hardening-", "binary-has-unneeded-section",
                  "systemd-service-file-missing-documentation-key",
                  "no-manual-page", "manpage-", "copyright-")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def must(cmd, what, **kw):
    """Run a command that must succeed; fail the test with its output."""
    result = run(cmd, **kw)
    if result.returncode != 0:
        fail("%s (status %d):\n%s%s" % (what, result.returncode,
                                         result.stdout, result.stderr))
    return result


# The two packages: what each must depend on, recommend, and must not
# depend on (a site that wants only the driver gets no PAPPL, no user).
DRIVER = "printer-driver-kqpjl"
APP = "kqpjl-app"
NEEDS = {
    DRIVER: {"depends": {"cups-daemon", "cups-filters", "ghostscript",
                         "libcups2", "libc6", "libqpdf29"},
             "recommends": {"cups"},
             "not": {"libpappl1", "adduser"}},
    APP: {"depends": {"ghostscript", "adduser", "libpappl1", "libc6"},
          "recommends": {"avahi-daemon"},
          "not": set()},
}


def build_packages(args):
    """Build the .debs with cpack into the work folder; return {name: path}."""
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    out = os.path.join(args.work, "out")
    must(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"),
          "-G", "DEB", "-B", out], "cpack failed")
    debs = {f.split("_")[0]: os.path.join(out, f)
            for f in os.listdir(out) if f.endswith(".deb")}
    if set(debs) != {DRIVER, APP}:
        fail("cpack wrote %r, not the packages %s and %s" % (sorted(debs), DRIVER, APP))
    return debs


def relations(deb, field):
    value = run(["dpkg-deb", "-f", deb, field]).stdout.strip()
    return {d.strip().split()[0] for d in value.split(",") if d.strip()}


def check_contents(name, deb, expected):
    """Owners, modes and the exact file list, as dpkg will install them."""
    listing = must(["dpkg-deb", "-c", deb], "dpkg-deb -c")
    files = {}
    for line in listing.stdout.splitlines():
        fields = line.split()
        perms, owner, path = fields[0], fields[1], fields[5]
        if owner != "root/root":
            fail("%s: %s is owned by %s, not root/root" % (name, path, owner))
        path = path.rstrip("/")
        if perms.startswith("d"):
            if perms != "drwxr-xr-x":
                fail("%s: folder %s has mode %s" % (name, path, perms))
            continue
        if not perms.startswith("-"):
            fail("%s: %s is not a plain file (%s)" % (name, path, perms))
        files[path] = perms
    for path, mode in sorted(expected.items()):
        want = stat.filemode(stat.S_IFREG | mode)
        if path not in files:
            fail("%s is missing from %s" % (path, name))
        if files[path] != want:
            fail("%s: %s has mode %s, not %s" % (name, path, files[path], want))
    extra = sorted(set(files) - set(expected))
    if extra:
        fail("unexpected files in %s: %s" % (name, ", ".join(extra)))

    depends = relations(deb, "Depends")
    recommends = relations(deb, "Recommends")
    print("%s Depends: %s; Recommends: %s" % (name, ", ".join(sorted(depends)),
                                              ", ".join(sorted(recommends))))
    need = NEEDS[name]
    if not need["depends"] <= depends:
        fail("%s: Depends lacks %s" % (name, ", ".join(sorted(need["depends"] - depends))))
    if not need["recommends"] <= recommends:
        fail("%s: Recommends lacks %s" % (name, ", ".join(sorted(need["recommends"] - recommends))))
    if need["not"] & depends:
        fail("%s depends on %s" % (name, ", ".join(sorted(need["not"] & depends))))


def check_lintian(deb):
    """No warning or error; none of the forbidden tags even as information."""
    lintian = run(["lintian", "--pedantic", "-I", "--fail-on", "warning",
                   "--tag-display-limit", "0", deb])
    output = lintian.stdout.strip()
    print("lintian --pedantic -I:\n" + (output or "(no tags)"))
    if lintian.returncode != 0:
        fail("lintian reports warnings or errors:\n" + lintian.stderr)
    for line in output.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith(FORBIDDEN_TAGS):
            fail("lintian: " + line)


def lower_kind(path):
    """What the system below the layer has at a path: 'dir', 'file' or None."""
    if os.path.isdir(path) and not os.path.islink(path):
        return "dir"
    return "file" if os.path.lexists(path) else None


def leftovers(upper, lower):
    """Paths the layer holds after the purge that are not bookkeeping."""
    found = []
    for top, dirs, names in os.walk(upper):
        for entry in dirs + names:
            path = os.path.join(top, entry)
            rel = os.path.relpath(path, upper)
            if rel.startswith(BOOKKEEPING) or rel in ACCOUNTS:
                continue
            st = os.lstat(path)
            real = lower_kind(os.path.join(lower, rel))
            if stat.S_ISDIR(st.st_mode) and real == "dir":
                continue  # a folder of the real system, copied up
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                if rel not in APP_PATHS:
                    found.append(rel + " (removed from the system)")
            elif real is None:
                found.append(rel)
            elif not stat.S_ISDIR(st.st_mode):
                found.append(rel + " (changed)")
    return sorted(found)


def account_lines(root):
    """The service's lines in the account files of the scratch root."""
    lines = []
    for name in ("passwd", "group", "shadow", "gshadow"):
        path = os.path.join(root, "etc", name)
        if os.path.exists(path):
            with open(path) as f:
                lines += ["%s: %s" % (name, l.strip()) for l in f
                          if l.startswith(APP_USER + ":")]
    return lines


def free_port():
    """A TCP port on the loopback address that nothing listens on now."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def run_service(root, chroot, uid, gid):
    """Run the installed printer application as its unit runs it, add a
    printer (which it keeps in its state) and shut it down again."""
    unit = os.path.join(root, "usr/lib/systemd/system/kqpjl-app.service")
    with open(unit) as f:
        exec_start = [l.split("=", 1)[1].split() for l in f
                      if l.startswith("ExecStart=")][0]
    # The port the README and the man page name, not PAPPL's 8000 + uid.
    if "server-port=8000" not in exec_start:
        fail("the unit gives no port 8000: " + " ".join(exec_start))
    # What systemd makes for the unit (StateDirectory=, RuntimeDirectory=,
    # PrivateTmp=); the private /tmp goes with the service.
    for rel in ("var/lib/kqpjl-app", "var/lib/kqpjl-app/spool", "run/kqpjl-app",
                "tmp/kq-pkg-private-tmp"):
        path = os.path.join(root, rel)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chown(path, uid, gid)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
           "RUNTIME_DIRECTORY": "/run/kqpjl-app",
           "STATE_DIRECTORY": "/var/lib/kqpjl-app",
           "TMPDIR": "/tmp/kq-pkg-private-tmp"}
    # A free port can be taken by another program before the server binds
    # it: a server that could not listen is started again on another port.
    for _attempt in range(3):
        server = subprocess.Popen(
            ["chroot", "--userspec=%d:%d" % (uid, gid), root] + exec_start +
            ["-o", "server-port=%d" % free_port(), "-o", "listen-hostname=127.0.0.1",
             "-o", "device-types=local", "-o", "log-file=-"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        added = None
        for _ in range(100):
            if server.poll() is not None:
                break
            added = chroot("kqpjl-app", "add", "-d", "office", "-m", "kq_pdf_pjl",
                           "-v", "socket://127.0.0.1:9")
            if added.returncode == 0:
                break
            time.sleep(0.1)
        if added is not None and added.returncode == 0:
            break
        server.kill()
        log = server.communicate()[0]
        if "Address already in use" not in log:
            break
    try:
        if added is None or added.returncode != 0:
            said = added.stdout + added.stderr if added else ""
            fail("the installed service did not take a printer:\n%s\nits log:\n%s"
                 % (said, log))
        # As systemd stops it: ExecStop= ("kqpjl-app shutdown"), then SIGTERM
        # (PAPPL 1.3 alone acts on the shutdown only when its loop next
        # wakes, up to half a minute later).
        chroot("kqpjl-app", "shutdown")
        server.terminate()
        log = server.communicate(timeout=30)[0]
    except subprocess.TimeoutExpired:
        server.kill()
        fail("the installed service did not shut down:\n" + server.communicate()[0])
    if server.returncode != 0:
        fail("the service ended with status %d:\n%s" % (server.returncode, log))
    shutil.rmtree(os.path.join(root, "tmp/kq-pkg-private-tmp"))
    state = os.path.join(root, "var/lib/kqpjl-app/kqpjl-app.state")
    if not os.path.exists(state):
        fail("the service kept no state in /var/lib/kqpjl-app:\n" + log)


def leave_app_state(root, uid, gid):
    """What the printer application leaves: spooled jobs, and the state and
    sockets of earlier releases, which ran it as root."""
    made = []

    def mkdir(rel):
        path = os.path.join(root, rel)
        os.makedirs(path, exist_ok=True)
        os.chown(path, uid, gid)
        made.append(rel)

    def write(rel, data):
        path = os.path.join(root, rel)
        with open(path, "w") as f:
            f.write(data)
        os.chown(path, uid, gid)
        made.append(rel)

    def bind(rel):
        path = os.path.join(root, rel)
        if os.path.lexists(path):
            return  # the service's own, left after it stopped
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.close()
        made.append(rel)

    write(APP_HOME.lstrip("/") + "/spool/p00001j00001.pdf", "%PDF-1.4\n")
    write("var/lib/kqpjl-app.state", "[Printer office]\n")
    mkdir("var/spool/kqpjl-app")
    write("var/spool/kqpjl-app/p00001j00002.pdf", "%PDF-1.4\n")
    mkdir("run/kqpjl-app")
    bind("run/kqpjl-app/kqpjl-app.sock")
    bind("run/kqpjl-app.sock")
    return made


class Layer:
    """A scratch root: this system under a copy-on-write layer, in the
    test's private mount namespace, on a tmpfs of its own."""

    def __init__(self, args, name):
        layer = os.path.join(args.work, "layer-" + name)
        self.upper, work, self.root, self.lower = (
            os.path.join(layer, d) for d in ("upper", "work", "root", "lower"))
        os.makedirs(layer)
        # overlayfs refuses an upper folder inside its lower one (/), and the
        # namespace's end takes the tmpfs away.
        must(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0755", "kq-pkg", layer],
             "mount tmpfs")
        must(["mount", "--make-rprivate", layer], "make the layer private")
        for d in (self.upper, work, self.root, self.lower):
            os.mkdir(d)
        # The root file system alone, as the layer sees it (no /run, /tmp mounts).
        must(["mount", "--bind", "-o", "ro", "/", self.lower], "bind /")
        must(["mount", "-t", "overlay", "kq-pkg-root", "-o",
              "lowerdir=/,upperdir=%s,workdir=%s" % (self.upper, work), self.root],
             "mount overlay on /")
        must(["mount", "-t", "proc", "proc", os.path.join(self.root, "proc")], "mount proc")
        must(["mount", "--rbind", "/dev", os.path.join(self.root, "dev")], "bind /dev")
        for pkg in ("kqpjl", DRIVER, APP):
            if self.chroot("dpkg", "-s", pkg).returncode == 0:
                fail("%s is installed on this machine: the scratch root is not clean" % pkg)
        # /run starts empty at boot: what a server run here by hand keeps
        # there is not the package's.
        for rel in ("run/kqpjl-app", "run/kqpjl-app.sock"):
            path = os.path.join(self.root, rel)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
        # No manual-page index update for one package (man-db's trigger).
        auto_update = os.path.join(self.root, "var/lib/man-db/auto-update")
        if os.path.exists(auto_update):
            os.unlink(auto_update)

    def chroot(self, *cmd):
        return run(["chroot", self.root] + list(cmd),
                   env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                        "DEBIAN_FRONTEND": "noninteractive"})

    def dpkg(self, what, *cmd):
        result = self.chroot("dpkg", *cmd)
        if result.returncode != 0:
            fail("dpkg %s (%s) failed:\n%s%s" % (" ".join(cmd), what,
                                                 result.stdout, result.stderr))

    def installed(self, pkg):
        status = self.chroot("dpkg-query", "-W", "-f=${Status}", pkg).stdout
        return status == "install ok installed"

    def check_files(self, args, expected):
        """The built files, as built, with their modes."""
        for name, mode in expected.items():
            path = os.path.join(self.root, name)
            if stat.S_IMODE(os.stat(path).st_mode) != mode:
                fail("%s installed with mode %o" % (name, stat.S_IMODE(os.stat(path).st_mode)))
        for name in (n for n in expected if n.endswith(".ppd")):
            with open(os.path.join(self.root, name), "rb") as a, open(args.ppd, "rb") as b:
                if a.read() != b.read():
                    fail("%s differs from the built PPD" % name)
        for name in (n for n in expected if n.endswith("/changelog.gz")):
            with gzip.open(os.path.join(self.root, name), "rt") as f:
                if not f.readline().startswith("kqpjl ("):
                    fail("%s is not a Debian changelog" % name)
        for name in (n for n in expected if "/share/man/" in n):
            with gzip.open(os.path.join(self.root, name), "rt") as f:
                if not f.read().lstrip().startswith((".\\\"", ".TH")):
                    fail("%s is not a compressed manual page" % name)

    def check_holdkey(self, args):
        key = self.chroot("/usr/bin/kqholdkey", "1234")
        built = run([args.holdkey, "1234"])
        if key.returncode != 0 or key.stdout != built.stdout or not key.stdout.strip():
            fail("installed kqholdkey printed %r (status %d), built one %r"
                 % (key.stdout, key.returncode, built.stdout))

    def app_user(self):
        """The service's user and group, checked; (uid, gid)."""
        user = self.chroot("getent", "passwd", APP_USER).stdout.strip().split(":")
        if len(user) != 7:
            fail("postinst made no user %s" % APP_USER)
        group = self.chroot("getent", "group", APP_USER).stdout.strip().split(":")
        if len(group) != 4 or group[2] != user[3]:
            fail("%s's group is not %s: %r" % (APP_USER, APP_USER, group))
        if int(user[2]) >= 1000 or user[5] != APP_HOME or not user[6].endswith("nologin"):
            fail("%s is not a system user without login, home %s: %r"
                 % (APP_USER, APP_HOME, user))
        return int(user[2]), int(user[3])

    def use_app(self):
        """Enable the service as an administrator would, run it as its unit
        does, and leave what the application keeps; the purge must take all
        of it away."""
        uid, gid = self.app_user()
        wants = os.path.join(self.root,
                             "etc/systemd/system/multi-user.target.wants/kqpjl-app.service")
        if os.path.lexists(wants):
            fail("installing enabled the service")
        os.makedirs(os.path.dirname(wants), exist_ok=True)
        os.symlink("/usr/lib/systemd/system/kqpjl-app.service", wants)
        run_service(self.root, self.chroot, uid, gid)
        return len(leave_app_state(self.root, uid, gid))

    def purge(self, *pkgs):
        result = self.chroot("dpkg", "--purge", *pkgs)
        if result.returncode != 0:
            fail("dpkg --purge %s failed:\n%s%s" % (" ".join(pkgs), result.stdout,
                                                    result.stderr))
        for pkg in pkgs:
            if self.installed(pkg):
                fail("%s is still installed after the purge" % pkg)
        return result.stdout + result.stderr

    def check_clean(self):
        if account_lines(self.root):
            fail("the purge left the accounts: %s" % "; ".join(account_lines(self.root)))
        left = leftovers(self.upper, self.lower)
        if left:
            fail("the purge left %d paths:\n  %s" % (len(left), "\n  ".join(left)))


def driver_alone(args, debs, expected):
    layer = Layer(args, "driver")
    for attempt in ("install", "upgrade"):
        layer.dpkg(attempt, "-i", debs[DRIVER])
    layer.check_files(args, expected[DRIVER])
    layer.check_holdkey(args)
    if layer.chroot("getent", "passwd", APP_USER).returncode == 0:
        fail("the driver alone made the user %s" % APP_USER)
    # A queue of the driver, which fails its jobs once the filters are gone:
    # the removal names it.
    queue_ppd = os.path.join(layer.root, "etc/cups/ppd/kq-pkg-queue.ppd")
    os.makedirs(os.path.dirname(queue_ppd), exist_ok=True)
    shutil.copyfile(args.ppd, queue_ppd)
    said = layer.purge(DRIVER)
    if "kq-pkg-queue" not in said:
        fail("removing the driver did not name the queue that uses it:\n" + said)
    os.unlink(queue_ppd)
    layer.check_clean()
    print("%s alone: installed, upgraded, purged" % DRIVER)


def app_alone(args, debs, expected):
    layer = Layer(args, "app")
    for attempt in ("install", "upgrade"):
        layer.dpkg(attempt, "-i", debs[APP])
    layer.check_files(args, expected[APP])
    made = layer.use_app()
    layer.purge(APP)
    layer.check_clean()
    print("%s alone: installed, upgraded, service run, purged; its state, %d more "
          "paths and its user went with it" % (APP, made))


def both(args, debs, expected):
    """Both at once; the driver purged first leaves the application whole."""
    layer = Layer(args, "both")
    for attempt in ("install", "upgrade"):
        layer.dpkg(attempt, "-i", debs[DRIVER], debs[APP])
    layer.check_files(args, {**expected[DRIVER], **expected[APP]})
    layer.check_holdkey(args)
    layer.purge(DRIVER)
    for name in expected[DRIVER]:
        if os.path.lexists(os.path.join(layer.root, name)):
            fail("the purge of %s left %s" % (DRIVER, name))
    layer.check_files(args, expected[APP])
    made = layer.use_app()
    layer.purge(APP)
    layer.check_clean()
    print("both: installed, upgraded; %s purged alone, then %s (service run, "
          "%d more paths)" % (DRIVER, APP, made))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--ppd", required=True, help="built PPD")
    parser.add_argument("--holdkey", required=True, help="built kqholdkey")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--driver", nargs="+", required=True, metavar="FILE:MODE")
    parser.add_argument("--app", nargs="+", required=True, metavar="FILE:MODE")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("SKIP: installing the packages on a scratch root needs root")
        sys.exit(SKIP)
    if not args.in_namespace:
        # The mounts of the scratch roots live and die with a mount
        # namespace, private to it.  In a chroot, whose / is no mount point,
        # the propagation of / cannot change: each layer's own mount is then
        # made private, before anything is mounted below it.
        propagation = "private"
        if run(["unshare", "--mount", "--propagation", "private", "true"]).returncode:
            propagation = "unchanged"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", propagation,
                              sys.executable, os.path.abspath(__file__),
                              "--in-namespace"] + sys.argv[1:])

    expected = {}
    for name, items in ((DRIVER, args.driver), (APP, args.app)):
        expected[name] = {}
        for item in items:
            path, mode = item.rsplit(":", 1)
            expected[name]["." + path] = int(mode, 8)

    debs = build_packages(args)
    for name in (DRIVER, APP):
        print("package:", debs[name])
        check_contents(name, debs[name], expected[name])
        check_lintian(debs[name])

    # A service unit must start the program its package installs.
    unpacked = os.path.join(args.work, "unpacked")
    must(["dpkg-deb", "-x", debs[APP], unpacked], "dpkg-deb -x")
    for name in (n for n in expected[APP] if n.endswith(".service")):
        with open(os.path.join(unpacked, name)) as f:
            for line in f:
                if line.startswith(("ExecStart=", "ExecStop=")):
                    program = line.split("=", 1)[1].split()[0].lstrip("-@+!")
                    if "." + program not in expected[APP]:
                        fail("%s runs %s, which the package does not install"
                             % (name, program))

    expected = {name: {path.lstrip("./"): mode for path, mode in files.items()}
                for name, files in expected.items()}
    driver_alone(args, debs, expected)
    app_alone(args, debs, expected)
    both(args, debs, expected)
    print("packages ok: %d and %d files" % (len(expected[DRIVER]), len(expected[APP])))


if __name__ == "__main__":
    main()
