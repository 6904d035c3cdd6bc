#!/usr/bin/env python3
"""Writes the like-for-like schemas of the codec benchmark: each given .proto with every Kubernetes
object field (all types under k8s.io but the meta v1 time stamp, which both sides read as a value)
turned into `bytes`, as our codec keeps those objects, and without the imports that no longer
name a type. Stubs still needed are copied as they are.
    opaque_objects.py OUT_DIR SOURCE_ROOT STUB_ROOT --protos P... --stubs S...
Each output sits at its import path under OUT_DIR."""
import argparse
import os
import re

TIME = "k8s.io.apimachinery.pkg.apis.meta.v1.Time"
OBJECT = re.compile(r"\bk8s\.io\.[A-Za-z0-9_.]+")


def opaque(text):
    text = OBJECT.sub(lambda m: m.group(0) if m.group(0) == TIME else "bytes", text)
    lines = []
    for line in text.splitlines(keepends=True):
        imp = re.match(r'\s*import\s+"(k8s\.io/[^"]+)/generated\.proto";', line)
        if imp and imp.group(1).replace("/", ".") + "." not in text.replace(line, ""):
            continue
        lines.append(line)
    return "".join(lines)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("source_root")
    ap.add_argument("stub_root")
    ap.add_argument("--protos", nargs="*", default=[])
    ap.add_argument("--stubs", nargs="*", default=[])
    args = ap.parse_args()
    for p in args.protos:
        with open(os.path.join(args.source_root, p)) as f:
            write(os.path.join(args.out, p), opaque(f.read()))
    for s in args.stubs:
        with open(os.path.join(args.stub_root, s)) as f:
            write(os.path.join(args.out, s), f.read())


if __name__ == "__main__":
    main()
