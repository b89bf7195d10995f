#!/usr/bin/python3
"""Test of the driver's Debian package.

Builds the package from the build folder with cpack, then checks it the way
dpkg sees it: every entry owned by root:root with the mode it needs (from
`dpkg-deb -c`), exactly the expected files and no others, the runtime
dependencies in its control data, and `lintian` without errors.  The
package is then unpacked into a scratch root (`dpkg -x`), where the files
must be the built ones and the key encoder must run.

Usage: test_package.py --build DIR --work DIR FILE:MODE...
  FILE is a path the package must install (absolute), MODE its octal mode.
"""

import argparse
import gzip
import os
import shutil
import stat
import subprocess
import sys


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--ppd", required=True, help="built PPD")
    parser.add_argument("--holdkey", required=True, help="built kqholdkey")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    expected = {}
    for item in args.files:
        path, mode = item.rsplit(":", 1)
        expected["." + path] = int(mode, 8)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    out = os.path.join(args.work, "out")

    cpack = run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"),
                 "-G", "DEB", "-B", out])
    if cpack.returncode != 0:
        fail("cpack failed:\n" + cpack.stdout + cpack.stderr)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        fail("cpack wrote %r, not one .deb" % debs)
    deb = os.path.join(out, debs[0])
    print("package:", deb)

    # Owners and modes, as dpkg will install them.
    listing = run(["dpkg-deb", "-c", deb])
    if listing.returncode != 0:
        fail("dpkg-deb -c: " + listing.stderr)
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
    needed = {"libcups2", "ghostscript", "libc6"}
    if any(n.endswith("/kqpdfpages") for n in expected):
        needed.add("libqpdf29")
    if any(n.endswith("/kqpjl-app") for n in expected):
        needed.add("libpappl1")
    if not needed <= names:
        fail("Depends lacks %s" % ", ".join(sorted(needed - names)))

    # lintian: warnings are reported, errors fail.
    lintian = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
    print("lintian:\n" + (lintian.stdout + lintian.stderr).strip())
    if lintian.returncode != 0:
        fail("lintian reports errors")

    # Unpacked into a scratch root: the built files, a working encoder.
    root = os.path.join(args.work, "root")
    unpack = run(["dpkg", "-x", deb, root])
    if unpack.returncode != 0:
        fail("dpkg -x: " + unpack.stderr)
    for name, mode in expected.items():
        path = os.path.join(root, name)
        if stat.S_IMODE(os.stat(path).st_mode) != mode:
            fail("%s unpacked with mode %o" % (name, stat.S_IMODE(os.stat(path).st_mode)))
    ppds = [n for n in expected if n.endswith(".ppd")]
    for name in ppds:
        with open(os.path.join(root, name), "rb") as a, open(args.ppd, "rb") as b:
            if a.read() != b.read():
                fail("%s differs from the built PPD" % name)
    with gzip.open(os.path.join(root, "usr/share/doc/kqpjl/changelog.gz"), "rt") as f:
        if not f.readline().startswith("kqpjl ("):
            fail("changelog.gz is not a Debian changelog")
    key = run([os.path.join(root, "usr/bin/kqholdkey"), "1234"])
    built = run([args.holdkey, "1234"])
    if key.returncode != 0 or key.stdout != built.stdout or not key.stdout.strip():
        fail("installed kqholdkey printed %r (status %d), built one %r"
             % (key.stdout, key.returncode, built.stdout))

    # A service unit must start the program the package installs.
    for name in expected:
        if name.endswith(".service"):
            with open(os.path.join(root, name)) as f:
                for line in f:
                    if line.startswith(("ExecStart=", "ExecStop=")):
                        program = line.split("=", 1)[1].split()[0]
                        if "." + program not in expected:
                            fail("%s runs %s, which the package does not install"
                                 % (name, program))

    print("package ok: %d files" % len(expected))


if __name__ == "__main__":
    main()
