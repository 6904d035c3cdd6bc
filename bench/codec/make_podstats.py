#!/usr/bin/env python3
"""Writes the text form of a full PodStats: every field set, 20 containers (each with CPU, memory,
swap, root and log file systems, an accelerator and two custom metrics with labels), 5 volumes and
a network sample with 4 interfaces."""
import sys

out = []
w = out.append
t = 1700000000

def time(name, s):
    w(f"{name} {{ seconds: {s} nanos: 0 }} ")

def fs(name, k):
    w(f"{name} {{ ")
    time("time", t + k)
    w(f"availableBytes: {10**10 + k} capacityBytes: {2 * 10**10} usedBytes: {10**9 + k} "
      f"inodesFree: {900000 + k} inodes: 1000000 inodesUsed: {100000 - k} }}\n")

def cpu(k):
    w("cpu { ")
    time("time", t + k)
    w(f"usageNanoCores: {120000000 + k} usageCoreNanoSeconds: {98765432100 + k} }}\n")

def memory(k):
    w("memory { ")
    time("time", t + k)
    w(f"availableBytes: {2**31 + k} usageBytes: {2**28 + k} workingSetBytes: {2**27 + k} "
      f"rssBytes: {2**26 + k} pageFaults: {123456 + k} majorPageFaults: {k} }}\n")

def swap(k):
    w("swap { ")
    time("time", t + k)
    w(f"swapAvailableBytes: {2**30} swapUsageBytes: {k * 4096} }}\n")

w('podRef { name: "web-7d9f8c6b5-x2x4q" namespace: "shop" uid: "7f3c2a1e-0c1d-4b8e-9a51-2f1d3c4b5a69" }\n')
time("startTime", t)
w("\n")
for c in range(20):
    w(f'containers {{\n name: "container-{c}"\n ')
    time("startTime", t + c)
    cpu(c)
    memory(c)
    w(f' accelerators {{ make: "nvidia" model: "tesla-t4" id: "GPU-{c:08x}-0000-0000" memoryTotal: 16106127360 '
      f'memoryUsed: {c * 1048576} dutyCycle: {c * 3 % 100} }}\n')
    fs("rootfs", c)
    fs("logs", c)
    for m in range(2):
        w(f' userDefinedMetrics {{ userDefinedMetricDescriptor {{ name: "requests_{m}" type: "cumulative" units: "count" '
          f'labels {{ key: "route" value: "/api/v{m}" }} labels {{ key: "code" value: "200" }} }} ')
        time("time", t + c + m)
        w(f"value: {1234.5 * (c + 1) + m} }}\n")
    swap(c)
    w("}\n")
cpu(100)
memory(100)
w("network { ")
time("time", t + 100)
w('interfaceStats { name: "eth0" rxBytes: 123456789 rxErrors: 0 txBytes: 987654321 txErrors: 1 }\n')
for i in range(4):
    w(f' interfaces {{ name: "eth{i}" rxBytes: {10**8 + i} rxErrors: {i} txBytes: {2 * 10**8 + i} txErrors: 0 }}\n')
w("}\n")
for v in range(5):
    w(f'volume {{ ')
    fs("fsStats", v)
    w(f' name: "volume-{v}" pvcRef {{ name: "claim-{v}" namespace: "shop" }} volumeHealthStats {{ abnormal: false }} }}\n')
fs("ephemeralStorage", 200)
w("process_stats { process_count: 57 }\n")
swap(100)
sys.stdout.write("".join(out))
