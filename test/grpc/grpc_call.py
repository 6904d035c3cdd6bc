#!/usr/bin/python3
# A real gRPC client for tests: unary calls with raw request bytes on one channel.
#   grpc_call.py TARGET METHOD REQUEST_HEX [--count N] [--timeout S] [--size N] [--exit-after S]
#                [--exit-on FILE] [--connect-timeout S] [--then METHOD2 REQUEST2_HEX] [--text]
# Sends --count calls at once (one channel, so one connection) and prints one line per call, in
# order: "<status code> <details as hex or -> <answer as hex or ->"; with --text, for a reader:
# "<status code> <status name>: <details>", or "0 OK, answer: <answer as hex>". --size sends N zero
# bytes in place of REQUEST_HEX. --exit-after ends the process abruptly after S seconds, with its
# calls still open; --exit-on does so once FILE exists. --connect-timeout gives the server S seconds
# (grpc's default: 20) to answer the connection before the calls fail. --then makes one more call
# (without a timeout) on the same channel once the others have ended, and prints its line last.
import argparse
import os
import sys
import threading
import time

import grpc


def exit_on(path):
    while not os.path.exists(path):
        time.sleep(0.05)
    os._exit(0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("target")
    p.add_argument("method")
    p.add_argument("request")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--timeout", type=float, default=None)
    p.add_argument("--size", type=int, default=None)
    p.add_argument("--exit-after", type=float, default=None)
    p.add_argument("--exit-on")
    p.add_argument("--connect-timeout", type=float, default=None)
    p.add_argument("--then", nargs=2, metavar=("METHOD", "REQUEST_HEX"))
    p.add_argument("--text", action="store_true")
    a = p.parse_args()
    req = bytes(a.size) if a.size is not None else bytes.fromhex(a.request)
    if a.exit_after is not None:
        threading.Timer(a.exit_after, lambda: os._exit(0)).start()
    if a.exit_on is not None:
        threading.Thread(target=exit_on, args=(a.exit_on,), daemon=True).start()
    opts = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]
    if a.connect_timeout is not None:
        # grpc's least time for a connection attempt, the one that applies to a first connection.
        opts.append(("grpc.min_reconnect_backoff_ms", int(a.connect_timeout * 1000)))
    with grpc.insecure_channel(a.target, options=opts) as ch:
        call = ch.unary_unary(a.method)
        futures = [call.future(req, timeout=a.timeout) for _ in range(a.count)]
        for f in futures:
            f.exception()  # waits for the call's end
        if a.then:
            futures.append(ch.unary_unary(a.then[0]).future(bytes.fromhex(a.then[1])))
        for f in futures:
            try:
                resp = f.result()
                code, details = grpc.StatusCode.OK, ""
            except grpc.RpcError as e:
                resp, code, details = None, e.code(), e.details() or ""
            if a.text and resp is None:
                print(f"{code.value[0]} {code.name}: {details}")
            elif a.text:
                print(f"0 OK, answer: {resp.hex() or '(empty)'}")
            elif resp is not None:
                print(0, "-", resp.hex() or "-")
            else:
                print(code.value[0], details.encode().hex() or "-", "-")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
