#!/usr/bin/env python3
"""Writes the text form of a GetPodStatsResponse holding a full PodStats: every record that a pod's
statistics reach, for three containers, two interfaces and four volumes."""
import sys

T = "{ seconds: 1700000500 nanos: 0 }"
out = []
w = out.append

def fs(name):
    w(f"{name} {{ time {T} availableBytes: 52428800000 capacityBytes: 107374182400 usedBytes: 54945382400 "
      "inodesFree: 6000000 inodes: 6553600 inodesUsed: 553600 }\n")

def cpu():
    w(f"cpu {{ time {T} usageNanoCores: 123456789 usageCoreNanoSeconds: 987654321012345 }}\n")

def memory():
    w(f"memory {{ time {T} availableBytes: 3221225472 usageBytes: 1073741824 workingSetBytes: 805306368 "
      "rssBytes: 536870912 pageFaults: 123456 majorPageFaults: 12 }\n")

def swap():
    w(f"swap {{ time {T} swapAvailableBytes: 1073741824 swapUsageBytes: 0 }}\n")

def iface(field, name):
    w(f'{field} {{ name: "{name}" rxBytes: 123456789 rxErrors: 0 txBytes: 98765432 txErrors: 1 }}\n')

w('stats {\n podRef { name: "web-7d9f8c6b5-x2x4q" namespace: "shop" uid: "7f3c2a1e-0c1d-4b8e-9a51-2f1d3c4b5a69" }\n')
w(f" startTime {T}\n")
for name in ["app", "proxy", "log-agent"]:
    w(f' containers {{ name: "{name}" startTime {T}\n')
    cpu(); memory()
    w(' accelerators { make: "acme" model: "a100" id: "GPU-0" memoryTotal: 42949672960 memoryUsed: 1073741824 dutyCycle: 42 }\n')
    fs("rootfs"); fs("logs")
    for m in ["requests_total", "latency_seconds"]:
        w(f' userDefinedMetrics {{ userDefinedMetricDescriptor {{ name: "{m}" type: "cumulative" units: "count" '
          f'labels {{ key: "app" value: "web" }} labels {{ key: "route" value: "/api" }} }} time {T} value: 12345.678 }}\n')
    swap()
    w(" }\n")
cpu(); memory()
w(f" network {{ time {T}\n")
iface("interfaceStats", "eth0"); iface("interfaces", "eth0"); iface("interfaces", "eth1")
w(" }\n")
for i in range(4):
    w(" volume {\n"); fs("fsStats")
    w(f' name: "volume-{i}" pvcRef {{ name: "data-{i}" namespace: "shop" }} volumeHealthStats {{ abnormal: false }} }}\n')
fs("ephemeralStorage")
w(" process_stats { process_count: 42 }\n")
swap()
w("}\n")
sys.stdout.write("".join(out))
