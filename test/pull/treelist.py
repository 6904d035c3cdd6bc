#!/usr/bin/python3
"""Prints one line per entry below a directory: path, type, mode, owner, size, content digest,
link target, device, xattrs (user.* only), and the modification time of non-directories."""
import hashlib
import os
import stat
import sys

root = sys.argv[1]
for dirpath, dirnames, filenames in os.walk(root):
    dirnames.sort()
    for name in sorted(dirnames + filenames):
        p = os.path.join(dirpath, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        kind = stat.S_IFMT(st.st_mode)
        fields = [rel, oct(kind), oct(stat.S_IMODE(st.st_mode)), str(st.st_uid), str(st.st_gid)]
        if stat.S_ISREG(kind):
            with open(p, "rb") as f:
                fields += [str(st.st_size), hashlib.sha256(f.read()).hexdigest(), str(int(st.st_mtime))]
        elif stat.S_ISLNK(kind):
            fields += [os.readlink(p), str(int(st.st_mtime))]
        elif stat.S_ISCHR(kind) or stat.S_ISBLK(kind):
            fields += [str(os.major(st.st_rdev)), str(os.minor(st.st_rdev))]
        try:
            names = sorted(n for n in os.listxattr(p, follow_symlinks=False) if n.startswith("user."))
            fields += ["%s=%s" % (n, os.getxattr(p, n, follow_symlinks=False)) for n in names]
        except OSError:
            pass
        print(" ".join(fields))
