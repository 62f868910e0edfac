#!/usr/bin/env python3
"""Holds background load on a server for http_bench.sh: idle kept-alive connections (each
has had one answered request) and open event streams (each has seen its first event).

Prints "held idle=I/N streams=S/M" once every connection is set up or the set-up time is
over, then keeps them open until standard input closes.

  http_bench_hold.py --port P --token T --idle 2000 --streams 500
"""
import argparse
import resource
import selectors
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--streams", type=int, default=500)
    parser.add_argument("--setup-seconds", type=float, default=20.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle + args.streams + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(want, soft)), hard))

    token = f"X-Quorvel-Sidecar-Token: {args.token}\r\n" if args.token else ""
    requests = {
        "idle": f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n{token}\r\n".encode(),
        "stream": f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n{token}\r\n".encode(),
    }
    sel = selectors.DefaultSelector()
    pending = {}
    conns = []
    for kind, count in (("idle", args.idle), ("stream", args.streams)):
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", args.port))
            conns.append(s)
            pending[s] = [kind, b"", False]
            sel.register(s, selectors.EVENT_WRITE)

    held = {"idle": 0, "stream": 0}
    deadline = time.monotonic() + args.setup_seconds
    while pending and time.monotonic() < deadline:
        for key, mask in sel.select(timeout=0.2):
            s = key.fileobj
            state = pending.get(s)
            if state is None:
                continue
            kind, buf, sent = state
            if not sent:
                try:
                    s.send(requests[kind])
                except OSError:
                    sel.unregister(s)
                    del pending[s]
                    continue
                state[2] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                del pending[s]
                continue
            buf += chunk
            state[1] = buf
            if done(kind, buf):
                held[kind] += 1
                sel.unregister(s)
                del pending[s]
    print(f"held idle={held['idle']}/{args.idle} streams={held['stream']}/{args.streams}",
          flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()


def done(kind, buf):
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    if kind == "stream":
        return b"event: ready" in buf
    head = buf[:head_end].decode("latin-1").lower()
    for line in head.split("\r\n"):
        if line.startswith("content-length:"):
            return len(buf) - head_end - 4 >= int(line.split(":", 1)[1])
    return False


if __name__ == "__main__":
    main()
