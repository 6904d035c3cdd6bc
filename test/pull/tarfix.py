#!/usr/bin/python3
"""Builds the layer tar fixtures of the pull tests: tarfix.py <name> <out.tar>."""
import io
import random
import sys
import tarfile


def add(t, name, kind=tarfile.REGTYPE, data=b"", mode=0o644, uid=0, gid=0, linkname="",
        mtime=1600000000, xattrs=None, devmajor=0, devminor=0):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.uid, ti.gid = uid, gid
    ti.mtime = mtime
    ti.linkname = linkname
    ti.devmajor, ti.devminor = devmajor, devminor
    if xattrs:
        ti.pax_headers = {"SCHILY.xattr." + k: v for k, v in xattrs.items()}
    if kind == tarfile.REGTYPE:
        ti.size = len(data)
        t.addfile(ti, io.BytesIO(data))
    else:
        t.addfile(ti)


def features(t):
    add(t, "./", tarfile.DIRTYPE, mode=0o755)
    add(t, "etc/", tarfile.DIRTYPE, mode=0o750, uid=1000, gid=1001, mtime=1500000000)
    add(t, "etc/passwd", data=b"root:x:0:0\n", mode=0o600, uid=1000, gid=1001, mtime=1400000000,
        xattrs={"user.origin": "layer"})
    add(t, "bin/su", data=b"#!/bin/true\n", mode=0o4755)
    add(t, "tmp/", tarfile.DIRTYPE, mode=0o1777)
    add(t, "etc/hard", tarfile.LNKTYPE, linkname="etc/passwd")
    add(t, "abs", tarfile.SYMTYPE, linkname="/etc/passwd")
    add(t, "rel", tarfile.SYMTYPE, linkname="../etc/passwd")
    add(t, "fifo", tarfile.FIFOTYPE, mode=0o640)
    add(t, "null", tarfile.CHRTYPE, mode=0o666, devmajor=1, devminor=3)
    add(t, "deep/a/b/c", data=b"c")  # parents not in the archive
    add(t, "share/open", data=b"o", mode=0o666)  # more than the usual file-creation mask lets through
    add(t, "sg/", tarfile.DIRTYPE, mode=0o2775, gid=50)
    add(t, "sg/root", data=b"r", mode=0o644)  # group 0, not the set-group-ID directory's


def lower(t):
    add(t, "keep", data=b"keep")
    add(t, "gone", data=b"gone")
    add(t, "opq/", tarfile.DIRTYPE, mode=0o755)
    add(t, "opq/old", data=b"old")
    add(t, "opq/sub/", tarfile.DIRTYPE, mode=0o755)
    add(t, "opq/sub/x", data=b"x")
    add(t, "swap", data=b"file")
    add(t, "dir2file/", tarfile.DIRTYPE, mode=0o755)
    add(t, "dir2file/inner", data=b"inner")
    add(t, "linkme", data=b"shared", mode=0o640)
    add(t, "late/", tarfile.DIRTYPE, mode=0o755)
    add(t, "late/sub/", tarfile.DIRTYPE, mode=0o755)
    add(t, "late/sub/old", data=b"old")
    add(t, "mix/", tarfile.DIRTYPE, mode=0o755)
    add(t, "mix/old", data=b"old")
    add(t, "mix/f2d", data=b"lower file")
    add(t, "mix/d2f/", tarfile.DIRTYPE, mode=0o755)
    add(t, "mix/d2f/inner", data=b"inner")
    add(t, "mix/wd/", tarfile.DIRTYPE, mode=0o755)
    add(t, "mix/wd/low", data=b"low")


def upper(t):
    add(t, ".wh.gone")
    add(t, ".wh.never-existed")
    add(t, "opq/", tarfile.DIRTYPE, mode=0o700)
    add(t, "opq/.wh..wh..opq")
    add(t, "opq/new", data=b"new")
    add(t, "swap", data=b"")  # removed below and replaced by a directory
    add(t, "swap", tarfile.DIRTYPE, mode=0o755)
    add(t, "swap/in", data=b"in")
    add(t, "dir2file", data=b"now a file")
    add(t, "hard-to-lower", tarfile.LNKTYPE, linkname="linkme")
    # The opaque marker after a subdirectory that merged over the lower one.
    add(t, "late/", tarfile.DIRTYPE, mode=0o755)
    add(t, "late/sub/", tarfile.DIRTYPE, mode=0o755)
    add(t, "late/sub/new", data=b"new")
    add(t, "late/.wh..wh..opq")
    # Names that change kind within the layer, then an opaque marker in their directory: each
    # stays as this layer left it.
    add(t, "mix/", tarfile.DIRTYPE, mode=0o755)
    add(t, "mix/f2d", data=b"upper file")
    add(t, "mix/f2d/", tarfile.DIRTYPE, mode=0o755)
    add(t, "mix/f2d/in", data=b"in")
    add(t, "mix/d2f/", tarfile.DIRTYPE, mode=0o755)
    add(t, "mix/d2f/x", data=b"x")
    add(t, "mix/d2f", data=b"file now")
    add(t, "mix/wd", data=b"w")
    add(t, "mix/.wh.wd")
    add(t, "mix/wd/y", data=b"y")  # its directory made only as a parent
    add(t, "mix/.wh..wh..opq")


def img_base(t):
    add(t, "etc/", tarfile.DIRTYPE, mode=0o755)
    add(t, "etc/passwd", data=b"root:x:0:0:root:/root:/bin/sh\n", mode=0o644)
    add(t, "etc/shadow", data=b"root:*:1::::::\n", mode=0o640, uid=0, gid=42)
    add(t, "etc/motd", data=b"hello\n", xattrs={"user.note": "base layer"})
    add(t, "bin/", tarfile.DIRTYPE, mode=0o755)
    add(t, "bin/tool", data=b"\x7fELF" + bytes(range(256)) * 40, mode=0o755)
    add(t, "bin/su", data=b"setuid", mode=0o4755)
    add(t, "bin/sg", data=b"setgid", mode=0o2711, gid=5)
    add(t, "bin/alias", tarfile.LNKTYPE, linkname="bin/tool")
    add(t, "usr/", tarfile.DIRTYPE, mode=0o755)
    add(t, "usr/share/", tarfile.DIRTYPE, mode=0o755)
    add(t, "usr/share/doc/", tarfile.DIRTYPE, mode=0o755)
    add(t, "usr/share/doc/a", data=b"doc a")
    add(t, "usr/share/doc/b/", tarfile.DIRTYPE, mode=0o755)
    add(t, "usr/share/doc/b/c", data=b"doc c")
    add(t, "home/", tarfile.DIRTYPE, mode=0o755)
    add(t, "home/user/", tarfile.DIRTYPE, mode=0o700, uid=1000, gid=1000)
    add(t, "home/user/.profile", data=b"export A=1\n", uid=1000, gid=1000, mode=0o600)
    add(t, "tmp/", tarfile.DIRTYPE, mode=0o1777)
    add(t, "lib", tarfile.SYMTYPE, linkname="usr/lib")
    add(t, "usr/lib/", tarfile.DIRTYPE, mode=0o755)
    add(t, "usr/lib/libx.so.1", data=b"lib")
    add(t, "usr/lib/libx.so", tarfile.SYMTYPE, linkname="libx.so.1")
    add(t, "etc/localtime", tarfile.SYMTYPE, linkname="/usr/share/zoneinfo/UTC")
    add(t, "swap", data=b"swap was a file")
    add(t, "dir2file/", tarfile.DIRTYPE, mode=0o755)
    add(t, "dir2file/inner", data=b"inner")
    add(t, "run-fifo", tarfile.FIFOTYPE, mode=0o600)


def img_change(t):
    add(t, "etc/", tarfile.DIRTYPE, mode=0o755)
    add(t, "etc/.wh.shadow")
    add(t, "etc/motd", data=b"changed\n", mode=0o600, xattrs={"user.note": "second layer", "user.extra": "x"})
    add(t, "usr/share/doc/", tarfile.DIRTYPE, mode=0o755)
    add(t, "usr/share/doc/.wh..wh..opq")
    add(t, "usr/share/doc/new", data=b"only this")
    add(t, "swap", tarfile.DIRTYPE, mode=0o750)
    add(t, "swap/inside", data=b"inside swap")
    add(t, "dir2file", data=b"dir2file is a file now")
    add(t, "bin/", tarfile.DIRTYPE, mode=0o755)
    add(t, "bin/tool-link", tarfile.LNKTYPE, linkname="bin/tool")


def img_empty(t):
    pass


def img_back(t):
    add(t, ".wh.swap")
    add(t, "swap", data=b"swap is a file again", mode=0o644)
    add(t, "home/user/.wh..profile")
    add(t, "home/user/notes", data=b"notes", uid=1000, gid=1000)


def replaced_parents(t):
    """Directories replaced while entries below them keep coming."""
    add(t, "e/", tarfile.DIRTYPE, mode=0o755)
    add(t, "d/", tarfile.DIRTYPE, mode=0o755)
    add(t, "d/a", data=b"a")
    add(t, "d", tarfile.SYMTYPE, linkname="e")
    add(t, "d/b", data=b"b")  # through the link, into e
    add(t, "w/", tarfile.DIRTYPE, mode=0o755)
    add(t, "w/a", data=b"a")
    add(t, ".wh.w")
    add(t, "w/b", data=b"b")  # a new w, without a
    add(t, "f/", tarfile.DIRTYPE, mode=0o755)
    add(t, "f/a", data=b"a")
    add(t, "f", data=b"file")
    add(t, "f/x", data=b"x")  # f is a file now: refused by the system


def hostile(name):
    def build(t):
        if name == "dotdot":
            add(t, "../escape", data=b"x")
        elif name == "dotdot-then-more":
            # A refused second entry, then a megabyte that does not compress: a stream cut after
            # its first kilobytes holds the refused entry.
            add(t, "ok", data=b"ok")
            add(t, "../evil", data=b"x")
            add(t, "more", data=random.Random(7).randbytes(1 << 20))
        elif name == "abs":
            add(t, "/escape", data=b"x")
        elif name == "inner-dotdot":
            add(t, "a/../../escape", data=b"x")
        elif name == "empty-name":
            add(t, "", data=b"x")
        elif name == "hardlink-out":
            add(t, "h", tarfile.LNKTYPE, linkname="../outside/secret")
        elif name == "hardlink-abs":
            add(t, "h", tarfile.LNKTYPE, linkname="/etc/hostname")
        elif name == "whiteout-dotdot":
            add(t, ".wh..")
        elif name == "symlink-dir-out":
            add(t, "out", tarfile.SYMTYPE, linkname="../outside")
            add(t, "out/secret", data=b"pwned")
        elif name == "symlink-abs-dir":
            add(t, "outside-abs/", tarfile.DIRTYPE, mode=0o755)
            add(t, "out", tarfile.SYMTYPE, linkname="/outside-abs")
            add(t, "out/new", data=b"inside")
        elif name == "hardlink-through-symlink":
            add(t, "out", tarfile.SYMTYPE, linkname="../outside")
            add(t, "h", tarfile.LNKTYPE, linkname="out/secret")
        elif name == "whiteout-through-symlink":
            add(t, "out", tarfile.SYMTYPE, linkname="../outside")
            add(t, "out/.wh.secret")
        elif name == "opaque-through-symlink":
            add(t, "out", tarfile.SYMTYPE, linkname="../outside")
            add(t, "out/.wh..wh..opq")
        elif name == "file-over-symlink":
            add(t, "out", tarfile.SYMTYPE, linkname="../outside/secret")
            add(t, "out", data=b"replaced")
        else:
            raise SystemExit("unknown fixture " + name)
    return build


def fresh_lower(t):
    add(t, "keep", data=b"keep", mode=0o640)
    add(t, "lowdir/", tarfile.DIRTYPE, mode=0o755)
    add(t, "lowdir/old", data=b"old")


# Layers over fresh-lower that make new directories and then do, inside or across them, what
# needs the overlay (each case on its own, since the first such step ends direct writing).
FRESH_CASES = {
    # Stays in the upper directory throughout: nested new directories, parents without entries,
    # a hard link, a whiteout and an opaque marker below a new directory, a file replaced by a
    # directory, xattrs and owners.
    "tree": [
        ("new/", dict(kind=tarfile.DIRTYPE, mode=0o750, uid=7, gid=8, xattrs={"user.d": "dir"})),
        ("new/a/", dict(kind=tarfile.DIRTYPE, mode=0o755)),
        ("new/a/f", dict(data=b"f", mode=0o600, uid=3, xattrs={"user.f": "file"})),
        ("new/a/b/g", dict(data=b"g")),
        ("new/x/y/z", dict(data=b"z")),
        ("new/a/h", dict(kind=tarfile.LNKTYPE, linkname="new/a/f")),
        ("new/a/b/.wh.g", {}),
        ("new/c/", dict(kind=tarfile.DIRTYPE, mode=0o755)),
        ("new/c/mine", dict(data=b"this layer's")),
        ("new/c/.wh..wh..opq", {}),
        ("new/c/kept", dict(data=b"kept")),
        ("new/swap", dict(data=b"file")),
        ("new/swap/", dict(kind=tarfile.DIRTYPE, mode=0o700)),
        ("new/rel", dict(kind=tarfile.SYMTYPE, linkname="../keep")),
        ("new/fifo", dict(kind=tarfile.FIFOTYPE)),
        ("lowdir/newsub/", dict(kind=tarfile.DIRTYPE, mode=0o755)),
        ("lowdir/newsub/file", dict(data=b"in a merged directory")),
    ],
    "link-to-lower": [
        ("new/", dict(kind=tarfile.DIRTYPE)),
        ("new/f", dict(data=b"f")),
        ("new/hl", dict(kind=tarfile.LNKTYPE, linkname="keep")),
        ("new/after", dict(data=b"after")),
    ],
    "link-from-lower": [
        ("new/", dict(kind=tarfile.DIRTYPE)),
        ("new/f", dict(data=b"f")),
        ("lowdir/hl", dict(kind=tarfile.LNKTYPE, linkname="new/f")),
        ("new/after", dict(data=b"after")),
    ],
    "symlink-out": [
        ("new/", dict(kind=tarfile.DIRTYPE)),
        ("new/ln", dict(kind=tarfile.SYMTYPE, linkname="/lowdir")),
        ("new/ln/through", dict(data=b"through a link")),
        ("new/after", dict(data=b"after")),
    ],
    "removed-and-made-again": [
        ("new/", dict(kind=tarfile.DIRTYPE)),
        ("new/sub/f", dict(data=b"f")),
        (".wh.new", {}),
        ("new/", dict(kind=tarfile.DIRTYPE, mode=0o711)),
        ("new/g", dict(data=b"g")),
    ],
    "lower-dir-removed-beside": [
        ("new/", dict(kind=tarfile.DIRTYPE)),
        ("new/f", dict(data=b"f")),
        (".wh.lowdir", {}),
        ("new/after", dict(data=b"after")),
        ("lowdir/", dict(kind=tarfile.DIRTYPE, mode=0o700)),
        ("lowdir/x", dict(data=b"x")),
    ],
    "opaque-over-merged": [
        ("lowdir/", dict(kind=tarfile.DIRTYPE, mode=0o755)),
        ("lowdir/newd/", dict(kind=tarfile.DIRTYPE)),
        ("lowdir/newd/f", dict(data=b"f")),
        ("lowdir/.wh..wh..opq", {}),
        ("lowdir/newd/after", dict(data=b"after")),
    ],
}


def fresh(case):
    def build(t):
        for name, kw in FRESH_CASES[case]:
            add(t, name, **kw)
    return build


def main():
    name, out = sys.argv[1], sys.argv[2]
    builders = {"features": features, "lower": lower, "upper": upper, "img-base": img_base,
                "img-change": img_change, "img-empty": img_empty, "img-back": img_back,
                "replaced-parents": replaced_parents, "fresh-lower": fresh_lower}
    for case in FRESH_CASES:
        builders["fresh-" + case] = fresh(case)
    build = builders.get(name) or hostile(name)
    with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as t:
        build(t)


if __name__ == "__main__":
    main()
