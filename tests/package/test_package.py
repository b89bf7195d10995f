#!/usr/bin/python3
"""Test of the driver's Debian package: built, checked, installed, purged.

Builds the package from the build folder with cpack, then checks it the way
dpkg and a Debian maintainer see it: every entry owned by root:root with the
mode it needs (from `dpkg-deb -c`), exactly the expected files and no
others, the runtime dependencies in its control data, and lintian with no
warning or error, nor (with --pedantic -I) any of the hardening,
stripping or documentation tags.

Then the package is installed with dpkg into a scratch root: this machine's
own system under a copy-on-write layer (overlayfs, in a private mount
namespace), so dpkg, the maintainer scripts, adduser and deb-systemd-helper
run for real, as in a chroot without systemd, and nothing reaches the real
system.  Installed twice (the second time as an upgrade), the files must be
the built ones, the key encoder must run, and the service's system user must
exist.  The installed printer application then runs as its systemd unit
runs it (its user, its state and runtime folders) and keeps a printer; with
what earlier releases left added, a purge must leave nothing of the
package: every file the layer then holds is dpkg's own bookkeeping.

Usage: test_package.py --build DIR --work DIR --ppd FILE --holdkey FILE FILE:MODE...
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


def build_package(args):
    """Build the .deb with cpack into the work folder; return its path."""
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    out = os.path.join(args.work, "out")
    must(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"),
          "-G", "DEB", "-B", out], "cpack failed")
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        fail("cpack wrote %r, not one .deb" % debs)
    return os.path.join(out, debs[0])


def check_contents(deb, expected):
    """Owners, modes and the exact file list, as dpkg will install them."""
    listing = must(["dpkg-deb", "-c", deb], "dpkg-deb -c")
    files = {}
    for line in listing.stdout.splitlines():
        fields = line.split()
        perms, owner, name = fields[0], fields[1], fields[5]
        if owner != "root/root":
            fail("%s is owned by %s, not root/root" % (name, owner))
        name = name.rstrip("/")
        if perms.startswith("d"):
            if perms != "drwxr-xr-x":
                fail("folder %s has mode %s" % (name, perms))
            continue
        if not perms.startswith("-"):
            fail("%s is not a plain file (%s)" % (name, perms))
        files[name] = perms
    for name, mode in sorted(expected.items()):
        want = stat.filemode(stat.S_IFREG | mode)
        if name not in files:
            fail("%s is missing from the package" % name)
        if files[name] != want:
            fail("%s has mode %s, not %s" % (name, files[name], want))
    extra = sorted(set(files) - set(expected))
    if extra:
        fail("unexpected files in the package: %s" % ", ".join(extra))

    # Runtime dependencies (shared libraries found by dpkg-shlibdeps).
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
    print("Depends:", depends)
    names = {d.strip().split()[0] for d in depends.split(",") if d.strip()}
    needed = {"libcups2", "ghostscript", "libc6", "adduser"}
    if any(n.endswith("/kqpdfpages") for n in expected):
        needed.add("libqpdf29")
    if any(n.endswith("/kqpjl-app") for n in expected):
        needed.add("libpappl1")
    if not needed <= names:
        fail("Depends lacks %s" % ", ".join(sorted(needed - names)))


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
    # What systemd makes for the unit (StateDirectory=, RuntimeDirectory=,
    # PrivateTmp=); the private /tmp goes with the service.
    for rel in ("var/lib/kqpjl-app", "var/lib/kqpjl-app/spool", "run/kqpjl-app",
                "tmp/kq-pkg-private-tmp"):
        path = os.path.join(root, rel)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chown(path, uid, gid)
    port = free_port()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
           "RUNTIME_DIRECTORY": "/run/kqpjl-app",
           "STATE_DIRECTORY": "/var/lib/kqpjl-app",
           "TMPDIR": "/tmp/kq-pkg-private-tmp"}
    server = subprocess.Popen(
        ["chroot", "--userspec=%d:%d" % (uid, gid), root] + exec_start +
        ["-o", "server-port=%d" % port, "-o", "listen-hostname=127.0.0.1",
         "-o", "device-types=local", "-o", "log-file=-"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    try:
        added = None
        for _ in range(100):
            if server.poll() is not None:
                break
            added = chroot("kqpjl-app", "add", "-d", "office", "-m", "kq_pdf_pjl",
                           "-v", "socket://127.0.0.1:9")
            if added.returncode == 0:
                break
            time.sleep(0.1)
        if added is None or added.returncode != 0:
            server.kill()
            said = added.stdout + added.stderr if added else ""
            fail("the installed service did not take a printer:\n%s\nits log:\n%s"
                 % (said, server.communicate()[0]))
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


def install_and_purge(args, deb, expected):
    """In a private mount namespace: install, check, purge, look for leftovers."""
    layer = os.path.join(args.work, "layer")
    upper, workdir, root, lower = (os.path.join(layer, d)
                                   for d in ("upper", "work", "root", "lower"))
    os.makedirs(layer)
    # The layer lives on a tmpfs: overlayfs refuses an upper folder inside
    # its lower one (/), and the namespace's end takes it away.
    must(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0755", "kq-pkg", layer],
         "mount tmpfs")
    must(["mount", "--make-rprivate", layer], "make the layer private")
    for d in (upper, workdir, root, lower):
        os.mkdir(d)
    # The root file system alone, as the layer sees it (no /run, /tmp mounts).
    must(["mount", "--bind", "-o", "ro", "/", lower], "bind /")
    must(["mount", "-t", "overlay", "kq-pkg-root", "-o",
          "lowerdir=/,upperdir=%s,workdir=%s" % (upper, workdir), root],
         "mount overlay on /")
    must(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], "mount proc")
    must(["mount", "--rbind", "/dev", os.path.join(root, "dev")], "bind /dev")

    def chroot(*cmd):
        return run(["chroot", root] + list(cmd),
                   env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                        "DEBIAN_FRONTEND": "noninteractive"})

    if chroot("dpkg", "-s", "kqpjl").returncode == 0:
        fail("kqpjl is installed on this machine: the scratch root is not clean")
    # No manual-page index update for one package (man-db's trigger).
    auto_update = os.path.join(root, "var/lib/man-db/auto-update")
    if os.path.exists(auto_update):
        os.unlink(auto_update)

    for attempt in ("install", "upgrade"):
        result = chroot("dpkg", "-i", deb)
        if result.returncode != 0:
            fail("dpkg -i (%s) failed:\n%s%s" % (attempt, result.stdout, result.stderr))

    # The built files, a working encoder, the service's user.
    for name, mode in expected.items():
        path = os.path.join(root, name)
        if stat.S_IMODE(os.stat(path).st_mode) != mode:
            fail("%s installed with mode %o" % (name, stat.S_IMODE(os.stat(path).st_mode)))
    for name in (n for n in expected if n.endswith(".ppd")):
        with open(os.path.join(root, name), "rb") as a, open(args.ppd, "rb") as b:
            if a.read() != b.read():
                fail("%s differs from the built PPD" % name)
    with gzip.open(os.path.join(root, "usr/share/doc/kqpjl/changelog.gz"), "rt") as f:
        if not f.readline().startswith("kqpjl ("):
            fail("changelog.gz is not a Debian changelog")
    for name in (n for n in expected if "/share/man/" in n):
        with gzip.open(os.path.join(root, name), "rt") as f:
            if not f.read().lstrip().startswith((".\\\"", ".TH")):
                fail("%s is not a compressed manual page" % name)
    key = chroot("/usr/bin/kqholdkey", "1234")
    built = run([args.holdkey, "1234"])
    if key.returncode != 0 or key.stdout != built.stdout or not key.stdout.strip():
        fail("installed kqholdkey printed %r (status %d), built one %r"
             % (key.stdout, key.returncode, built.stdout))

    user = chroot("getent", "passwd", APP_USER).stdout.strip().split(":")
    if len(user) != 7:
        fail("postinst made no user %s" % APP_USER)
    group = chroot("getent", "group", APP_USER).stdout.strip().split(":")
    if len(group) != 4 or group[2] != user[3]:
        fail("%s's group is not %s: %r" % (APP_USER, APP_USER, group))
    if int(user[2]) >= 1000 or user[5] != APP_HOME or not user[6].endswith("nologin"):
        fail("%s is not a system user without login, home %s: %r"
             % (APP_USER, APP_HOME, user))
    print("user:", ":".join(user))
    # Installed, the service is not enabled.  Then the administrator enables
    # it (the link "systemctl enable" makes), and the purge must take that
    # away too.
    wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/kqpjl-app.service")
    if os.path.lexists(wants):
        fail("installing enabled the service")
    os.makedirs(os.path.dirname(wants), exist_ok=True)
    os.symlink("/usr/lib/systemd/system/kqpjl-app.service", wants)

    run_service(root, chroot, int(user[2]), int(user[3]))
    made = leave_app_state(root, int(user[2]), int(user[3]))

    result = chroot("dpkg", "--purge", "kqpjl")
    if result.returncode != 0:
        fail("dpkg --purge failed:\n%s%s" % (result.stdout, result.stderr))
    if chroot("dpkg", "-s", "kqpjl").returncode == 0:
        fail("kqpjl is still installed after the purge")
    if account_lines(root):
        fail("the purge left the accounts: %s" % "; ".join(account_lines(root)))
    left = leftovers(upper, lower)
    if left:
        fail("the purge left %d paths:\n  %s" % (len(left), "\n  ".join(left)))
    print("installed, upgraded, service run, purged; its state, %d more paths "
          "and its user went with it" % len(made))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--ppd", required=True, help="built PPD")
    parser.add_argument("--holdkey", required=True, help="built kqholdkey")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("SKIP: installing the package on a scratch root needs root")
        sys.exit(SKIP)
    if not args.in_namespace:
        # The mounts of the scratch root live and die with a mount namespace,
        # private to it.  In a chroot, whose / is no mount point, the
        # propagation of / cannot change: the layer's own mount is then made
        # private, before anything is mounted below it.
        propagation = "private"
        if run(["unshare", "--mount", "--propagation", "private", "true"]).returncode:
            propagation = "unchanged"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", propagation,
                              sys.executable, os.path.abspath(__file__),
                              "--in-namespace"] + sys.argv[1:])

    expected = {}
    for item in args.files:
        path, mode = item.rsplit(":", 1)
        expected["." + path] = int(mode, 8)

    deb = build_package(args)
    print("package:", deb)
    check_contents(deb, expected)
    check_lintian(deb)

    # A service unit must start the program the package installs.
    unpacked = os.path.join(args.work, "unpacked")
    must(["dpkg-deb", "-x", deb, unpacked], "dpkg-deb -x")
    for name in (n for n in expected if n.endswith(".service")):
        with open(os.path.join(unpacked, name)) as f:
            for line in f:
                if line.startswith(("ExecStart=", "ExecStop=")):
                    program = line.split("=", 1)[1].split()[0].lstrip("-@+!")
                    if "." + program not in expected:
                        fail("%s runs %s, which the package does not install"
                             % (name, program))

    expected = {name.lstrip("./"): mode for name, mode in expected.items()}
    install_and_purge(args, deb, expected)
    print("package ok: %d files" % len(expected))


if __name__ == "__main__":
    main()
