#!/usr/bin/env python3
"""Writes the text form of a RunPodRequest around a realistic pod: the pod (make_pod.py) followed by
what the agent needs to run it: config maps, secrets, image configuration with full execution
parameters, network configurations, volumes, allocatable resources, token requests, DNS settings,
services and files to sync."""
import json
import os
import subprocess
import sys

q = json.dumps
out = [subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_pod.py")],
                      check=True, capture_output=True, text=True).stdout]
w = out.append
w('ephemeral_disk_uuid: "5b1f0d3c-9e2a-4c7b-8d6e-1a2b3c4d5e6f"\n')
for i in range(3):
    w(f'config_maps {{ metadata {{ name: "web-config-{i}" namespace: "shop" }}\n')
    for j in range(8):
        w(f'  data {{ key: "setting-{j}.conf" value: {q("key = value-" + str(j) + chr(10)) * 4} }}\n')
    w('}\n')
for i in range(2):
    w(f'secrets {{ metadata {{ name: "web-secret-{i}" namespace: "shop" }} type: "Opaque"\n')
    for j in range(4):
        w(f'  data {{ key: "token-{j}" value: "{"s3cr3t" * 8}" }}\n')
    w('}\n')
images = [("web", "registry.local/shop/web:1.24.3"), ("proxy", "registry.local/mesh/proxy:2.9.1"),
          ("log-agent", "registry.local/obs/log-agent:0.7.0")]
w('image_config {\n')
for name, ref in images:
    w(f' images {{ key: {q(ref)} value {{ metadata_path: "/run/images/{name}/metadata.json"\n  exec_params {{\n')
    w('   User: "1000:1000"\n   ExposedPorts { key: "8080/tcp" value: true }\n   ExposedPorts { key: "9102/tcp" value: true }\n')
    for j in range(10):
        w(f'   Env: "{name.upper().replace("-", "_")}_ENV_{j}=value-{j}"\n')
    w(f'   Entrypoint: "/usr/local/bin/{name}"\n   Cmd: "--config=/etc/{name}/config.yaml"\n   Cmd: "--log-level=info"\n')
    w('   Volumes { key: "/var/cache" value: true }\n   WorkingDir: "/srv"\n')
    for k, v in [("org.opencontainers.image.title", name), ("org.opencontainers.image.version", "1.0"),
                 ("org.opencontainers.image.source", "https://git.local/" + name)]:
        w(f'   Labels {{ key: {q(k)} value: {q(v)} }}\n')
    w('   StopSignal: "SIGTERM"\n  } } }\n')
for i, name in enumerate(["root", "layers"]):
    w(f' image_disk_mounts {{ image_disk_uuid: "0c1d4b8e-9a51-2f1d-3c4b-5a697f3c2a1{i}" mount_path: "/run/images/{name}" '
      f'fstype: "ext4" options: "ro" options: "noatime" name: "{name}" }}\n')
w('}\n')
for i in range(2):
    w(f'network_configs {{ name: "eth{i}" m_a_c_address: "02:42:ac:11:00:0{i}" '
      f'i_p_addresses {{ address: "10.244.3.{17 + i}" mask: "255.255.255.0" }} m_t_u: 1500 '
      f'routes {{ dest: "0.0.0.0/0" gateway: "10.244.3.1" scope: 0 }} use_d_h_c_p: false unconfigured: false do_net_check: true }}\n')
for i in range(2):
    w(f'p_vs {{ p_v {{ metadata {{ name: "pv-{i}" }} }} p_v_c {{ metadata {{ name: "data-{i}" namespace: "shop" }} }} '
      f'device_path: "/dev/vd{chr(ord("c") + i)}" }}\n')
for k, v in [("cpu", "2"), ("memory", "4Gi"), ("ephemeral-storage", "10Gi"), ("pods", "1")]:
    w(f'allocatable {{ key: {q(k)} value {{ string: {q(v)} }} }}\n')
w('token_requests { metadata { name: "web" namespace: "shop" } spec { audiences: "vault" expirationSeconds: 3600 } }\n')
w('dns_config { nameservers: "10.96.0.10" searches: "shop.svc.cluster.local" searches: "svc.cluster.local" '
  'options { name: "ndots" value: "5" } }\n')
for name in ["web", "web-headless"]:
    w(f'services {{ metadata {{ name: {q(name)} namespace: "shop" }} }}\n')
for path, content in [("/etc/hosts", "127.0.0.1 localhost\n10.244.3.17 web-0\n" * 4),
                      ("/etc/resolv.conf", "nameserver 10.96.0.10\nsearch shop.svc.cluster.local\n"),
                      ("/etc/hostname", "web-0\n")]:
    w(f'files_to_sync {{ path: {q(path)} content: {q(content)} }}\n')
sys.stdout.write("".join(out))
