#!/usr/bin/env python3
"""Writes the text form of an AddPodRequest holding a realistic pod of about 8 KiB: labels,
annotations (among them a last-applied configuration), three containers with environment,
ports, resources and mounts, volumes, tolerations, conditions and container statuses."""
import json
import sys

def q(s):
    return json.dumps(s)

containers = [("app", "registry.local/shop/web:1.24.3"), ("proxy", "registry.local/mesh/proxy:2.9.1"),
              ("log-agent", "registry.local/obs/log-agent:0.7.0")]
out = []
w = out.append
w("pod {\n metadata {\n")
w('  name: "web-7d9f8c6b5-x2x4q"\n  generateName: "web-7d9f8c6b5-"\n  namespace: "shop"\n')
w('  uid: "7f3c2a1e-0c1d-4b8e-9a51-2f1d3c4b5a69"\n  resourceVersion: "48213377"\n  generation: 1\n')
w("  creationTimestamp { seconds: 1700000000 }\n")
for k, v in [("app", "web"), ("pod-template-hash", "7d9f8c6b5"), ("tier", "frontend"), ("version", "1.24.3"),
             ("team", "storefront"), ("env", "production")]:
    w(f"  labels {{ key: {q(k)} value: {q(v)} }}\n")
applied = json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web", "namespace": "shop",
          "labels": {"app": "web", "tier": "frontend"}}, "spec": {"containers": [
          {"name": n, "image": i, "ports": [{"containerPort": 8080 + k}],
           "env": [{"name": f"VAR_{j}", "value": f"value-{j}-" + "x" * 12} for j in range(10)]}
          for k, (n, i) in enumerate(containers)]}})
for k, v in [("orlen-system-ephemeral-disk-uuid", "5b1f0d3c-9e2a-4c7b-8d6e-1a2b3c4d5e6f"),
             ("orlen/enable-vnvme-for-pod", "enabled"), ("prometheus.io/scrape", "true"),
             ("prometheus.io/port", "9102"), ("kubectl.kubernetes.io/last-applied-configuration", applied)]:
    w(f"  annotations {{ key: {q(k)} value: {q(v)} }}\n")
w('  ownerReferences { kind: "ReplicaSet" name: "web-7d9f8c6b5" uid: "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d" '
  'apiVersion: "apps/v1" controller: true blockOwnerDeletion: true }\n')
w(' }\n spec {\n')
for v in ["config", "secrets", "cache", "logs"]:
    w(f'  volumes {{ name: {q(v)} volumeSource {{ emptyDir {{ medium: "" }} }} }}\n')
w('  volumes { name: "kube-api-access-8x2kz" volumeSource { secret { secretName: "default-token-8x2kz" defaultMode: 420 } } }\n')
for k, (n, i) in enumerate(containers):
    w(f"  containers {{\n   name: {q(n)}\n   image: {q(i)}\n")
    w(f'   command: "/usr/local/bin/{n}"\n   args: "--port={8080 + k}"\n   args: "--log-level=info"\n')
    w(f'   ports {{ name: "http" containerPort: {8080 + k} protocol: "TCP" }}\n')
    for j in range(23):
        w(f'   env {{ name: "{n.upper().replace("-", "_")}_SETTING_{j}" value: "value-{j}-abcdefghijklmnop" }}\n')
    w('   resources {\n')
    for kind in ["limits", "requests"]:
        w(f'    {kind} {{ key: "cpu" value {{ string: "500m" }} }}\n    {kind} {{ key: "memory" value {{ string: "512Mi" }} }}\n')
    w('   }\n')
    for v in ["config", "cache", "logs", "kube-api-access-8x2kz"]:
        w(f'   volumeMounts {{ name: {q(v)} mountPath: "/var/run/{v}" readOnly: {"true" if v != "logs" else "false"} }}\n')
    w('   terminationMessagePath: "/dev/termination-log"\n   imagePullPolicy: "IfNotPresent"\n'
      '   terminationMessagePolicy: "File"\n  }\n')
w('  restartPolicy: "Always"\n  terminationGracePeriodSeconds: 30\n  dnsPolicy: "ClusterFirst"\n'
  '  serviceAccountName: "web"\n  serviceAccount: "web"\n  nodeName: "node-17.cluster.local"\n'
  '  schedulerName: "default-scheduler"\n  priority: 0\n  enableServiceLinks: true\n  preemptionPolicy: "PreemptLowerPriority"\n')
for key, eff in [("node.kubernetes.io/not-ready", "NoExecute"), ("node.kubernetes.io/unreachable", "NoExecute")]:
    w(f'  tolerations {{ key: {q(key)} operator: "Exists" effect: {q(eff)} tolerationSeconds: 300 }}\n')
w(' }\n status {\n  phase: "Running"\n')
for c in ["Initialized", "Ready", "ContainersReady", "PodScheduled"]:
    w(f'  conditions {{ type: {q(c)} status: "True" lastTransitionTime {{ seconds: 1700000100 }} }}\n')
w('  hostIP: "10.0.17.4"\n  podIP: "10.244.3.17"\n  podIPs { ip: "10.244.3.17" }\n  startTime { seconds: 1700000000 }\n')
for k, (n, i) in enumerate(containers):
    w(f'  containerStatuses {{ name: {q(n)} state {{ running {{ startedAt {{ seconds: 1700000200 }} }} }} '
      f'ready: true restartCount: {k} image: {q(i)} imageID: "{i}@sha256:{"ab" * 32}" '
      f'containerID: "containerd://{"cd" * 32}" started: true }}\n')
w('  qosClass: "Burstable"\n }\n}\n')
sys.stdout.write("".join(out))
