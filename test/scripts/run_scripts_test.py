#!/usr/bin/python3
# `make run` and `make run-wendle` as the Makefile runs them: scripts/run-pellum.sh and
# scripts/run-wendle.sh started on a build, each socket answering one call, and nothing of
# either left running once they are ended. The socket directories are temporary ones.
#   run_scripts_test.py SOURCE_DIR BUILD_DIR
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SRC, BUILD = sys.argv[1], sys.argv[2]
# Every process the scripts start inherits it, so what is left of them can be found.
MARK = "RUN_SCRIPTS_TEST_MARK"


def curl(sock, method, path, body=None):
    args = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--unix-socket", sock, "-X", method]
    if body is not None:
        args += ["--data-binary", body]
    out = subprocess.run(args + ["http://localhost" + path], capture_output=True, text=True, timeout=60).stdout
    text, _, status = out.rpartition("\n")
    return int(status or 0), text


def marked_pids(mark):
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/environ", "rb") as f:
                if f"{MARK}={mark}".encode() in f.read().split(b"\0"):
                    pids.append(int(p))
        except OSError:
            pass
    return pids


class RunScripts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="run-scripts-test-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, script, name):
        log = open(os.path.join(self.tmp, name + ".log"), "wb")
        env = dict(os.environ, **{MARK: self.tmp})
        p = subprocess.Popen(["bash", script, BUILD, os.path.join(self.tmp, name)], cwd=SRC, env=env,
                             stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.tmp, name + ".log"), errors="replace") as f:
            return f.read()

    def wait_socket(self, proc, path, name):
        deadline = time.monotonic() + 60
        while not os.path.exists(path):
            self.assertIsNone(proc.poll(), f"{name} ended before listening:\n{self.log(name)}")
            self.assertLess(time.monotonic(), deadline, f"no socket {path}:\n{self.log(name)}")
            time.sleep(0.02)

    def end(self, proc, name):
        # The scripts exec the program itself, so the process started is the program.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM, self.log(name))

    def test_pellum_and_wendle_answer_and_leave_nothing(self):
        pellum = self.start("scripts/run-pellum.sh", "pellum")
        wendle = self.start("scripts/run-wendle.sh", "wendle")
        psock = os.path.join(self.tmp, "pellum", "pellum.sock")
        grpc_sock = os.path.join(self.tmp, "wendle", "vsock-1143.sock")
        http_sock = os.path.join(self.tmp, "wendle", "vsock-1144.sock")
        self.wait_socket(pellum, psock, "pellum")
        self.wait_socket(wendle, grpc_sock, "wendle")
        self.wait_socket(wendle, http_sock, "wendle")

        self.assertEqual(curl(psock, "POST", "/disk/unmount", "[]"), (200, ""))

        # RemovePod{pod_uid: "nope"}, a pod never added.
        out = subprocess.run(["/usr/bin/python3", os.path.join(SRC, "test/grpc/grpc_call.py"), "unix:" + grpc_sock,
                              "/wendle.WendleService/RemovePod", "0a046e6f7065", "--text"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout, "2 UNKNOWN: failed to unmount disk for pod nope: "
                         "Unmount failed: /mnt/volumes/nope not mounted\n", out.stderr)
        self.assertEqual(curl(http_sock, "GET", "/containerLogs/default/web/app"),
                         (400, "pod default/web not found\n"))

        self.end(pellum, "pellum")
        self.end(wendle, "wendle")
        self.assertEqual(marked_pids(self.tmp), [])
        self.assertNotIn(self.tmp, open("/proc/self/mountinfo").read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
