#!/usr/bin/python3
"""Writes a benchmark layer tar of about <MiB> MiB: files of incompressible and of text-like data,
as real images mix them. make_layer.py <out.tar> <MiB> <seed>"""
import io
import os
import random
import sys
import tarfile

out, mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))).encode()
         for _ in range(4000)]
total = 0
n = 0
with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as t:
    # Every directory has its entry, as in images that build tools write: a directory made only
    # as a parent has no defined time or mode to compare unpacked trees by.
    for name in ["layer%d/" % seed] + ["layer%d/dir%d/" % (seed, k) for k in range(16)]:
        d = tarfile.TarInfo(name)
        d.type = tarfile.DIRTYPE
        d.mode = 0o755
        d.mtime = 1700000000
        t.addfile(d)
    while total < mib << 20:
        size = rng.choice([4 << 10, 64 << 10, 512 << 10, 2 << 20, 6 << 20])
        if n % 2:
            data = os.urandom(size)
        else:
            parts = []
            length = 0
            while length < size:
                w = rng.choice(words)
                parts.append(w)
                length += len(w) + 1
            data = b" ".join(parts)[:size]
        ti = tarfile.TarInfo("layer%d/dir%d/file%d" % (seed, n % 16, n))
        ti.size = len(data)
        ti.mode = 0o644
        t.addfile(ti, io.BytesIO(data))
        total += len(data)
        n += 1
