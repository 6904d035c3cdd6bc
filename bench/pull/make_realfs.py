#!/usr/bin/python3
"""Writes the three layer tars of the real-files benchmark image into <outdir> (l1.tar, l2.tar, l3.tar)
from system directories: headers, then manual pages and documents, then a Python library with the
cases an image's later layer holds: deletions of files and of a directory, an opaque directory with
new content, a replaced file, hard links, symlinks, xattrs, odd modes and owners.
make_realfs.py <outdir>"""
import os
import stat
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../test/pull"))
from tarfix import add  # noqa: E402  (one way of writing a tar entry for tests and benchmarks)

out = sys.argv[1]


def add_parents(t, path, done):
    """Directory entries (as the system has them) for every parent of path, once per layer."""
    parts = path.strip("/").split("/")[:-1]
    for i in range(1, len(parts) + 1):
        p = "/".join(parts[:i])
        if p not in done:
            done.add(p)
            t.add("/" + p, arcname=p, recursive=False)


def add_tree(t, path, done):
    add_parents(t, path, done)
    done.add(path.strip("/"))
    # tarfile records a second name of an inode as a hard link to the first.
    t.add(path, arcname=path.strip("/"), recursive=True, filter=lambda ti: None if ti.isdev() else ti)


def first_file(root, want_dir=False):
    for dirpath, dirnames, filenames in sorted(os.walk(root)):
        dirnames.sort()
        names = dirnames if want_dir else filenames
        for n in sorted(names):
            p = os.path.join(dirpath, n)
            if want_dir or stat.S_ISREG(os.lstat(p).st_mode):
                return p
    raise SystemExit("nothing found below " + root)


def layer(name, fill):
    with tarfile.open(os.path.join(out, name), "w", format=tarfile.PAX_FORMAT) as t:
        fill(t)


layer("l1.tar", lambda t: add_tree(t, "/usr/include", set()))


def l2(t):
    done = set()
    add_tree(t, "/usr/share/man", done)
    add_tree(t, "/usr/share/doc", done)


layer("l2.tar", l2)

gone_file = first_file("/usr/include")                    # deleted by a whiteout
gone_dir = first_file("/usr/share/doc", want_dir=True)     # a whole directory deleted
replaced = first_file("/usr/share/man/man1")               # replaced with new content and mode
opaque = "/usr/share/man/man8"                             # its lower content hidden


def l3(t):
    done = set()
    add_tree(t, "/usr/lib/python3.11", done)
    for p in (gone_file, gone_dir, replaced):
        add_parents(t, p, done)
    add_parents(t, opaque + "/x", done)
    add(t, os.path.dirname(gone_file).strip("/") + "/.wh." + os.path.basename(gone_file), data=b"")
    add(t, os.path.dirname(gone_dir).strip("/") + "/.wh." + os.path.basename(gone_dir), data=b"")
    add(t, replaced.strip("/"), data=b"replaced in the top layer\n", mode=0o600, uid=7, gid=8)
    add(t, opaque.strip("/") + "/.wh..wh..opq", data=b"")
    add(t, opaque.strip("/") + "/only.8", data=b".TH ONLY 8\n", xattrs={"user.bench.page": "eight"})
    add(t, "opt", tarfile.DIRTYPE, mode=0o755)
    add(t, "opt/bench", tarfile.DIRTYPE, mode=0o2750, uid=42, gid=42,
              xattrs={"user.bench.dir": "yes", "trusted.bench.dir": "kept"})
    add(t, "opt/bench/setuid", data=b"#!/bin/sh\n", mode=0o4755, uid=1234, gid=5678)
    add(t, "opt/bench/private", data=b"secret\n", mode=0o600, uid=65534, gid=65534,
              xattrs={"user.bench.a": "1", "user.bench.b": "two words"})
    add(t, "opt/bench/nothing", data=b"", mode=0o000)
    add(t, "opt/bench/sticky", tarfile.DIRTYPE, mode=0o1777)
    add(t, "opt/bench/hard-a", data=b"one inode, two names\n", mode=0o640, uid=3, gid=4)
    add(t, "opt/bench/hard-b", tarfile.LNKTYPE, linkname="opt/bench/hard-a")
    add(t, "opt/bench/abs-link", tarfile.SYMTYPE, mode=0o777, linkname="/usr/include/stdio.h")
    add(t, "opt/bench/dangling", tarfile.SYMTYPE, mode=0o777, linkname="../missing/target")
    add(t, "opt/bench/fifo", tarfile.FIFOTYPE, mode=0o620, uid=5, gid=6)


layer("l3.tar", l3)
