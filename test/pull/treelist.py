#!/usr/bin/python3
"""Prints one line per entry below a directory: path, type, mode, owner, size, content digest,
link target, device, xattrs, and the modification time of non-directories. Xattrs are all but the
overlay file system's own (trusted.overlay.* and user.overlay.*), which a mounted overlay hides.
  --dir-mtimes  directories' times too: only for trees whose every directory has its own tar
                entry (a directory made as a parent has the time of its unpacking)
  --links       the first path of each file's hard-link group: only for images whose hard links
                stay within one layer (a link to a lower layer's file is a copy in an overlay)
  --overlay     the overlay file system's own xattrs too: for an overlay's upper directory itself
                (an origin's value is a file handle of a lower inode: only its presence is listed)
treelist.py [--dir-mtimes] [--links] [--overlay] DIR"""
import hashlib
import os
import stat
import sys

args = sys.argv[1:]
dir_mtimes = "--dir-mtimes" in args
links = "--links" in args
own = () if "--overlay" in args else ("trusted.overlay.", "user.overlay.")
root = [a for a in args if not a.startswith("--")][0]
first_name = {}  # (device, inode) of a file with several names -> the first name listed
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
        elif stat.S_ISDIR(kind) and dir_mtimes:
            fields.append(str(int(st.st_mtime)))
        if links and not stat.S_ISDIR(kind) and st.st_nlink > 1:
            fields.append("link=" + first_name.setdefault((st.st_dev, st.st_ino), rel))
        try:
            names = sorted(n for n in os.listxattr(p, follow_symlinks=False)
                           if not (own and n.startswith(own)))
            fields += [n if n == "trusted.overlay.origin" else
                       "%s=%s" % (n, os.getxattr(p, n, follow_symlinks=False)) for n in names]
        except OSError:
            pass
        print(" ".join(fields))
