#!/usr/bin/env python3
"""Holds background load on a server for http_bench.sh: idle kept-alive connections (each
has had one answered request) and open event streams (each has seen its first event).

Prints "held idle=I/N streams=S/M" once every connection is set up or the set-up time is
over, then keeps them open until standard input closes.

With --rounds R it measures instead whether the server keeps idle connections: each round
opens N idle kept-alive connections, then --churn more that stay open after one request
(as a load generator's would) and --probes health requests on connections of their own,
timed, and then asks every idle connection for a second answer. Prints one line a round,
"round K: idle kept=A/N closed=C health max=M ms", and "closed per round: C1 C2 ...".

  http_bench_hold.py --port P --token T --idle 2000 --streams 500
  http_bench_hold.py --port P --idle 2000 --streams 0 --rounds 3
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
    parser.add_argument("--rounds", type=int, default=0)
    parser.add_argument("--churn", type=int, default=64)
    parser.add_argument("--probes", type=int, default=100)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle + args.streams + args.churn + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(want, soft)), hard))

    token = f"X-Quorvel-Sidecar-Token: {args.token}\r\n" if args.token else ""
    requests = {
        "idle": f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n{token}\r\n".encode(),
        "stream": f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n{token}\r\n".encode(),
        "probe": (f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n{token}"
                  "Connection: close\r\n\r\n").encode(),
    }
    if args.rounds > 0:
        measure_rounds(args, requests)
        return

    conns = [connect(args.port) for _ in range(args.idle + args.streams)]
    kinds = ["idle"] * args.idle + ["stream"] * args.streams
    answered = exchange(list(zip(conns, kinds)), requests, args.setup_seconds)
    held = {"idle": 0, "stream": 0}
    for kind in answered.values():
        held[kind] += 1
    print(f"held idle={held['idle']}/{args.idle} streams={held['stream']}/{args.streams}",
          flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()


def measure_rounds(args, requests):
    closed_per_round = []
    for k in range(1, args.rounds + 1):
        idle = [connect(args.port) for _ in range(args.idle)]
        first = exchange([(s, "idle") for s in idle], requests, args.setup_seconds)
        churn = [connect(args.port) for _ in range(args.churn)]
        exchange([(s, "idle") for s in churn], requests, args.setup_seconds)
        slowest = 0.0
        for _ in range(args.probes):
            start = time.monotonic()
            probe = connect(args.port)
            if not exchange([(probe, "probe")], requests, 5.0):
                slowest = float("inf")
            slowest = max(slowest, time.monotonic() - start)
            probe.close()
        # The second answer on each: a connection the server closed meanwhile gives none.
        second = exchange([(s, "idle") for s in idle if s in first], requests, args.setup_seconds)
        closed = args.idle - len(second)
        closed_per_round.append(closed)
        print(f"round {k}: idle kept={len(second)}/{args.idle} closed={closed} "
              f"health max={slowest * 1000:.1f} ms", flush=True)
        for s in idle + churn:
            s.close()
        time.sleep(0.5)  # the server sees the closes before the next round connects
    print("closed per round: " + " ".join(str(c) for c in closed_per_round), flush=True)


def connect(port):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def exchange(conns, requests, seconds):
    """Sends each socket the request of its kind and reads until its answer is complete (or,
    for a stream, its first event). Gives the sockets that got theirs, with their kinds."""
    sel = selectors.DefaultSelector()
    pending = {}
    for s, kind in conns:
        pending[s] = [kind, b"", False]
        sel.register(s, selectors.EVENT_WRITE)
    answered = {}
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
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
                answered[s] = kind
                sel.unregister(s)
                del pending[s]
    for s in pending:
        sel.unregister(s)
    sel.close()
    return answered


def done(kind, buf):
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    if kind == "stream":
        return b"event: ready" in buf
    if not buf.startswith(b"HTTP/1.1 200 "):
        return False
    head = buf[:head_end].decode("latin-1").lower()
    for line in head.split("\r\n"):
        if line.startswith("content-length:"):
            return len(buf) - head_end - 4 >= int(line.split(":", 1)[1])
    return False


if __name__ == "__main__":
    main()
